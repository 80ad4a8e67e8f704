// One end of a serial line in the world: receives what the chip's USART transmits (at its own
// configured rate, so a rate mismatch shows as garbage) and sends bytes to the chip at frame times.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "../chip/chip.h"
#include "../chip/scheduler.h"

namespace sim {

class SercomUsart;

class SerialEndpoint {
 public:
  SerialEndpoint(Chip& chip, unsigned sercom, double baud);
  SerialEndpoint(const SerialEndpoint&) = delete;
  SerialEndpoint& operator=(const SerialEndpoint&) = delete;

  double baud() const { return baud_; }
  void setBaud(double baud) { baud_ = baud; }
  // Everything received since the board started (or since clearReceived).
  const std::string& received() const { return received_; }
  void clearReceived() { received_.clear(); }
  // Called for every byte received, after it was appended.
  void onByte(std::function<void(uint8_t)> fn) { onByte_ = std::move(fn); }
  // Queues bytes to send; they go out back to back at this end's rate.
  void send(const std::string& bytes);
  bool sending() const { return !queue_.empty(); }
  // After a chip reset the USART model is new; nothing to do for the endpoint but re-attach.
  void attach();

 private:
  void sendNext(Nanos when);
  Chip& chip_;
  unsigned sercom_;
  double baud_;
  std::string received_;
  std::deque<uint8_t> queue_;
  std::function<void(uint8_t)> onByte_;
  Timer sendTimer_;
};

}  // namespace sim
