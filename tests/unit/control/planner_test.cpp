// The constant-velocity planner against the real controller on the fake bus: how many ticks a
// move takes and what set-points it hands over, its refusals, stop, and the TC3 programming
// and critical section it relies on.
#include "control/planner.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control_fixture.h"
#include "fake_usb_serial.h"

namespace ctrltest {
namespace {

constexpr uint32_t kTc3 = 0x42002C00;
constexpr uint32_t kGclkClkctrl = 0x40000C02;
constexpr uint32_t kNvicIser = 0xE000E100, kNvicIcer = 0xE000E180, kNvicIpr4 = 0xE000E410;
constexpr uint32_t kTc3Line = 1u << 18;
constexpr double kRealTickHz = 24e6 / 8001;  // 48 MHz / 2 / (CC0 + 1)
constexpr int64_t kMicrostepsPerTurn = 3200;  // 200 full steps x 16

class PlannerTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    g_usbWritten.clear();
    shaftAt(0);
    stepperCtrl.currentLocation = 0;
    stepperCtrl.numSteps = 0;
    planner.begin(&stepperCtrl);
    g_bus.clearLog();
  }

  // Ticks until the move ends, at most `limit`; the number of ticks it took.
  int64_t runToEnd(int64_t limit) {
    int64_t ticks = 0;
    while (planner.currentMode != PLANNER_NONE && ticks < limit) {
      planner.tick();
      ++ticks;
      if ((ticks & 0xFFF) == 0) g_bus.clearLog();
    }
    return ticks;
  }
};

TEST_F(PlannerTest, ATurnAtOneRpmTakesSixtySecondsOfTicksAndEndsOnTheTarget) {
  ASSERT_TRUE(planner.moveConstantVelocity(360.0f, 1.0f));
  EXPECT_FLOAT_EQ(planner.tickIncrement, 0.002f);
  int64_t ticks = 0, last = 0;
  bool monotonic = true;
  while (planner.currentMode != PLANNER_NONE && ticks < 200000) {
    planner.tick();
    ++ticks;
    if (stepperCtrl.numSteps < last) monotonic = false;
    last = stepperCtrl.numSteps;
    if ((ticks & 0xFFF) == 0) g_bus.clearLog();
  }
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(stepperCtrl.numSteps, kMicrostepsPerTurn);
  // 180000 increments would be 60 s at 3000 ticks a second, 60.0075 s at the timer's real
  // rate. The set-point is a float sum: above 256 degrees an increment of 0.002 is 65.5 steps
  // of the float grid and rounds up to 66, so the move ends some 300 ticks (0.17 %) early.
  EXPECT_GE(ticks, 179000);
  EXPECT_LE(ticks, 180001);
  const double seconds = ticks / kRealTickHz;
  EXPECT_GT(seconds, 59.6);
  EXPECT_LT(seconds, 60.01);
  RecordProperty("ticks", static_cast<int>(ticks));
  RecordProperty("seconds_at_real_rate", std::to_string(seconds));
}

TEST_F(PlannerTest, ATargetEqualToThePresentAngleEndsOnTheFirstTick) {
  shaftAt(16384);  // 90 degrees
  ASSERT_TRUE(planner.moveConstantVelocity(90.0f, 10.0f));
  EXPECT_EQ(g_usbWritten, "") << "not a reverse move";
  EXPECT_GT(planner.tickIncrement, 0.0f);
  EXPECT_EQ(runToEnd(10), 1);
  EXPECT_EQ(stepperCtrl.numSteps, kMicrostepsPerTurn / 4);
}

// An absolute angle goes to the nearest microstep (3200 a turn: 20.48 units each), a half
// upward: 256 units are 12.5 microsteps. The sum with the half is divided toward zero, so
// below zero the result is a microstep above the nearest (-300 units, -14.65, give -14).
TEST_F(PlannerTest, AnAbsoluteAngleGoesToTheNearestMicrostepAHalfUpward) {
  const struct {
    int32_t units;
    int64_t microsteps;
  } cases[] = {{256, 13}, {255, 12}, {266, 13}, {-256, -12}, {-257, -12}, {-266, -12}, {-267, -12}, {-268, -12}, {-300, -14}, {0, 0}};
  for (const auto& c : cases) {
    stepperCtrl.moveToAbsAngle(c.units);
    EXPECT_EQ(stepperCtrl.numSteps, c.microsteps) << c.units;
  }
}

TEST_F(PlannerTest, AnExactMultipleOfTheIncrementIsReachedThenCommandedOnceMore) {
  // 250 rpm: 0.5 degree a tick, exact in binary; 2 degrees are four increments and the end.
  ASSERT_TRUE(planner.moveConstantVelocity(2.0f, 250.0f));
  EXPECT_EQ(planner.tickIncrement, 0.5f);
  EXPECT_EQ(runToEnd(100), 5);
  EXPECT_EQ(planner.currentSetAngle, 2.0f);
}

TEST_F(PlannerTest, TheSpeedsSignIsIgnoredAndTheDirectionComesFromTheTarget) {
  shaftAt(16384);
  ASSERT_TRUE(planner.moveConstantVelocity(0.0f, -250.0f));
  EXPECT_EQ(g_usbWritten, "reverse\n\r");
  EXPECT_EQ(planner.tickIncrement, -0.5f);
  EXPECT_EQ(runToEnd(1000), 181);
  EXPECT_EQ(stepperCtrl.numSteps, 0);
}

TEST_F(PlannerTest, ZeroRpmNeverMovesTheSetPointUntilStopped) {
  ASSERT_TRUE(planner.moveConstantVelocity(90.0f, 0.0f));
  EXPECT_EQ(runToEnd(30000), 30000);
  EXPECT_EQ(planner.currentMode, PLANNER_CV);
  EXPECT_EQ(planner.currentSetAngle, 0.0f);
  EXPECT_EQ(stepperCtrl.numSteps, 0);
  planner.stop();
  EXPECT_EQ(planner.currentMode, PLANNER_NONE);
}

TEST_F(PlannerTest, StopLeavesTheControllerAtTheLastSetPoint) {
  ASSERT_TRUE(planner.moveConstantVelocity(360.0f, 60.0f));  // 0.12 degree a tick
  for (int i = 0; i < 1500; ++i) planner.tick();
  const int64_t held = stepperCtrl.numSteps;
  EXPECT_EQ(held, 1600) << "180 degrees";
  planner.stop();
  for (int i = 0; i < 100; ++i) planner.tick();
  EXPECT_EQ(stepperCtrl.numSteps, held);
  EXPECT_EQ(planner.currentMode, PLANNER_NONE);
}

TEST_F(PlannerTest, AStartWhileRunningIsRefusedAndChangesNothing) {
  ASSERT_TRUE(planner.moveConstantVelocity(360.0f, 1.0f));
  planner.tick();
  const float end = planner.endAngle, set = planner.currentSetAngle, inc = planner.tickIncrement;
  g_usbWritten.clear();
  EXPECT_FALSE(planner.moveConstantVelocity(-90.0f, 100.0f));
  EXPECT_EQ(g_usbWritten, "planner operational\n\r");
  EXPECT_EQ(planner.endAngle, end);
  EXPECT_EQ(planner.currentSetAngle, set);
  EXPECT_EQ(planner.tickIncrement, inc);
  EXPECT_EQ(planner.currentMode, PLANNER_CV);
}

TEST_F(PlannerTest, Tc3IsAMatchFrequencyTimerAtTwentyFourMegahertzOver8001) {
  g_bus.reset();
  TC3_Init();
  EXPECT_EQ(g_bus.writesTo(kGclkClkctrl), std::vector<uint32_t>{0x401B});
  EXPECT_EQ(g_bus.peek(kTc3 + 0x00, 2), 0x0122u) << "MFRQ, prescaler /2, enabled";
  EXPECT_EQ(g_bus.writesTo(kTc3 + 0x00).back(), 0x0122u);
  EXPECT_EQ(g_bus.writesTo(kTc3 + 0x18), std::vector<uint32_t>{8000});
  EXPECT_EQ(g_bus.writesTo(kTc3 + 0x0D), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ((g_bus.peek(kNvicIpr4, 4) >> 22) & 3u, 3u) << "priority 3, the least urgent";
  EXPECT_EQ(g_bus.writesTo(kNvicIser), std::vector<uint32_t>{kTc3Line});
}

TEST_F(PlannerTest, TheCriticalSectionMasksOnlyTc3AndRestoresWhatItFound) {
  g_bus.reset();
  g_bus.poke(kNvicIser, kTc3Line, 4);
  EXPECT_TRUE(enterTC3CriticalSection());
  EXPECT_EQ(g_bus.writesTo(kNvicIcer), std::vector<uint32_t>{kTc3Line});
  exitTC3CriticalSection(true);
  EXPECT_EQ(g_bus.writesTo(kNvicIser), std::vector<uint32_t>{kTc3Line});

  g_bus.reset();
  EXPECT_FALSE(enterTC3CriticalSection());
  exitTC3CriticalSection(false);
  EXPECT_TRUE(g_bus.writesTo(kNvicIser).empty()) << "a section entered while masked leaves it masked";
}

// The planner's tick writes the commanded position and reads the user's zero, both 64 bits, which
// the processor stores in two halves. Main-loop code that writes either holds TC3 off around
// everything it does: a tick between the two halves would read a torn zero (a position 2^32
// units off when the zero changes sign), and one inside a step's read and write of the
// position would have its own update overwritten.
TEST_F(PlannerTest, MainLoopWritesOfThePositionAndTheZeroHoldTc3OffThroughout) {
  struct Case {
    const char* name;
    std::function<void()> op;
  };
  const Case cases[] = {
      {"setZero", [] { stepperCtrl.setZero(); }},
      {"setAngle", [] { stepperCtrl.setAngle(-100); }},
      {"a step", [] { stepperCtrl.updateStep(1, 5); }},
      {"a move to an angle", [] { stepperCtrl.moveToAbsAngle(500); }},
      {"the position from the encoder", [] { stepperCtrl.setLocationFromEncoder(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_bus.poke(kNvicIser, kTc3Line, 4);  // the planner's tick running
    g_bus.clearLog();
    c.op();
    int masked = -1, unmasked = -1, writes = 0;
    const std::vector<BusAccess>& log = g_bus.log();
    for (size_t i = 0; i < log.size(); ++i) {
      if (!log[i].write) continue;
      ++writes;
      if (log[i].addr == kNvicIcer && (log[i].value & kTc3Line) && masked < 0) masked = static_cast<int>(i);
      if (log[i].addr == kNvicIser && (log[i].value & kTc3Line)) unmasked = static_cast<int>(i);
    }
    ASSERT_GE(masked, 0) << "TC3 never masked";
    ASSERT_GT(unmasked, masked) << "TC3 not unmasked after";
    for (size_t i = 0; i < log.size(); ++i) {
      if (!log[i].write || static_cast<int>(i) == masked || static_cast<int>(i) == unmasked) continue;
      EXPECT_TRUE(static_cast<int>(i) > masked && static_cast<int>(i) < unmasked)
          << "a write at " << std::hex << log[i].addr << " outside the TC3 section";
    }
    EXPECT_GT(writes, 2) << "the TC5 section (at least) lies inside";
  }
}

TEST_F(PlannerTest, TheHandlerTicksThenClearsTheOverflowFlag) {
  ASSERT_TRUE(planner.moveConstantVelocity(90.0f, 250.0f));
  g_bus.poke(kTc3 + 0x0E, 0x01, 1);
  TC3_Handler();
  EXPECT_EQ(planner.currentSetAngle, 0.5f);
  EXPECT_EQ(g_bus.writesTo(kTc3 + 0x0E), std::vector<uint32_t>{0x01});
}

TEST(PlannerUnits, DegreesToAngleUnitsRoundsPositivesAndSaturates) {
  EXPECT_EQ(degreesToAngleUnits(90.0f), 16384);
  EXPECT_EQ(degreesToAngleUnits(1.8f), 328);
  EXPECT_EQ(degreesToAngleUnits(-90.0f), -16383) << "truncation toward zero after the +180";
  EXPECT_EQ(degreesToAngleUnits(1e30f), INT32_MAX);
  EXPECT_EQ(degreesToAngleUnits(-1e30f), INT32_MIN);
  EXPECT_EQ(degreesToAngleUnits(__builtin_nanf("")), 0);
  EXPECT_FLOAT_EQ(angleUnitsToDegrees(16384), 90.0f);
  EXPECT_FLOAT_EQ(angleUnitsToDegrees(-328), -1.8017578f);
}

}  // namespace
}  // namespace ctrltest
