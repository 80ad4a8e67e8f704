#include "support/decimal.h"

#include <math.h>
#include <stdint.h>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int digitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  const char l = lower(c);
  return (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
}
bool startsWithWord(const char* s, const char* word) {
  for (; *word != '\0'; ++s, ++word) {
    if (lower(*s) != *word) return false;
  }
  return true;
}

// Exact powers of ten as doubles up to 1e22; beyond, a product (one more rounding).
double powerOfTen(int e) {
  static const double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  double r = 1.0;
  while (e > 22) {
    r *= 1e22;
    e -= 22;
  }
  return r * kExact[e];
}

}  // namespace

double parseDecimal(const char* s) { return parseDecimal(s, nullptr); }

double parseDecimal(const char* text, const char** end) {
  const char* s = text;
  if (end != nullptr) *end = text;
  while (isBlank(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  if (startsWithWord(s, "inf")) {
    if (end != nullptr) *end = s + (startsWithWord(s, "infinity") ? 8 : 3);
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (startsWithWord(s, "nan")) {
    if (end != nullptr) *end = s + 3;
    return negative ? -NAN : NAN;
  }

  const bool hex = s[0] == '0' && lower(s[1]) == 'x' && (digitValue(s[2], true) >= 0 || (s[2] == '.' && digitValue(s[3], true) >= 0));
  if (hex) s += 2;
  const int base = hex ? 16 : 10;
  // Up to 19 significant decimal digits (15 hex) are kept exactly; later ones only scale.
  const int kMaxDigits = hex ? 15 : 19;
  uint64_t mantissa = 0;
  int digits = 0;
  int scale = 0;  // in decimal digits, or in hex digits for a hex number
  bool any = false;
  for (; digitValue(*s, hex) >= 0; ++s) {
    any = true;
    if (digits < kMaxDigits) {
      if (mantissa != 0 || *s != '0') ++digits;
      mantissa = mantissa * base + static_cast<uint64_t>(digitValue(*s, hex));
    } else {
      ++scale;
    }
  }
  if (*s == '.') {
    ++s;
    for (; digitValue(*s, hex) >= 0; ++s) {
      any = true;
      if (digits < kMaxDigits) {
        if (mantissa != 0 || *s != '0') ++digits;
        mantissa = mantissa * base + static_cast<uint64_t>(digitValue(*s, hex));
        --scale;
      }
    }
  }
  if (!any) return 0.0;
  if (end != nullptr) *end = s;

  // The exponent: e for decimal (powers of ten), p for hex (powers of two); only with digits.
  int exponent = 0;
  const char mark = hex ? 'p' : 'e';
  if (lower(*s) == mark) {
    const char* e = s + 1;
    bool expNegative = false;
    if (*e == '+' || *e == '-') expNegative = *e++ == '-';
    if (*e >= '0' && *e <= '9') {
      for (; *e >= '0' && *e <= '9'; ++e) {
        if (exponent < 100000) exponent = exponent * 10 + (*e - '0');
      }
      if (expNegative) exponent = -exponent;
      if (end != nullptr) *end = e;
    }
  }

  double value = static_cast<double>(mantissa);
  if (hex) {
    value = ldexp(value, exponent + 4 * scale);
  } else {
    const int e10 = exponent + scale;
    if (e10 > 400) value = mantissa == 0 ? 0.0 : HUGE_VAL;
    else if (e10 < -400) value = 0.0;
    else if (e10 >= 0) value *= powerOfTen(e10);
    else if (e10 >= -22) value /= powerOfTen(-e10);
    else value = value / powerOfTen(22) / powerOfTen(-e10 - 22);
  }
  return negative ? -value : value;
}
