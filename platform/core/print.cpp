// Print: number and text formatting for the serial ports.
#include "orvik/print.h"

#include <string.h>

size_t Print::write(const uint8_t* buffer, size_t size) {
  size_t n = 0;
  while (size-- > 0) {
    if (write(*buffer++) == 0) break;
    ++n;
  }
  return n;
}

size_t Print::write(const char* str) {
  if (str == nullptr) return 0;
  return write(reinterpret_cast<const uint8_t*>(str), strlen(str));
}

size_t Print::println() {
  static const uint8_t kEol[2] = {'\n', '\r'};
  return write(kEol, 2);
}

size_t Print::printUnsigned(unsigned long n, int base) {
  if (base < 2 || base > 16) base = 10;
  char buf[8 * sizeof(unsigned long) + 1];
  char* p = &buf[sizeof(buf) - 1];
  *p = '\0';
  do {
    const unsigned digit = static_cast<unsigned>(n % static_cast<unsigned>(base));
    *--p = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
    n /= static_cast<unsigned>(base);
  } while (n != 0);
  return write(p);
}

size_t Print::print(unsigned long n, int base) { return printUnsigned(n, base); }

size_t Print::print(long n, int base) {
  if (base == 10 && n < 0) {
    const size_t sign = print('-');
    return sign + printUnsigned(0ul - static_cast<unsigned long>(n), 10);
  }
  return printUnsigned(static_cast<unsigned long>(n), base);
}

size_t Print::print(double value, int digits) {
  if (value != value) return print("nan");
  if (value > 4294967040.0) return print("ovf");
  if (value < -4294967040.0) return print("-ovf");
  size_t n = 0;
  if (value < 0.0) {
    n += print('-');
    value = -value;
  }
  double rounding = 0.5;
  for (int i = 0; i < digits; ++i) rounding /= 10.0;
  value += rounding;
  const unsigned long whole = static_cast<unsigned long>(value);
  n += printUnsigned(whole, 10);
  if (digits > 0) n += print('.');
  double rest = value - static_cast<double>(whole);
  for (int i = 0; i < digits; ++i) {
    rest *= 10.0;
    const unsigned digit = static_cast<unsigned>(rest);
    n += print(static_cast<char>('0' + digit));
    rest -= digit;
  }
  return n;
}
