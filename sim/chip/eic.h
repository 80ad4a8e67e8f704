// EIC, the external interrupt controller (SAM D21/DA1 family datasheet, chapter 21 "EIC"):
// sixteen lines fed by the pins routed to function A, each with its sense (edges or levels),
// interrupt flag and event output. A line sensing an edge sends one event per detected edge; a
// line sensing a level drives its event output as a level, high while the level condition holds
// (with EXTINTEOn set and the EIC enabled).
#pragma once

#include <array>
#include <functional>

#include "evsys.h"
#include "peripheral.h"
#include "port.h"
#include "sim_time.h"

namespace sim {

class Eic : public WordPeripheral, public PinListener {
 public:
  explicit Eic(Chip& chip);
  void reset() override;
  void pinChanged(PinId pin) override;

  bool enabled() const { return (ctrl_ & 2u) != 0; }
  unsigned sense(unsigned line) const { return (config_[line / 8] >> (4 * (line % 8))) & 7u; }
  // The line's input as the EIC last saw it through a routed pin.
  bool lineLevel(unsigned line) const { return input_[line]; }
  uint32_t evctrl() const { return evctrl_; }
  // Where event outputs go (the event system): a pulse for every detected edge of a line with
  // EXTINTEOn set, and the rises and falls of the level-sensing lines' event outputs.
  void setEventSink(std::function<void(unsigned line, EventEdge e)> sink) { eventSink_ = std::move(sink); }
  bool eventLevel(unsigned line) const { return eventLevel_[line]; }

 protected:
  uint32_t readWord(uint32_t word, uint32_t mask) override;
  void writeWord(uint32_t word, uint32_t value, uint32_t mask) override;

 private:
  void input(unsigned line, bool level);
  void updateIrq();
  void relevel();
  void updateEventLevels();

  uint8_t ctrl_ = 0, nmictrl_ = 0, nmiflag_ = 0;
  uint32_t evctrl_ = 0, inten_ = 0, intflag_ = 0, wakeup_ = 0;
  std::array<uint32_t, 2> config_{};
  std::array<bool, 16> input_{};
  std::array<bool, 16> eventLevel_{};
  Nanos syncUntil_ = 0;
  std::function<void(unsigned, EventEdge)> eventSink_;
  // Each pin's line (EXTINT), -1 for none: the pin table's, looked up once.
  std::array<int8_t, kPinCount> lineOf_{};
};

}  // namespace sim
