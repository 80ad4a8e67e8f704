// Print and Stream: text and byte output, and byte input, of the serial ports.
// println ends a line with LF CR ("\n\r"), the line ending of this board's serial text.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum PrintBase : int { DEC = 10, HEX = 16, OCT = 8, BIN = 2 };

class Print {
 public:
  virtual size_t write(uint8_t byte) = 0;
  virtual size_t write(const uint8_t* buffer, size_t size);
  size_t write(const char* str);  // every byte up to the NUL
  size_t write(const char* buffer, size_t size) {
    return write(reinterpret_cast<const uint8_t*>(buffer), size);
  }

  size_t print(const char* str) { return write(str); }
  size_t print(char c) { return write(static_cast<uint8_t>(c)); }
  size_t print(long n, int base = DEC);
  size_t print(unsigned long n, int base = DEC);
  size_t print(int n, int base = DEC) { return print(static_cast<long>(n), base); }
  size_t print(unsigned int n, int base = DEC) { return print(static_cast<unsigned long>(n), base); }
  size_t print(double value, int digits = 2);

  size_t println();
  template <typename T>
  size_t println(T value) { size_t n = print(value); return n + println(); }
  template <typename T>
  size_t println(T value, int arg) { size_t n = print(value, arg); return n + println(); }

 protected:
  ~Print() = default;  // never deleted through a Print*: the objects are static

 private:
  size_t printUnsigned(unsigned long n, int base);
};

class Stream : public Print {
 public:
  virtual int available() = 0;
  virtual int read() = 0;  // -1 when nothing is waiting
  virtual int peek() = 0;
  virtual void flush() {}

 protected:
  ~Stream() = default;
};
