// Timed events: order, re-arming, cancelling, and timers that end before or after their
// scheduler (models and the world are torn down in either order).
#include "chip/scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace sim {
namespace {

TEST(Scheduler, FiresInTimeOrderTiesInArmingOrderAndHonoursReArmAndCancel) {
  Scheduler s;
  std::string order;
  Timer a([&](Nanos) { order += 'a'; }), b([&](Nanos) { order += 'b'; }), c([&](Nanos) { order += 'c'; });
  s.arm(a, 30);
  s.arm(b, 10);
  s.arm(c, 10);
  s.arm(a, 5);  // replaces 30
  s.fireDue(9);
  EXPECT_EQ(order, "a");
  s.cancel(c);
  s.fireDue(100);
  EXPECT_EQ(order, "ab") << "a fired once, c was cancelled";
  EXPECT_EQ(s.nextTime(), kNever);
}

TEST(Scheduler, ATimerDestroyedWithPendingEntriesLeavesNothingBehind) {
  Scheduler s;
  int fired = 0;
  Timer keep([&](Nanos) { ++fired; });
  {
    Timer gone([&](Nanos) { fired += 100; });
    s.arm(gone, 20);
    s.arm(gone, 40);  // a stale entry at 20 and a live one at 40
    s.cancel(gone);
  }
  s.arm(keep, 30);
  s.fireDue(100);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(s.nextTime(), kNever);
}

TEST(Scheduler, ATimerMayOutliveItsScheduler) {
  auto t = std::make_unique<Timer>([](Nanos) {});
  {
    Scheduler s;
    s.arm(*t, 10);
  }
  t.reset();  // must not reach the destroyed scheduler
  SUCCEED();
}

}  // namespace
}  // namespace sim
