#include "pinmux.h"

#include <array>

namespace sim {

namespace {

struct Row {
  const char* name;
  PinFunctions f;
};

// name, {extint, ain, sercomC, padC, sercomD, padD, timerE, woE, timerF, woF, usb}
const Row kRows[] = {
    {"PA02", {2, 0, -1, -1, -1, -1, -1, -1, -1, -1, false}},
    {"PA03", {3, 1, -1, -1, -1, -1, -1, -1, -1, -1, false}},
    {"PA04", {4, 4, -1, -1, 0, 0, 0, 0, -1, -1, false}},
    {"PA05", {5, 5, -1, -1, 0, 1, 0, 1, -1, -1, false}},
    {"PA06", {6, 6, -1, -1, 0, 2, 1, 0, -1, -1, false}},
    {"PA07", {7, 7, -1, -1, 0, 3, 1, 1, -1, -1, false}},
    {"PA08", {16, 16, 0, 0, 2, 0, 0, 0, 1, 2, false}},
    {"PA09", {9, 17, 0, 1, 2, 1, 0, 1, 1, 3, false}},
    {"PA10", {10, 18, 0, 2, 2, 2, 1, 0, 0, 2, false}},
    {"PA11", {11, 19, 0, 3, 2, 3, 1, 1, 0, 3, false}},
    {"PA12", {12, -1, 2, 0, 4, 0, 2, 0, 0, 6, false}},
    {"PA13", {13, -1, 2, 1, 4, 1, 2, 1, 0, 7, false}},
    {"PA14", {14, -1, 2, 2, 4, 2, 3, 0, 0, 4, false}},
    {"PA15", {15, -1, 2, 3, 4, 3, 3, 1, 0, 5, false}},
    {"PA16", {0, -1, 1, 0, 3, 0, 2, 0, 0, 6, false}},
    {"PA17", {1, -1, 1, 1, 3, 1, 2, 1, 0, 7, false}},
    {"PA18", {2, -1, 1, 2, 3, 2, 3, 0, 0, 2, false}},
    {"PA19", {3, -1, 1, 3, 3, 3, 3, 1, 0, 3, false}},
    {"PA20", {4, -1, 5, 2, 3, 2, 7, 0, 0, 6, false}},
    {"PA21", {5, -1, 5, 3, 3, 3, 7, 1, 0, 7, false}},
    {"PA22", {6, -1, 3, 0, 5, 0, 4, 0, 0, 4, false}},
    {"PA23", {7, -1, 3, 1, 5, 1, 4, 1, 0, 5, false}},
    {"PA24", {12, -1, 3, 2, 5, 2, 5, 0, 1, 2, true}},
    {"PA25", {13, -1, 3, 3, 5, 3, 5, 1, 1, 3, true}},
    {"PA27", {15, -1, -1, -1, -1, -1, -1, -1, -1, -1, false}},
    {"PA28", {8, -1, -1, -1, -1, -1, -1, -1, -1, -1, false}},
    {"PB02", {2, 10, -1, -1, 5, 0, -1, -1, -1, -1, false}},
    {"PB03", {3, 11, -1, -1, 5, 1, -1, -1, -1, -1, false}},
    {"PB08", {8, 2, -1, -1, 4, 0, 4, 0, -1, -1, false}},
    {"PB09", {9, 3, -1, -1, 4, 1, 4, 1, -1, -1, false}},
    {"PB10", {10, -1, -1, -1, 4, 2, 5, 0, 0, 4, false}},
    {"PB11", {11, -1, -1, -1, 4, 3, 5, 1, 0, 5, false}},
    {"PB22", {6, -1, -1, -1, 5, 2, 7, 0, -1, -1, false}},
    {"PB23", {7, -1, -1, -1, 5, 3, 7, 1, -1, -1, false}},
};

const std::array<PinFunctions, kPinCount>& table() {
  static const std::array<PinFunctions, kPinCount> t = [] {
    std::array<PinFunctions, kPinCount> a{};
    for (const Row& r : kRows) {
      PinId p = 0;
      parsePinName(r.name, p);
      a[p] = r.f;
    }
    return a;
  }();
  return t;
}

}  // namespace

std::string pinName(PinId pin) {
  std::string s = pin >= 32 ? "PB" : "PA";
  const unsigned bit = pin % 32;
  s += static_cast<char>('0' + bit / 10);
  s += static_cast<char>('0' + bit % 10);
  return s;
}

bool parsePinName(const std::string& name, PinId& pin) {
  if (name.size() != 4 || name[0] != 'P' || (name[1] != 'A' && name[1] != 'B')) return false;
  if (name[2] < '0' || name[2] > '3' || name[3] < '0' || name[3] > '9') return false;
  const unsigned bit = static_cast<unsigned>((name[2] - '0') * 10 + (name[3] - '0'));
  if (bit > 31) return false;
  pin = pinId(name[1] == 'A' ? 0 : 1, bit);
  return true;
}

const PinFunctions& pinFunctions(PinId pin) { return table().at(pin); }

unsigned sercomPadPins(unsigned sercom, unsigned pad, SercomPadPin out[4]) {
  // The pin table is fixed: the candidates of every pad are found once (the SERCOM models ask
  // on every transfer).
  struct Candidates {
    SercomPadPin pins[4];
    unsigned n = 0;
  };
  static const std::array<std::array<Candidates, 4>, 8> kPads = [] {
    std::array<std::array<Candidates, 4>, 8> t{};
    for (PinId p = 0; p < kPinCount; ++p) {
      const PinFunctions& f = table()[p];
      auto add = [&](int sercomIndex, int padIndex, uint8_t function) {
        if (sercomIndex < 0 || padIndex < 0) return;
        Candidates& c = t[static_cast<unsigned>(sercomIndex)][static_cast<unsigned>(padIndex)];
        if (c.n < 4) c.pins[c.n++] = {p, function};
      };
      add(f.sercomC, f.padC, 2);
      add(f.sercomD, f.padD, 3);
    }
    return t;
  }();
  if (sercom >= kPads.size() || pad >= 4) return 0;
  const Candidates& c = kPads[sercom][pad];
  for (unsigned i = 0; i < c.n; ++i) out[i] = c.pins[i];
  return c.n;
}

}  // namespace sim
