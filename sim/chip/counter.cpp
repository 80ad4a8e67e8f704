#include "counter.h"

#include "chip.h"

namespace sim {

Counter::Counter(Chip& chip, Owner& owner, unsigned bits, unsigned channels)
    : chip_(chip), owner_(owner), bits_(bits), channels_(channels), timer_([this](Nanos) {
        catchUp();
        owner_.watchedMomentReached();
        schedule();
      }) {}

void Counter::rebase(uint64_t hz, uint32_t prescaler) {
  base_ = chip_.now();
  ticksDone_ = 0;
  clkHz_ = hz;
  presc_ = prescaler == 0 ? 1 : prescaler;
}

void Counter::catchUp() {
  if (clkHz_ == 0) return;
  const uint64_t total = nanosToCycles(chip_.now() - base_, clkHz_) / presc_;
  if (total <= ticksDone_) return;
  const uint64_t delta = total - ticksDone_;
  ticksDone_ = total;
  if (!advance(delta)) rebase(0, presc_);  // one-shot ended the cycle
}

// Ticks from the count now to the next wrap. Counting up from above TOP (TOP was lowered under
// the count) the counter runs on to its maximum first.
uint64_t Counter::ticksToWrap() const {
  if (owner_.countingDown()) return static_cast<uint64_t>(count_) + 1;
  const uint32_t t = owner_.top() & maxCount();
  return (count_ <= t ? static_cast<uint64_t>(t) : static_cast<uint64_t>(maxCount())) - count_ + 1;
}

bool Counter::advance(uint64_t n) {
  bool first = true;
  while (n > 0) {
    const bool down = owner_.countingDown();
    const uint64_t toWrap = ticksToWrap();
    if (n < toWrap) {
      const uint32_t from = count_;
      count_ = down ? count_ - static_cast<uint32_t>(n) : count_ + static_cast<uint32_t>(n);
      matchesCrossed(from, count_, down, false);
      return true;
    }
    const uint32_t t = owner_.top() & maxCount();
    matchesCrossed(count_, down ? 0 : static_cast<uint32_t>(count_ + toWrap - 1), down, false);
    n -= toWrap;
    count_ = down ? t : 0;
    if (!owner_.wrapped()) return false;
    matchAt(count_);  // the value the wrap lands on
    if (!first) continue;
    first = false;
    // Whole cycles after the first wrap are all alike (buffers were copied at it).
    const uint32_t top = owner_.top() & maxCount();
    const uint64_t cycle = static_cast<uint64_t>(top) + 1;
    if (n >= cycle && count_ == (down ? top : 0)) {
      const uint64_t cycles = n / cycle;
      n %= cycle;
      matchesCrossed(0, 0, down, true);
      for (uint64_t i = 0; i < cycles; ++i) {
        if (!owner_.wrapped()) return false;
      }
    }
  }
  return true;
}

void Counter::matchesCrossed(uint32_t from, uint32_t to, bool down, bool wholeCycle) {
  const uint32_t top = owner_.top() & maxCount();
  for (unsigned i = 0; i < channels_; ++i) {
    const uint32_t c = owner_.compare(i) & maxCount();
    bool hit;
    if (wholeCycle) hit = c <= top;
    else if (down) hit = to <= c && c < from;
    else hit = from < c && c <= to;
    if (hit) owner_.matched(i);
  }
}

void Counter::matchAt(uint32_t value) {
  for (unsigned i = 0; i < channels_; ++i) {
    if ((owner_.compare(i) & maxCount()) == value) owner_.matched(i);
  }
}

// An armed timer is moved where it stands, not taken out and put back: the same order of
// events (a re-arming counts as the latest, either way) for a fraction of the heap's work.
void Counter::schedule() {
  if (clkHz_ == 0) {
    chip_.scheduler().cancel(timer_);
    return;
  }
  const uint32_t t = owner_.top() & maxCount();
  const bool down = owner_.countingDown();
  const uint64_t toWrap = ticksToWrap();
  uint64_t next = owner_.watchesWrap() ? toWrap : UINT64_MAX;
  for (unsigned i = 0; i < channels_; ++i) {
    if (!owner_.watchesMatch(i)) continue;
    const uint32_t c = owner_.compare(i) & maxCount();
    if (c > t) continue;
    uint64_t k;
    if (down) k = c < count_ ? count_ - c : toWrap + (t - c);
    else k = c > count_ ? c - count_ : toWrap + c;
    if (k < next) next = k;
  }
  if (next == UINT64_MAX) {
    chip_.scheduler().cancel(timer_);
    return;
  }
  chip_.scheduler().arm(timer_, base_ + cyclesToNanos((ticksDone_ + next) * presc_, clkHz_));
}

void Counter::cancel() { chip_.scheduler().cancel(timer_); }

}  // namespace sim
