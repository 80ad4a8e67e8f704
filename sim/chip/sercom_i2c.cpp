#include "sercom_i2c.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "chip.h"
#include "gclk.h"

namespace sim {

namespace {
constexpr uint8_t MB = 1u << 0, SB = 1u << 1, ERROR = 1u << 7;
constexpr uint16_t BUSERR = 1u << 0, ARBLOST = 1u << 1, RXNACK = 1u << 2, LOWTOUT = 1u << 6, CLKHOLD = 1u << 7,
                   MEXTTOUT = 1u << 8, SEXTTOUT = 1u << 9, LENERR = 1u << 10;
constexpr uint16_t kStatusW1C = BUSERR | ARBLOST | LOWTOUT | MEXTTOUT | SEXTTOUT | LENERR;
constexpr uint32_t SMEN = 1u << 8, QCEN = 1u << 9, ACKACT = 1u << 18;
constexpr uint32_t PINOUT = 1u << 16, LOWTOUTEN = 1u << 30;
constexpr uint32_t ADDR_LENEN = 1u << 13, ADDR_HS = 1u << 14, ADDR_TENBITEN = 1u << 15;
constexpr unsigned kSdaPad = 0, kSclPad = 1;
constexpr unsigned kSlowClockChannel = 0x13;  // GCLK_SERCOMx_SLOW, shared by every SERCOM
// SCL-low time-out: the datasheet gives 25 to 35 ms.
constexpr Nanos kLowTimeout = 25 * kMs;

std::string khz(double hz) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f kHz", hz / 1000.0);
  return b;
}
}  // namespace

SercomI2cMaster::SercomI2cMaster(Sercom& s)
    : SercomEngine(s), phaseTimer_([this](Nanos t) { phaseDone(t); }), lowTimer_([this](Nanos t) { lowTimeout(t); }) {
  // Every pin that can carry SDA is watched for other traffic on the bus.
  SercomPadPin candidates[4];
  const unsigned n = sercomPadPins(s.index(), kSdaPad, candidates);
  for (unsigned i = 0; i < n; ++i) s.chipRef().port().addListener(candidates[i].pin, this);
}

// The port may already be gone when the chip is taken down; it calls no listener then.
SercomI2cMaster::~SercomI2cMaster() = default;

void SercomI2cMaster::installOn(Chip& chip) {
  for (unsigned n = 0; n < 6; ++n) chip.sercom(n).setEngine(5, std::make_unique<SercomI2cMaster>(chip.sercom(n)));
}

SercomI2cMaster& SercomI2cMaster::of(Chip& chip, unsigned sercom) {
  auto* e = dynamic_cast<SercomI2cMaster*>(chip.sercom(sercom).engine(5));
  if (e == nullptr) throw std::logic_error("SERCOM" + std::to_string(sercom) + " has no I2C master engine");
  return *e;
}

void SercomI2cMaster::reset() {
  Chip& chip = sercom().chipRef();
  chip.scheduler().cancel(phaseTimer_);
  chip.scheduler().cancel(lowTimer_);
  releasePads();
  ctrlb_ = baud_ = addr_ = 0;
  inten_ = dbgctrl_ = 0;
  status_ = 0;
  mb_ = sb_ = error_ = false;
  data_ = outByte_ = 0;
  busState_ = Unknown;
  reading_ = startWaiting_ = false;
  phase_ = Phase::None;
  resetModeSync();
  bytes_ = 0;
}

// ---- pins ---------------------------------------------------------------------------------

bool SercomI2cMaster::pinFor(unsigned pad, PinId& pin) const {
  uint8_t fn = 0;
  return sercom().padPin(pad, pin, fn);
}

// A pad that reaches no pin sees nothing pull it low.
bool SercomI2cMaster::lineHigh(unsigned pad) const {
  PinId pin = 0;
  if (!pinFor(pad, pin)) return true;
  return sercom().chipRef().port().level(pin);
}

// Whether anything lifts the line when the master lets go: the board's pull-up, or the pin's
// own pull-up resistor.
bool SercomI2cMaster::pulledUp(unsigned pad) const {
  PinId pin = 0;
  if (!pinFor(pad, pin)) return true;
  const Port& port = sercom().chipRef().port();
  return port.drive(pin) == Drive::PullUp || port.drive(pin) == Drive::High ||
         ((port.pincfg(pin) & 0x04u) != 0 && port.outLatch(pin));
}

void SercomI2cMaster::holdScl(bool low) {
  Port& port = sercom().chipRef().port();
  if (heldSclPin_ >= 0) {
    port.setPeripheralOutput(static_cast<PinId>(heldSclPin_), sclFunction_, -1);
    heldSclPin_ = -1;
  }
  if (!low) return;
  PinId pin = 0;
  uint8_t fn = 0;
  if (!sercom().padPin(kSclPad, pin, fn)) return;
  heldSclPin_ = static_cast<int>(pin);
  sclFunction_ = fn;
  port.setPeripheralOutput(pin, fn, 0);
}

void SercomI2cMaster::releasePads() { holdScl(false); }

void SercomI2cMaster::pinChanged(PinId pin) {
  if (!sercom().enabled() || sercom().mode() != 5 || busState_ == Owner) return;
  PinId sda = 0;
  if (!pinFor(kSdaPad, sda) || sda != pin) return;
  if (!lineHigh(kSclPad)) return;  // SDA moving while SCL is low is data, not a condition
  if (!lineHigh(kSdaPad)) {
    busState_ = Busy;  // someone else's START
    return;
  }
  // A STOP: the bus is free.
  busState_ = Idle;
  if (startWaiting_) {
    startWaiting_ = false;
    beginAddress(sercom().chipRef().now());
  }
}

// ---- timing -------------------------------------------------------------------------------

double SercomI2cMaster::sclHz() const {
  const Nanos t = bitTime();
  return t == kNever ? 0.0 : 1e9 / static_cast<double>(t);
}

Nanos SercomI2cMaster::bitTime() const {
  const uint64_t ref = sercom().coreHz();
  if (ref == 0) return kNever;
  const uint32_t high = baud_ & 0xFFu;
  const uint32_t low = ((baud_ >> 8) & 0xFFu) != 0 ? (baud_ >> 8) & 0xFFu : high;
  return cyclesToNanos(10u + high + low, ref) + bus_.riseTimeNs();
}

void SercomI2cMaster::checkClock() {
  if (sercom().coreHz() == 0) {
    sercom().fail("I2C transfer started with the core clock GCLK_SERCOM" + std::to_string(sercom().index()) + "_CORE off");
  }
  const unsigned speed = (sercom().ctrla() >> 24) & 3u;
  const double f = sclHz();
  if (speed == 0 && f > 400000.5) {
    sercom().fail("I2C transfer at an SCL of " + khz(f) + " with CTRLA.SPEED 0: standard and fast mode go up to 400 kHz "
                  "(SPEED 1, fast-mode plus, up to 1 MHz)");
  }
  if (speed == 1 && f > 1000000.5) {
    sercom().fail("I2C transfer at an SCL of " + khz(f) + " with CTRLA.SPEED 1: fast-mode plus goes up to 1 MHz");
  }
}

void SercomI2cMaster::requireSysopDone(const char* what) {
  if (sercom().chipRef().now() < modeSyncUntil()) {
    sercom().fail(std::string(what) + " written while SYNCBUSY.SYSOP is set: the previous ADDR, DATA, CMD or BUSSTATE "
                  "write has not reached the SERCOM clock domain yet (wait for SYSOP to clear)");
  }
}

void SercomI2cMaster::requireByteDone(const char* what) {
  if (phase_ == Phase::Address || phase_ == Phase::Write || phase_ == Phase::Read) {
    sercom().fail(std::string(what) + " written while a byte is still on the bus (wait for INTFLAG.MB or SB)");
  }
}

// ---- the bus ------------------------------------------------------------------------------

void SercomI2cMaster::enableChanged(bool enabled) {
  Chip& chip = sercom().chipRef();
  chip.scheduler().cancel(phaseTimer_);
  chip.scheduler().cancel(lowTimer_);
  phase_ = Phase::None;
  startWaiting_ = false;
  reading_ = false;
  mb_ = sb_ = false;
  releasePads();
  busState_ = Unknown;
  if (!enabled) return;
  const uint32_t ctrla = sercom().ctrla();
  if (ctrla & PINOUT) sercom().fail("I2C master enabled with CTRLA.PINOUT 1: the 4-wire interface is not modelled");
  if (((ctrla >> 24) & 3u) >= 2) sercom().fail("I2C master enabled with CTRLA.SPEED " + std::to_string((ctrla >> 24) & 3u) +
                                               ": high-speed mode is not modelled");
  if ((ctrla >> 28) & 3u) sercom().fail("I2C master enabled with CTRLA.INACTOUT set: the bus-inactivity time-out is not modelled");
  if (ctrlb_ & QCEN) sercom().fail("I2C master enabled with CTRLB.QCEN: quick command is not modelled");
  if ((ctrla & LOWTOUTEN) && chip.gclk().channelHz(kSlowClockChannel) == 0) {
    sercom().fail("I2C master enabled with CTRLA.LOWTOUTEN while GCLK_SERCOMx_SLOW is off: the SCL-low time-out counts on that clock");
  }
}

void SercomI2cMaster::beginAddress(Nanos from) {
  checkClock();
  reading_ = (addr_ & 1u) != 0;
  busState_ = Owner;
  holdScl(true);
  // START, seven address bits, the direction and the acknowledge.
  beginPhase(Phase::Address, 10, from);
}

void SercomI2cMaster::beginPhase(Phase p, unsigned bits, Nanos from) {
  Chip& chip = sercom().chipRef();
  phase_ = p;
  if (!pulledUp(kSclPad)) {
    // Nothing lifts SCL once the master lets it go: the clock is stretched for ever.
    if (sercom().ctrla() & LOWTOUTEN) chip.scheduler().arm(lowTimer_, from + kLowTimeout);
    return;
  }
  chip.scheduler().arm(phaseTimer_, from + bits * bitTime());
}

// The master gives the transfer up: `why` in STATUS, MB and ERROR set, SCL let go, the bus in
// state `after`.
void SercomI2cMaster::abandonTransfer(uint16_t why, BusState after) {
  status_ |= why;
  mb_ = true;
  error_ = true;
  phase_ = Phase::None;
  reading_ = false;
  holdScl(false);
  busState_ = after;
}

// Whoever holds SDA has the bus until a STOP.
void SercomI2cMaster::loseArbitration() { abandonTransfer(ARBLOST, Busy); }

void SercomI2cMaster::phaseDone(Nanos when) {
  const Phase p = phase_;
  phase_ = Phase::None;
  PinId pin = 0;
  const bool connected = pinFor(kSdaPad, pin) && pinFor(kSclPad, pin);
  switch (p) {
    case Phase::Address: {
      ++bytes_;
      // The START needs SDA high, and a held SDA reads as a 0 where the master sent a 1.
      if (!lineHigh(kSdaPad)) {
        loseArbitration();
        break;
      }
      const bool ack = connected && bus_.start(static_cast<uint8_t>((addr_ >> 1) & 0x7Fu), reading_);
      if (ack) status_ &= static_cast<uint16_t>(~RXNACK);
      else status_ |= RXNACK;
      if (ack && reading_) {
        beginPhase(Phase::Read, 8, when);  // the first byte follows the acknowledge by itself
        break;
      }
      mb_ = true;
      break;
    }
    case Phase::Write: {
      ++bytes_;
      if (!lineHigh(kSdaPad) && outByte_ != 0) {
        loseArbitration();
        break;
      }
      const bool ack = connected && bus_.write(outByte_);
      if (ack) status_ &= static_cast<uint16_t>(~RXNACK);
      else status_ |= RXNACK;
      mb_ = true;
      break;
    }
    case Phase::Read:
      ++bytes_;
      data_ = connected ? bus_.read() : 0xFF;
      if (!lineHigh(kSdaPad)) data_ = 0;
      sb_ = true;
      break;
    case Phase::Stop:
      bus_.stop();
      holdScl(false);
      reading_ = false;
      // A STOP needs SDA to rise; while something holds it low the bus stays busy.
      busState_ = lineHigh(kSdaPad) ? Idle : Busy;
      if (startWaiting_ && busState_ == Idle) {
        startWaiting_ = false;
        beginAddress(when);
      }
      break;
    case Phase::None:
      break;
  }
  sercom().updateIrq();
}

void SercomI2cMaster::lowTimeout(Nanos) {
  sercom().chipRef().scheduler().cancel(phaseTimer_);
  abandonTransfer(LOWTOUT, Idle);
  sercom().updateIrq();
}

void SercomI2cMaster::command(uint32_t cmd) {
  if (busState_ != Owner) {
    sercom().fail("CTRLB.CMD " + std::to_string(cmd) + " written while the master does not own the bus (STATUS.BUSSTATE " +
                  std::to_string(busState_) + ")");
  }
  requireByteDone("CTRLB.CMD");
  mb_ = sb_ = false;
  const bool ack = (ctrlb_ & ACKACT) == 0;
  switch (cmd) {
    case 1:  // acknowledge action, then a repeated START with ADDR
      if (reading_) bus_.acknowledge(ack);
      beginAddress(sercom().chipRef().now());
      break;
    case 2:
      if (!reading_) sercom().fail("CTRLB.CMD 2 (acknowledge and read a byte) written during a write transfer");
      bus_.acknowledge(ack);
      beginPhase(Phase::Read, 9, sercom().chipRef().now());
      break;
    case 3:
      if (reading_) bus_.acknowledge(ack);
      beginPhase(Phase::Stop, reading_ ? 2 : 1, sercom().chipRef().now());
      break;
    default:
      break;
  }
}

// ---- registers ----------------------------------------------------------------------------

uint8_t SercomI2cMaster::intflag() const {
  return static_cast<uint8_t>((mb_ ? MB : 0) | (sb_ ? SB : 0) | (error_ ? ERROR : 0));
}

uint32_t SercomI2cMaster::read(uint32_t offset, unsigned bytes) {
  uint32_t v = 0;
  unsigned shift = 0;
  switch (offset & ~3u) {
    case 0x04: v = ctrlb_; shift = 8 * (offset - 0x04); break;
    case 0x0C: v = baud_; shift = 8 * (offset - 0x0C); break;
    case 0x14:
      if (offset == 0x14 || offset == 0x16) v = inten_;
      break;
    case 0x18:
      if (offset == 0x18) {
        v = intflag();
      } else if (offset == 0x1A || offset == 0x1B) {
        uint32_t s = status_ | (static_cast<uint32_t>(sercom().enabled() ? busState_ : Unknown) << 4);
        if (busState_ == Owner && phase_ == Phase::None) s |= CLKHOLD;
        v = s;
        shift = 8 * (offset - 0x1A);
      }
      break;
    case 0x24: v = addr_; shift = 8 * (offset - 0x24); break;
    case 0x28:
      if (offset == 0x28) {
        v = data_;
        // Smart mode: reading a received byte sends the acknowledge action by itself; with ACK
        // the next byte is read, with NACK the transfer ends with STOP.
        if ((ctrlb_ & SMEN) && reading_ && sb_) command((ctrlb_ & ACKACT) ? 3 : 2);
      }
      break;
    case 0x30: v = dbgctrl_; break;
    default: break;
  }
  v >>= shift;
  return bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
}

void SercomI2cMaster::write(uint32_t offset, uint32_t value, unsigned bytes) {
  const bool enabled = sercom().enabled();
  const uint32_t word = offset & ~3u;
  const unsigned shift = 8 * (offset - word);
  const uint32_t laneMask = (bytes == 4 ? 0xFFFFFFFFu : ((1u << (8 * bytes)) - 1)) << shift;
  const uint32_t v = (value << shift) & laneMask;
  switch (word) {
    case 0x04: {
      const uint32_t next = ((ctrlb_ & ~laneMask) | v) & (SMEN | QCEN | ACKACT);
      if (enabled && ((next ^ ctrlb_) & (SMEN | QCEN))) {
        sercom().fail("CTRLB.SMEN or QCEN written while the I2C master is enabled (enable-protected: the chip ignores it)");
      }
      ctrlb_ = next;
      const uint32_t cmd = (v >> 16) & 3u;
      if (cmd != 0) {
        if (!enabled) sercom().fail("CTRLB.CMD " + std::to_string(cmd) + " written while the I2C master is disabled");
        requireSysopDone("CTRLB.CMD");
        startModeSync();
        command(cmd);
      }
      return;
    }
    case 0x0C:
      if (enabled) sercom().fail("BAUD written while the I2C master is enabled (enable-protected: the chip ignores it; disable first)");
      baud_ = (baud_ & ~laneMask) | v;
      return;
    case 0x14:
      if (offset == 0x14) inten_ &= static_cast<uint8_t>(~value);
      if (offset == 0x16) inten_ |= static_cast<uint8_t>(value) & (MB | SB | ERROR);
      return;
    case 0x18:
      if (offset == 0x18) {
        if (value & MB) mb_ = false;
        if (value & SB) sb_ = false;
        if (value & ERROR) error_ = false;
        return;
      }
      if (offset == 0x1A || offset == 0x1B) {
        const uint32_t s = v >> 16;
        status_ &= static_cast<uint16_t>(~(s & kStatusW1C));
        const uint32_t state = (s >> 4) & 3u;
        if ((laneMask & (0xFFu << 16)) && state != 0) {
          if (!enabled) sercom().fail("STATUS.BUSSTATE written while the I2C master is disabled");
          requireSysopDone("STATUS.BUSSTATE");
          startModeSync();
          // Only idle can be forced; the other values do nothing.
          if (state == Idle && busState_ != Owner) busState_ = Idle;
        }
      }
      return;
    case 0x24: {
      if (!enabled) sercom().fail("ADDR written while the I2C master is disabled");
      requireSysopDone("ADDR");
      requireByteDone("ADDR");
      const uint32_t next = ((addr_ & ~laneMask) | v) & 0x00FFE7FFu;
      if (next & (ADDR_LENEN | ADDR_HS | ADDR_TENBITEN)) {
        sercom().fail("ADDR written with LENEN, HS or TENBITEN: length counting, high-speed and 10-bit addressing are not modelled");
      }
      if (busState_ == Unknown) {
        sercom().fail("ADDR written while STATUS.BUSSTATE is unknown: the master would wait for a STOP that never comes "
                      "(force the bus idle with STATUS.BUSSTATE = 1 after enabling)");
      }
      addr_ = next;
      mb_ = sb_ = false;
      startModeSync();
      if (phase_ == Phase::Stop || busState_ == Busy) {
        startWaiting_ = true;  // START as soon as the bus is free
      } else {
        beginAddress(sercom().chipRef().now());
      }
      return;
    }
    case 0x28:
      if (offset != 0x28) return;
      if (!enabled) sercom().fail("DATA written while the I2C master is disabled");
      requireSysopDone("DATA");
      if (busState_ != Owner) {
        sercom().fail("DATA written while the master does not own the bus (STATUS.BUSSTATE " + std::to_string(busState_) +
                      "): write ADDR first");
      }
      if (reading_) sercom().fail("DATA written during a read transfer (the master receives; use CTRLB.CMD)");
      requireByteDone("DATA");
      if (!mb_) sercom().fail("DATA written before the address or the last byte was acknowledged (wait for INTFLAG.MB)");
      if (status_ & RXNACK) {
        sercom().fail("DATA written after the target answered NACK: no byte may follow a NACK (send STOP with CTRLB.CMD 3)");
      }
      mb_ = sb_ = false;
      outByte_ = static_cast<uint8_t>(value);
      startModeSync();
      beginPhase(Phase::Write, 9, sercom().chipRef().now());
      return;
    case 0x30:
      if (offset == 0x30) dbgctrl_ = static_cast<uint8_t>(value & 1u);
      return;
    default:
      return;
  }
}

}  // namespace sim
