#include "sercom.h"

#include <algorithm>

#include "chip.h"
#include "gclk.h"
#include "nvic.h"
#include "port.h"
#include "sercom_i2c.h"
#include "sercom_spi.h"
#include "sercom_usart.h"

namespace sim {

namespace {

template <typename Engine>
std::unique_ptr<SercomEngine> make(Sercom& s) {
  return std::make_unique<Engine>(s);
}

// The modes every SERCOM is built with, by CTRLA.MODE (0 USART with external clock, 2 SPI
// slave and 4 I2C slave are not modelled: enabling them is refused).
struct SercomMode {
  unsigned mode;
  std::unique_ptr<SercomEngine> (*make)(Sercom&);
};
constexpr SercomMode kModes[] = {
    {1, make<SercomUsart>},      // USART with internal clock
    {3, make<SercomSpi>},        // SPI master
    {5, make<SercomI2cMaster>},  // I2C master
};

}  // namespace

Sercom::Sercom(Chip& chip, unsigned index) : Peripheral(chip, instances::SERCOM.at(index)), index_(index) {
  for (const SercomMode& m : kModes) engines_.at(m.mode) = m.make(*this);
  declareStatusRegister();
}

SercomUsart& Sercom::usart() { return static_cast<SercomUsart&>(*engines_[1]); }

Sercom::~Sercom() = default;

void Sercom::setEngine(unsigned mode, std::unique_ptr<SercomEngine> engine) { engines_.at(mode) = std::move(engine); }


Nanos Sercom::synchronisedAt() const {
  return chip().now() + cyclesToNanos(3, coreHz()) + cyclesToNanos(3, chip().cpuHz());
}

bool Sercom::padPin(unsigned pad, PinId& pin, uint8_t& function) const {
  Port& port = chip().port();
  PadRoute& r = pads_.at(pad);
  if (!r.known || r.version != port.routingVersion()) {
    SercomPadPin candidates[4];
    const unsigned n = sercomPadPins(index_, pad, candidates);
    r = PadRoute{};
    r.known = true;
    r.version = port.routingVersion();
    for (unsigned i = 0; i < n; ++i) {
      if (port.function(candidates[i].pin) == candidates[i].function) {
        r.routed = true;
        r.pin = candidates[i].pin;
        r.function = candidates[i].function;
        break;
      }
    }
  }
  pin = r.pin;
  function = r.function;
  return r.routed;
}

void Sercom::reset() {
  ctrla_ = 0;
  syncUntil_ = 0;
  syncBits_ = 0;
  for (auto& e : engines_) {
    if (e) e->reset();
  }
  updateIrq();
}

SercomEngine* Sercom::active() { return engines_[mode()].get(); }

void Sercom::updateIrq() {
  SercomEngine* e = active();
  setIrqLine(e != nullptr && e->irqPending());
}

uint32_t Sercom::read(uint32_t offset, unsigned bytes) {
  if (offset < 4) {
    const Lanes l = lanesOf(offset, bytes);
    return (ctrla_ & l.mask) >> l.shift;
  }
  if (offset >= 0x1C && offset < 0x20) {
    uint32_t v = (chip().now() < syncUntil_ ? syncBits_ : 0);
    if (SercomEngine* e = active()) v |= e->syncBusy();
    return v >> (8 * (offset - 0x1C));
  }
  SercomEngine* e = active();
  return e ? e->read(offset, bytes) : 0;
}

Nanos Sercom::readHoldsUntil(uint32_t offset, unsigned bytes) const {
  const SercomEngine* e = engines_[mode()].get();
  if (offset < 4) return kNever;  // CTRLA
  if (offset >= 0x1C && offset < 0x20) {
    const Nanos now = chip().now();
    const Nanos own = now < syncUntil_ ? syncUntil_ : kNever;
    return e != nullptr ? std::min(own, e->syncBusyHoldsUntil()) : own;
  }
  return e != nullptr ? e->readHoldsUntil(offset, bytes) : kNever;
}

Nanos Sercom::statusNow(uint32_t& offset, unsigned& bytes, uint32_t& value) {
  offset = 0x18;
  bytes = 1;
  SercomEngine* e = active();
  return e != nullptr ? e->intflagNow(value) : kNever;
}

// The mode's own registers straight from its engine; CTRLA and SYNCBUSY as read() and
// readHoldsUntil() give them.
uint32_t Sercom::readHolding(uint32_t offset, unsigned bytes, Nanos& holds) {
  if (offset < 4 || (offset >= 0x1C && offset < 0x20)) return Peripheral::readHolding(offset, bytes, holds);
  SercomEngine* e = active();
  if (e == nullptr) {
    holds = kNever;
    return 0;
  }
  const uint32_t v = e->read(offset, bytes);
  holds = e->readHoldsUntil(offset, bytes);
  return v;
}

void Sercom::write(uint32_t offset, uint32_t value, unsigned bytes) {
  if (offset >= 4) {
    if (offset >= 0x1C && offset < 0x20) return;  // SYNCBUSY is read-only
    SercomEngine* e = active();
    if (e == nullptr) fail("register written in a mode that is not modelled (CTRLA.MODE " + std::to_string(mode()) + ")");
    e->write(offset, value, bytes);
    updateIrq();
    return;
  }
  const Lanes l = lanesOf(offset, bytes);
  const uint32_t laneMask = l.mask;
  const uint32_t v = (value << l.shift) & laneMask;
  chip().stallUntil(syncUntil_);
  if (v & 1u) {  // software reset: every register back to its reset value
    if (coreHz() == 0) fail("SWRST written while the core clock GCLK_SERCOM" + std::to_string(index_) + "_CORE is off");
    for (auto& e : engines_) {
      if (e) e->reset();
    }
    ctrla_ = 0;
    syncBits_ = 1u;
    syncUntil_ = synchronisedAt();
    updateIrq();
    return;
  }
  const uint32_t next = (ctrla_ & ~laneMask) | v;
  const bool wasEnabled = enabled();
  const bool nowEnabled = (next & 2u) != 0;
  if (wasEnabled && nowEnabled && ((next ^ ctrla_) & ~2u)) {
    // Everything but ENABLE is enable-protected: the chip ignores such writes.
    return;
  }
  if (wasEnabled != nowEnabled) {
    if (coreHz() == 0) fail("ENABLE written while the core clock GCLK_SERCOM" + std::to_string(index_) + "_CORE is off");
    ctrla_ = next;
    SercomEngine* e = active();
    if (e == nullptr) fail(std::string("enabled in a mode that is not modelled (CTRLA.MODE ") + std::to_string(mode()) + ")");
    syncBits_ = 2u;
    syncUntil_ = synchronisedAt();
    e->enableChanged(nowEnabled);
  } else {
    ctrla_ = next;
  }
  updateIrq();
}

uint32_t SercomEngine::syncBusy() const { return sercom_.chipRef().now() < modeSyncUntil_ ? 4u : 0u; }

Nanos SercomEngine::syncBusyHoldsUntil() const {
  return sercom_.chipRef().now() < modeSyncUntil_ ? modeSyncUntil_ : kNever;
}

void SercomEngine::startModeSync() { modeSyncUntil_ = sercom_.synchronisedAt(); }

void SercomEngine::awaitModeSync() { sercom_.chipRef().stallUntil(modeSyncUntil_); }

Nanos SercomEngine::readHoldsUntil(uint32_t offset, unsigned bytes) const {
  (void)bytes;
  return (offset & ~3u) == 0x28 ? 0 : kNever;
}

Nanos SercomEngine::intflagNow(uint32_t& value) {
  const Nanos holds = readHoldsUntil(0x18, 1);
  if (holds > sercom_.chipRef().now()) value = read(0x18, 1);
  return holds;
}

RegisterList SercomEngine::sharedLayout() {
  static constexpr RegisterInfo kRegisters[] = {
      {0x00, 4, "CTRLA"},    {0x04, 4, "CTRLB"},    {0x0C, 4, "BAUD"},    {0x14, 1, "INTENCLR"},
      {0x16, 1, "INTENSET"}, {0x18, 1, "INTFLAG"},  {0x1A, 2, "STATUS"},  {0x1C, 4, "SYNCBUSY"},
      {0x24, 4, "ADDR"},     {0x28, 4, "DATA"},     {0x30, 1, "DBGCTRL"},
  };
  return kRegisters;
}

std::string Sercom::registerName(uint32_t offset) const {
  const SercomEngine* e = engines_[mode()].get();
  return e != nullptr ? e->registerName(offset) : engines_[1]->registerName(offset);
}

// ---- the register layout the modes share ---------------------------------------------------

uint32_t SercomRegisters::read(uint32_t offset, unsigned bytes) {
  const Lanes l = lanesOf(offset, bytes);
  const uint32_t word = offset & ~3u;
  uint32_t v = 0;
  switch (word) {
    case 0x14: v = inten_ | static_cast<uint32_t>(inten_) << 16; break;  // INTENCLR, INTENSET
    case 0x18:
      if (WordPeripheral::touches(l.mask, 0, 1)) v = intflag();
      if (WordPeripheral::touches(l.mask, 2, 2)) v |= readRegisters(word, l.mask & 0xFFFF0000u) & 0xFFFF0000u;  // STATUS
      break;
    case 0x30: v = dbgctrl_; break;
    default: v = readRegisters(word, l.mask); break;
  }
  return (v & l.mask) >> l.shift;
}

void SercomRegisters::write(uint32_t offset, uint32_t value, unsigned bytes) {
  const Lanes l = lanesOf(offset, bytes);
  const uint32_t word = offset & ~3u;
  const uint32_t v = (value << l.shift) & l.mask;
  switch (word) {
    case 0x14:
      if (WordPeripheral::touches(l.mask, 0, 1)) inten_ &= static_cast<uint8_t>(~subRegister(v, 0, 1));
      if (WordPeripheral::touches(l.mask, 2, 1)) inten_ |= static_cast<uint8_t>(subRegister(v, 2, 1)) & interruptBits();
      return;
    case 0x18:
      if (WordPeripheral::touches(l.mask, 0, 1)) clearFlags(static_cast<uint8_t>(subRegister(v, 0, 1)));
      if (WordPeripheral::touches(l.mask, 2, 2)) writeRegisters(word, v & 0xFFFF0000u, l.mask & 0xFFFF0000u);
      return;
    case 0x04: {  // CTRLB: while enabled, a write synchronises (SYNCBUSY bit 2)
      const bool enabled = sercom().enabled();
      awaitModeSync();
      writeRegisters(word, v, l.mask);
      if (enabled) startModeSync();
      return;
    }
    case 0x30:
      if (WordPeripheral::touches(l.mask, 0, 1)) dbgctrl_ = static_cast<uint8_t>(v & 1u);
      return;
    default: writeRegisters(word, v, l.mask); return;
  }
}

Nanos SercomRegisters::intflagNow(uint32_t& value) {
  const Nanos holds = readHoldsUntil(0x18, 1);
  value = intflag();  // what read() gives for INTFLAG alone
  return holds;
}

void SercomRegisters::reset() {
  inten_ = dbgctrl_ = 0;
  resetMode();
}

}  // namespace sim
