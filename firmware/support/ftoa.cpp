// Float formatting in one forward pass on single- and double-precision arithmetic only.
#include "support/ftoa.h"

namespace {

int writeText(char* str, const char* text) {
  int n = 0;
  while (text[n] != '\0') {
    str[n] = text[n];
    ++n;
  }
  str[n] = '\0';
  return n + 1;
}

}  // namespace

int ftoa(float x, char* str, char prec, char format) {
  // The normalising loops below never end on these.
  if (x != x) return writeText(str, "nan");
  if (x > 3.4028235e38f) return writeText(str, "inf");
  if (x < -3.4028235e38f) return writeText(str, "-inf");

  char* p = str;
  const unsigned precision = static_cast<unsigned char>(prec);
  int ndig = precision <= 22 ? static_cast<int>(precision) + 1 : 23;
  const bool fstyle = format == 'f' || format == 'F' || format == 'g' || format == 'G';
  int ie = 0;

  if (x < 0.0f) {
    *p++ = '-';
    x = -x;
  }

  // One digit before the point.
  if (x != 0.0f) {
    while (x < 1.0f) {
      x *= 10.0f;
      --ie;
    }
  }
  while (x >= 10.0f) {
    x = static_cast<float>(static_cast<double>(x) * 0.1);
    ++ie;
  }

  if (fstyle) ndig += ie;  // the integer digits count too

  // Round half up at the last printed place, 10^(1 - ndig) in normalised units.
  double unit = 1.0;
  if (ndig >= 1) {
    for (int i = 0; i < ndig - 1; ++i) unit *= 0.1;
  } else {
    for (int i = 0; i < 1 - ndig; ++i) unit *= 10.0;
  }
  x = static_cast<float>(static_cast<double>(x) + unit / 2.0);

  if (x >= 10.0f) {
    x = 1.0f;
    ++ie;
    if (fstyle) ++ndig;
  }

  if (fstyle && ie < 0) {
    *p++ = '0';
    if (precision != 0) *p++ = '.';
    int zeros = ndig < 0 ? -1 - ie + ndig : -1 - ie;
    if (zeros > static_cast<int>(precision)) zeros = static_cast<int>(precision);
    for (int i = 0; i < zeros; ++i) *p++ = '0';
  }

  for (int k = 0; k < ndig; ++k) {
    const int d = static_cast<int>(x);
    *p++ = static_cast<char>('0' + d);
    if (precision != 0 && ((!fstyle && k == 0) || (fstyle && k == ie))) *p++ = '.';
    x = (x * 10.0f) - (static_cast<float>(d) * 10.0f);
  }

  if (!fstyle && ie != 0) {
    *p++ = format;
    if (ie < 0) {
      *p++ = '-';
      ie = -ie;
    }
    int divisor = 1000;
    while (divisor > ie) divisor /= 10;
    while (divisor > 0) {
      const int d = ie / divisor;
      *p++ = static_cast<char>('0' + d);
      ie -= d * divisor;
      divisor /= 10;
    }
  }

  *p++ = '\0';
  return static_cast<int>(p - str);
}
