// Timed events of the chip and world models, fired in time order at the CPU's access points.
#pragma once

#include <cstdint>
#include <functional>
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
  bool armed() const { return slot_ != kNoSlot; }
  Nanos when() const { return when_; }

 private:
  friend class Scheduler;
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  std::function<void(Nanos)> fire_;  // gets the time it was due
  Scheduler* sched_ = nullptr;        // the scheduler that knows it
  Nanos when_ = kNever;
  uint32_t slot_ = kNoSlot;           // its place in the scheduler's heap while armed
};

// A binary heap of the armed timers themselves, each knowing its place in it: re-arming or
// cancelling moves or removes that one entry, so a periodic event costs no allocation and
// leaves nothing stale behind.
class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  void arm(Timer& t, Nanos when);
  // Told whenever an arming makes a timer the earliest of all (the chip, which must then look
  // sooner than it planned to).
  void onEarliest(std::function<void(Nanos)> f) { onEarliest_ = std::move(f); }
  void cancel(Timer& t);
  Nanos nextTime() const { return heap_.empty() ? kNever : heap_.front().when; }
  // Fires every event due at or before `now`, earliest first (ties in arming order).
  void fireDue(Nanos now) {
    if (nextTime() <= now) fireDueSlow(now);
  }
  // Events fired since the scheduler was made.
  uint64_t fired() const { return fired_; }

 private:
  struct Entry {
    Nanos when;
    uint64_t seq;  // arming order, for ties
    Timer* timer;
    bool before(const Entry& o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };
  friend class Timer;
  void fireDueSlow(Nanos now);
  void place(uint32_t i, const Entry& e) {
    heap_[i] = e;
    e.timer->slot_ = i;
  }
  void siftUp(uint32_t i, Entry e);
  void siftDown(uint32_t i, Entry e);
  void remove(Timer& t);
  void forget(Timer& t);  // t is going away
  std::vector<Entry> heap_;
  std::vector<Timer*> timers_;  // every timer that has known this scheduler, to detach at the end
  std::function<void(Nanos)> onEarliest_;
  uint64_t seq_ = 0;
  uint64_t fired_ = 0;
};

}  // namespace sim
