// A Stream that records what is written to it and can run a hook after each write, to act as
// an interrupt arriving in the middle of a write.
#pragma once

#include <functional>
#include <string>

#include "orvik/print.h"

class RecordingStream : public Stream {
 public:
  size_t write(uint8_t b) override {
    text.push_back(static_cast<char>(b));
    return 1;
  }
  size_t write(const uint8_t* buf, size_t n) override {
    text.append(reinterpret_cast<const char*>(buf), n);
    ++writes;
    if (afterWrite) afterWrite(writes);
    return n;
  }
  using Print::write;
  int available() override { return 0; }
  int read() override { return -1; }
  int peek() override { return -1; }

  std::string text;
  int writes = 0;
  std::function<void(int)> afterWrite;
};
