#include "eic.h"

#include "chip.h"
#include "gclk.h"
#include "nvic.h"

namespace sim {

namespace {
// The registers by name, for the bus trace.
constexpr RegisterInfo kRegisters[] = {
    {0x00, 1, "CTRL"},     {0x01, 1, "STATUS"},   {0x02, 1, "NMICTRL"}, {0x03, 1, "NMIFLAG"},
    {0x04, 4, "EVCTRL"},   {0x08, 4, "INTENCLR"}, {0x0C, 4, "INTENSET"}, {0x10, 4, "INTFLAG"},
    {0x14, 4, "WAKEUP"},   {0x18, 4, "CONFIG0"},  {0x1C, 4, "CONFIG1"},
};
}  // namespace

Eic::Eic(Chip& chip) : WordPeripheral(chip, instances::EIC, kRegisters) {
  for (PinId p = 0; p < kPinCount; ++p) {
    const int line = pinFunctions(p).extint;
    lineOf_[p] = static_cast<int8_t>(line >= 0 && line < 16 ? line : -1);
  }
}

void Eic::reset() {
  ctrl_ = nmictrl_ = nmiflag_ = 0;
  evctrl_ = inten_ = intflag_ = wakeup_ = 0;
  config_.fill(0);
  input_.fill(false);
  eventLevel_.fill(false);  // the event system resets with the chip
  syncUntil_ = 0;
  updateIrq();
}

void Eic::pinChanged(PinId pin) {
  const int line = pin < kPinCount ? lineOf_[pin] : -1;
  if (line < 0) return;
  if (chip().port().function(pin) != 0) return;  // not routed to the EIC: the line holds
  input(static_cast<unsigned>(line), chip().port().level(pin));
}

void Eic::input(unsigned line, bool level) {
  const bool was = input_[line];
  input_[line] = level;
  if (!enabled()) return;
  const unsigned s = sense(line);
  bool detect = false;
  if (was != level) {
    detect = (s == 1 && level) || (s == 2 && !level) || s == 3;
    if (detect && (evctrl_ & (1u << line)) && eventSink_) eventSink_(line, EventEdge::Pulse);
    updateEventLevels();
  }
  if ((s == 4 && level) || (s == 5 && !level)) detect = true;
  if (detect) {
    intflag_ |= 1u << line;
    updateIrq();
  }
}

void Eic::relevel() {
  // Level-sensed lines flag again as long as their level holds.
  for (unsigned line = 0; line < 16; ++line) {
    const unsigned s = sense(line);
    if (enabled() && ((s == 4 && input_[line]) || (s == 5 && !input_[line]))) intflag_ |= 1u << line;
  }
}

void Eic::updateEventLevels() {
  for (unsigned line = 0; line < 16; ++line) {
    const unsigned s = sense(line);
    const bool level = enabled() && (evctrl_ & (1u << line)) && ((s == 4 && input_[line]) || (s == 5 && !input_[line]));
    if (level == eventLevel_[line]) continue;
    eventLevel_[line] = level;
    if (eventSink_) eventSink_(line, level ? EventEdge::Rise : EventEdge::Fall);
  }
}

void Eic::updateIrq() { setIrqLine((intflag_ & inten_) != 0); }

uint32_t Eic::readWord(uint32_t word, uint32_t) {
  uint32_t v = 0;
  switch (word) {
    case 0x00:
      v = ctrl_ | (static_cast<uint32_t>(chip().now() < syncUntil_ ? 0x80 : 0) << 8) |
          (static_cast<uint32_t>(nmictrl_) << 16) | (static_cast<uint32_t>(nmiflag_) << 24);
      break;
    case 0x04: v = evctrl_; break;
    case 0x08: case 0x0C: v = inten_; break;
    case 0x10: v = intflag_; break;
    case 0x14: v = wakeup_; break;
    case 0x18: v = config_[0]; break;
    case 0x1C: v = config_[1]; break;
    default: break;
  }
  return v;
}

void Eic::writeWord(uint32_t word, uint32_t v, uint32_t laneMask) {
  auto merge = [&](uint32_t old) { return mergeLanes(old, v, laneMask); };
  switch (word) {
    case 0x00: {
      if (laneMask & 0xFF) {
        chip().stallUntil(syncUntil_);
        const uint8_t c = static_cast<uint8_t>(v);
        if (c & 1u) {  // software reset: the event outputs fall with it
          const auto levels = eventLevel_;
          reset();
          for (unsigned line = 0; line < 16; ++line) {
            if (levels[line] && eventSink_) eventSink_(line, EventEdge::Fall);
          }
        } else {
          if (!chip().gclk().channelEnabled(static_cast<unsigned>(instance().gclk))) {
            misuse("CTRL written while its generic clock (GCLK_EIC) is off: the write would never synchronise");
          }
          const bool wasOn = enabled();
          ctrl_ = c & 2u;
          if (enabled() && !wasOn) {
            // The lines come up with what the routed pins show now.
            for (PinId p = 0; p < kPinCount; ++p) {
              const PinFunctions& f = pinFunctions(p);
              if (f.extint >= 0 && f.extint < 16 && chip().port().function(p) == 0) {
                input_[static_cast<size_t>(f.extint)] = chip().port().level(p);
              }
            }
            relevel();
          }
          updateEventLevels();
        }
        const uint64_t hz = gclkHz();
        syncUntil_ = chip().now() + cyclesToNanos(3, hz ? hz : 32768) + cyclesToNanos(3, chip().cpuHz());
      }
      if (laneMask & 0xFF0000) nmictrl_ = static_cast<uint8_t>(v >> 16) & 0x0F;
      if (laneMask & 0xFF000000) nmiflag_ &= static_cast<uint8_t>(~(v >> 24));
      updateIrq();
      return;
    }
    case 0x04: evctrl_ = merge(evctrl_) & 0xFFFF; updateEventLevels(); return;
    case 0x08: inten_ &= ~v; updateIrq(); return;
    case 0x0C: inten_ |= v & 0xFFFF; updateIrq(); return;
    case 0x10:
      intflag_ &= ~v;
      relevel();
      updateIrq();
      return;
    case 0x14: wakeup_ = merge(wakeup_) & 0xFFFF; return;
    case 0x18: config_[0] = merge(config_[0]); relevel(); updateIrq(); updateEventLevels(); return;
    case 0x1C: config_[1] = merge(config_[1]); relevel(); updateIrq(); updateEventLevels(); return;
    default: return;
  }
}

}  // namespace sim
