#include "scheduler.h"

namespace sim {

void Scheduler::arm(Timer& t, Nanos when) {
  ++t.generation_;
  t.when_ = when;
  t.armed_ = true;
  heap_.push(Entry{when, seq_++, &t, t.generation_});
  dropStale();
}

void Scheduler::cancel(Timer& t) {
  ++t.generation_;
  t.armed_ = false;
  t.when_ = kNever;
  dropStale();
}

void Scheduler::dropStale() {
  while (!heap_.empty()) {
    const Entry& e = heap_.top();
    if (e.timer->armed_ && e.timer->generation_ == e.generation) return;
    heap_.pop();
  }
}

void Scheduler::fireDue(Nanos now) {
  while (!heap_.empty() && heap_.top().when <= now) {
    Entry e = heap_.top();
    heap_.pop();
    if (!e.timer->armed_ || e.timer->generation_ != e.generation) continue;
    e.timer->armed_ = false;
    e.timer->fire_(e.when);
    dropStale();
  }
}

// The chip is going away: the models that own the timers may already be gone (the world is
// destroyed before the chip), so the entries are dropped without touching their timers.
void Scheduler::clear() {
  while (!heap_.empty()) heap_.pop();
}

}  // namespace sim
