// Linear interpolation on wrapping angles.
#include "storage/angle.h"

uint16_t interp(Angle x1, Angle y1, Angle x2, Angle y2, Angle x) {
  const int32_t dx = x2 - x1;
  // Two equal neighbouring calibration entries: no slope to follow, stay on the first point.
  if (dx == 0) return y1.angle;
  const int32_t dy = y2 - y1;
  const int32_t d = x - x1;
  // |dy * d| <= 2^30, so the product and the rounding term stay inside 32 bits.
  int32_t r = static_cast<int32_t>(y1.angle) + (dy * d + dx / 2) / dx;
  if (r < 0) r += 65536;
  return static_cast<uint16_t>(r);
}
