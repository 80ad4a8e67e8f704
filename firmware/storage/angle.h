// Angle: a single-turn shaft or encoder angle in units of 1/65536 turn, with wrapping
// arithmetic, and the linear interpolation between two angle pairs that both directions of the
// encoder calibration use.
#pragma once

#include <stdint.h>

class Angle {
 public:
  Angle() : angle(0) {}
  // Whole turns are dropped: only the position within the turn is kept.
  Angle(int32_t x) : angle(static_cast<uint16_t>(x)) {}
  Angle(const Angle& other) = default;
  Angle& operator=(const Angle& other) = default;

  // Shortest signed distance from other to this, -32768..32767 units; half a turn is -32768.
  int16_t operator-(const Angle& other) const {
    return static_cast<int16_t>(static_cast<uint16_t>(angle - other.angle));
  }

  // All three give the value 0..65535, zero-extended. Only the signed one is implicit, so that
  // an Angle in an expression (a * 200, a == b, a < limit, int64_t x = a) has one meaning
  // instead of three equally good ones.
  explicit operator uint16_t() const { return angle; }
  explicit operator uint32_t() const { return angle; }
  operator int32_t() const { return angle; }

  uint16_t angle;  // 1/65536 turn
};

static_assert(sizeof(Angle) == 2, "tables of Angle are laid out as 16-bit words");

// The y on the line through (x1, y1) and (x2, y2) at x, rounded to nearest; every difference
// wraps, so either pair may straddle zero. Two equal x1 and x2 give y1.
uint16_t interp(Angle x1, Angle y1, Angle x2, Angle y2, Angle x);
