#include "tcc.h"

#include <algorithm>
#include <string>

#include "chip.h"
#include "hex.h"
#include "gclk.h"
#include "nvic.h"
#include "pinmux.h"
#include "port.h"

namespace sim {

namespace {


// CTRLA
constexpr uint32_t CTRLA_SWRST = 1u << 0, CTRLA_ENABLE = 1u << 1;
constexpr uint32_t CTRLA_RESOLUTION = 3u << 5, CTRLA_CPTEN = 0xFu << 24;
constexpr uint32_t CTRLA_WRITABLE = CTRLA_ENABLE | CTRLA_RESOLUTION | (7u << 8) | (1u << 11) | (3u << 12) | (1u << 14) |
                                    CTRLA_CPTEN;
// CTRLB
constexpr uint32_t CTRLB_DIR = 1u << 0, CTRLB_LUPD = 1u << 1, CTRLB_ONESHOT = 1u << 2;
// EVCTRL
constexpr uint32_t EV_TCINV0 = 1u << 12, EV_TCINV1 = 1u << 13, EV_TCEI0 = 1u << 14, EV_TCEI1 = 1u << 15;
constexpr uint32_t EV_OVFEO = 1u << 8, EV_TRGEO = 1u << 9, EV_CNTEO = 1u << 10;
constexpr uint32_t EV_MCEI = 0xFu << 16, EV_MCEO = 0xFu << 24;
// INTFLAG
constexpr uint32_t INT_OVF = 1u << 0, INT_TRG = 1u << 1;
constexpr unsigned INT_MC0_BIT = 16;
// STATUS
constexpr uint32_t STATUS_STOP = 1u << 0, STATUS_WAVEBV = 1u << 6, STATUS_PERBV = 1u << 7;
constexpr unsigned STATUS_CCBV0_BIT = 16, STATUS_CMP0_BIT = 24;
// WAVE
constexpr unsigned WAVE_NFRQ = 0, WAVE_NPWM = 2;
constexpr uint32_t kWaveBits = 0x0F0F00BFu;

// The registers by name, for the bus trace.
constexpr RegisterInfo kRegisters[] = {
    {0x00, 4, "CTRLA"},   {0x04, 1, "CTRLBCLR"}, {0x05, 1, "CTRLBSET"}, {0x08, 4, "SYNCBUSY"}, {0x0C, 4, "FCTRLA"},
    {0x10, 4, "FCTRLB"},  {0x14, 4, "WEXCTRL"},  {0x18, 4, "DRVCTRL"},  {0x1E, 1, "DBGCTRL"},  {0x20, 4, "EVCTRL"},
    {0x24, 4, "INTENCLR"}, {0x28, 4, "INTENSET"}, {0x2C, 4, "INTFLAG"}, {0x30, 4, "STATUS"},   {0x34, 4, "COUNT"},
    {0x38, 2, "PATT"},    {0x3C, 4, "WAVE"},     {0x40, 4, "PER"},      {0x44, 4, "CC0"},      {0x48, 4, "CC1"},
    {0x4C, 4, "CC2"},     {0x50, 4, "CC3"},      {0x64, 2, "PATTB"},    {0x68, 4, "WAVEB"},    {0x6C, 4, "PERB"},
    {0x70, 4, "CCB0"},    {0x74, 4, "CCB1"},     {0x78, 4, "CCB2"},     {0x7C, 4, "CCB3"},
};
}  // namespace

Tcc::Tcc(Chip& chip, unsigned n)
    : WordPeripheral(chip, instances::TCC.at(n), kRegisters),
      n_(n),
      ccCount_(n == 0 ? 4 : 2),
      woCount_(n == 0 ? 8 : (n == 1 ? 4 : 2)),
      bits_(n == 2 ? 16 : 24),
      counter_(chip, *this, bits_, ccCount_),
      readSync_([this](Nanos) {
        catchUp();
        countRead_ = counter_.value();
      }) {
  chip.gclk().onChange([this] {
    catchUp();
    rebase();
    schedule();
    waveformChanged();
  });
}

void Tcc::reset() {
  counter_.cancel();
  chip().scheduler().cancel(readSync_);
  ctrla_ = ctrlb_ = fctrla_ = fctrlb_ = wexctrl_ = drvctrl_ = dbgctrl_ = 0;
  evctrl_ = inten_ = intflag_ = 0;
  status_ = STATUS_STOP;
  counter_.set(0);
  countRead_ = 0;
  patt_ = wave_ = pattb_ = waveb_ = 0;
  per_ = perb_ = maxCount();
  cc_.fill(0);
  ccb_.fill(0);
  perbv_ = wavebv_ = false;
  ccbv_.fill(false);
  syncUntil_.fill(0);
  evLevel_.fill(false);
  counter_.rebase(0, 1);
  updateIrq();
  announced_ = false;
  waveformChanged();
}

// ---- clocking -------------------------------------------------------------------------------

uint32_t Tcc::prescaler() const { return Counter::kPrescaler[(ctrla_ >> 8) & 7u]; }

bool Tcc::clockCounting() const { return enabled() && !stopped() && !countsOnEvents() && gclkHz() != 0; }
bool Tcc::running() const { return clockCounting(); }

Nanos Tcc::period() const {
  if (!running()) return 0;
  return cyclesToNanos((static_cast<uint64_t>(top()) + 1) * prescaler(), gclkHz());
}

void Tcc::rebase() { counter_.rebase(clockCounting() ? gclkHz() : 0, prescaler()); }

void Tcc::setStopped(bool stop) {
  status_ = stop ? (status_ | STATUS_STOP) : (status_ & ~STATUS_STOP);
  rebase();
}

uint32_t Tcc::liveCount() {
  catchUp();
  return counter_.value();
}

bool Tcc::wrapped() {
  intflag_ |= INT_OVF;
  if (evctrl_ & EV_OVFEO) emit(0, EventEdge::Pulse);
  if (!(ctrlb_ & CTRLB_LUPD)) applyBuffers();
  if (ctrlb_ & CTRLB_ONESHOT) {
    status_ |= STATUS_STOP;
    return false;
  }
  return true;
}

// Whether the next wrap is visible: an enabled interrupt, a buffer update, the overflow event,
// the one-shot stop.
bool Tcc::watchesWrap() const {
  const bool buffered = !(ctrlb_ & CTRLB_LUPD) && (perbv_ || wavebv_ || ccbv_[0] || ccbv_[1] || ccbv_[2] || ccbv_[3]);
  return (inten_ & INT_OVF) || buffered || (evctrl_ & EV_OVFEO) || (ctrlb_ & CTRLB_ONESHOT);
}

void Tcc::applyBuffers() {
  bool changed = false;
  if (perbv_) {
    per_ = perb_;
    perbv_ = false;
    changed = true;
  }
  if (wavebv_) {
    wave_ = waveb_;
    wavebv_ = false;
    changed = true;
  }
  for (unsigned i = 0; i < ccCount_; ++i) {
    if (ccbv_[i]) {
      cc_[i] = ccb_[i];
      ccbv_[i] = false;
      changed = true;
    }
  }
  if (changed) waveformChanged();
}

// With EVACT1 = DIR the level of event input 1 is the direction bit, for as long as it lasts.
void Tcc::applyEventDir() {
  if (!enabled() || ((evctrl_ >> 3) & 7u) != 2 || !(evctrl_ & EV_TCEI1)) return;
  const bool down = evLevel_[1] != ((evctrl_ & EV_TCINV1) != 0);
  if (down == countingDown()) return;
  catchUp();
  ctrlb_ = down ? (ctrlb_ | CTRLB_DIR) : (ctrlb_ & ~CTRLB_DIR);
  schedule();
}

void Tcc::updateIrq() { setIrqLine((intflag_ & inten_) != 0); }

// ---- events ---------------------------------------------------------------------------------

void Tcc::eventInput(unsigned input, EventEdge e) {
  if (input > 1) return;
  if (e != EventEdge::Pulse) evLevel_[input] = e == EventEdge::Rise;
  if (input == 1) {
    if (e == EventEdge::Pulse && enabled() && ((evctrl_ >> 3) & 7u) == 2 && (evctrl_ & EV_TCEI1)) {
      misuse("EV1 (DIR action) got a single event: the direction follows a level, which only a level-sensing "
             "generator on an asynchronous channel carries");
    }
    applyEventDir();
    return;
  }
  if (!countsOnEvents() || !enabled() || stopped()) return;
  const bool inverted = (evctrl_ & EV_TCINV0) != 0;
  const bool counts = e == EventEdge::Pulse || (e == EventEdge::Rise) != inverted;
  if (!counts) return;
  if (gclkHz() == 0) {
    misuse("a count event arrived while the generic clock (GCLK channel " + hex(gclkId()) +
           ") is off: the timer cannot take it and the event is lost");
  }
  counter_.advance(1);
  updateIrq();
}

void Tcc::emit(unsigned output, EventEdge e) {
  if (eventSink_) eventSink_(output, e);
}

// ---- waveform -------------------------------------------------------------------------------

bool Tcc::outputLevel(unsigned wo) const {
  // The compare output of WO[wo]'s channel as the counter now stands (before inversion).
  const unsigned ch = wo % ccCount_;
  if (!enabled()) return false;
  if (waveGen() != WAVE_NPWM) return false;
  const bool pol = (wave_ >> (16 + ch)) & 1u;
  return ((counter_.value() & maxCount()) < (cc_[ch] & maxCount())) != pol;
}

double Tcc::dutyHigh(unsigned wo) const {
  if (wo >= woCount_) return 0.0;
  const bool inv = (drvctrl_ >> (16 + wo)) & 1u;
  double d;
  if (!running()) {
    d = outputLevel(wo) ? 1.0 : 0.0;
  } else if (waveGen() == WAVE_NPWM) {
    const unsigned ch = wo % ccCount_;
    const uint64_t c = cc_[ch] & maxCount();
    const uint64_t cycle = static_cast<uint64_t>(top()) + 1;
    d = c >= cycle ? 1.0 : static_cast<double>(c) / static_cast<double>(cycle);
    if ((wave_ >> (16 + ch)) & 1u) d = 1.0 - d;
  } else {
    d = 0.5;  // NFRQ: toggles at every wrap
  }
  return inv ? 1.0 - d : d;
}

void Tcc::waveformChanged() {
  const Nanos p = period();
  std::array<double, 8> duty{};
  for (unsigned wo = 0; wo < woCount_; ++wo) duty[wo] = dutyHigh(wo);
  if (announced_ && p == lastPeriod_ && duty == lastDuty_) return;
  announced_ = true;
  lastPeriod_ = p;
  lastDuty_ = duty;
  // A steady level on the pins while the duty is 0 or 1; in between the pin's level is a
  // stand-in (world models take dutyHigh()).
  Port& port = chip().port();
  for (PinId pin = 0; pin < kPinCount; ++pin) {
    const PinFunctions& f = pinFunctions(pin);
    if (f.timerE == static_cast<int>(n_) && f.woE >= 0 && static_cast<unsigned>(f.woE) < woCount_) {
      port.setPeripheralOutput(pin, 4, duty[static_cast<unsigned>(f.woE)] >= 0.5 ? 1 : 0);
    }
    if (f.timerF == static_cast<int>(n_) && f.woF >= 0 && static_cast<unsigned>(f.woF) < woCount_) {
      port.setPeripheralOutput(pin, 5, duty[static_cast<unsigned>(f.woF)] >= 0.5 ? 1 : 0);
    }
  }
  for (auto& fn : listeners_) fn();
}

// ---- registers ------------------------------------------------------------------------------

uint32_t Tcc::syncBusy() const {
  uint32_t v = 0;
  for (unsigned b = 0; b < syncUntil_.size(); ++b) {
    if (chip().now() < syncUntil_[b]) v |= 1u << b;
  }
  return v;
}

// SYNCBUSY changes as each synchronisation ends; the rest moves with the counter.
Nanos Tcc::readHoldsUntil(uint32_t offset, unsigned) const {
  if ((offset & ~3u) != 0x08) return 0;
  Nanos next = kNever;
  for (const Nanos until : syncUntil_) {
    if (until > chip().now()) next = std::min(next, until);
  }
  return next;
}

void Tcc::needClock(const char* reg) {
  if (gclkHz() == 0) {
    misuse(std::string(reg) + " written while the generic clock (GCLK channel " + hex(gclkId()) +
           ") is off: the write would never synchronise");
  }
}

// Write synchronisation: the register's SYNCBUSY bit for 3 generic clock periods and 5 bus
// clock periods; a second write to it meanwhile holds the bus until the first is done.
void Tcc::startSync(unsigned bit) {
  chip().stallUntil(syncUntil_[bit]);
  syncUntil_[bit] = chip().now() + cyclesToNanos(3, gclkHz()) + cyclesToNanos(5, chip().cpuHz());
}

void Tcc::protectedWrite(const char* reg, uint32_t& field, uint32_t v) {
  if (enabled() && v != field) {
    misuse(std::string(reg) + " changed while the timer is enabled (enable-protected: the chip ignores the write)");
  }
  field = v;
}

void Tcc::checkCcIndex(unsigned i, const char* reg) {
  if (i >= ccCount_) {
    misuse(std::string(reg) + std::to_string(i) + " accessed: " + name() + " has only " + std::to_string(ccCount_) +
           " compare channels");
  }
}

void Tcc::checkEvctrl(uint32_t v) {
  const unsigned a0 = v & 7u, a1 = (v >> 3) & 7u;
  if (a0 != 0 && a0 != 2) misuse("EVCTRL.EVACT0 = " + std::to_string(a0) + " is not modelled (only OFF and COUNTEV)");
  if (a1 != 0 && a1 != 2) misuse("EVCTRL.EVACT1 = " + std::to_string(a1) + " is not modelled (only OFF and DIR)");
  if (v & (EV_TRGEO | EV_CNTEO | EV_MCEI | EV_MCEO)) {
    misuse("EVCTRL " + hex(v) + ": the retrigger/counter event outputs and match/capture events are not modelled");
  }
}

void Tcc::checkWave(uint32_t v, const char* reg) {
  const unsigned gen = v & 7u;
  if (gen != WAVE_NFRQ && gen != WAVE_NPWM) {
    misuse(std::string(reg) + ".WAVEGEN = " + std::to_string(gen) + " is not modelled (only NFRQ and NPWM)");
  }
  if (v & ((3u << 4) | (1u << 7) | (0xFu << 8) | (0xFu << 24))) {
    misuse(std::string(reg) + " " + hex(v) + ": RAMP, circular buffers and SWAP are not modelled");
  }
}

void Tcc::writeCtrla(uint32_t v) {
  if (v & CTRLA_SWRST) {
    needClock("CTRLA.SWRST");
    const Nanos stall = syncUntil_[kSyncSwrst];
    reset();
    syncUntil_[kSyncSwrst] = stall;
    startSync(kSyncSwrst);
    return;
  }
  v &= CTRLA_WRITABLE;
  const uint32_t prot = CTRLA_WRITABLE & ~CTRLA_ENABLE;
  if (enabled() && ((v ^ ctrla_) & prot)) {
    misuse("CTRLA " + hex(v) + " changes settings while the timer is enabled (enable-protected: the chip ignores them)");
  }
  if (v & CTRLA_RESOLUTION) misuse("CTRLA.RESOLUTION (dithering) is not modelled");
  if (v & CTRLA_CPTEN) misuse("CTRLA.CPTENx (capture) is not modelled");
  needClock("CTRLA");
  startSync(kSyncEnable);
  catchUp();
  const bool was = enabled();
  ctrla_ = v;
  if (enabled() && !was) {
    status_ &= ~STATUS_STOP;
    applyBuffers();
    applyEventDir();
  } else if (!enabled() && was) {
    status_ |= STATUS_STOP;
  }
  rebase();
  schedule();
  waveformChanged();
}

void Tcc::command(unsigned cmd) {
  switch (cmd) {
    case 0: return;
    case 1:  // RETRIGGER
      if (!enabled()) return;
      counter_.restart();
      intflag_ |= INT_TRG;
      setStopped(false);
      return;
    case 2: setStopped(true); return;  // STOP
    case 3:  // UPDATE
      applyBuffers();
      return;
    case 4:  // READSYNC: COUNT shows the counter once the command has synchronised
      chip().scheduler().arm(readSync_, syncUntil_[kSyncCtrlb]);
      return;
    default:
      misuse("CTRLBSET.CMD = " + std::to_string(cmd) + " is reserved");
  }
}

void Tcc::ctrlbSet(uint8_t v) {
  needClock("CTRLBSET");
  startSync(kSyncCtrlb);
  catchUp();
  ctrlb_ |= v & (CTRLB_DIR | CTRLB_LUPD | CTRLB_ONESHOT);
  command(v >> 5);
  applyEventDir();
  updateIrq();
  schedule();
  waveformChanged();
}

void Tcc::ctrlbClr(uint8_t v) {
  needClock("CTRLBCLR");
  startSync(kSyncCtrlb);
  catchUp();
  ctrlb_ &= ~(static_cast<uint32_t>(v) & (CTRLB_DIR | CTRLB_LUPD | CTRLB_ONESHOT));
  applyEventDir();
  schedule();
}

uint32_t Tcc::readWord(uint32_t word, uint32_t) {
  switch (word) {
    case 0x00: return ctrla_ | (chip().now() < syncUntil_[kSyncSwrst] ? CTRLA_SWRST : 0);
    case 0x04: return ctrlb_ | (ctrlb_ << 8);
    case 0x08: return syncBusy();
    case 0x0C: return fctrla_;
    case 0x10: return fctrlb_;
    case 0x14: return wexctrl_;
    case 0x18: return drvctrl_;
    case 0x1C: return dbgctrl_ << 16;
    case 0x20: return evctrl_;
    case 0x24: case 0x28: return inten_;
    case 0x2C: catchUp(); return intflag_;
    case 0x30: {
      catchUp();
      uint32_t v = status_ | (perbv_ ? STATUS_PERBV : 0) | (wavebv_ ? STATUS_WAVEBV : 0);
      for (unsigned i = 0; i < ccCount_; ++i) {
        if (ccbv_[i]) v |= 1u << (STATUS_CCBV0_BIT + i);
        if (outputLevel(i)) v |= 1u << (STATUS_CMP0_BIT + i);
      }
      return v;
    }
    case 0x34: return countRead_;
    case 0x38: return patt_;
    case 0x3C: return wave_;
    case 0x40: return per_;
    case 0x64: return pattb_;
    case 0x68: return waveb_;
    case 0x6C: return perb_;
    default: break;
  }
  if (word >= 0x44 && word <= 0x50) {
    const unsigned i = (word - 0x44) / 4;
    checkCcIndex(i, "CC");
    return cc_[i];
  }
  if (word >= 0x70 && word <= 0x7C) {
    const unsigned i = (word - 0x70) / 4;
    checkCcIndex(i, "CCB");
    return ccb_[i];
  }
  return 0;
}

void Tcc::writeWord(uint32_t word, uint32_t v, uint32_t lanes) {
  auto merge = [&](uint32_t old) { return mergeLanes(old, v, lanes); };
  const uint32_t max = maxCount();
  switch (word) {
    case 0x00: writeCtrla(merge(ctrla_)); return;
    case 0x04:
      if (lanes & 0xFF) ctrlbClr(static_cast<uint8_t>(v));
      if (lanes & 0xFF00) ctrlbSet(static_cast<uint8_t>(v >> 8));
      return;
    case 0x08: return;  // SYNCBUSY is read-only
    case 0x0C: case 0x10: {
      uint32_t& f = word == 0x0C ? fctrla_ : fctrlb_;
      const uint32_t nv = merge(f);
      if (nv != 0) misuse(std::string(word == 0x0C ? "FCTRLA" : "FCTRLB") + " " + hex(nv) + ": faults are not modelled");
      protectedWrite(word == 0x0C ? "FCTRLA" : "FCTRLB", f, nv);
      return;
    }
    case 0x14: {
      const uint32_t nv = merge(wexctrl_);
      if (nv != 0) misuse("WEXCTRL " + hex(nv) + ": the output matrix and dead-time insertion are not modelled");
      protectedWrite("WEXCTRL", wexctrl_, nv);
      return;
    }
    case 0x18: {
      const uint32_t woMask = (1u << woCount_) - 1;
      const uint32_t nv = merge(drvctrl_) & (woMask | (woMask << 8) | (woMask << 16) | 0xFF000000u);
      protectedWrite("DRVCTRL", drvctrl_, nv);
      waveformChanged();
      return;
    }
    case 0x1C:
      if (lanes & 0xFF0000) dbgctrl_ = (v >> 16) & 0x05;
      return;
    case 0x20: {
      const uint32_t nv = merge(evctrl_);
      checkEvctrl(nv);
      protectedWrite("EVCTRL", evctrl_, nv);
      return;
    }
    case 0x24: inten_ &= ~v; updateIrq(); schedule(); return;
    case 0x28: {
      catchUp();
      const uint32_t valid = 0xF80Fu | (((1u << ccCount_) - 1) << INT_MC0_BIT);
      inten_ |= v & valid;
      updateIrq();
      schedule();
      return;
    }
    case 0x2C: catchUp(); intflag_ &= ~v; updateIrq(); return;
    case 0x30:
      needClock("STATUS");
      startSync(kSyncStatus);
      if (v & STATUS_PERBV) perbv_ = false;
      if (v & STATUS_WAVEBV) wavebv_ = false;
      for (unsigned i = 0; i < ccCount_; ++i) {
        if (v & (1u << (STATUS_CCBV0_BIT + i))) ccbv_[i] = false;
      }
      return;
    case 0x34:
      needClock("COUNT");
      startSync(kSyncCount);
      catchUp();
      counter_.set(merge(counter_.value()) & max);
      countRead_ = counter_.value();
      rebase();
      schedule();
      return;
    case 0x38: case 0x64: {
      uint32_t& f = word == 0x38 ? patt_ : pattb_;
      const uint32_t nv = merge(f) & 0xFFFF;
      if (nv & 0xFF) misuse(std::string(word == 0x38 ? "PATT" : "PATTB") + " " + hex(nv) + ": pattern generation is not modelled");
      needClock(word == 0x38 ? "PATT" : "PATTB");
      startSync(word == 0x38 ? kSyncPatt : kSyncPattb);
      f = nv;
      return;
    }
    case 0x3C:
      checkWave(merge(wave_) & kWaveBits, "WAVE");
      writeNow("WAVE", kSyncWave, wave_, v, lanes, kWaveBits);
      return;
    case 0x68:
      checkWave(merge(waveb_) & kWaveBits, "WAVEB");
      writeBuffer("WAVEB", kSyncWaveb, waveb_, wavebv_, v, lanes, kWaveBits);
      return;
    case 0x40: writeNow("PER", kSyncPer, per_, v, lanes, max); return;
    case 0x6C: writeBuffer("PERB", kSyncPerb, perb_, perbv_, v, lanes, max); return;
    default: break;
  }
  if (word >= 0x44 && word <= 0x50) {
    const unsigned i = (word - 0x44) / 4;
    checkCcIndex(i, "CC");
    writeNow("CC", kSyncCc0 + i, cc_[i], v, lanes, max);
    return;
  }
  if (word >= 0x70 && word <= 0x7C) {
    const unsigned i = (word - 0x70) / 4;
    checkCcIndex(i, "CCB");
    writeBuffer("CCB", kSyncCcb0 + i, ccb_[i], ccbv_[i], v, lanes, max);
    return;
  }
}

// PER, WAVE and CCx: the counter catches up to now under the old value, the waveform follows the
// new one from here.
void Tcc::writeNow(const char* reg, unsigned syncBit, uint32_t& field, uint32_t v, uint32_t lanes, uint32_t bits) {
  needClock(reg);
  startSync(syncBit);
  catchUp();
  field = mergeLanes(field, v, lanes) & bits;
  waveformChanged();
  schedule();
}

// PERB, WAVEB and CCBx: the value waits in the buffer for the next update (a wrap without
// CTRLB.LUPD, or the UPDATE command); a disabled timer takes it at once.
void Tcc::writeBuffer(const char* reg, unsigned syncBit, uint32_t& field, bool& valid, uint32_t v, uint32_t lanes,
                      uint32_t bits) {
  needClock(reg);
  startSync(syncBit);
  catchUp();
  field = mergeLanes(field, v, lanes) & bits;
  valid = true;
  if (!enabled()) applyBuffers();
  schedule();
}

}  // namespace sim
