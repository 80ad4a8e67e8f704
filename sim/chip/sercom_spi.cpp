#include "sercom_spi.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "chip.h"
#include "hex.h"
#include "port.h"

namespace sim {

namespace {
constexpr uint8_t DRE = 1u << 0, TXC = 1u << 1, RXC = 1u << 2, SSL = 1u << 3, ERROR = 1u << 7;
constexpr uint16_t BUFOVF = 1u << 2;
constexpr uint32_t RXEN = 1u << 17, MSSEN = 1u << 13;
constexpr uint32_t kCtrlbBits = 0x7u | (1u << 6) | (1u << 9) | MSSEN | (3u << 14) | RXEN;
constexpr unsigned kRxLevels = 2;

uint32_t reverseBits(uint32_t v, unsigned bits) {
  uint32_t r = 0;
  for (unsigned i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
  return r;
}

}  // namespace

SercomSpi::SercomSpi(Sercom& s) : SercomRegisters(s), shiftTimer_([this](Nanos t) { shiftDone(t); }) {}

SercomSpi::~SercomSpi() = default;

SercomSpi& SercomSpi::of(Chip& chip, unsigned sercom) {
  auto* e = dynamic_cast<SercomSpi*>(chip.sercom(sercom).engine(3));
  if (e == nullptr) throw std::logic_error("SERCOM" + std::to_string(sercom) + " has no SPI master engine");
  return *e;
}

void SercomSpi::attach(SpiTarget& target) {
  if (std::find(targets_.begin(), targets_.end(), &target) == targets_.end()) targets_.push_back(&target);
}

void SercomSpi::detach(SpiTarget& target) {
  targets_.erase(std::remove(targets_.begin(), targets_.end(), &target), targets_.end());
}

void SercomSpi::resetMode() {
  sercom().chipRef().scheduler().cancel(shiftTimer_);
  releasePads();
  ctrlb_ = 0;
  baud_ = 0;
  addr_ = 0;
  status_ = 0;
  txc_ = error_ = false;
  txFull_ = shifting_ = false;
  txBuffer_ = shiftChar_ = 0;
  lastRead_ = 0;
  rxCount_ = 0;
  resetModeSync();
  shifted_ = 0;
  shiftTime_ = {};
  sck_ = {};
}

double SercomSpi::sckHz() const {
  const double ref = static_cast<double>(sercom().coreHz());
  return ref / (2.0 * (baud_ + 1.0));
}

// DOPO: 0 DO pad 0 / SCK 1 / SS 2, 1 DO 2 / SCK 3 / SS 1, 2 DO 3 / SCK 1 / SS 2, 3 DO 0 / SCK 3 / SS 1.
unsigned SercomSpi::doPad() const {
  static constexpr unsigned kDo[4] = {0, 2, 3, 0};
  return kDo[(sercom().ctrla() >> 16) & 3u];
}
unsigned SercomSpi::sckPad() const {
  static constexpr unsigned kSck[4] = {1, 3, 1, 3};
  return kSck[(sercom().ctrla() >> 16) & 3u];
}
int SercomSpi::ssPad() const {
  static constexpr int kSs[4] = {2, 1, 2, 1};
  return (ctrlb_ & MSSEN) ? kSs[(sercom().ctrla() >> 16) & 3u] : -1;
}
unsigned SercomSpi::diPad() const { return (sercom().ctrla() >> 20) & 3u; }

uint8_t SercomSpi::intflag() const {
  uint8_t f = 0;
  if (sercom().enabled() && !txFull_) f |= DRE;
  if (txc_) f |= TXC;
  if (rxCount_ != 0) f |= RXC;
  if (error_) f |= ERROR;
  return f;
}

void SercomSpi::drivePad(DrivenPad& slot, unsigned pad, int level) {
  Port& port = sercom().chipRef().port();
  // Driving what the pad already drives, on the same routing, changes nothing.
  if (slot.pin >= 0 && level >= 0 && slot.level == (level ? 1 : 0) && slot.pad == pad && slot.routing == port.routingVersion()) return;
  PinId pin = 0;
  uint8_t fn = 0;
  const bool routed = level >= 0 && sercom().padPin(pad, pin, fn);
  if (slot.pin >= 0 && (!routed || static_cast<PinId>(slot.pin) != pin || slot.function != fn)) {
    port.setPeripheralOutput(static_cast<PinId>(slot.pin), slot.function, -1);
    slot.pin = -1;
  }
  if (!routed) return;
  slot.pin = static_cast<int>(pin);
  slot.function = fn;
  slot.level = static_cast<int8_t>(level ? 1 : 0);
  slot.pad = pad;
  slot.routing = port.routingVersion();
  port.setPeripheralOutput(pin, fn, level);
}

void SercomSpi::releasePads() {
  drivePad(doOut_, 0, -1);
  drivePad(sckOut_, 0, -1);
  drivePad(ssOut_, 0, -1);
}

void SercomSpi::enableChanged(bool enabled) {
  Chip& chip = sercom().chipRef();
  if (!enabled) {
    chip.scheduler().cancel(shiftTimer_);
    shifting_ = txFull_ = false;
    releasePads();
    return;
  }
  const unsigned dipo = diPad();
  if (dipo == doPad() || dipo == sckPad()) {
    sercom().fail("SPI enabled with DIPO pad " + std::to_string(dipo) + " on the pad DOPO uses for " +
                  (dipo == doPad() ? "data out" : "SCK"));
  }
  if ((sercom().ctrla() >> 24) & 0xFu) sercom().fail("SPI master enabled with CTRLA.FORM not 0 (frames with address are for slaves)");
  const bool cpol = (sercom().ctrla() >> 29) & 1u;
  drivePad(sckOut_, sckPad(), cpol ? 1 : 0);
  drivePad(doOut_, doPad(), 0);
  if (ssPad() >= 0) drivePad(ssOut_, static_cast<unsigned>(ssPad()), 1);
}

void SercomSpi::startShift(Nanos from) {
  if (shifting_ || !txFull_) return;
  Chip& chip = sercom().chipRef();
  const uint64_t ref = sercom().coreHz();
  if (ref == 0) sercom().fail("SPI transfer started with the core clock GCLK_SERCOM" + std::to_string(sercom().index()) + "_CORE off");
  shiftChar_ = txBuffer_;
  txFull_ = false;
  shifting_ = true;
  shiftStart_ = from;
  if (ssPad() >= 0) drivePad(ssOut_, static_cast<unsigned>(ssPad()), 0);
  // One SCK period is 2 * (BAUD + 1) core clocks.
  const uint64_t coreCycles = static_cast<uint64_t>(characterBits()) * 2u * (baud_ + 1u);
  if (shiftTime_.coreHz != ref || shiftTime_.coreCycles != coreCycles) shiftTime_ = {ref, coreCycles, cyclesToNanos(coreCycles, ref)};
  chip.scheduler().arm(shiftTimer_, from + shiftTime_.ns);
  // DRE is set again: both callers (a DATA write, a character done) update the line after.
}

void SercomSpi::shiftDone(Nanos when) {
  Chip& chip = sercom().chipRef();
  Port& port = chip.port();
  const uint32_t ctrla = sercom().ctrla();
  const bool cpol = (ctrla >> 29) & 1u, cpha = (ctrla >> 28) & 1u, lsbFirst = (ctrla >> 30) & 1u;
  const unsigned bits = characterBits();
  const uint32_t mask = dataMask();
  shifting_ = false;
  ++shifted_;

  SpiCharacter c;
  c.bits = bits;
  c.cpol = cpol;
  c.cpha = cpha;
  c.lsbFirst = lsbFirst;
  const uint64_t ref = sercom().coreHz();
  if (sck_.coreHz != ref || sck_.baud != baud_) sck_ = {ref, baud_, static_cast<double>(ref) / (2.0 * (baud_ + 1.0))};  // sckHz()
  c.sckHz = sck_.hz;
  c.start = shiftStart_;
  c.end = when;
  PinId pin = 0;
  uint8_t fn = 0;
  c.mosiOnPin = sercom().padPin(doPad(), pin, fn);
  const uint32_t wireOut = lsbFirst ? reverseBits(shiftChar_ & mask, bits) : (shiftChar_ & mask);
  c.mosi = wireOut;

  std::optional<uint32_t> answer;
  const bool clocked = sercom().padPin(sckPad(), pin, fn);
  if (clocked) {
    for (SpiTarget* t : targets_) {
      std::optional<uint32_t> a = t->exchange(c);
      if (a && answer) sercom().fail("two devices drive MISO in the same character");
      if (a) answer = a;
    }
  }
  uint32_t wireIn = 0;
  if (answer) {
    wireIn = *answer & mask;
  } else if (sercom().padPin(diPad(), pin, fn)) {
    wireIn = port.level(pin) ? mask : 0;  // nobody drives MISO: the line's idle level every bit
  }
  const uint32_t received = lsbFirst ? reverseBits(wireIn, bits) : wireIn;

  // The data line holds the character's last bit; SCK is back at its idle level.
  drivePad(doOut_, doPad(), static_cast<int>(wireOut & 1u));
  drivePad(sckOut_, sckPad(), cpol ? 1 : 0);

  if (ctrlb_ & RXEN) {
    if (rxCount_ >= kRxLevels) {
      status_ |= BUFOVF;
      error_ = true;
    } else {
      rxFifo_[rxCount_++] = received;
    }
  }
  if (txFull_) {
    startShift(when);
  } else {
    txc_ = true;
    if (ssPad() >= 0) drivePad(ssOut_, static_cast<unsigned>(ssPad()), 1);
  }
  sercom().updateIrq();
}

uint8_t SercomSpi::interruptBits() const { return DRE | TXC | RXC | SSL | ERROR; }

void SercomSpi::clearFlags(uint8_t written) {
  if (written & TXC) txc_ = false;
  if (written & ERROR) error_ = false;
}

uint32_t SercomSpi::readRegisters(uint32_t word, uint32_t mask) {
  switch (word) {
    case 0x04: return ctrlb_;
    case 0x0C: return baud_;
    case 0x18: return static_cast<uint32_t>(status_) << 16;
    case 0x24: return addr_;
    case 0x28:
      // Reading DATA[7:0] takes the oldest character out of the receive buffer.
      if (WordPeripheral::touches(mask, 0, 1) && rxCount_ != 0) {
        lastRead_ = rxFifo_[0];
        rxFifo_[0] = rxFifo_[1];
        --rxCount_;
        sercom().updateIrq();
      }
      return lastRead_;
    default: return 0;
  }
}

void SercomSpi::writeRegisters(uint32_t word, uint32_t v, uint32_t laneMask) {
  const bool enabled = sercom().enabled();
  switch (word) {
    case 0x04: {
      const uint32_t next = mergeLanes(ctrlb_, v, laneMask) & kCtrlbBits;
      if (enabled && ((next ^ ctrlb_) & ~RXEN)) {
        sercom().fail("CTRLB written with " + hex(next) + " while the SPI is enabled: only RXEN may change then "
                      "(the other fields are enable-protected and the chip ignores them)");
      }
      if ((next & 7u) > 1) sercom().fail("CTRLB.CHSIZE " + std::to_string(next & 7u) + " is reserved (0 = 8 bits, 1 = 9 bits)");
      ctrlb_ = next;
      return;
    }
    case 0x0C:
      if (!WordPeripheral::touches(laneMask, 0, 1)) return;
      if (enabled) {
        sercom().fail("BAUD written while the SPI is enabled (enable-protected: the chip ignores it; disable first)");
      }
      baud_ = static_cast<uint8_t>(v);
      return;
    case 0x18:  // STATUS: BUFOVF is cleared by writing one
      status_ &= static_cast<uint16_t>(~(subRegister(v, 2, 2) & BUFOVF));
      return;
    case 0x24:
      if (enabled) sercom().fail("ADDR written while the SPI is enabled (enable-protected)");
      addr_ = mergeLanes(addr_, v, laneMask) & 0x00FF00FFu;
      return;
    case 0x28: {
      if (!WordPeripheral::touches(laneMask, 0, 1)) {
        sercom().fail("DATA written without its low byte (a transfer starts with a write to DATA[7:0])");
      }
      if (!enabled) sercom().fail("DATA written while the SPI is disabled: the chip drops it and RXC never sets");
      if (txFull_) sercom().fail("DATA written while INTFLAG.DRE is 0: the transmit buffer is full and the chip drops the character");
      txBuffer_ = v & dataMask();
      txFull_ = true;
      txc_ = false;
      startShift(sercom().chipRef().now());
      return;
    }
    default:
      return;
  }
}

}  // namespace sim
