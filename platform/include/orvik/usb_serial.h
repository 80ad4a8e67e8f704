// The USB serial port (CDC-ACM device) of the board core.
#pragma once

#include <stdint.h>

#include "orvik/print.h"

class Serial_ : public Stream {
 public:
  void begin(uint32_t baud);  // the rate is the host's business; kept for the API
  void end();
  int available() override;
  int read() override;
  int peek() override;
  void flush() override;
  size_t write(uint8_t byte) override;
  size_t write(const uint8_t* buffer, size_t size) override;
  using Print::write;
  // False for 500 ms after reset, then true once a host has opened the port.
  explicit operator bool();
  bool dtr();  // true while the host holds DTR
};

extern Serial_ Serial;
