#include "sercom_usart.h"

#include <cmath>

#include "chip.h"
#include "port.h"

namespace sim {

namespace {
constexpr uint8_t DRE = 1u << 0, TXC = 1u << 1, RXC = 1u << 2, RXS = 1u << 3, ERROR = 1u << 7;
constexpr uint16_t PERR = 1u << 0, FERR = 1u << 1, BUFOVF = 1u << 2;
constexpr uint32_t TXEN = 1u << 16, RXEN = 1u << 17;
// The registers by name, for the bus trace: BAUD is 16 bits here, with RXPL beside it.
constexpr RegisterInfo kRegisters[] = {
    {0x00, 4, "CTRLA"},    {0x04, 4, "CTRLB"},   {0x0C, 2, "BAUD"},     {0x0E, 1, "RXPL"},
    {0x14, 1, "INTENCLR"}, {0x16, 1, "INTENSET"}, {0x18, 1, "INTFLAG"}, {0x1A, 2, "STATUS"},
    {0x1C, 4, "SYNCBUSY"}, {0x28, 2, "DATA"},     {0x30, 1, "DBGCTRL"},
};
}  // namespace

SercomUsart::SercomUsart(Sercom& s) : SercomRegisters(s, kRegisters), shiftTimer_([this](Nanos t) { shiftDone(t); }) {}

void SercomUsart::resetMode() {
  sercom().chipRef().scheduler().cancel(shiftTimer_);
  driveTxPin(false);
  ctrlb_ = 0;
  baud_ = status_ = 0;
  rxpl_ = 0;
  txc_ = rxs_ = error_ = false;
  txBufferFull_ = shifting_ = false;
  rxFifo_.clear();
  resetModeSync();
}

unsigned SercomUsart::txPad() const {
  const unsigned txpo = (sercom().ctrla() >> 16) & 3u;
  return txpo == 1 ? 2 : 0;
}

unsigned SercomUsart::rxPad() const { return (sercom().ctrla() >> 20) & 3u; }

bool SercomUsart::txPadRouted() const {
  PinId pin;
  uint8_t fn;
  return sercom().padPin(txPad(), pin, fn);
}

bool SercomUsart::rxPadRouted() const {
  PinId pin;
  uint8_t fn;
  return sercom().padPin(rxPad(), pin, fn);
}

double SercomUsart::baud() const {
  const double ref = static_cast<double>(sercom().coreHz());
  if (ref <= 0) return 0;
  const unsigned sampr = (sercom().ctrla() >> 13) & 7u;
  const double s = (sampr <= 1) ? 16 : (sampr <= 3) ? 8 : 3;
  if (sampr == 1 || sampr == 3) {
    const double whole = baud_ & 0x1FFF;
    const double fp = (baud_ >> 13) & 7u;
    const double d = whole + fp / 8.0;
    return d > 0 ? ref / (s * d) : 0;
  }
  return ref / s * (1.0 - static_cast<double>(baud_) / 65536.0);
}

unsigned SercomUsart::frameBits() const {
  const unsigned chsize = ctrlb_ & 7u;
  const unsigned data = chsize == 0 ? 8 : chsize == 1 ? 9 : chsize;
  const unsigned form = (sercom().ctrla() >> 24) & 0xFu;
  const unsigned parity = (form == 1 || form == 5) ? 1 : 0;
  const unsigned stop = (ctrlb_ & (1u << 6)) ? 2 : 1;
  return 1 + data + parity + stop;
}

uint8_t SercomUsart::intflag() const {
  uint8_t f = 0;
  if (sercom().enabled() && !txBufferFull_) f |= DRE;
  if (txc_) f |= TXC;
  if (!rxFifo_.empty()) f |= RXC;
  if (rxs_) f |= RXS;
  if (error_) f |= ERROR;
  return f;
}

void SercomUsart::driveTxPin(bool on) {
  Port& port = sercom().chipRef().port();
  if (drivenPin_ >= 0) port.setPeripheralOutput(static_cast<PinId>(drivenPin_), drivenFunction_, -1);
  drivenPin_ = -1;
  if (!on) return;
  PinId pin;
  uint8_t fn;
  if (sercom().padPin(txPad(), pin, fn)) {
    drivenPin_ = static_cast<int>(pin);
    drivenFunction_ = fn;
    port.setPeripheralOutput(pin, fn, 1);  // the line idles high
  }
}

void SercomUsart::enableChanged(bool enabled) {
  if (!enabled) {
    sercom().chipRef().scheduler().cancel(shiftTimer_);
    shifting_ = false;
    txBufferFull_ = false;
    driveTxPin(false);
    return;
  }
  driveTxPin(true);
}

void SercomUsart::startShift(Nanos from) {
  if (shifting_ || !txBufferFull_) return;
  txShift_ = txBuffer_;
  txBufferFull_ = false;
  shifting_ = true;
  shiftBaud_ = baud();
  if (shiftBaud_ <= 0) sercom().fail("USART transmitting with no baud clock");
  const Nanos frame = static_cast<Nanos>(std::llround(1e9 * frameBits() / shiftBaud_));
  Chip& chip = sercom().chipRef();
  chip.scheduler().arm(shiftTimer_, from + frame);
  sercom().updateIrq();
}

void SercomUsart::shiftDone(Nanos when) {
  shifting_ = false;
  if (drivenPin_ < 0) driveTxPin(true);
  if (peer_ != nullptr && txPadRouted()) peer_->receiveFromChip(txShift_, shiftBaud_);
  if (txBufferFull_) {
    startShift(when);
  } else {
    txc_ = true;
  }
  sercom().updateIrq();
}

void SercomUsart::receive(uint8_t byte, double senderBaud) {
  if (!sercom().enabled() || !(ctrlb_ & RXEN) || !rxPadRouted()) return;
  const double own = baud();
  uint16_t flags = 0;
  uint16_t value = byte;
  // The receiver samples mid-bit; over ten bits a rate error above about 4 % misplaces the
  // stop bit.
  if (own <= 0 || std::fabs(senderBaud / own - 1.0) > 0.04) {
    flags |= FERR;
    value = static_cast<uint16_t>(byte ^ 0x55);
  }
  if (rxFifo_.size() >= 2) {
    status_ |= BUFOVF;
    error_ = true;
  } else {
    rxFifo_.push_back(static_cast<uint16_t>(value | (flags << 9)));
    if (flags) error_ = true;
  }
  sercom().updateIrq();
}

void SercomUsart::clearFlags(uint8_t written) {
  if (written & TXC) txc_ = false;
  if (written & RXS) rxs_ = false;
  if (written & ERROR) error_ = false;
}

uint32_t SercomUsart::readRegisters(uint32_t word, uint32_t mask) {
  switch (word) {
    case 0x04: return ctrlb_;
    case 0x0C: return baud_ | static_cast<uint32_t>(rxpl_) << 16;
    case 0x18: {
      uint16_t st = status_;
      if (!rxFifo_.empty()) st |= static_cast<uint16_t>(rxFifo_.front() >> 9) & (PERR | FERR);
      return static_cast<uint32_t>(st) << 16;
    }
    case 0x28: {
      if (rxFifo_.empty() || !WordPeripheral::touches(mask, 0, 2)) return 0;
      const uint32_t v = rxFifo_.front() & 0x1FF;  // reading DATA takes the character
      rxFifo_.pop_front();
      sercom().updateIrq();
      return v;
    }
    default: return 0;
  }
}

void SercomUsart::writeRegisters(uint32_t word, uint32_t v, uint32_t laneMask) {
  const bool enabled = sercom().enabled();
  switch (word) {
    case 0x04: {
      uint32_t next = mergeLanes(ctrlb_, v, laneMask);
      if (enabled) next = (ctrlb_ & ~(TXEN | RXEN)) | (next & (TXEN | RXEN));  // only TXEN/RXEN change
      ctrlb_ = next & 0x00032747u;
      return;
    }
    case 0x0C:  // BAUD and RXPL
      if (enabled) return;  // enable-protected
      baud_ = static_cast<uint16_t>(mergeLanes(baud_, v, laneMask & 0xFFFF));
      if (WordPeripheral::touches(laneMask, 2, 1)) rxpl_ = static_cast<uint8_t>(subRegister(v, 2, 1));
      return;
    case 0x18:  // STATUS: the error bits clear by writing one
      status_ &= static_cast<uint16_t>(~(subRegister(v, 2, 2) & (BUFOVF | PERR | FERR | 0x30u)));
      return;
    case 0x28:
      if (!WordPeripheral::touches(laneMask, 0, 2)) return;
      if (!enabled || !(ctrlb_ & TXEN)) return;
      if (txBufferFull_) return;  // the chip drops a write while DRE is low
      txBuffer_ = static_cast<uint8_t>(subRegister(v, 0, 2));
      txBufferFull_ = true;
      txc_ = false;
      startShift(sercom().chipRef().now());
      return;
    default: return;
  }
}

}  // namespace sim
