// EIC, the external interrupt controller: sixteen lines fed by the pins routed to function A,
// each with its sense (edges or levels), interrupt flag and event output.
#pragma once

#include <array>
#include <functional>

#include "peripheral.h"
#include "port.h"
#include "sim_time.h"

namespace sim {

class Eic : public Peripheral, public PinListener {
 public:
  explicit Eic(Chip& chip);
  uint32_t read(uint32_t offset, unsigned bytes) override;
  void write(uint32_t offset, uint32_t value, unsigned bytes) override;
  void reset() override;
  void pinChanged(PinId pin) override;

  bool enabled() const { return (ctrl_ & 2u) != 0; }
  unsigned sense(unsigned line) const { return (config_[line / 8] >> (4 * (line % 8))) & 7u; }
  // The line's input as the EIC last saw it through a routed pin.
  bool lineLevel(unsigned line) const { return input_[line]; }
  uint32_t evctrl() const { return evctrl_; }
  // Where event outputs go (the event system): called on every detected edge of a line with
  // EXTINTEOn set, with the line's new level.
  void setEventSink(std::function<void(unsigned line, bool level)> sink) { eventSink_ = std::move(sink); }

 private:
  void input(unsigned line, bool level);
  void updateIrq();
  void relevel();

  uint8_t ctrl_ = 0, nmictrl_ = 0, nmiflag_ = 0;
  uint32_t evctrl_ = 0, inten_ = 0, intflag_ = 0, wakeup_ = 0;
  std::array<uint32_t, 2> config_{};
  std::array<bool, 16> input_{};
  Nanos syncUntil_ = 0;
  std::function<void(unsigned, bool)> eventSink_;
};

}  // namespace sim
