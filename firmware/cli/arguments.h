// Command arguments read as numbers, strictly: the whole argument must be the number, as strtol
// (integers, decimal) or strtod (reals) would consume it, within the range the command takes.
// An argument that is not is refused by the command with its usage line and changes nothing: a
// typo must never move a motor or set a current.
#pragma once

#include <stdint.h>

namespace cli {

// An angle a command may set or move to [deg], either side of zero: 32767 whole turns, which an
// absolute move's 32-bit angle units still hold.
inline constexpr float kMaxAngleDeg = 32767.0f * 360.0f;

// A decimal integer making up the whole of `s` (leading blanks and a sign allowed), within
// [min, max]. False, with *out untouched, for anything else.
bool argInt(const char* s, int32_t min, int32_t max, int32_t* out);
// A real number as strtod reads it making up the whole of `s`, within [min, max] (so finite),
// in double precision, or rounded to single. False, with *out untouched, for anything else
// (NaN and infinities too).
bool argDouble(const char* s, double min, double max, double* out);
bool argFloat(const char* s, float min, float max, float* out);
// Degrees within kMaxAngleDeg either side of zero.
bool argDegrees(const char* s, float* out);

}  // namespace cli
