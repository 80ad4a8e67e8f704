// The counting core the SAMD21's timers share (TCC0..2 and TC3..5 count the same way and differ
// in their registers): a counter of 16, 24 or 32 bits on a prescaled generic clock or on input
// events, counting up or down, wrapping at TOP (up) or ZERO (down), with compare channels.
//
// The counter is not stepped clock by clock: its value is worked out from the time since the
// last change, and a timer is armed only for the next moment the timer's owner can observe
// (an enabled interrupt flag, a buffer update, an event output, a one-shot stop).
//
// The timer model that owns the counter (Tcc, Tc) supplies what its registers decide: TOP, the
// direction, the compare values, what happens at a wrap and a match, and which of those it must
// see when they happen.
#pragma once

#include <cstdint>

#include "scheduler.h"
#include "sim_time.h"

namespace sim {

class Chip;

class Counter {
 public:
  class Owner {
   public:
    // TOP as the registers set it now (the period register, CC0 in match-frequency modes...).
    virtual uint32_t top() const = 0;
    virtual bool countingDown() const = 0;
    virtual uint32_t compare(unsigned ch) const = 0;
    // The counter wrapped (past TOP counting up, past ZERO counting down). Returns false when
    // the counter stops there (one-shot).
    virtual bool wrapped() = 0;
    // The counter reached compare channel `ch`.
    virtual void matched(unsigned ch) = 0;
    // Whether the next wrap, or a match of channel `ch`, must be seen when it happens.
    virtual bool watchesWrap() const = 0;
    virtual bool watchesMatch(unsigned ch) const = 0;
    // A watched moment came: the counter has caught up to it (interrupt lines follow flags).
    virtual void watchedMomentReached() = 0;

   protected:
    ~Owner() = default;
  };

  // The divisions PRESCALER selects, in the TC and the TCC alike.
  static constexpr uint32_t kPrescaler[8] = {1, 2, 4, 8, 16, 64, 256, 1024};

  Counter(Chip& chip, Owner& owner, unsigned bits, unsigned channels);
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  unsigned bits() const { return bits_; }
  unsigned channels() const { return channels_; }
  uint32_t maxCount() const { return bits_ == 32 ? 0xFFFFFFFFu : (1u << bits_) - 1; }

  // The count as last caught up (call catchUp() first for the value now).
  uint32_t value() const { return count_; }
  // Sets the count (after catchUp(); rebase() and schedule() follow a change).
  void set(uint32_t v) { count_ = v & maxCount(); }
  // The count a RETRIGGER command starts again from: ZERO counting up, TOP counting down.
  void restart() { set(owner_.countingDown() ? owner_.top() : 0); }

  // Counting on a clock of `hz` through `prescaler`, from now; hz 0 stops clock counting
  // (disabled, stopped, counting events, or no clock). Counting done so far must have been
  // caught up.
  void rebase(uint64_t hz, uint32_t prescaler);
  bool clockCounting() const { return clkHz_ != 0; }
  // Brings the count up to now, raising what it passes.
  void catchUp();
  // Moves the counter on by `ticks` (clock periods or counted events) in the current direction,
  // raising what it meets: compare matches and the wrap. Returns false if it stopped at a wrap.
  bool advance(uint64_t ticks);
  // Arms the timer for the next watched moment (or disarms it).
  void schedule();
  void cancel();

 private:
  uint64_t ticksToWrap() const;
  void matchesCrossed(uint32_t from, uint32_t to, bool down, bool wholeCycle);
  void matchAt(uint32_t value);

  Chip& chip_;
  Owner& owner_;
  const unsigned bits_, channels_;
  uint32_t count_ = 0;
  // Clock counting: `ticksDone_` ticks of the prescaled clock since `base_` are in `count_`.
  Nanos base_ = 0;
  uint64_t ticksDone_ = 0;
  uint64_t clkHz_ = 0;
  uint32_t presc_ = 1;
  Timer timer_;
};

}  // namespace sim
