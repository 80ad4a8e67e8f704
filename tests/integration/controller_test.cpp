// The closed-loop controller on the virtual board, checked against the shaft: first start,
// the start-up failures, the feedback tick's rate, calibration accuracy, following a STEP
// train, loads below and above pull-out against open loop, and the controller modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "control/stepper_controller.h"
#include "faithful_board.h"
#include "image_helpers.h"
#include "storage/nonvolatile.h"
#include "chip/gclk.h"
#include "virtual_board/image_mailbox.h"
#include "world/encoder_profile.h"

namespace {

using namespace testing_orvik;

constexpr double kUnitsPerRad = 65536.0 / (2 * M_PI);

sim::VirtualBoardOptions controllerBoard() { return boardWith("test-image-controller"); }

// The controller image on a board, with the controller's own view and the shaft's side by side.
class ControllerRig {
 public:
  explicit ControllerRig(const sim::VirtualBoardOptions& o) : board(o) { board.powerOn(); }

  StepperCtrl& ctrl() { return *static_cast<StepperCtrl*>(board.cpu().symbol("stepperCtrl")); }
  const nvm_t& nvm() { return *static_cast<const nvm_t*>(board.cpu().symbol("NVM_flash")); }
  template <typename T>
  volatile T& var(const char* name) {
    return *sim::imageVariable<T>(board, name);
  }
  std::string log() { return board.world().logPort().received(); }

  // Runs until begin has reported (or gave up: no encoder, no calibration).
  int waitForBegin(sim::Nanos timeout = 20 * sim::kSec) {
    const sim::Nanos end = board.now() + timeout;
    while (board.now() < end) {
      if (board.runFor(10 * sim::kMs) != sim::RunStatus::Reached) return -2;
      if (var<int>("g_running") || (var<int>("g_beginResult") >= 0 && var<int>("g_beginResult") != STEPCTRL_NO_POWER))
        return var<int>("g_beginResult");
    }
    return var<int>("g_beginResult");
  }
  bool command(int cmd, int64_t arg = 0, sim::Nanos timeout = 5 * sim::kSec) {
    var<int64_t>("g_arg") = arg;
    return sim::runImageCommand(board, cmd, timeout, sim::kMs);
  }

  // The shaft in the controller's location frame (angle units, multi-turn): the world's shaft
  // angle plus the whole turns by which the controller's count started elsewhere.
  double shaftUnits() { return board.world().motor().shaftAngleRad() * kUnitsPerRad + turnOffset_; }
  void alignTurns() {
    const double shaft = board.world().motor().shaftAngleRad() * kUnitsPerRad;
    turnOffset_ = 65536.0 * std::round((static_cast<double>(ctrl().currentLocation) - shaft) / 65536.0);
  }
  double desiredUnits() {
    const StepperCtrl& c = ctrl();
    return static_cast<double>(c.numSteps) * 65536.0 / (c.motorParams.fullStepsPerRotation * c.systemParams.microsteps);
  }

  sim::VirtualBoard board;

 private:
  double turnOffset_ = 0;
};

// ---- first start and the start-up failures ------------------------------------------------

TEST(Controller, FirstStartMeasuresTheStepAndStoresWiringAndStepCount) {
  struct Case {
    unsigned fullSteps;
    sim::MotorWiring wiring;
    uint8_t storedWiring;
  } cases[] = {{200, sim::MotorWiring::Normal, 1},
               {200, sim::MotorWiring::Reversed, 0},
               {400, sim::MotorWiring::Normal, 1},
               {400, sim::MotorWiring::Reversed, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fullSteps << " steps, " << (c.storedWiring ? "normal" : "reversed"));
    sim::VirtualBoardOptions o = controllerBoard();
    o.world.motorFullSteps = c.fullSteps;
    o.world.motorWiring = c.wiring;
    ControllerRig rig(o);
    if (c.storedWiring == 0) {
      // The built-in table was measured with the motor wired as built: on a reversed motor its
      // angles are half an electrical period from the phases that hold the rotor, and closing
      // the loop on it would run the motor away. Start-up refuses it, stores nothing, and holds
      // the rotor; once the board is calibrated the next start measures again and runs.
      ASSERT_EQ(rig.waitForBegin(), STEPCTRL_NO_CAL) << rig.log();
      EXPECT_NE(rig.log().find("Calibration does not fit this motor (wiring 0"), std::string::npos) << rig.log();
      EXPECT_EQ(nvmSettingsOf(rig.nvm()).motorParams.parametersVaild, 0) << "nothing stored until a calibration fits";
      const double held = rig.board.world().motor().shaftAngleRad();
      rig.board.runFor(1 * sim::kSec);
      EXPECT_NEAR(rig.board.world().motor().shaftAngleRad(), held, 2 * M_PI / c.fullSteps / 4) << "no runaway";
      EXPECT_FALSE(rig.ctrl().calibrationFits) << "the menu and the command line wait for a calibration";
      ASSERT_TRUE(rig.command(1, 0, 200 * sim::kSec)) << "calibrate";
      EXPECT_TRUE(rig.ctrl().calibrationFits);
      rig.board.world().logPort().clearReceived();
      rig.board.resetLine();
    }
    ASSERT_EQ(rig.waitForBegin(), STEPCTRL_NO_ERROR) << rig.log();
    EXPECT_NE(rig.log().find("measuring step size"), std::string::npos);
    const MotorParams_t m = nvmSettingsOf(rig.nvm()).motorParams;
    EXPECT_EQ(m.parametersVaild, 1);
    EXPECT_EQ(m.fullStepsPerRotation, static_cast<int32_t>(c.fullSteps));
    EXPECT_EQ(m.motorWiring, c.storedWiring);
    EXPECT_EQ(m.currentMa, 800);
    EXPECT_EQ(m.currentHoldMa, 500);
    EXPECT_EQ(rig.ctrl().motorParams.fullStepsPerRotation, static_cast<int32_t>(c.fullSteps));
    rig.board.runFor(500 * sim::kMs);  // the main loop's first enable() re-synchronises first
    const uint32_t ticks = rig.var<uint32_t>("g_ticks");
    rig.board.runFor(100 * sim::kMs);
    EXPECT_NEAR(rig.var<uint32_t>("g_ticks") - ticks, 600, 2) << "the feedback tick runs";

    // The tick starts with the commanded position where the rotor is: nothing moves. (The
    // controller's own measured location, in its table's frame: a table measured on the
    // reversed motor is two full steps from the world's zero. The default law holds the rotor
    // within the power stage's rest band of the command, as the table measures it: the band
    // plus the table's own error, up to 0.15° as maxCalibrationError bounds it below.)
    const double started = rig.board.world().motor().shaftAngleRad();
    rig.board.runFor(500 * sim::kMs);
    const double before = rig.board.world().motor().shaftAngleRad();
    EXPECT_NEAR(before, started, 2 * M_PI / c.fullSteps / 4);
    EXPECT_NEAR(rig.desiredUnits(), static_cast<double>(rig.ctrl().currentLocation),
                (restErrorBoundDeg(c.fullSteps) + 0.15) * 65536 / 360);

    // The next start reads the supply instead of moving the motor.
    rig.board.world().logPort().clearReceived();
    rig.board.resetLine();
    ASSERT_EQ(rig.waitForBegin(), STEPCTRL_NO_ERROR) << rig.log();
    EXPECT_EQ(rig.log().find("measuring step size"), std::string::npos) << rig.log();
    EXPECT_NEAR(rig.board.world().motor().shaftAngleRad(), before, 2 * M_PI / c.fullSteps / 2);
  }
}

TEST(Controller, StartUpFailuresAreReported) {
  {
    SCOPED_TRACE("no motor supply on first start");
    sim::VirtualBoardOptions o = controllerBoard();
    o.world.motorSupplyVolts = 0;
    ControllerRig rig(o);
    rig.board.runFor(8 * sim::kSec);
    EXPECT_EQ(rig.var<int>("g_beginResult"), STEPCTRL_NO_POWER) << rig.log();
    EXPECT_GE(rig.var<int>("g_begins"), 2) << "retried";
    EXPECT_EQ(nvmSettingsOf(rig.nvm()).motorParams.parametersVaild, 0) << "nothing learnt without power";
    // Power comes: the next attempt succeeds.
    rig.board.world().setMotorSupplyVolts(12);
    EXPECT_EQ(rig.waitForBegin(), STEPCTRL_NO_ERROR) << rig.log();
  }
  {
    SCOPED_TRACE("4.9 V with a stored motor record");
    ControllerRig rig(controllerBoard());
    ASSERT_EQ(rig.waitForBegin(), STEPCTRL_NO_ERROR);
    rig.board.world().setMotorSupplyVolts(4.9);
    rig.board.world().logPort().clearReceived();
    rig.board.resetLine();
    rig.board.runFor(3 * sim::kSec);
    EXPECT_EQ(rig.var<int>("g_beginResult"), STEPCTRL_NO_POWER);
    const std::string log = rig.log();
    const size_t at = log.find("Motor voltage is ");
    ASSERT_NE(at, std::string::npos) << log;
    const int mv = std::atoi(log.c_str() + at + std::strlen("Motor voltage is "));
    EXPECT_NEAR(mv, 4900, 30) << log.substr(at, 40);
  }
  {
    SCOPED_TRACE("no encoder");
    sim::VirtualBoardOptions o = controllerBoard();
    o.world.encoder = sim::EncoderKind::None;
    ControllerRig rig(o);
    EXPECT_EQ(rig.waitForBegin(), STEPCTRL_NO_ENCODER) << rig.log();
    rig.board.runFor(100 * sim::kMs);
    EXPECT_EQ(rig.var<uint32_t>("g_ticks"), 0u) << "nothing started";
  }
  {
    SCOPED_TRACE("after a factory reset");
    ControllerRig rig(controllerBoard());
    ASSERT_EQ(rig.waitForBegin(), STEPCTRL_NO_ERROR);
    ASSERT_TRUE(rig.command(10));
    rig.board.resetLine();
    EXPECT_EQ(rig.waitForBegin(), STEPCTRL_NO_CAL) << rig.log();
    EXPECT_EQ(nvmSettingsOf(rig.nvm()).motorParams.parametersVaild, 1) << "the motor was measured and stored first";
    const uint32_t ticks = rig.var<uint32_t>("g_ticks");
    rig.board.runFor(100 * sim::kMs);
    EXPECT_EQ(rig.var<uint32_t>("g_ticks"), ticks) << "no tick without a calibration";
  }
}

// ---- the feedback tick --------------------------------------------------------------------

// The tick rate from the history records of 2 s, by the firmware's own microsecond clock: the
// image's main loop drains the ring and keeps the first and last record's time.
double tickRate(ControllerRig& rig) {
  rig.board.runFor(100 * sim::kMs);
  rig.var<uint32_t>("g_ticks") = 0;
  rig.board.runFor(2 * sim::kSec);
  const uint32_t ticks = rig.var<uint32_t>("g_ticks");
  const uint32_t us = rig.var<uint32_t>("g_lastTickUs") - rig.var<uint32_t>("g_firstTickUs");
  return (ticks - 1) * 1e6 / us;
}

TEST(Controller, FeedbackTickRunsEvery8001CyclesOf48MHz) {
  ControllerRig rig(controllerBoard());
  ASSERT_EQ(rig.waitForBegin(), STEPCTRL_NO_ERROR);
  ASSERT_EQ(rig.board.chip().gclk().channelHz(0x1C), 48000000u);
  // No law: nothing else in the tick touches the clocks.
  ASSERT_TRUE(rig.command(3, CTRL_OFF));
  const double idle = tickRate(rig);
  EXPECT_NEAR(idle, 48e6 / 8001, 0.1) << "8001 cycles of 48 MHz a tick";
  // The simple law's current limit rewrites the TCC0/TCC1 clock channel on every tick, which
  // must not disturb TC5's count: the same rate, to the measurement's resolution (a tick in
  // 2 s of whole microseconds is about 0.003 Hz).
  ASSERT_TRUE(rig.command(3, CTRL_SIMPLE));
  const double simple = tickRate(rig);
  EXPECT_NEAR(simple, 48e6 / 8001, 0.1);
  RecordProperty("tick_rate_off_hz", std::to_string(idle));
  RecordProperty("tick_rate_simple_hz", std::to_string(simple));
  RecordProperty("loop_time_us", rig.ctrl().loopTimeus);
  EXPECT_GT(rig.ctrl().loopTimeus, 0);
  EXPECT_LT(rig.ctrl().loopTimeus, 166) << "the tick ends well within its period";
  std::printf("tick rate %.3f Hz (CTRL_OFF), %.3f Hz (CTRL_SIMPLE); loopTimeus %d\n", idle, simple,
              static_cast<int>(rig.ctrl().loopTimeus));
}

// ---- calibration against the shaft ----------------------------------------------------------

enum : int { kCalibrate = 1, kTestCal = 2, kStealthMode = 3, kAcceptMode = 4, kVelocity = 5, kTorque = 6,
             kMoveTo = 7, kFeedback = 8, kOpenMove = 9, kFactoryReset = 10, kStoreMode = 11, kEnable = 12 };

// The shaft against the commanded position at rest. Where angle 0 of a table lies on the shaft
// is where its calibration started (the rotor at coil phase 0, a multiple of four full steps from
// the world's zero), so the offset common to all positions is reported apart and the error is
// each position's difference from it.
struct ShaftError {
  double maxDeg = 0;     // largest |error - offset|
  double offsetDeg = 0;  // mean signed error
  int positions = 0;
};

// Commands `count` user angles spread over `turns` turns (not on full steps), lets each settle,
// and compares the shaft with the commanded location.
ShaftError shaftErrorAtRest(ControllerRig& rig, int count, double turns) {
  rig.alignTurns();
  std::vector<double> errors;
  for (int i = 0; i < count; ++i) {
    const int32_t a = static_cast<int32_t>(std::lround(turns * 65536.0 * (i + 0.37) / count));
    EXPECT_TRUE(rig.command(kMoveTo, a));
    rig.board.runFor(300 * sim::kMs);
    errors.push_back((rig.shaftUnits() - rig.desiredUnits()) * 360.0 / 65536.0);
  }
  ShaftError r;
  r.positions = count;
  for (double e : errors) r.offsetDeg += e / count;
  for (double e : errors) r.maxDeg = std::max(r.maxDeg, std::fabs(e - r.offsetDeg));
  return r;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Calibrates and measures the shaft before and after; returns {before, after} and the test
// figure (maxCalibrationError in degrees, or -1 when not asked for).
struct CalibrationRun {
  ShaftError before, after;
  double testDeg = -1;
};
CalibrationRun calibrationRun(const sim::VirtualBoardOptions& o, bool test) {
  CalibrationRun r;
  ControllerRig rig(o);
  EXPECT_EQ(rig.waitForBegin(), STEPCTRL_NO_ERROR) << rig.log();
  rig.board.runFor(500 * sim::kMs);
  r.before = shaftErrorAtRest(rig, 25, 1.0);
  EXPECT_TRUE(rig.command(kCalibrate, 0, 150 * sim::kSec)) << rig.log().substr(0, 2000);
  if (test) {
    EXPECT_TRUE(rig.command(kTestCal, 0, 150 * sim::kSec));
    r.testDeg = rig.var<int64_t>("g_result") * 360.0 / 65536.0;
  }
  rig.board.runFor(500 * sim::kMs);
  r.after = shaftErrorAtRest(rig, 60, 3.0);
  return r;
}

TEST(Controller, CalibrationOnTheDefaultBoard) {
  if (kSanitized) GTEST_SKIP() << "two minutes of virtual time: about half an hour under the sanitizers";
  const CalibrationRun r = calibrationRun(controllerBoard(), true);
  EXPECT_LE(r.testDeg, 0.15) << "maxCalibrationError";
  EXPECT_GE(r.after.positions, 50);
  EXPECT_LE(r.after.maxDeg, 0.3) << "offset " << r.after.offsetDeg;
  std::printf("default board: built-in table %.3f° (offset %.3f°); maxCalibrationError %.3f°; after calibration "
              "%.3f° (offset %.3f°) at %d positions over 3 turns\n",
              r.before.maxDeg, r.before.offsetDeg, r.testDeg, r.after.maxDeg, r.after.offsetDeg, r.after.positions);
  RecordProperty("max_calibration_error_deg", std::to_string(r.testDeg));
  RecordProperty("shaft_error_deg", std::to_string(r.after.maxDeg));
}

TEST(Controller, CalibrationOfAMagnetTheBuiltInTableDoesNotFit) {
  if (kSanitized) GTEST_SKIP() << "a minute of virtual time: about a quarter of an hour under the sanitizers";
  sim::VirtualBoardOptions o = controllerBoard();
  // Another unit's magnet (as --magnet 2): mounted at another angle, its own harmonics.
  o.world.encoderConfig.profile = sim::EncoderProfile::unit(2);
  const CalibrationRun r = calibrationRun(o, false);
  EXPECT_GT(r.before.maxDeg, 2 * r.after.maxDeg) << "the built-in table does not fit this magnet";
  EXPECT_LE(r.after.maxDeg, 0.3) << "offset " << r.after.offsetDeg;
  std::printf("other magnet: built-in table %.3f° (offset %.3f°); after calibration %.3f° (offset %.3f°) at %d "
              "positions over 3 turns\n",
              r.before.maxDeg, r.before.offsetDeg, r.after.maxDeg, r.after.offsetDeg, r.after.positions);
  RecordProperty("shaft_error_before_deg", std::to_string(r.before.maxDeg));
  RecordProperty("shaft_error_after_deg", std::to_string(r.after.maxDeg));
}

// ---- following a STEP train, loads and the modes --------------------------------------------

struct Follow {
  double maxLagUnits = 0;  // largest commanded - shaft while the train ran
  double settleMs = -1;    // from the last pulse until the shaft stays within 0.1° of its end
  double finalErrUnits = 0;
};

// Sends `count` STEP pulses ramped to `rateHz` in `rampS`, sampling every 0.5 ms; the commanded
// position is the motion controller's own count.
Follow followTrain(ControllerRig& rig, uint64_t count, double rateHz, double rampS) {
  rig.alignTurns();
  const double start = rig.desiredUnits();
  const double unitsPerStep = 65536.0 / 3200;
  sim::StepSource& src = rig.board.world().stepSource();
  const int64_t count0 = src.stepCount();
  src.startTrain(count, rateHz, true, rampS);
  const sim::Nanos last = src.finishTime();
  Follow f;
  double sign = 0;
  auto commanded = [&] { return start + sign * (src.stepCount() - count0) * unitsPerStep; };
  while (rig.board.now() < last) {
    rig.board.runFor(500 * sim::kUs);
    if (sign == 0 && rig.desiredUnits() != start) sign = rig.desiredUnits() > start ? 1 : -1;
    f.maxLagUnits = std::max(f.maxLagUnits, sign * (commanded() - rig.shaftUnits()));
  }
  const double end = commanded();
  bool isSettled = false;
  sim::Nanos settled = 0;
  for (sim::Nanos t = rig.board.now(); t < last + sim::kSec; t = rig.board.now()) {
    const bool inside = std::fabs(rig.shaftUnits() - end) < 65536.0 / 3600;
    if (!inside) isSettled = false;
    else if (!isSettled) {
      isSettled = true;
      settled = t;
    }
    rig.board.runFor(500 * sim::kUs);
  }
  if (isSettled) f.settleMs = static_cast<double>(settled - last) / sim::kMs;
  f.finalErrUnits = rig.shaftUnits() - end;
  EXPECT_NEAR(rig.desiredUnits(), end, 0.5) << "every pulse counted";
  return f;
}

// The default board's power stage leaves the default law a current floor to push against: the
// fields near each full step bend, the lead at speed is not what the law asked for, and the
// shaft comes to rest within the rest band of the commanded position (faithful_board.h). The
// law's own capability is checked too, with the floor taken away (an ideal comparator, as
// --blank-time 0), where it follows the ramp to within 0.2° of the error limit and rests on the
// command.

TEST(Controller, ClosedLoopFollowsARamped20kHzStepTrain) {
  for (bool floorPresent : {true, false}) {
    SCOPED_TRACE(floorPresent ? "default board" : "without the current floor");
    ControllerRig rig(floorPresent ? controllerBoard() : withoutCurrentFloor(controllerBoard()));
    ASSERT_EQ(rig.waitForBegin(), STEPCTRL_NO_ERROR);
    rig.board.runFor(500 * sim::kMs);
    const uint64_t turns = 5;
    const Follow f = followTrain(rig, turns * 3200, 20000, 0.2);
    const int32_t errorLimit = rig.ctrl().systemParams.errorLimit;
    std::printf("%s: 20 kHz ramped train, %llu turns: largest lag %.0f units (%.3f°, error limit %d), settled in "
                "%.1f ms, final error %.1f units (%.3f°)\n",
                floorPresent ? "default board" : "without the current floor", static_cast<unsigned long long>(turns),
                f.maxLagUnits, f.maxLagUnits * 360 / 65536, errorLimit, f.settleMs, f.finalErrUnits,
                f.finalErrUnits * 360 / 65536);
    // The largest lag depends on where the train starts against the encoder's own sampling
    // (a new sample every 88.9 µs, 96 µs old when read) and the 500 µs between looks: started
    // 0 to 400 µs later it measured 358-379 units with the floor and 323-330 without. The lag
    // over the 1.8° limit never lasts the 47 ticks that raise ERROR. The bounds hold the spread
    // so that it gets no worse.
    if (floorPresent) {
      EXPECT_LT(f.maxLagUnits, 400);
      EXPECT_LT(std::fabs(f.finalErrUnits), restErrorBoundDeg(200) * 65536 / 360) << "at rest in the rest band";
      RecordProperty("max_lag_units", std::to_string(f.maxLagUnits));
    } else {
      EXPECT_LT(f.maxLagUnits, errorLimit + 20);
      EXPECT_GE(f.settleMs, 0) << "the shaft came to rest on the commanded position";
      EXPECT_LT(std::fabs(f.finalErrUnits), 65536.0 / 3600);
      RecordProperty("max_lag_units_without_floor", std::to_string(f.maxLagUnits));
      RecordProperty("settle_ms_without_floor", std::to_string(f.settleMs));
    }
    EXPECT_FALSE(rig.board.world().pinLevel(sim::wiring::ERROR));
  }
}

struct LoadRun {
  double slipDeg = 0;       // largest shaft - commanded while loaded
  double afterDeg = 0;      // shaft - commanded once the load is gone and the shaft rests
  bool errorPin = false;    // ERROR asserted at some point
  bool yellowLed = false;
  double ticksToError = -1; // ticks from the error passing the limit to ERROR asserted
};

// Holds position, applies `nm` against the positive direction for `loadedFor`, removes it, and
// waits until the shaft has come to rest.
LoadRun loadRun(ControllerRig& rig, double nm, sim::Nanos loadedFor = 300 * sim::kMs) {
  LoadRun r;
  rig.alignTurns();
  const double commanded = rig.desiredUnits();
  const int32_t limit = rig.ctrl().systemParams.errorLimit;
  rig.board.world().motor().setLoadTorque(-nm);
  bool over = false;
  sim::Nanos overAt = 0;
  const sim::Nanos tick = static_cast<sim::Nanos>(8001 * 1e9 / 48e6);
  const sim::Nanos end = rig.board.now() + loadedFor;
  while (rig.board.now() < end) {
    rig.board.runFor(tick / 4);
    const double e = (rig.shaftUnits() - commanded) * 360 / 65536;
    r.slipDeg = std::max(r.slipDeg, std::fabs(e));
    if (!over && std::abs(rig.ctrl().loopError) > limit) {
      over = true;
      overAt = rig.board.now();
    }
    const bool pin = rig.board.world().pinLevel(sim::wiring::ERROR);
    if (pin && !r.errorPin && over) r.ticksToError = static_cast<double>(rig.board.now() - overAt) / tick;
    r.errorPin = r.errorPin || pin;
    r.yellowLed = r.yellowLed || rig.board.world().yellowLedLit();
  }
  rig.board.world().motor().setLoadTorque(0);
  rig.board.runFor(sim::kSec);
  for (int i = 0; i < 50 && std::fabs(rig.board.world().motor().speedRpm()) > 0.1; ++i) rig.board.runFor(100 * sim::kMs);
  r.afterDeg = (rig.shaftUnits() - commanded) * 360 / 65536;
  return r;
}

TEST(Controller, LoadBelowAndAbovePullOutClosedAndOpenLoop) {
  for (bool floorPresent : {true, false}) {
    SCOPED_TRACE(floorPresent ? "default board" : "without the current floor");
    ControllerRig rig(floorPresent ? controllerBoard() : withoutCurrentFloor(controllerBoard()));
    ASSERT_EQ(rig.waitForBegin(), STEPCTRL_NO_ERROR);
    rig.board.runFor(500 * sim::kMs);
    // At rest the default law holds within the rest band (run current 0.8 A in open loop).
    const double restDeg = floorPresent ? restErrorBoundDeg(200) : 0;
    const double openRestDeg = floorPresent ? restErrorBoundDeg(200, 12, 0.8) : 0;

    // Pull-out at the 800 mA run current is about 0.19 N·m (0.40 N·m holding torque at 1.7 A).
    const double belowNm = 0.06, aboveNm = 0.25;
    const sim::Nanos loaded = 80 * sim::kMs;
    const LoadRun below = loadRun(rig, belowNm, loaded);
    EXPECT_FALSE(below.errorPin);
    EXPECT_LT(below.slipDeg, 1.8) << "held within the error limit";
    EXPECT_LT(std::fabs(below.afterDeg), 0.1 + restDeg);

    const LoadRun above = loadRun(rig, aboveNm, loaded);
    EXPECT_GT(above.slipDeg, 360) << "pulled out and dragged round";
    EXPECT_TRUE(above.errorPin);
    EXPECT_TRUE(above.yellowLed);
    // The first tick over the limit counts 1; the 47th asserts the output, 46 periods later. Both
    // are seen at the first look after them, a quarter tick apart at most.
    EXPECT_NEAR(above.ticksToError, 46, 0.3);
    if (!floorPresent) {
      // On the default board the law does not get back: turns away, its lead (which shrinks as
      // the error grows) is inside the current floor's bend and the field pulls no way at all.
      EXPECT_LT(std::fabs(above.afterDeg), 0.1) << "back on the commanded position";
      EXPECT_FALSE(rig.board.world().pinLevel(sim::wiring::ERROR)) << "and the error output cleared";
      EXPECT_FALSE(rig.board.world().yellowLedLit());
    }

    // Open loop from the same place: the drive holds the commanded microstep with the run current.
    ASSERT_TRUE(rig.command(kEnable, 0));
    ASSERT_TRUE(rig.command(kEnable, 1));  // re-synchronised with the shaft
    ASSERT_TRUE(rig.command(kStealthMode, CTRL_OPEN));
    ASSERT_TRUE(rig.command(kOpenMove, 0));
    rig.board.runFor(500 * sim::kMs);
    const LoadRun openBelow = loadRun(rig, belowNm, loaded);
    const LoadRun openAbove = loadRun(rig, aboveNm, loaded);
    EXPECT_LT(std::fabs(openBelow.afterDeg), 0.5 + openRestDeg);
    EXPECT_GT(std::fabs(openAbove.afterDeg), 7.0) << "open loop loses steps and never finds them";
    // It comes to rest a whole number of electrical cycles (four full steps, 7.2°) away.
    const double cycles = openAbove.afterDeg / 7.2;
    EXPECT_NEAR(cycles, std::round(cycles), 0.1 + openRestDeg / 7.2);
    EXPECT_FALSE(openAbove.errorPin) << "and nothing reports it";

    const char* board = floorPresent ? "default board" : "without the current floor";
    std::printf("%s: load %.2f N·m for 80 ms: closed loop slip %.3f°, after %.3f°; open loop slip %.3f°, after %.3f°\n",
                board, belowNm, below.slipDeg, below.afterDeg, openBelow.slipDeg, openBelow.afterDeg);
    std::printf("%s: load %.2f N·m for 80 ms: closed loop slip %.1f°, ERROR %.1f ticks after the first tick over the "
                "limit, after %.3f°; open loop slip %.1f°, after %.2f° (%.2f electrical cycles)\n",
                board, aboveNm, above.slipDeg, above.ticksToError, above.afterDeg, openAbove.slipDeg,
                openAbove.afterDeg, cycles);
  }
}

TEST(Controller, Modes) {
  ControllerRig rig(controllerBoard());
  ASSERT_EQ(rig.waitForBegin(), STEPCTRL_NO_ERROR);
  rig.board.runFor(500 * sim::kMs);
  sim::StepperMotor& motor = rig.board.world().motor();
  auto coilMa = [&] { return 1000 * std::hypot(motor.coilAAmps(), motor.coilBAmps()); };

  {
    SCOPED_TRACE("off and open loop do not drive from the tick");
    for (feedbackCtrl_t mode : {CTRL_OFF, CTRL_OPEN}) {
      ASSERT_TRUE(rig.command(kStealthMode, mode));
      rig.board.runFor(100 * sim::kMs);
      const double shaft = motor.shaftDegrees();
      const double a = motor.coilAAmps(), b = motor.coilBAmps();
      rig.board.world().stepSource().startTrain(800, 4000, true);  // a quarter turn commanded
      rig.board.runFor(500 * sim::kMs);
      EXPECT_NEAR(motor.shaftDegrees(), shaft, 0.05);
      EXPECT_NEAR(motor.coilAAmps(), a, 0.01);
      EXPECT_NEAR(motor.coilBAmps(), b, 0.01);
      EXPECT_FALSE(rig.ctrl().enableFeedback);
    }
  }
  {
    SCOPED_TRACE("position PID holds position against a load and follows a move");
    ASSERT_TRUE(rig.command(kAcceptMode, CTRL_POS_PID));
    // Off and open loop turned feedback off; the closed-loop laws drive again once it is on.
    ASSERT_TRUE(rig.command(kFeedback, 1, 5 * sim::kSec));
    rig.board.runFor(300 * sim::kMs);
    rig.alignTurns();
    // Kp 1.0 gives 1 mA per angle unit of error: about 0.17 mN·m per unit at a full step of lead.
    motor.setLoadTorque(0.02);
    rig.board.runFor(500 * sim::kMs);
    const double held = (rig.shaftUnits() - rig.desiredUnits()) * 360 / 65536;
    motor.setLoadTorque(0);
    EXPECT_LT(std::fabs(held), 1.8) << "within the error limit";
    ASSERT_TRUE(rig.command(kMoveTo, 16384));  // a quarter turn from the user zero
    rig.board.runFor(sim::kSec);
    const double moved = (rig.shaftUnits() - rig.desiredUnits()) * 360 / 65536;
    EXPECT_LT(std::fabs(moved), 1.0);
    std::printf("position PID: %.3f° off under 0.02 N·m, %.3f° off after a quarter turn\n", held, moved);
  }
  {
    SCOPED_TRACE("velocity PID reaches the set speed");
    ASSERT_TRUE(rig.command(kVelocity, 65536));  // one turn a second
    ASSERT_TRUE(rig.command(kStealthMode, CTRL_POS_VELOCITY_PID));
    rig.board.runFor(2 * sim::kSec);
    const double a0 = motor.shaftDegrees();
    rig.board.runFor(sim::kSec);
    const double rpm = (motor.shaftDegrees() - a0) / 360 * 60;
    EXPECT_NEAR(std::fabs(rpm), 60, 3) << "mean speed over a second";
    ASSERT_TRUE(rig.command(kVelocity, -65536));
    rig.board.runFor(2 * sim::kSec);
    const double b0 = motor.shaftDegrees();
    rig.board.runFor(sim::kSec);
    const double back = (motor.shaftDegrees() - b0) / 360 * 60;
    EXPECT_NEAR(back, -rpm, 3) << "the other way at the same speed";
    std::printf("velocity PID at 65536 units/s: %.1f rpm, at -65536: %.1f rpm\n", rpm, back);
    ASSERT_TRUE(rig.command(kVelocity, 0));
  }
  {
    SCOPED_TRACE("torque mode pushes with the set fraction in the set direction");
    // Against a hard stop either side, so the push is measured at rest.
    const double here = motor.shaftAngleRad();
    motor.setHardStops(here - 0.2, here + 0.2);
    double pushed[2];
    double currents[2];
    int i = 0;
    for (int t : {64, -64}) {
      ASSERT_TRUE(rig.command(kTorque, t));
      ASSERT_TRUE(rig.command(kAcceptMode, CTRL_TORQUE));
      rig.board.runFor(500 * sim::kMs);
      pushed[i] = motor.shaftAngleRad() - here;
      currents[i] = coilMa();
      ++i;
    }
    motor.clearHardStops();
    // CW_ROTATION (the default) takes a positive set-point as the negative direction.
    EXPECT_LT(pushed[0], -0.19);
    EXPECT_GT(pushed[1], 0.19);
    // 64/128 of the 800 mA run current, 400 mA; a coil whose share of it is below the
    // A4954's floor (0.56 A at 12 V) carries the floor instead, both of them at a half step.
    for (double ma : currents) {
      EXPECT_GT(ma, 400 - 40) << "64/128 of the 800 mA run current";
      EXPECT_LT(ma, std::sqrt(2.0) * std::max(400.0, 1000 * floorAmps(12)) + 40);
    }
    std::printf("torque 64: against the stop at %+.2f rad with %.0f mA; torque -64: %+.2f rad with %.0f mA\n",
                pushed[0], currents[0], pushed[1], currents[1]);
  }
}

}  // namespace
