// TCC0, TCC1, TCC2: the SAMD21's timer/counters for control (SAM D21/DA1 family datasheet,
// chapter 31 "TCC", and its table 7-6 of instance sizes: TCC0 4 CC / 8 WO / 24 bit, TCC1
// 2 CC / 4 WO / 24 bit, TCC2 2 CC / 2 WO / 16 bit).
//
// What is modelled: the registers with their reset values, write synchronisation (each register's
// SYNCBUSY bit, a bus stall for a write to a register still synchronising), read synchronisation
// of COUNT on the READSYNC command, software reset, ENABLE, enable protection of CTRLA, EVCTRL,
// DRVCTRL, WEXCTRL and FCTRLx, the prescaler on the generic clock (channel 0x1A for TCC0/1, 0x1B
// for TCC2), counting on the clock or on input events (EVACT0 COUNTEV, EVACT1 DIR), CTRLB
// commands (RETRIGGER, STOP, UPDATE, READSYNC) and the DIR, LUPD and ONESHOT bits, the counter
// wrapping at TOP or at the counter size, PER/CC with their buffers (PERB/CCBx, copied at the
// update condition), waveform generation NFRQ and NPWM with WAVE.POL and DRVCTRL.INVEN, the OVF
// and MCx interrupts on NVIC lines 15..17, and the OVF event output.
//
// The counting itself is the timers' shared engine (counter.h); this model is the TCC's
// registers around it.
//
// Waveform outputs are described, not toggled: world models read dutyHigh()/period() and are
// told of changes through onChange(); the WO pins carry a steady level when the duty is 0 or 1.
//
// Features the firmware has no business with on this board (dithering, capture, dual-slope and
// match-frequency waveforms, faults, dead time, pattern generation, swap, the other event
// actions and outputs) are rejected with misuse() when the firmware enables them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "counter.h"
#include "evsys.h"
#include "peripheral.h"
#include "scheduler.h"
#include "sim_time.h"

namespace sim {

class Tcc : public WordPeripheral, private Counter::Owner {
 public:
  // n = 0, 1 or 2.
  Tcc(Chip& chip, unsigned n);
  void reset() override;
  Nanos readHoldsUntil(uint32_t offset, unsigned bytes) const override;

  unsigned index() const { return n_; }
  unsigned ccCount() const { return ccCount_; }
  unsigned woCount() const { return woCount_; }
  unsigned counterBits() const { return bits_; }

  // ---- waveform, for world models ----
  // Share of a period WO[wo] is high, after WAVE.POL and DRVCTRL.INVEN. A stopped or disabled
  // timer gives 0 or 1, the level its output holds.
  double dutyHigh(unsigned wo) const;
  // One counter cycle, TOP + 1 ticks of the prescaled clock; 0 when the timer does not run on
  // its clock. (In NFRQ a WO toggles once per cycle, so its own period is twice this.)
  Nanos period() const;
  // Enabled, not stopped, clock running, counting on the clock.
  bool running() const;
  // Called after anything that changes dutyHigh() or period() of any output.
  void onChange(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }

  // ---- state, for tests and traces ----
  // The counter as it is now (not the read-synchronised COUNT register).
  uint32_t liveCount();
  bool countingDown() const override { return (ctrlb_ & 1u) != 0; }
  bool enabled() const { return (ctrla_ & 2u) != 0; }

  // ---- events ----
  // An event arriving at input 0 (EV0) or 1 (EV1) from the event system.
  void eventInput(unsigned input, EventEdge e);
  // Where the event outputs go: generator offsets 0 OVF, 1 TRG, 2 CNT, 3 + x MCx.
  void setEventSink(std::function<void(unsigned output, EventEdge e)> sink) { eventSink_ = std::move(sink); }

 private:
  // Write-synchronised registers, by SYNCBUSY bit.
  enum SyncBit : unsigned {
    kSyncSwrst = 0, kSyncEnable = 1, kSyncCtrlb = 2, kSyncStatus = 3, kSyncCount = 4, kSyncPatt = 5,
    kSyncWave = 6, kSyncPer = 7, kSyncCc0 = 8, kSyncPattb = 16, kSyncWaveb = 17, kSyncPerb = 18, kSyncCcb0 = 19,
  };

  unsigned gclkId() const { return static_cast<unsigned>(instance().gclk); }
  uint32_t prescaler() const;
  uint32_t maxCount() const { return counter_.maxCount(); }
  unsigned waveGen() const { return wave_ & 7u; }
  bool stopped() const { return (status_ & 1u) != 0; }
  bool countsOnEvents() const { return (evctrl_ & 7u) == 2 && (evctrl_ & (1u << 14)); }
  bool clockCounting() const;

  uint32_t readWord(uint32_t word, uint32_t mask) override;
  void writeWord(uint32_t word, uint32_t value, uint32_t mask) override;
  void needClock(const char* reg);
  void startSync(unsigned bit);
  uint32_t syncBusy() const;
  void protectedWrite(const char* reg, uint32_t& field, uint32_t v);
  void writeNow(const char* reg, unsigned syncBit, uint32_t& field, uint32_t v, uint32_t lanes, uint32_t bits);
  void writeBuffer(const char* reg, unsigned syncBit, uint32_t& field, bool& valid, uint32_t v, uint32_t lanes,
                   uint32_t bits);
  void writeCtrla(uint32_t v);
  void ctrlbSet(uint8_t v);
  void ctrlbClr(uint8_t v);
  void command(unsigned cmd);
  void checkEvctrl(uint32_t v);
  void checkWave(uint32_t v, const char* reg);
  void checkCcIndex(unsigned i, const char* reg);

  // The counter's owner.
  uint32_t top() const override { return per_ & maxCount(); }
  uint32_t compare(unsigned ch) const override { return cc_[ch]; }
  bool wrapped() override;
  void matched(unsigned ch) override { intflag_ |= 1u << (16 + ch); }
  bool watchesWrap() const override;
  bool watchesMatch(unsigned ch) const override { return (inten_ >> (16 + ch)) & 1u; }
  void watchedMomentReached() override { updateIrq(); }

  void catchUp() { counter_.catchUp(); }
  void rebase();
  // STATUS.STOP, and the counter re-timed for it.
  void setStopped(bool stop);
  void schedule() { counter_.schedule(); }
  void applyBuffers();
  void applyEventDir();
  void updateIrq();
  void waveformChanged();
  bool outputLevel(unsigned wo) const;
  void emit(unsigned output, EventEdge e);

  const unsigned n_;
  const unsigned ccCount_, woCount_, bits_;

  uint32_t ctrla_ = 0, ctrlb_ = 0, fctrla_ = 0, fctrlb_ = 0, wexctrl_ = 0, drvctrl_ = 0, dbgctrl_ = 0;
  uint32_t evctrl_ = 0, inten_ = 0, intflag_ = 0, status_ = 1, countRead_ = 0;
  uint32_t patt_ = 0, wave_ = 0, per_ = 0, pattb_ = 0, waveb_ = 0, perb_ = 0;
  std::array<uint32_t, 4> cc_{}, ccb_{};
  bool perbv_ = false, wavebv_ = false;
  std::array<bool, 4> ccbv_{};
  std::array<Nanos, 23> syncUntil_{};
  std::array<bool, 2> evLevel_{};  // event inputs as last received

  Counter counter_;
  Timer readSync_;
  std::vector<std::function<void()>> listeners_;
  std::function<void(unsigned, EventEdge)> eventSink_;
  // The waveform as last announced.
  Nanos lastPeriod_ = 0;
  std::array<double, 8> lastDuty_{};
  bool announced_ = false;
};

}  // namespace sim
