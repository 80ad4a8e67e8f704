// The control laws and the coil drive of a location, with the real coil driver on the fake
// bus: the phase each location drives, the simple law's lead and current, its leaky error
// count and home-input sequence, the position and velocity PID laws and the torque law.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "board/board.h"
#include "control_fixture.h"

namespace {

using namespace ctrltest;

class ControlLaws : public ControlTest {};

// The home input used below: A3 (PA04), read through PORT A's IN register.
constexpr uint32_t kHomePin = PIN_A3;
void setHomeInput(bool high) {
  uint32_t in = g_bus.peek(kPortA + 0x20, 4);
  in = high ? (in | (1u << 4)) : (in & ~(1u << 4));
  g_bus.poke(kPortA + 0x20, in, 4);
}

TEST_F(ControlLaws, MoveToAngleDrivesThePhaseOfTheLocation) {
  struct Case {
    int32_t fullSteps;
    int32_t a;
    int32_t phase;  // expected coil phase
  } cases[] = {
      {200, 0, 0},         {200, 327, 255},       {200, 65535, 51199}, {200, -1, 51199},
      {200, 65536 + 327, 255},  // only the single-turn part counts
      {400, 163, 255},     {400, 65535, 36862},   // the product wraps by whole cycles
      {200, 164, 128},     {400, 82, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fullSteps << " steps, a = " << c.a);
    stepperCtrl.motorParams.fullStepsPerRotation = c.fullSteps;
    const DriveState want = driveFor(c.phase, 3300);
    const DriveState neighbour = driveFor(c.phase + 1, 3300);
    ASSERT_NE(want, neighbour) << "the drive must tell neighbouring phases apart";
    stepperCtrl.moveToAngle(c.a, 3300);
    EXPECT_EQ(driveState(), want);
  }
}

TEST_F(ControlLaws, SimpleLawLeadAndCurrent) {
  struct Case {
    const char* name;
    int32_t kp, ki, kd;
    int32_t lastError;
    int64_t error;
    int32_t lead;  // angle units the field is put ahead of the rotor
    int32_t ma;
  } cases[] = {
      {"no error: hold current", 921, 0, 10, 0, 0, 0, 500},
      {"P only with a steady error", 921, 0, 10, 100, 100, 89, 581},
      {"D on the change of error", 921, 0, 1024, 0, 100, 89 + 100, 500 + 300 * 189 / 327},
      {"saturates at a full step", 921, 0, 10, 1000, 1000, 327, 800},
      {"saturates backwards", 921, 0, 10, -1000, -1000, -327, 800},
      {"large error, just over", 921, 0, 10, 0, 90305, 326, 799},
      {"large error, twice", 921, 0, 10, 0, 180608, 163, 649},
      {"large error mirrored", 921, 0, 10, 0, -90305, -326, 799},
      {"large error mirrored, twice", 921, 0, 10, 0, -180608, -163, 649},
      {"large error: P, I, D unused", 1 << 20, 1 << 20, 1 << 20, 0, 180608, 163, 649},
      {"at the large-error edge P still counts", 921, 0, 0, 0, 90304, 327, 800},
      {"integral on its own", 0, 1024, 0, 10, 10, 10, 509},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controllerState = {};
    controllerState.simple.lastError = c.lastError;
    stepperCtrl.sPID.Kp = c.kp;
    stepperCtrl.sPID.Ki = c.ki;
    stepperCtrl.sPID.Kd = c.kd;
    const int64_t currentLoc = 5 * 65536 + 7;
    Control_t out{};
    stepperCtrl.simpleFeedback(currentLoc + c.error, currentLoc, &out);
    EXPECT_EQ(out.angle, static_cast<int32_t>(currentLoc + c.lead));
    EXPECT_EQ(out.ma, c.ma);
    EXPECT_EQ(stepperCtrl.loopError, static_cast<int32_t>(c.error));
    EXPECT_EQ(controllerState.simple.lastError, static_cast<int32_t>(c.error));
    // The coils carry what the record says.
    const DriveState driven = driveState();
    stepperCtrl.moveToAngle(out.angle, static_cast<uint32_t>(out.ma));
    EXPECT_EQ(driveState(), driven);
  }
}

// The tick's 32-bit arithmetic for the usual case against the general 64-bit code, which runs
// whenever a home input is configured (here one that stays inactive, so it changes nothing).
// Errors, previous errors, gains, integral and currents are drawn around every bound of the
// 32-bit path: the large-error edge, gains of 16, the D term's 2^17 and the current span's 2^21.
TEST_F(ControlLaws, SimpleLawTheUsualTicksArithmeticEqualsTheGeneralOne) {
  uint64_t seed = 0x9E3779B97F4A7C15u;
  const auto next = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const auto near = [&next](int64_t centre, int64_t spread) {
    return centre + static_cast<int64_t>(next() % static_cast<uint64_t>(2 * spread + 1)) - spread;
  };
  const int64_t errorCentres[] = {0, 90304, -90304, 131072, -131072, int64_t{1} << 31, -(int64_t{1} << 31)};
  const int32_t gainCentres[] = {0, 921, 16384, -16384, 1 << 20, 3};
  const int32_t lastErrorCentres[] = {0, 40768, -40768, 1 << 30, -(1 << 30), INT32_MAX, INT32_MIN + 3};
  const int32_t currentCentres[] = {0, 800, 1 << 21, 1 << 23, 1 << 30, -5};
  setHomeInput(true);
  int usual = 0;
  for (int i = 0; i < 50000; ++i) {
    const int64_t error = near(errorCentres[next() % 7], 3);
    PID_t gains{};
    gains.Kp = static_cast<int32_t>(near(gainCentres[next() % 6], 2));
    gains.Ki = static_cast<int32_t>(near(gainCentres[next() % 6], 2));
    gains.Kd = static_cast<int32_t>(near(gainCentres[next() % 6], 2));
    // A third of the draws put the change of error at the D term's bound.
    const int64_t drawn = next() % 3 == 0 ? error - near((next() & 1) ? 131072 : -131072, 2) : near(lastErrorCentres[next() % 7], 2);
    const int32_t lastError = static_cast<int32_t>(std::clamp<int64_t>(drawn, INT32_MIN, INT32_MAX));
    const int32_t iTerm = static_cast<int32_t>(near(0, 400000));
    const int32_t run = static_cast<int32_t>(near(currentCentres[next() % 6], 2));
    const int32_t hold = static_cast<int32_t>(near(currentCentres[next() % 6], 2));
    const int64_t currentLoc = near(0, int64_t{1} << 40);

    struct Result {
      Control_t out;
      int32_t iTerm, lastError, loopError;
      bool error;
    } r[2];
    for (int general = 0; general < 2; ++general) {
      controllerState = {};
      controllerState.simple.lastError = lastError;
      controllerState.simple.iTerm = iTerm;
      stepperCtrl.sPID.Kp = gains.Kp;
      stepperCtrl.sPID.Ki = gains.Ki;
      stepperCtrl.sPID.Kd = gains.Kd;
      stepperCtrl.motorParams.currentMa = run;
      stepperCtrl.motorParams.currentHoldMa = hold;
      stepperCtrl.systemParams.homePin = general ? static_cast<int32_t>(kHomePin) : -1;
      r[general].out = Control_t{};
      r[general].error = stepperCtrl.simpleFeedback(currentLoc + error, currentLoc, &r[general].out);
      r[general].iTerm = controllerState.simple.iTerm;
      r[general].lastError = controllerState.simple.lastError;
      r[general].loopError = stepperCtrl.loopError;
    }
    const bool inRange = error >= -90304 && error <= 90304 && gains.Kp > -16384 && gains.Kp < 16384 &&
                         gains.Kd > -16384 && gains.Kd < 16384;
    usual += inRange ? 1 : 0;
    SCOPED_TRACE(testing::Message() << "error " << error << " Kp " << gains.Kp << " Ki " << gains.Ki << " Kd "
                                    << gains.Kd << " lastError " << lastError << " iTerm " << iTerm << " run "
                                    << run << " hold " << hold);
    ASSERT_EQ(r[0].out.angle, r[1].out.angle);
    ASSERT_EQ(r[0].out.ma, r[1].out.ma);
    ASSERT_EQ(r[0].iTerm, r[1].iTerm);
    ASSERT_EQ(r[0].lastError, r[1].lastError);
    ASSERT_EQ(r[0].loopError, r[1].loopError);
    ASSERT_EQ(r[0].error, r[1].error);
  }
  EXPECT_GT(usual, 1000) << "the draw must reach the 32-bit path often";
}

// Beyond the large-error edge the lead is fullStep * 90304 / error in double precision of the
// error rounded to float; the tick computes it by integer division where that is exact.
TEST_F(ControlLaws, SimpleLawLargeErrorLeadEqualsTheFloatingPointFormula) {
  const int64_t currentLoc = 3 * 65536 + 11;
  int cases = 0;
  for (int64_t magnitude = 90305; magnitude < (int64_t{1} << 40); magnitude += magnitude / 7 + 1) {
    for (int64_t error : {magnitude, -magnitude, magnitude + 1, -magnitude - 1}) {
      controllerState = {};
      Control_t out{};
      stepperCtrl.simpleFeedback(currentLoc + error, currentLoc, &out);
      const int64_t expected =
          static_cast<int64_t>(327.0 * 90304.0 / static_cast<double>(static_cast<float>(error)));
      ASSERT_EQ(out.angle, static_cast<int32_t>(currentLoc + expected)) << "error " << error;
      ++cases;
    }
  }
  EXPECT_GT(cases, 400);
}

TEST_F(ControlLaws, SimpleLawIntegralIsHeldAtAFullStepInItsOwnScale) {
  stepperCtrl.sPID.Kp = 0;
  stepperCtrl.sPID.Kd = 0;
  stepperCtrl.sPID.Ki = 1024;
  Control_t out{};
  int32_t leads[4];
  for (int i = 0; i < 4; ++i) {
    stepperCtrl.simpleFeedback(150, 0, &out);
    leads[i] = out.angle;
  }
  EXPECT_EQ(leads[0], 150);
  EXPECT_EQ(leads[1], 300);
  EXPECT_EQ(leads[2], 327);
  EXPECT_EQ(leads[3], 327);
  EXPECT_EQ(controllerState.simple.iTerm, 327 * 1024);
  // Held at the limit, the accumulator unwinds at once when the error turns.
  stepperCtrl.simpleFeedback(-150, 0, &out);
  EXPECT_EQ(out.angle, 177);
}

TEST_F(ControlLaws, SimpleLawWithFeedbackOffNeitherDrivesNorWritesButKeepsCounting) {
  controllerState.simple.lastError = 1000;
  stepperCtrl.enableFeedback = false;
  g_bus.clearLog();
  Control_t out{123, 456};
  bool error = false;
  for (int i = 0; i < 47; ++i) error = stepperCtrl.simpleFeedback(0, 0, &out);
  EXPECT_TRUE(error) << "the stored error keeps counting";
  EXPECT_EQ(out.angle, 123);
  EXPECT_EQ(out.ma, 456);
  for (const BusAccess& a : g_bus.log()) {
    EXPECT_FALSE(a.write && a.addr >= kTcc1 && a.addr < kTcc1 + 0x80) << "coil reference written";
  }
}

TEST_F(ControlLaws, ErrorOutputAfter47TicksOverTheLimitAndLeakyCount) {
  Control_t out{};
  const int64_t over = 329, under = 328;  // errorLimit 328
  for (int tick = 1; tick <= 46; ++tick) {
    ASSERT_FALSE(stepperCtrl.simpleFeedback(over, 0, &out)) << "tick " << tick;
  }
  EXPECT_TRUE(stepperCtrl.simpleFeedback(over, 0, &out)) << "tick 47";
  EXPECT_EQ(controllerState.simple.errorCount, 47);
  EXPECT_TRUE(stepperCtrl.simpleFeedback(-over, 0, &out)) << "either sign";
  // One tick at the limit clears the output; the count only drains by one.
  EXPECT_FALSE(stepperCtrl.simpleFeedback(under, 0, &out));
  EXPECT_EQ(controllerState.simple.errorCount, 47);
  EXPECT_TRUE(stepperCtrl.simpleFeedback(over, 0, &out)) << "the count was still above 46";
  for (int i = 0; i < 3; ++i) stepperCtrl.simpleFeedback(0, 0, &out);
  EXPECT_EQ(controllerState.simple.errorCount, 45);
  EXPECT_FALSE(stepperCtrl.simpleFeedback(over, 0, &out));
  EXPECT_TRUE(stepperCtrl.simpleFeedback(over, 0, &out));
}

TEST_F(ControlLaws, HomeInputMeasuresTheWindowThenDrivesNinetyPercentOfItsMean) {
  stepperCtrl.systemParams.homePin = static_cast<int32_t>(kHomePin);
  setHomeInput(true);
  Control_t out{};
  stepperCtrl.simpleFeedback(100, 0, &out);
  EXPECT_EQ(controllerState.simple.probeCount, 0);

  setHomeInput(false);
  // An error of 101 (582 mA), once 102 (583 mA), once before the window 110. Within the window
  // (ticks 6001..11999, 5999 of them) the current is summed and the largest error kept.
  int64_t windowSum = 0;
  for (int32_t tick = 1; tick <= 12000; ++tick) {
    const int64_t error = tick == 7000 ? 102 : tick == 10 ? 110 : 101;
    stepperCtrl.simpleFeedback(error, 0, &out);
    ASSERT_EQ(controllerState.simple.probeCount, tick);
    if (tick > 6000 && tick < 12000) windowSum += out.ma;
    ASSERT_EQ(out.ma, error == 102 ? 583 : error == 110 ? 589 : 582) << "tick " << tick;
  }
  EXPECT_EQ(controllerState.simple.maxMa, windowSum);
  EXPECT_EQ(controllerState.simple.maxError, 102);
  // The mean divides the 5999 ticks' sum by 6000: 3491420 / 6000 is 581 (over 5999 it would be
  // 582, and 90 % of it 523).
  ASSERT_EQ(windowSum, 5998 * 582 + 583);
  const int32_t ninetyPercent = 522;

  stepperCtrl.simpleFeedback(100, 0, &out);  // tick 12001
  EXPECT_EQ(out.ma, ninetyPercent);
  stepperCtrl.simpleFeedback(1000, 0, &out);
  EXPECT_EQ(out.ma, ninetyPercent) << "whatever the lead";

  // From now on the limit is the window's largest error, with a count of 10.
  controllerState.simple.errorCount = 0;
  for (int i = 1; i <= 10; ++i) ASSERT_FALSE(stepperCtrl.simpleFeedback(103, 0, &out)) << i;
  EXPECT_TRUE(stepperCtrl.simpleFeedback(103, 0, &out));

  // Releasing the input keeps the count (and so the homing limit); pressing again restarts.
  setHomeInput(true);
  stepperCtrl.simpleFeedback(100, 0, &out);
  EXPECT_EQ(out.ma, 581);
  EXPECT_EQ(controllerState.simple.probeCount, 12003 + 10);
  EXPECT_FALSE(controllerState.simple.lastProbeState);
  setHomeInput(false);
  stepperCtrl.simpleFeedback(100, 0, &out);
  EXPECT_EQ(controllerState.simple.probeCount, 1);
  EXPECT_EQ(controllerState.simple.maxMa, 0);
  EXPECT_EQ(controllerState.simple.maxError, 102) << "cleared only while no home pin is set";

  stepperCtrl.systemParams.homePin = -1;
  stepperCtrl.simpleFeedback(100, 0, &out);
  EXPECT_EQ(controllerState.simple.probeCount, 0);
  EXPECT_EQ(controllerState.simple.maxError, 0);
}

TEST_F(ControlLaws, HomePinZeroIsAHomeInputForTheSimpleLawOnly) {
  // Pin 0 is PA11; low by default on the fake bus.
  stepperCtrl.systemParams.homePin = 0;
  Control_t out{};
  stepperCtrl.simpleFeedback(0, 0, &out);
  EXPECT_EQ(controllerState.simple.probeCount, 1);
  stepperCtrl.pidFeedback(100000, 0, &out);
  EXPECT_EQ(out.ma, 722) << "run current, not the home current";
  stepperCtrl.systemParams.homePin = static_cast<int32_t>(kHomePin);
  setHomeInput(false);
  stepperCtrl.pidFeedback(100000, 0, &out);
  EXPECT_EQ(out.ma, 632) << "home current 700 limits the large-error current";
}

TEST_F(ControlLaws, PositionPidLaw) {
  struct Case {
    const char* name;
    int32_t kp, ki, kd;
    int32_t iterm, lastError;
    int64_t error;
    int32_t side;  // +1 field a full step ahead, -1 behind
    int32_t ma;
    bool errorOut;
    int32_t itermAfter;
  } cases[] = {
      {"no error: a full step behind with 0 mA", 1024, 0, 0, 0, 0, 0, -1, 0, false, 0},
      {"P: 1 mA per angle unit at Kp 1.0", 1024, 0, 0, 0, 0, 100, +1, 100, false, 0},
      {"P backwards", 1024, 0, 0, 0, 0, -100, -1, 100, false, 0},
      {"capped at the run current", 1024, 0, 0, 0, 0, 5000, +1, 800, true, 0},
      {"error output over the limit without a count", 1024, 0, 0, 0, 0, 329, +1, 329, true, 0},
      {"D term", 0, 0, 1024, 0, 50, 100, +1, 50, false, 0},
      {"integral accumulates", 0, 1024, 0, 1024 * 10, 0, 5, +1, 15, false, 1024 * 15},
      {"integral held at the current", 0, 1024 * 1024, 0, 0, 0, 1000, +1, 800, true, 800 * 1024},
      {"integral held at minus the current", 0, 1024 * 1024, 0, 0, 0, -1000, -1, 800, true, -800 * 1024},
      {"large error shrinks the current", 1024, 0, 0, 0, 0, 100000, +1, 722, true, 0},
      {"large error backwards", 1024, 0, 0, 0, 0, -180608, -1, 400, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controllerState = {};
    controllerState.pid.Iterm = c.iterm;
    controllerState.pid.lastError = c.lastError;
    stepperCtrl.pPID.Kp = c.kp;
    stepperCtrl.pPID.Ki = c.ki;
    stepperCtrl.pPID.Kd = c.kd;
    const int64_t currentLoc = -3 * 65536 + 11;
    Control_t out{};
    EXPECT_EQ(stepperCtrl.pidFeedback(currentLoc + c.error, currentLoc, &out), c.errorOut);
    EXPECT_EQ(out.angle, static_cast<int32_t>(currentLoc + c.side * 327));
    EXPECT_EQ(out.ma, c.ma);
    EXPECT_EQ(controllerState.pid.Iterm, c.itermAfter);
    EXPECT_EQ(stepperCtrl.loopError, static_cast<int32_t>(c.error));
  }
  // Feedback off: the integrator and last error are cleared, nothing is driven.
  controllerState.pid.Iterm = 5000;
  controllerState.pid.lastError = 7;
  stepperCtrl.enableFeedback = false;
  Control_t out{1, 2};
  EXPECT_FALSE(stepperCtrl.pidFeedback(100000, 0, &out));
  EXPECT_EQ(controllerState.pid.Iterm, 0);
  EXPECT_EQ(controllerState.pid.lastError, 0);
  EXPECT_EQ(out.angle, 1);
}

TEST_F(ControlLaws, VelocityPidLaw) {
  shaftAt(1000);
  stepperCtrl.velocity = 65536;  // one turn a second
  Control_t out{};
  // First call: lastY comes from a fresh encoder sample (1000); no movement since.
  EXPECT_TRUE(stepperCtrl.vpidFeedback(0, 1000, &out)) << "65536 units/s of error is over the limit";
  EXPECT_TRUE(controllerState.velocity.started);
  EXPECT_EQ(stepperCtrl.loopError, 65536);
  // U = 2048 * 65536 + 1024 * 65536 + 1024 * 65536 = 2^28; / 2^20 = 256 mA, field ahead.
  EXPECT_EQ(out.ma, 256);
  EXPECT_EQ(out.angle, 1000 + 327);
  EXPECT_EQ(controllerState.velocity.Iterm, int64_t{1024} * 65536);

  // 11 units in one tick count as 66000 units/s: 464 too fast, the field goes behind.
  stepperCtrl.vPID.Ki = 0;
  stepperCtrl.vPID.Kd = 0;
  controllerState.velocity.Iterm = 0;
  stepperCtrl.vpidFeedback(0, 1011, &out);
  EXPECT_EQ(stepperCtrl.loopError, -464);
  EXPECT_EQ(out.angle, 1011 - 327);
  EXPECT_EQ(out.ma, 0) << "2048 * 464 / 2^20 rounds down to 0";

  // The integrator is held at the run current's scale.
  stepperCtrl.vPID.Ki = 1 << 30;
  stepperCtrl.vpidFeedback(0, 1011, &out);
  EXPECT_EQ(controllerState.velocity.Iterm, int64_t{800} << 26);
  EXPECT_EQ(out.ma, 800);

  // Feedback off: lastY still follows, the rest is cleared, nothing driven.
  stepperCtrl.enableFeedback = false;
  Control_t untouched{5, 6};
  EXPECT_FALSE(stepperCtrl.vpidFeedback(0, 2000, &untouched));
  EXPECT_EQ(controllerState.velocity.lastY, 2000);
  EXPECT_EQ(controllerState.velocity.Iterm, 0);
  EXPECT_EQ(untouched.ma, 6);
}

TEST_F(ControlLaws, TorqueLawSigns) {
  struct Case {
    int8_t torque;
    RotationDir_t dir;
    int32_t side;
    int32_t ma;
  } cases[] = {
      {64, CCW_ROTATION, +1, 400},  {64, CW_ROTATION, -1, 400},   {127, CCW_ROTATION, +1, 793},
      {-128, CCW_ROTATION, -1, 800}, {-128, CW_ROTATION, +1, 800}, {0, CCW_ROTATION, -1, 0},
      {1, CCW_ROTATION, +1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "torque " << int(c.torque) << " dir " << int(c.dir));
    stepperCtrl.torque = c.torque;
    stepperCtrl.systemParams.dirPinRotation = c.dir;
    stepperCtrl.enableFeedback = false;  // the torque law does not look at it
    Control_t out{};
    EXPECT_FALSE(stepperCtrl.torqueLoop(65536 + 40, &out));
    EXPECT_EQ(out.angle, 65536 + 40 + c.side * 327);
    EXPECT_EQ(out.ma, c.ma);
  }
}

// Currents are kept as typed, negative ones too; the laws never ask the driver for less than 0.
TEST_F(ControlLaws, NegativeStoredCurrentsDriveNoCurrent) {
  stepperCtrl.motorParams.currentMa = -800;
  stepperCtrl.motorParams.currentHoldMa = -500;
  stepperCtrl.motorParams.homeMa = -1;
  Control_t out{};
  stepperCtrl.simpleFeedback(1000, 0, &out);
  EXPECT_EQ(out.ma, 0);
  stepperCtrl.simpleFeedback(0, 0, &out);
  EXPECT_EQ(out.ma, 0);
  stepperCtrl.pidFeedback(1000, 0, &out);
  EXPECT_EQ(out.ma, 0);
  stepperCtrl.torque = 127;
  stepperCtrl.torqueLoop(0, &out);
  EXPECT_EQ(out.ma, 0);
  stepperCtrl.velocity = 1000000;
  stepperCtrl.vpidFeedback(0, 0, &out);
  EXPECT_EQ(out.ma, 0);
  // Hold above run: the run current caps it.
  stepperCtrl.motorParams.currentMa = 300;
  stepperCtrl.motorParams.currentHoldMa = 900;
  stepperCtrl.simpleFeedback(0, 0, &out);
  EXPECT_EQ(out.ma, 300);
}

}  // namespace
