#include "scheduler.h"

namespace sim {

Timer::~Timer() {
  if (sched_ != nullptr) sched_->forget(*this);
}

Scheduler::~Scheduler() {
  for (Timer* t : timers_) t->sched_ = nullptr;
}

void Scheduler::forget(Timer& t) {
  std::vector<Entry> keep;
  keep.reserve(heap_.size());
  while (!heap_.empty()) {
    if (heap_.top().timer != &t) keep.push_back(heap_.top());
    heap_.pop();
  }
  for (const Entry& e : keep) heap_.push(e);
  for (size_t i = 0; i < timers_.size(); ++i) {
    if (timers_[i] == &t) {
      timers_[i] = timers_.back();
      timers_.pop_back();
      break;
    }
  }
  t.sched_ = nullptr;
}

void Scheduler::arm(Timer& t, Nanos when) {
  if (t.sched_ != this) {
    if (t.sched_ != nullptr) t.sched_->forget(t);
    t.sched_ = this;
    timers_.push_back(&t);
  }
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

}  // namespace sim
