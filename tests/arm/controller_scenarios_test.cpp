// The controller's behaviours through the firmware itself (orvik-sim scenarios and the command
// line), on the host engine and on the chip image executed as a Cortex-M0+: first start on both
// wirings and step counts, the start-up failures, a ramped 20 kHz STEP train, loads below and
// above pull-out closed and open loop, and the position PID, velocity and torque modes. Each
// checks the shaft and the outputs on each engine; where timing makes the engines' paths differ
// (a pull-out is chaotic) only the end state is compared, and the lines printed show both.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "arm_scenarios.h"

namespace {

using namespace arm_scenarios;

RunOptions options(std::vector<std::string> args, bool fresh = false, bool trace = false) {
  RunOptions o;
  o.args = std::move(args);
  o.freshFlash = fresh;
  o.trace = trace;
  return o;
}

// The print lines of one quantity, `count` of them, or a failure.
std::vector<double> values(const Output& o, const std::string& name, size_t count) {
  std::vector<double> v = printedValues(o.report, name);
  EXPECT_EQ(v.size(), count) << o.engine << ": " << name << " in\n" << o.report << tail(o.out) << o.err;
  v.resize(count, NAN);
  return v;
}

TEST(ControllerScenarios, FirstStartMeasuresTheStepAndWiringAndHoldsStill) {
  ARM_SCENARIOS_SKIP_UNDER_SANITIZERS();
  struct Case {
    const char* motor;
    const char* wiring;
    int storedWiring;
  } cases[] = {{"200", "normal", 1}, {"200", "reversed", 0}, {"400", "normal", 1}, {"400", "reversed", 0}};
  // A reversed motor does not fit the built-in table (made with the motor wired as built):
  // start-up refuses it, and the board starts once calibrated.
  const std::string started =
      "expect-log \"SETUP DONE\" 20\nprint shaft_deg\nwait 0.5\nprint shaft_deg\nsend \"motorwiring\r\"\n"
      "expect \"motor wiring\" 1\nsend \"stepsperrotation\r\"\nexpect \"full steps\" 1\nwait 0.05\n";
  const std::string calibrated =
      "expect \"You need to Calibrate\" 20\nsend \"calibrate\r\"\nexpect \"Calibration DONE\" 200\n" + started;
  std::vector<std::future<std::vector<Output>>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [&] {
      return runBoth(c.storedWiring ? started : calibrated, options({"--motor", c.motor, "--wiring", c.wiring}, true));
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.motor) + " steps, " + c.wiring);
    const std::vector<Output> both = runs[i].get();
    const double quarterStepDeg = 360.0 / std::atoi(c.motor) / 4;
    double rest[2];
    for (int e = 0; e < 2; ++e) {
      const Output& o = both[e];
      SCOPED_TRACE(o.engine);
      ASSERT_EQ(o.status, 0) << o.err << tail(o.out);
      EXPECT_NE(o.log.find("measuring step size"), std::string::npos);
      EXPECT_NE(o.out.find("motor wiring " + std::to_string(c.storedWiring)), std::string::npos) << tail(o.out);
      EXPECT_NE(o.out.find(std::string("full steps per rotation ") + c.motor), std::string::npos) << tail(o.out);
      const std::vector<double> shaft = values(o, "shaft_deg", 2);
      EXPECT_NEAR(shaft[1], shaft[0], quarterStepDeg) << "the tick started with the commanded position on the rotor";
      rest[e] = shaft[1];
    }
    // The same replies on both engines (after a calibration's table, whose readings are each
    // engine's own samples).
    const auto replies = [](const std::string& out) {
      const size_t done = out.rfind("Calibration DONE");
      return done == std::string::npos ? out : out.substr(done);
    };
    EXPECT_EQ(replies(both[0].out), replies(both[1].out)) << "the same replies on both engines";
    EXPECT_NEAR(rest[1], rest[0], 0.05) << "both at rest on the same full step";
  }
}

TEST(ControllerScenarios, StartUpFailuresAreReportedAlike) {
  ARM_SCENARIOS_SKIP_UNDER_SANITIZERS();
  struct Case {
    const char* what;
    RunOptions o;
    std::string script, message;
  } cases[] = {
      {"no motor supply, then 12 V", options({"--supply", "0"}, true),
       "expect \"no Motor Power\" 10\nsupply 12\nexpect-log \"SETUP DONE\" 20\nprint shaft_deg\n",
       "Connect motor power!"},
      {"no encoder", options({"--encoder", "none"}, true), "expect \"AS5047D not working\" 10\nwait 0.5\n",
       "try disconnecting power"},
      {"after a factory reset", options({}), "expect-log \"SETUP DONE\" 20\nsend \"factoryreset\\r\"\n"
                                            "expect \"You need to Calibrate\" 20\nwait 0.2\n",
       "You need to Calibrate"},
  };
  std::vector<std::future<std::vector<Output>>> runs;
  for (const Case& c : cases) runs.push_back(std::async(std::launch::async, [&] { return runBoth(c.script, c.o); }));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::vector<Output> both = runs[i].get();
    for (const Output& o : both) {
      ASSERT_EQ(o.status, 0) << o.engine << ": " << o.err << tail(o.out);
      EXPECT_NE(o.out.find(cases[i].message), std::string::npos) << o.engine;
    }
    EXPECT_EQ(both[0].out, both[1].out) << "the same text on both engines";
  }
}

// 16000 pulses (five turns) ramped to 20 kHz in 0.2 s and back: every pulse counted, the shaft
// on the last one's position, and the ERROR output never asserted.
TEST(ControllerScenarios, ClosedLoopFollowsARamped20kHzTrain) {
  ARM_SCENARIOS_SKIP_UNDER_SANITIZERS();
  const std::string script =
      "expect-log \"SETUP DONE\" 20\nwait 0.3\nprint time_s\nprint shaft_deg\nsteps 16000 20000 1 0.2\nwait 0.3\n"
      "print shaft_deg\nprint step_count\n";
  double end[2];
  int e = 0;
  for (const Output& o : runBoth(script, options({}, false, true))) {
    SCOPED_TRACE(o.engine);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<double> shaft = values(o, "shaft_deg", 2);
    const double off = shaft[1] - shaft[0] - values(o, "step_count", 1)[0] * kMicrostepDeg;
    std::cout << "[ " << o.engine << " ] ramped 20 kHz train: " << off << " deg from the pulses at rest\n";
    EXPECT_LT(std::fabs(off), kHalfMicrostepDeg);
    const double high = errorHighAfter(o.trace, values(o, "time_s", 1)[0]);
    EXPECT_LT(high, 0) << "ERROR asserted at " << high << " s";
    end[e++] = shaft[1];
  }
  EXPECT_NEAR(end[1], end[0], 0.1);
}

// 80 ms of 0.06 N·m (below the 0.19 N·m pull-out at 800 mA) is held within the error limit
// with ERROR low; 80 ms of 0.25 N·m drags the rotor round, ERROR and the yellow LED come on, and
// once the load is gone the loop brings it back onto the commanded position and clears them.
// How long the way back takes depends on the tick's timing (about 4 s on the host engine, 5 s on
// the Arm engine); the check comes 7.5 s after the load.
TEST(ControllerScenarios, ClosedLoopLoadBelowAndAbovePullOut) {
  ARM_SCENARIOS_SKIP_UNDER_SANITIZERS();
  const std::string script =
      "expect-log \"SETUP DONE\" 20\nwait 0.3\nprint shaft_deg\nload 0.06\nwait 0.08\nprint shaft_deg\n"
      "print error_pin\nload 0\nwait 0.5\nprint shaft_deg\nload 0.25\nwait 0.08\nprint shaft_deg\nprint error_pin\n"
      "print yellow_led\nload 0\nwait 7.5\nprint shaft_deg\nprint error_pin\nprint yellow_led\n";
  double back[2];
  int e = 0;
  for (const Output& o : runBoth(script)) {
    SCOPED_TRACE(o.engine);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<double> shaft = values(o, "shaft_deg", 5), error = values(o, "error_pin", 3),
                              led = values(o, "yellow_led", 2);
    EXPECT_LT(std::fabs(shaft[1] - shaft[0]), 1.8) << "held below pull-out";
    EXPECT_EQ(error[0], 0);
    EXPECT_LT(std::fabs(shaft[2] - shaft[0]), 0.1);
    EXPECT_GT(std::fabs(shaft[3] - shaft[0]), 360) << "dragged round above pull-out";
    EXPECT_EQ(error[1], 1);
    EXPECT_EQ(led[0], 1);
    EXPECT_LT(std::fabs(shaft[4] - shaft[0]), 0.1) << "back on the commanded position";
    EXPECT_EQ(error[2], 0);
    EXPECT_EQ(led[1], 0);
    std::cout << "[ " << o.engine << " ] 0.25 N·m for 80 ms: dragged to " << shaft[3] << " deg, back at "
              << shaft[4] << " deg\n";
    back[e++] = shaft[4];
  }
  EXPECT_NEAR(back[1], back[0], 0.1);
}

// Open loop (mode 1, the coils held on the commanded microstep by `step 0 0`): the small load
// is held, the large one loses steps the drive never finds again, a whole number of electrical
// cycles (7.2 degrees), and nothing reports it.
TEST(ControllerScenarios, OpenLoopLosesWholeElectricalCyclesAbovePullOut) {
  ARM_SCENARIOS_SKIP_UNDER_SANITIZERS();
  const std::string script =
      "expect-log \"SETUP DONE\" 20\nwait 0.3\nsend \"ctrlmode 1\\r\"\nwait 0.1\nsend \"step 0 0\\r\"\nwait 0.4\n"
      "print shaft_deg\nload 0.06\nwait 0.08\nload 0\nwait 0.5\nprint shaft_deg\nload 0.25\nwait 0.08\nload 0\n"
      "wait 1\nprint shaft_deg\nprint speed_rpm\nprint error_pin\n";
  for (const Output& o : runBoth(script)) {
    SCOPED_TRACE(o.engine);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<double> shaft = values(o, "shaft_deg", 3);
    EXPECT_LT(std::fabs(shaft[1] - shaft[0]), 0.5);
    const double cycles = (shaft[2] - shaft[0]) / 7.2;
    std::cout << "[ " << o.engine << " ] open loop, 0.25 N·m for 80 ms: left " << cycles << " electrical cycles away\n";
    EXPECT_GT(std::fabs(cycles), 1);
    EXPECT_NEAR(cycles, std::round(cycles), 0.1);
    EXPECT_LT(std::fabs(values(o, "speed_rpm", 1)[0]), 0.5) << "at rest";
    EXPECT_EQ(values(o, "error_pin", 1)[0], 0) << "nothing reports it";
  }
}

// Position PID holds against 0.02 N·m within the error limit; the velocity law at 60 rpm turns
// the shaft at 60 rpm; the simple law takes it back to the commanded position; torque 64 and -64
// push against end stops either side with half the run current.
TEST(ControllerScenarios, PositionVelocityAndTorqueModes) {
  ARM_SCENARIOS_SKIP_UNDER_SANITIZERS();
  const std::string script =
      "expect-log \"SETUP DONE\" 20\nwait 0.3\nsend \"ctrlmode 3\\r\"\nwait 0.3\nprint shaft_deg\nload 0.02\n"
      "wait 0.5\nprint shaft_deg\nload 0\nsend \"velocity 60\\r\"\nsend \"ctrlmode 4\\r\"\nwait 2\nprint shaft_deg\n"
      "wait 1\nprint shaft_deg\nsend \"velocity 0\\r\"\nsend \"ctrlmode 2\\r\"\nwait 0.5\nprint shaft_deg\n"
      "stops -10 10\nsend \"torque 64\\r\"\nwait 0.5\nprint shaft_deg\nprint coil_a_ma\nprint coil_b_ma\n"
      "send \"torque -64\\r\"\nwait 0.5\nprint shaft_deg\nprint coil_a_ma\nprint coil_b_ma\n";
  double rpm[2];
  int e = 0;
  for (const Output& o : runBoth(script)) {
    SCOPED_TRACE(o.engine);
    ASSERT_EQ(o.status, 0) << o.err << tail(o.out);
    const std::vector<double> shaft = values(o, "shaft_deg", 7), a = values(o, "coil_a_ma", 2),
                              b = values(o, "coil_b_ma", 2);
    EXPECT_LT(std::fabs(shaft[1] - shaft[0]), 1.8) << "position PID under 0.02 N·m";
    rpm[e] = (shaft[3] - shaft[2]) / 360 * 60;
    EXPECT_NEAR(std::fabs(rpm[e]), 60, 3);
    EXPECT_LT(std::fabs(shaft[4] - shaft[0]), 0.1) << "the simple law back on the commanded position";
    // CW rotation (the default) takes a positive set-point as the negative direction.
    EXPECT_LT(shaft[5], -9.9);
    EXPECT_GT(shaft[6], 9.9);
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(std::hypot(a[k], b[k]), 400, 40) << "64/128 of the 800 mA run current";
    std::cout << "[ " << o.engine << " ] position PID " << shaft[1] - shaft[0] << " deg under 0.02 N·m; velocity law "
              << rpm[e] << " rpm; torque +-64: " << shaft[5] << " / " << shaft[6] << " deg\n";
    ++e;
  }
  EXPECT_NEAR(rpm[1], rpm[0], 1) << "the engines' speeds";
}

}  // namespace
