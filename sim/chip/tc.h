// TC3, TC4, TC5: the SAMD21's basic timer/counters (SAM D21/DA1 family datasheet, chapter 30
// "TC"), in the 16-bit counter mode (COUNT16), the mode this board's periodic ticks use.
//
// What is modelled: the COUNT16 registers with their reset values; the prescaler on the generic
// clock of the instance's channel (TC3 shares 0x1B with TCC2, TC4 and TC5 share 0x1C); the
// normal-frequency (TOP = 0xFFFF) and match-frequency (TOP = CC0) waveform modes as counting
// only; CTRLB's direction, one-shot and RETRIGGER/STOP commands; the OVF, MC0 and MC1 flags
// (set by the counter, cleared by writing one) and SYNCRDY; INTENSET/INTENCLR and the NVIC line;
// write synchronisation with STATUS.SYNCBUSY (the datasheet's delay, 6 generic clock periods and
// 3 bus clock periods at most; a write to a synchronised register while busy stalls the bus
// until the earlier one is done); COUNT read synchronisation on request (READREQ.RREQ) or
// continuously (READREQ.RCONT); software reset; enable protection of CTRLA's settings, CTRLC and
// EVCTRL (a change while enabled is refused: the chip would ignore it).
//
// The counting is the timers' shared engine (counter.h). Refused by name when the firmware asks
// for them, because nothing on this board uses them: the 8- and 32-bit modes, the PWM waveforms
// and output inversion (no TC output is routed), capture, the event inputs and outputs.
#pragma once

#include <cstdint>

#include "counter.h"
#include "peripheral.h"
#include "scheduler.h"
#include "sim_time.h"

namespace sim {

class Tc : public WordPeripheral, private Counter::Owner {
 public:
  // n = 3, 4 or 5.
  Tc(Chip& chip, unsigned n);
  void reset() override;

  unsigned number() const { return n_; }
  bool enabled() const { return (ctrla_ & 2u) != 0; }
  // Counting on its clock: enabled, not stopped, the clock channel on.
  bool running() const;
  // One counter cycle (TOP + 1 prescaled clock periods) while running, else 0.
  Nanos period() const;
  // The counter as it is now (not the read-synchronised COUNT register).
  uint32_t liveCount();

 protected:
  uint32_t readWord(uint32_t word, uint32_t mask) override;
  void writeWord(uint32_t word, uint32_t value, uint32_t mask) override;

 private:
  // The counter's owner.
  uint32_t top() const override;
  bool countingDown() const override { return (ctrlb_ & 1u) != 0; }
  uint32_t compare(unsigned ch) const override { return cc_[ch]; }
  bool wrapped() override;
  void matched(unsigned ch) override { intflag_ |= static_cast<uint8_t>(0x10u << ch); }
  bool watchesWrap() const override;
  bool watchesMatch(unsigned ch) const override { return (inten_ >> (4 + ch)) & 1u; }
  void watchedMomentReached() override { updateIrq(); }

  uint32_t prescaler() const;
  bool stopped() const { return (status_ & 0x08u) != 0; }
  void rebase();
  // STATUS.STOP, and the counter re-timed for it.
  void setStopped(bool stop);
  void updateIrq();
  void needClock(const char* reg) const;
  // A write to a write-synchronised register: waits out a synchronisation still running, then
  // starts its own.
  void startSync(const char* reg);
  void syncDone();
  bool syncBusy() const;
  void writeCtrla(uint16_t v);
  void writeReadreq(uint16_t v);
  void writeCtrlb(uint8_t v, bool set);
  void command(unsigned cmd);
  void writeCount(uint16_t v);
  void writeCc(unsigned ch, uint16_t v);

  const unsigned n_;
  uint16_t ctrla_ = 0, readreq_ = 0, evctrl_ = 0, countRead_ = 0;
  uint8_t ctrlb_ = 0, ctrlc_ = 0, dbgctrl_ = 0, inten_ = 0, intflag_ = 0, status_ = 0x08;
  uint16_t cc_[2] = {};
  bool swrstBusy_ = false;         // CTRLA.SWRST reads 1 until the reset has synchronised
  bool syncPending_ = false;       // a synchronisation runs until syncUntil_
  bool countReadPending_ = false;  // a read request for COUNT completes with it
  Nanos syncUntil_ = 0;
  Counter counter_;
  Timer syncTimer_;
};

}  // namespace sim
