#include "tc.h"

#include <string>

#include "chip.h"
#include "hex.h"
#include "gclk.h"

namespace sim {

namespace {


// CTRLA (16 bits at 0x00)
constexpr uint16_t CTRLA_SWRST = 1u << 0, CTRLA_ENABLE = 1u << 1;
constexpr uint16_t CTRLA_MODE = 3u << 2, CTRLA_WAVEGEN = 3u << 5, CTRLA_PRESCALER = 7u << 8;
constexpr uint16_t CTRLA_RUNSTDBY = 1u << 11, CTRLA_PRESCSYNC = 3u << 12;
constexpr uint16_t CTRLA_SETTINGS = CTRLA_MODE | CTRLA_WAVEGEN | CTRLA_PRESCALER | CTRLA_RUNSTDBY | CTRLA_PRESCSYNC;
constexpr unsigned WAVEGEN_NFRQ = 0, WAVEGEN_MFRQ = 1;
// READREQ (16 bits at 0x02)
constexpr uint16_t READREQ_ADDR = 0x1F, READREQ_RCONT = 1u << 14, READREQ_RREQ = 1u << 15;
// CTRLBCLR/CTRLBSET
constexpr uint8_t CTRLB_DIR = 1u << 0, CTRLB_ONESHOT = 1u << 2;
constexpr unsigned CTRLB_CMD_SHIFT = 6;
// INTFLAG/INTENSET/INTENCLR
constexpr uint8_t INT_OVF = 1u << 0, INT_ERR = 1u << 1, INT_SYNCRDY = 1u << 3, INT_MC0 = 1u << 4, INT_MC1 = 1u << 5;
constexpr uint8_t INT_ALL = INT_OVF | INT_ERR | INT_SYNCRDY | INT_MC0 | INT_MC1;
// STATUS
constexpr uint8_t STATUS_STOP = 1u << 3, STATUS_SYNCBUSY = 1u << 7;

// Byte offsets of the COUNT16 registers.
constexpr uint32_t CTRLA = 0x00, READREQ = 0x02, CTRLBCLR = 0x04, CTRLBSET = 0x05, CTRLC = 0x06, DBGCTRL = 0x08,
                   EVCTRL = 0x0A, INTENCLR = 0x0C, INTENSET = 0x0D, INTFLAG = 0x0E, STATUS = 0x0F, COUNT = 0x10,
                   CC0 = 0x18, CC1 = 0x1A;

// Synchronisation delay, upper bound (datasheet "Synchronization Delay": 5 P_GCLK + 2 P_APB <
// D < 6 P_GCLK + 3 P_APB).
constexpr uint64_t kSyncGclkPeriods = 6, kSyncApbPeriods = 3;

// The registers by name, for the bus trace.
constexpr RegisterInfo kRegisters[] = {
    {CTRLA, 2, "CTRLA"},       {READREQ, 2, "READREQ"},   {CTRLBCLR, 1, "CTRLBCLR"}, {CTRLBSET, 1, "CTRLBSET"},
    {CTRLC, 1, "CTRLC"},       {DBGCTRL, 1, "DBGCTRL"},   {EVCTRL, 2, "EVCTRL"},     {INTENCLR, 1, "INTENCLR"},
    {INTENSET, 1, "INTENSET"}, {INTFLAG, 1, "INTFLAG"},   {STATUS, 1, "STATUS"},     {COUNT, 2, "COUNT"},
    {CC0, 2, "CC0"},           {CC1, 2, "CC1"},
};
}  // namespace

Tc::Tc(Chip& chip, unsigned n)
    : WordPeripheral(chip, instances::tc(n), kRegisters),
      n_(n),
      counter_(chip, *this, 16, 2),
      syncTimer_([this](Nanos) { syncDone(); }) {
  chip.gclk().onChange([this] {
    counter_.catchUp();
    rebase();
    counter_.schedule();
  });
}

void Tc::reset() {
  counter_.cancel();
  chip().scheduler().cancel(syncTimer_);
  ctrla_ = readreq_ = evctrl_ = countRead_ = 0;
  ctrlb_ = ctrlc_ = dbgctrl_ = inten_ = intflag_ = 0;
  status_ = STATUS_STOP;
  cc_[0] = cc_[1] = 0;
  swrstBusy_ = false;
  countReadPending_ = false;
  syncPending_ = false;
  syncUntil_ = 0;
  counter_.set(0);
  counter_.rebase(0, 1);
  updateIrq();
}

// ---- counting ----------------------------------------------------------------------------------

uint32_t Tc::prescaler() const { return Counter::kPrescaler[(ctrla_ >> 8) & 7u]; }

bool Tc::running() const { return enabled() && !stopped() && gclkHz() != 0; }

Nanos Tc::period() const {
  if (!running()) return 0;
  return cyclesToNanos((static_cast<uint64_t>(top()) + 1) * prescaler(), gclkHz());
}

void Tc::rebase() { counter_.rebase(running() ? gclkHz() : 0, prescaler()); }

void Tc::setStopped(bool stop) {
  status_ = stop ? (status_ | STATUS_STOP) : (status_ & static_cast<uint8_t>(~STATUS_STOP));
  rebase();
}

uint32_t Tc::liveCount() {
  counter_.catchUp();
  return counter_.value();
}

uint32_t Tc::top() const {
  return ((ctrla_ & CTRLA_WAVEGEN) >> 5) == WAVEGEN_MFRQ ? cc_[0] : 0xFFFFu;
}

bool Tc::wrapped() {
  intflag_ |= INT_OVF;
  if (ctrlb_ & CTRLB_ONESHOT) {
    status_ |= STATUS_STOP;
    return false;
  }
  return true;
}

bool Tc::watchesWrap() const { return (inten_ & INT_OVF) || (ctrlb_ & CTRLB_ONESHOT); }

void Tc::updateIrq() { setIrqLine((intflag_ & inten_ & INT_ALL) != 0); }

// ---- synchronisation ---------------------------------------------------------------------------

void Tc::needClock(const char* reg) const {
  if (gclkHz() == 0) {
    misuse(std::string(reg) + " written while the generic clock (GCLK channel " + hex(static_cast<uint32_t>(instance().gclk)) +
           ") is off: the write would never synchronise");
  }
}

void Tc::startSync(const char* reg) {
  needClock(reg);
  chip().stallUntil(syncUntil_);
  syncDone();  // the earlier one, if any, ended during the stall
  syncPending_ = true;
  syncUntil_ = chip().now() + cyclesToNanos(kSyncGclkPeriods, gclkHz()) + cyclesToNanos(kSyncApbPeriods, chip().cpuHz());
  chip().scheduler().arm(syncTimer_, syncUntil_);
}

bool Tc::syncBusy() const { return chip().now() < syncUntil_; }

void Tc::syncDone() {
  if (!syncPending_) return;
  syncPending_ = false;
  chip().scheduler().cancel(syncTimer_);
  swrstBusy_ = false;
  if (countReadPending_) {
    countReadPending_ = false;
    countRead_ = static_cast<uint16_t>(liveCount());
  }
  intflag_ |= INT_SYNCRDY;
  updateIrq();
}

// ---- registers ---------------------------------------------------------------------------------

uint32_t Tc::readWord(uint32_t word, uint32_t mask) {
  switch (word) {
    case 0x00:
      return ctrla_ | (swrstBusy_ && syncBusy() ? CTRLA_SWRST : 0u) | static_cast<uint32_t>(readreq_ & ~READREQ_RREQ) << 16;
    case 0x04: return ctrlb_ | static_cast<uint32_t>(ctrlb_) << 8 | static_cast<uint32_t>(ctrlc_) << 16;
    case 0x08: return dbgctrl_ | static_cast<uint32_t>(evctrl_) << 16;
    case 0x0C: {
      if (touches(mask, 2, 2)) counter_.catchUp();  // INTFLAG, STATUS: the flags and the stop up to now
      const uint8_t status = static_cast<uint8_t>(status_ | (syncBusy() ? STATUS_SYNCBUSY : 0));
      return inten_ | static_cast<uint32_t>(inten_) << 8 | static_cast<uint32_t>(intflag_) << 16 |
             static_cast<uint32_t>(status) << 24;
    }
    case 0x10:
      // Without continuous synchronisation COUNT shows what the last read request fetched.
      return (readreq_ & READREQ_RCONT) && enabled() ? liveCount() : countRead_;
    case 0x18: return cc_[0] | static_cast<uint32_t>(cc_[1]) << 16;
    default: return 0;
  }
}

void Tc::writeWord(uint32_t word, uint32_t v, uint32_t mask) {
  switch (word) {
    case 0x00:
      if (touches(mask, 0, 2)) writeCtrla(static_cast<uint16_t>(mergeLanes(ctrla_, v, mask)));
      if (touches(mask, 2, 2)) writeReadreq(static_cast<uint16_t>(subRegister(mergeLanes(0, v, mask), 2, 2)));
      return;
    case 0x04:
      if (touches(mask, 0, 1)) writeCtrlb(static_cast<uint8_t>(subRegister(v, 0, 1)), false);
      if (touches(mask, 1, 1)) writeCtrlb(static_cast<uint8_t>(subRegister(v, 1, 1)), true);
      if (touches(mask, 2, 1)) {
        const uint8_t c = static_cast<uint8_t>(subRegister(v, 2, 1));
        if (c & 0x03) misuse("CTRLC.INVEN " + hex(c & 0x03u) + ": no TC waveform output is routed on this board; output inversion is not modelled");
        if (c & 0x30) misuse("CTRLC.CPTEN " + hex((c >> 4) & 0x03u) + ": capture is not modelled");
        startSync("CTRLC");
        ctrlc_ = c;
      }
      return;
    case 0x08:
      if (touches(mask, 0, 1)) dbgctrl_ = static_cast<uint8_t>(subRegister(v, 0, 1) & 1u);
      if (touches(mask, 2, 2)) {
        const uint16_t e = static_cast<uint16_t>(subRegister(mergeLanes(static_cast<uint32_t>(evctrl_) << 16, v, mask), 2, 2));
        if (e != 0) {
          misuse("EVCTRL " + hex(e) + ": the event actions (EVACT, TCEI) and event outputs (OVFEO, MCEO) are not modelled");
        }
        evctrl_ = e;
      }
      return;
    case 0x0C:
      if (touches(mask, 0, 1)) inten_ &= static_cast<uint8_t>(~subRegister(v, 0, 1));
      if (touches(mask, 1, 1)) inten_ |= static_cast<uint8_t>(subRegister(v, 1, 1) & INT_ALL);
      if (touches(mask, 2, 1)) {
        counter_.catchUp();
        intflag_ &= static_cast<uint8_t>(~subRegister(v, 2, 1));
      }
      // STATUS is read-only.
      updateIrq();
      counter_.schedule();
      return;
    case 0x10:
      if (touches(mask, 0, 2)) writeCount(static_cast<uint16_t>(mergeLanes(counter_.value(), v, mask)));
      return;
    case 0x18:
      if (touches(mask, 0, 2)) writeCc(0, static_cast<uint16_t>(mergeLanes(cc_[0], v, mask)));
      if (touches(mask, 2, 2)) writeCc(1, static_cast<uint16_t>(subRegister(mergeLanes(static_cast<uint32_t>(cc_[1]) << 16, v, mask), 2, 2)));
      return;
    default: return;  // reserved (COUNT16 has no PER)
  }
}

void Tc::writeCtrla(uint16_t v) {
  if (v & CTRLA_SWRST) {
    needClock("CTRLA.SWRST");
    chip().stallUntil(syncUntil_);
    reset();
    swrstBusy_ = true;
    startSync("CTRLA.SWRST");
    return;
  }
  v &= CTRLA_ENABLE | CTRLA_SETTINGS;
  if (enabled() && ((v ^ ctrla_) & CTRLA_SETTINGS)) {
    misuse("CTRLA " + hex(v) + " changes MODE, WAVEGEN, PRESCALER, RUNSTDBY or PRESCSYNC while the timer is enabled "
           "(enable-protected: the chip ignores the write)");
  }
  switch ((v & CTRLA_MODE) >> 2) {
    case 0: break;
    case 1: misuse("CTRLA.MODE COUNT8 (8-bit counter) is not modelled");
    case 2: misuse("CTRLA.MODE COUNT32 (32-bit counter, TC4 with TC5) is not modelled");
    default: misuse("CTRLA.MODE 3 is reserved");
  }
  const unsigned wavegen = (v & CTRLA_WAVEGEN) >> 5;
  if (wavegen != WAVEGEN_NFRQ && wavegen != WAVEGEN_MFRQ) {
    misuse(std::string("CTRLA.WAVEGEN ") + (wavegen == 2 ? "NPWM" : "MPWM") +
           " is not modelled (no TC waveform output is routed on this board)");
  }
  startSync("CTRLA");
  counter_.catchUp();
  const bool was = enabled();
  ctrla_ = v;
  if (enabled() != was) {
    if (enabled()) status_ &= static_cast<uint8_t>(~STATUS_STOP);
    else status_ |= STATUS_STOP;
  }
  rebase();
  counter_.schedule();
}

void Tc::writeReadreq(uint16_t v) {
  if (v & READREQ_RREQ) {
    const unsigned addr = v & READREQ_ADDR;
    if (addr != COUNT && addr != CC0 && addr != CC1 && addr != CTRLBCLR && addr != CTRLBSET && addr != CTRLC) {
      misuse("READREQ.ADDR " + hex(addr) + " names no read-synchronised register (COUNT 0x10, CC0 0x18, CC1 0x1A, "
             "CTRLB 0x04/0x05, CTRLC 0x06)");
    }
    startSync("READREQ");
    if (addr == COUNT) countReadPending_ = true;
  }
  readreq_ = static_cast<uint16_t>(v & (READREQ_RCONT | READREQ_ADDR));
}

void Tc::writeCtrlb(uint8_t v, bool set) {
  startSync(set ? "CTRLBSET" : "CTRLBCLR");
  counter_.catchUp();
  const uint8_t bits = v & (CTRLB_DIR | CTRLB_ONESHOT);
  ctrlb_ = set ? (ctrlb_ | bits) : (ctrlb_ & static_cast<uint8_t>(~bits));
  if (set) command(v >> CTRLB_CMD_SHIFT);
  updateIrq();
  counter_.schedule();
}

void Tc::command(unsigned cmd) {
  switch (cmd) {
    case 0: return;
    case 1:  // RETRIGGER: the counter starts again from its first value
      if (!enabled()) return;
      counter_.restart();
      setStopped(false);
      return;
    case 2: setStopped(true); return;  // STOP
    default: misuse("CTRLBSET.CMD 3 is reserved");
  }
}

void Tc::writeCount(uint16_t v) {
  startSync("COUNT");
  counter_.catchUp();
  counter_.set(v);
  rebase();
  counter_.schedule();
}

void Tc::writeCc(unsigned ch, uint16_t v) {
  startSync(ch == 0 ? "CC0" : "CC1");
  counter_.catchUp();
  cc_[ch] = v;
  counter_.schedule();
}

}  // namespace sim
