// The sine table, computed by the compiler: entry i is 32768·sin(2π·i/1024) truncated toward
// zero, so that an entry divided by 32768 is the sine (as the coil driver divides it); the
// crest, 32768, is clipped to 32767 and the trough stays -32768. Every entry is within one
// count of 32767·sin(2π·i/1024) rounded.
#include "drivers/sine.h"

namespace {

constexpr double kTwoPi = 6.283185307179586476925;

// Taylor series, used only for |x| <= π/4, where 14 terms leave an error below 1e-17.
constexpr double seriesSin(double x) {
  double term = x, sum = x;
  for (int n = 1; n < 14; ++n) {
    term = -term * x * x / ((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}

constexpr double seriesCos(double x) {
  double term = 1, sum = 1;
  for (int n = 1; n < 14; ++n) {
    term = -term * x * x / ((2 * n - 1) * (2 * n));
    sum += term;
  }
  return sum;
}

// sin(2π·r/1024) for r in 0..256, from the octant so the series stays near zero.
constexpr double quarterSine(unsigned r) {
  return r <= 128 ? seriesSin(kTwoPi * r / SINE_STEPS) : seriesCos(kTwoPi * (256 - r) / SINE_STEPS);
}

constexpr double unitSine(unsigned i) {
  const unsigned phase = i % SINE_STEPS;
  const unsigned quadrant = phase / 256, r = phase % 256;
  switch (quadrant) {
    case 0: return quarterSine(r);
    case 1: return quarterSine(256 - r);
    case 2: return -quarterSine(r);
    default: return -quarterSine(256 - r);
  }
}

constexpr int16_t entry(unsigned i) {
  const double v = 32768.0 * unitSine(i);
  return v >= 32767.0 ? SINE_MAX : static_cast<int16_t>(v);  // the cast truncates toward zero
}

}  // namespace

#define SINE_ROW4(i) entry(i), entry((i) + 1), entry((i) + 2), entry((i) + 3)
#define SINE_ROW16(i) SINE_ROW4(i), SINE_ROW4((i) + 4), SINE_ROW4((i) + 8), SINE_ROW4((i) + 12)
#define SINE_ROW64(i) SINE_ROW16(i), SINE_ROW16((i) + 16), SINE_ROW16((i) + 32), SINE_ROW16((i) + 48)
#define SINE_ROW256(i) SINE_ROW64(i), SINE_ROW64((i) + 64), SINE_ROW64((i) + 128), SINE_ROW64((i) + 192)

// constexpr: the whole table is a constant the linker puts in flash.
constexpr int16_t sineTable[SINE_TABLE_SIZE] = {
    SINE_ROW256(0), SINE_ROW256(256), SINE_ROW256(512), SINE_ROW256(768), SINE_ROW256(1024),
};

#undef SINE_ROW4
#undef SINE_ROW16
#undef SINE_ROW64
#undef SINE_ROW256

static_assert(sineTable[256] == 32767 && sineTable[768] == -32768 && sineTable[1279] == sineTable[255],
              "the table's crest, trough and repeated quarter");
