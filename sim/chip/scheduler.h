// Timed events of the chip and world models, fired in time order at the CPU's access points.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "sim_time.h"

namespace sim {

class Scheduler;

// An event a model owns and re-arms; arming it again replaces the previous time. A timer may
// be destroyed before or after its scheduler: each forgets the other.
class Timer {
 public:
  explicit Timer(std::function<void(Nanos)> fire) : fire_(std::move(fire)) {}
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  bool armed() const { return armed_; }
  Nanos when() const { return when_; }

 private:
  friend class Scheduler;
  std::function<void(Nanos)> fire_;  // gets the time it was due
  Scheduler* sched_ = nullptr;        // the scheduler that holds entries for it
  Nanos when_ = kNever;
  uint64_t generation_ = 0;
  bool armed_ = false;
};

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  void arm(Timer& t, Nanos when);
  void cancel(Timer& t);
  Nanos nextTime() const { return heap_.empty() ? kNever : heap_.top().when; }
  // Fires every event due at or before `now`, earliest first (ties in arming order).
  void fireDue(Nanos now);

 private:
  struct Entry {
    Nanos when;
    uint64_t seq;
    Timer* timer;
    uint64_t generation;
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  friend class Timer;
  void dropStale();
  void forget(Timer& t);  // t is going away: drop its entries
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  std::vector<Timer*> timers_;  // every timer that has entries here, to detach at the end
  uint64_t seq_ = 0;
};

}  // namespace sim
