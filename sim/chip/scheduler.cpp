#include "scheduler.h"

namespace sim {

Timer::~Timer() {
  if (queued_ != 0) queuedIn_->forget(*this);
}

Scheduler::~Scheduler() { clear(); }

void Scheduler::popTop() {
  --heap_.top().timer->queued_;
  heap_.pop();
}

void Scheduler::forget(Timer& t) {
  std::vector<Entry> keep;
  keep.reserve(heap_.size());
  while (!heap_.empty()) {
    if (heap_.top().timer != &t) keep.push_back(heap_.top());
    heap_.pop();
  }
  for (const Entry& e : keep) heap_.push(e);
  t.queued_ = 0;
}

void Scheduler::arm(Timer& t, Nanos when) {
  ++t.generation_;
  t.when_ = when;
  t.armed_ = true;
  t.queuedIn_ = this;
  ++t.queued_;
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
    popTop();
  }
}

void Scheduler::fireDue(Nanos now) {
  while (!heap_.empty() && heap_.top().when <= now) {
    Entry e = heap_.top();
    popTop();
    if (!e.timer->armed_ || e.timer->generation_ != e.generation) continue;
    e.timer->armed_ = false;
    e.timer->fire_(e.when);
    dropStale();
  }
}

void Scheduler::clear() {
  while (!heap_.empty()) {
    heap_.top().timer->armed_ = false;
    popTop();
  }
}

}  // namespace sim
