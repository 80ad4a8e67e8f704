// The command arguments' number reading.
#include "cli/arguments.h"

#include "support/decimal.h"

namespace cli {

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

bool argInt(const char* s, int32_t min, int32_t max, int32_t* out) {
  while (isBlank(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  if (*s < '0' || *s > '9') return false;
  // Accumulated as a magnitude in 64 bits and held just beyond the 32-bit range, so that any
  // number of digits is read without overflow and still refused when too large.
  int64_t magnitude = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    magnitude = magnitude * 10 + (*s - '0');
    if (magnitude > (int64_t{1} << 32)) magnitude = int64_t{1} << 32;
  }
  if (*s != '\0') return false;
  const int64_t v = negative ? -magnitude : magnitude;
  if (v < min || v > max) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool argDouble(const char* s, double min, double max, double* out) {
  const char* end = s;
  const double v = parseDecimal(s, &end);
  if (end == s || *end != '\0') return false;
  if (!(v >= min && v <= max)) return false;  // NaN fails both comparisons
  *out = v;
  return true;
}

bool argFloat(const char* s, float min, float max, float* out) {
  double v = 0;
  if (!argDouble(s, min, max, &v)) return false;
  // Rounding to single precision can carry a value just inside the range onto its edge, never
  // beyond it: the edges are floats themselves.
  *out = static_cast<float>(v);
  return true;
}

bool argDegrees(const char* s, float* out) { return argFloat(s, -kMaxAngleDeg, kMaxAngleDeg, out); }

}  // namespace cli
