#include "scheduler.h"

namespace sim {

Timer::~Timer() {
  if (sched_ != nullptr) sched_->forget(*this);
}

Scheduler::~Scheduler() {
  for (Timer* t : timers_) {
    t->sched_ = nullptr;
    t->slot_ = Timer::kNoSlot;
  }
}

void Scheduler::forget(Timer& t) {
  remove(t);
  for (size_t i = 0; i < timers_.size(); ++i) {
    if (timers_[i] == &t) {
      timers_[i] = timers_.back();
      timers_.pop_back();
      break;
    }
  }
  t.sched_ = nullptr;
}

void Scheduler::siftUp(uint32_t i, Entry e) {
  while (i > 0) {
    const uint32_t parent = (i - 1) / 2;
    if (!e.before(heap_[parent])) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, e);
}

void Scheduler::siftDown(uint32_t i, Entry e) {
  const uint32_t n = static_cast<uint32_t>(heap_.size());
  for (;;) {
    uint32_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1].before(heap_[child])) ++child;
    if (!heap_[child].before(e)) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, e);
}

void Scheduler::remove(Timer& t) {
  if (t.slot_ == Timer::kNoSlot) return;
  const uint32_t i = t.slot_;
  t.slot_ = Timer::kNoSlot;
  const Entry last = heap_.back();
  heap_.pop_back();
  if (last.timer == &t) return;  // it was the last entry
  if (i > 0 && last.before(heap_[(i - 1) / 2])) {
    siftUp(i, last);
  } else {
    siftDown(i, last);
  }
}

void Scheduler::arm(Timer& t, Nanos when) {
  if (t.sched_ != this) {
    if (t.sched_ != nullptr) t.sched_->forget(t);
    t.sched_ = this;
    timers_.push_back(&t);
  }
  t.when_ = when;
  const Entry e{when, seq_++, &t};
  if (t.slot_ == Timer::kNoSlot) {
    heap_.push_back(e);
    siftUp(static_cast<uint32_t>(heap_.size() - 1), e);
  } else {
    // Already armed: the entry moves from where it is.
    const uint32_t i = t.slot_;
    if (i > 0 && e.before(heap_[(i - 1) / 2])) {
      siftUp(i, e);
    } else {
      siftDown(i, e);
    }
  }
  if (t.slot_ == 0 && onEarliest_) onEarliest_(when);
}

void Scheduler::cancel(Timer& t) {
  if (t.sched_ != nullptr) t.sched_->remove(t);
  t.when_ = kNever;
}

void Scheduler::fireDueSlow(Nanos now) {
  while (!heap_.empty() && heap_.front().when <= now) {
    Timer& t = *heap_.front().timer;
    const Nanos when = heap_.front().when;
    remove(t);
    ++fired_;
    t.fire_(when);
  }
}

}  // namespace sim
