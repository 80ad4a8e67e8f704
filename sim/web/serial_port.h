// A serial port of this machine (a board's /dev/ttyACM*, or a virtual board's pseudo-terminal)
// as the attached dashboard uses it: raw bytes at 115200 baud, DTR and RTS raised as a terminal
// program raises them, reads that never wait, writes bounded in time.
#pragma once

#include <string>

namespace sim::web {

class SerialPort {
 public:
  // Throws std::runtime_error naming the port and the reason when it cannot be opened (or is
  // no terminal, or another program holds it exclusively).
  explicit SerialPort(const std::string& path);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // What has arrived, without waiting. False once the port is gone (unplugged, the far end
  // closed): the caller closes it and may open it again.
  bool read(std::string& out);
  // Writes all of `bytes`, waiting at most `timeoutMs` for the port to take them; false when it
  // did not (gone, or not reading).
  bool write(const std::string& bytes, int timeoutMs = 1000);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace sim::web
