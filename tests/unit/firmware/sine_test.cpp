// The coil drive's sine table: every entry against the sine it stands for, and the lookups.
#include "drivers/sine.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(SineTable, EveryEntryIsWithinOneCountOfTheRoundedSine) {
  for (unsigned i = 0; i < SINE_TABLE_SIZE; ++i) {
    const double want = std::lround(32767.0 * std::sin(2 * M_PI * i / 1024.0));
    EXPECT_LE(std::fabs(sineTable[i] - want), 1.0) << "entry " << i;
  }
}

TEST(SineTable, KnownRowsTroughAndRepeatedQuarter) {
  const struct {
    unsigned i;
    int16_t value;
  } rows[] = {{0, 0},     {1, 201},     {2, 402},     {64, 12539}, {128, 23170}, {256, 32767},
              {512, 0},   {640, -23170}, {768, -32768}, {1024, 0},   {1279, 32767}};
  for (const auto& r : rows) EXPECT_EQ(sineTable[r.i], r.value) << "entry " << r.i;

  int most = 0;
  for (unsigned i = 0; i < SINE_TABLE_SIZE; ++i) most = std::min<int>(most, sineTable[i]);
  EXPECT_EQ(most, -32768);
  for (unsigned i = 0; i < SINE_TABLE_SIZE; ++i) {
    if (i != 768) {
      EXPECT_GT(sineTable[i], -32768) << "only entry 768 is the trough, not " << i;
    }
  }
  for (unsigned i = 1024; i < SINE_TABLE_SIZE; ++i) EXPECT_EQ(sineTable[i], sineTable[i - 1024]) << i;
}

TEST(SineTable, CosineIsTheSineAQuarterPeriodLater) {
  for (uint16_t a = 0; a < SINE_STEPS; ++a) {
    EXPECT_EQ(sine(a), sineTable[a]);
    EXPECT_EQ(cosine(a), sineTable[a + 256]) << a;
  }
  EXPECT_EQ(cosine(0), 32767);
  EXPECT_EQ(cosine(512), -32768);
  EXPECT_EQ(cosine(1023), sineTable[1279]);
}

}  // namespace
