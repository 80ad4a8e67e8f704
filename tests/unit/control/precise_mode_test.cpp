// CTRL_PRECISE's tick on the fake bus: its running mean settles on the location itself (where
// the default mode's truncated mean stops short of it), a real move still passes unfiltered,
// and the field is advanced by the commanded rate, held to a full step and gone at rest; the
// coil driver is in mixed decay in this mode only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "control_fixture.h"

namespace {

using namespace ctrltest;

class PreciseMode : public ControlTest {
 protected:
  // One tick; the record it wrote.
  Location_t tick() {
    stepperCtrl.processFeedback();
    Location_t rec{};
    EXPECT_EQ(stepperCtrl.getLocation(&rec), 0);
    return rec;
  }
};

TEST_F(PreciseMode, RunningMeanSettlesOnTheLocationFromEitherSideAndSign) {
  struct Case {
    int32_t from, to;
  } cases[] = {{1040, 1000}, {960, 1000}, {-1040, -1000}, {-960, -1000}, {30040, 30000}, {29947, 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << " to " << c.to);
    controllerState = {};
    stepperCtrl.systemParams.controllerMode = CTRL_PRECISE;
    stepperCtrl.currentLocation = 0;
    shaftAt(c.from);
    Location_t rec{};
    for (int i = 0; i < 60; ++i) rec = tick();
    ASSERT_EQ(rec.actualLoc, c.from);
    shaftAt(c.to);
    rec = tick();
    EXPECT_NE(rec.actualLoc, c.to) << "within the window the mean smooths the change";
    EXPECT_EQ(rec.actualLoc > c.to, c.from > c.to) << "and comes from the old side";
    for (int i = 0; i < 200; ++i) rec = tick();
    EXPECT_EQ(rec.actualLoc, c.to);
  }
  // The same approach in the default mode never starts: the truncated mean stays 40 units short.
  controllerState = {};
  stepperCtrl.systemParams.controllerMode = CTRL_SIMPLE;
  stepperCtrl.currentLocation = 0;
  controllerState.tick.mean = -960;
  shaftAt(-1000);
  Location_t rec{};
  for (int i = 0; i < 400; ++i) rec = tick();
  EXPECT_EQ(rec.actualLoc, -960);
}

TEST_F(PreciseMode, AMoveBeyondTheWindowPassesUnfiltered) {
  stepperCtrl.systemParams.controllerMode = CTRL_PRECISE;
  shaftAt(1000);
  for (int i = 0; i < 60; ++i) tick();
  shaftAt(1070);  // 62 units from the mean it moves to
  EXPECT_EQ(tick().actualLoc, 1070);
}

// With no P, I or D the law's own lead is 0: the field's offset from the location is the advance.
TEST_F(PreciseMode, FieldIsAdvancedByTwoTicksOfTheCommandedRateUpToAFullStep) {
  struct Case {
    feedbackCtrl_t mode;
    int32_t stepsPerTick;
    int ticks;
    double advance;  // expected, angle units (65536 / 3200 = 20.48 a microstep)
  } cases[] = {
      {CTRL_PRECISE, 1, 40, 2 * 20.48},  {CTRL_PRECISE, 3, 40, 2 * 3 * 20.48}, {CTRL_PRECISE, -2, 40, -2 * 2 * 20.48},
      {CTRL_PRECISE, 10, 40, 327},       {CTRL_PRECISE, -10, 40, -327},        {CTRL_SIMPLE, 3, 40, 0},
  };
  stepperCtrl.sPID.Kp = stepperCtrl.sPID.Ki = stepperCtrl.sPID.Kd = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << ", " << c.stepsPerTick << " steps a tick");
    controllerState = {};
    stepperCtrl.numSteps = 0;
    stepperCtrl.currentLocation = 0;
    steps = 0;
    stepperCtrl.systemParams.controllerMode = c.mode;
    shaftAt(0);
    Location_t rec{};
    for (int i = 0; i < c.ticks; ++i) {
      steps += c.stepsPerTick;
      rec = tick();
    }
    ASSERT_LT(std::abs(rec.desiredLoc), 90304) << "the law's own lead stays 0";
    EXPECT_NEAR(rec.angle - rec.actualLoc, c.advance, 3);
    EXPECT_EQ(stepperCtrl.stepperDriver.mixedDecayOn(), c.mode == CTRL_PRECISE);
    // Standing again, the advance decays to nothing in either direction.
    for (int i = 0; i < 60; ++i) rec = tick();
    EXPECT_EQ(rec.angle, rec.actualLoc);
  }
}

}  // namespace
