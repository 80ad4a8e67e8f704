// The motion, position and diagnostic commands on the virtual board, checked against the
// shaft: what each line replies and where the shaft ends up.
#include <regex>

#include "cli_board.h"
#include "faithful_board.h"

namespace testing_orvik {
namespace {

using CliMotion = CliBoard;

bool matches(const std::string& s, const char* pattern) { return std::regex_match(s, std::regex(pattern)); }

// readpos's degrees, NAN when the reply is not "encoder" and a number with two decimals.
double readposDeg(CliBoard& t) {
  const std::string reply = t.command("readpos");
  std::smatch m;
  if (!std::regex_match(reply, m, std::regex("encoder (-?[0-9]+\\.[0-9][0-9])"))) {
    ADD_FAILURE() << "readpos replied: " << reply;
    return NAN;
  }
  return std::stod(m[1].str());
}

// The encoder's noise and the motor's step errors: what a reading may differ by [deg].
constexpr double kReadTolDeg = 0.3;

TEST_F(CliMotion, RepliesOfTheDiagnosticAndSetPointCommands) {
  const struct {
    const char* line;
    const char* reply;  // a regular expression over the whole reply
  } cases[] = {
      {"velocity", "Velocity is 0\\.00 - 0\n\r"},
      {"velocity 60", "Velocity is 60\\.00 - 65536\n\r"},
      {"velocity 1 2", "Velocity is 60\\.00 - 65536\n\r"},
      {"velocity -1.5", "Velocity is -1\\.49 - -1637\n\r"},
      {"velocity -0.02", "Velocity is -0\\.01 - -21\n\r"},
      {"velocity -0.01", "Velocity is 0\\.00 - -10\n\r"},
      {"velocity 0", "Velocity is 0\\.00 - 0\n\r"},
      {"torque", "torque 0\n\r"},
      {"torque 200", "Error setting torque 200: not in valid range \\[-128, 127\\]\\."},
      {"torque -129", "Error setting torque -129: not in valid range \\[-128, 127\\]\\."},
      {"torque 1 2", ""},
      {"torque 0", "controller Simple-Position-PID\\(2\\)"},
      {"feedback", "must pass argument, 'feedback 0' - disables, 'feedback 1' - enables"},
      {"getsteps", "steps 0\n\r"},
      {"looptime", "[1-9][0-9]*us"},
      {"geterror", "error -?[0-9]\\.[0-9][0-9] deg"},
      {"eepromloc", "0\\.00 deg\n\r"},
      {"eepromerror", "startup error\\(\\+/-\\) [0-9.]+ deg\n\rcurrent error\\(\\+/-\\) [0-9.]+ deg\n\r"},
      {"encoderdiag", "DIAAGC: 0x[0-9A-F]{4}\n\r(.*\n\r)+"},
      {"pinread", "0x07\n\r"},
      {"data", "use 'data 1' to start the binary data output, 'data 0' to stop it\n\r"},
      {"setpos", "use 'setpos 90' to make the present angle 90 degrees \\(up to 11796120\\)\n\r"},
      {"stop", ""},
      {"nosuchcommand", "Unknown command \\(try 'help'\\)\n\r"},
  };
  for (const auto& c : cases) {
    const std::string reply = command(c.line, 120 * sim::kSec);
    EXPECT_TRUE(matches(reply, c.reply)) << c.line << " replied: " << reply;
  }
}


// The user angle and the shaft turn together on this board (the user zero is where setzero
// was typed); 400 microsteps at 16 per full step are 45 degrees.
TEST_F(CliMotion, MoveAndStepTurnTheShaftByWhatWasAsked) {
  ASSERT_EQ(command("setzero"), "");
  runFor(200 * sim::kMs);
  EXPECT_NEAR(readposDeg(*this), 0.0, kReadTolDeg) << "setzero then readpos reads 0.00";
  const double zero = shaftDeg();

  const size_t logFrom = log().size();
  EXPECT_EQ(command("move 90"), "");
  EXPECT_NE(log().find("moving 16384", logFrom), std::string::npos) << log().substr(logFrom);
  runFor(sim::kSec);
  EXPECT_NEAR(shaftDeg() - zero, 90.0, 0.3);
  EXPECT_NEAR(readposDeg(*this), 90.0, kReadTolDeg);

  const struct {
    const char* line;
    double turnDeg;
  } steps[] = {{"step 1 400", -45.0}, {"step 0 400", 45.0}, {"step 2 400", 45.0}, {"step 1 400", -45.0}};
  for (const auto& s : steps) {
    const double before = shaftDeg();
    EXPECT_EQ(command(s.line), "");
    runFor(500 * sim::kMs);
    EXPECT_NEAR(shaftDeg() - before, s.turnDeg, 0.3) << s.line;
  }

  // Through the planner at 30 rpm: 720 degrees in 4 s, following at 180 degrees a second.
  EXPECT_EQ(command("move 720 30"), "");
  const double from = shaftDeg();
  runFor(2 * sim::kSec);
  EXPECT_NEAR(shaftDeg() - from, 360.0, 5.0) << "from 90 degrees, 360 of the 630 after 2 s";
  runFor(2500 * sim::kMs);
  EXPECT_NEAR(shaftDeg() - zero, 720.0, 0.3);
  EXPECT_NEAR(readposDeg(*this), 720.0, kReadTolDeg);
}

// A step is one microstep at every setting, and a change of setting leaves the commanded
// position where the shaft is: the count of microsteps is scaled with the setting (to the
// nearest step of a coarser one), so the shaft does not move. The set-point is the shaft plus
// what geterror reports (the set-point less the shaft): on the default board a microstep moves
// the shaft by less than itself, held back by the motor's friction against the simple law's
// small pull near its set-point and by the power stage's rest band (faithful_board.h).
TEST_F(CliMotion, StepMovesByTheMicrostepAtEverySettingAndAChangeOfSettingKeepsTheShaft) {
  constexpr double kFullStepDeg = 1.8;
  const auto setPointDeg = [&] {
    std::smatch m;
    const std::string reply = command("geterror");
    EXPECT_TRUE(std::regex_match(reply, m, std::regex("error (-?[0-9]+\\.[0-9]{2}) deg"))) << reply;
    return shaftDeg() + (m.empty() ? 0.0 : std::stod(m[1].str()));
  };
  for (int m = 1; m <= 256; m *= 2) {
    SCOPED_TRACE(m);
    const double before = shaftDeg();
    ASSERT_EQ(command("microsteps " + std::to_string(m)), "microsteps " + std::to_string(m) + "\n\r");
    runFor(300 * sim::kMs);
    EXPECT_NEAR(shaftDeg(), before, 0.1) << "the change of setting moved the shaft";

    double from = shaftDeg();
    double fromSet = setPointDeg();
    EXPECT_EQ(command("step 0 " + std::to_string(8 * m)), "");
    runFor(500 * sim::kMs);
    EXPECT_NEAR(setPointDeg() - fromSet, 8 * kFullStepDeg, 0.15) << "eight full steps";
    EXPECT_NEAR(shaftDeg() - from, 8 * kFullStepDeg, 0.4 + 2 * restErrorBoundDeg(200)) << "and the shaft went along";
    if (m <= 4) {
      fromSet = setPointDeg();
      EXPECT_EQ(command("step 1"), "");
      runFor(300 * sim::kMs);
      EXPECT_NEAR(setPointDeg() - fromSet, -kFullStepDeg / m, 0.15) << "one step back";
    }
  }
  ASSERT_EQ(command("microsteps 16"), "microsteps 16\n\r");
}

TEST_F(CliMotion, StopLeavesTheShaftAtTheLastSetPoint) {
  ASSERT_EQ(command("setzero"), "");
  const double zero = shaftDeg();
  ASSERT_EQ(command("move 360 10"), "");  // 60 degrees a second
  runFor(sim::kSec);
  ASSERT_EQ(command("stop"), "");
  runFor(300 * sim::kMs);
  const double held = shaftDeg() - zero;
  EXPECT_NEAR(held, 60.0, 3.0);
  runFor(sim::kSec);
  EXPECT_NEAR(shaftDeg() - zero, held, 0.2) << "the move does not go on";
  EXPECT_EQ(command("move 0 10"), "reverse\n\r") << "the planner is free again";
}

TEST_F(CliMotion, APlannerMoveAtZeroRpmNeverMovesAndAStartWhileRunningIsRefused) {
  const double start = shaftDeg();
  ASSERT_EQ(command("move 90 0"), "");
  runFor(sim::kSec);
  EXPECT_NEAR(shaftDeg(), start, 0.2);
  EXPECT_EQ(command("move 180 10"), "planner operational\n\r");
  runFor(500 * sim::kMs);
  EXPECT_NEAR(shaftDeg(), start, 0.2) << "the refused move changed nothing";
  ASSERT_EQ(command("stop"), "");
}

TEST_F(CliMotion, SetposTakesTheMagnitudeAndReadposKeepsTheSignBelowOneDegree) {
  EXPECT_EQ(command("setpos -90"), "");
  EXPECT_NEAR(readposDeg(*this), 90.0, kReadTolDeg);
  // Below zero by less than a degree: the whole part is 0, the sign must still show. The
  // shaft stops short of -0.8 by the simple law's static error (a few tenths of a degree).
  ASSERT_EQ(command("setzero"), "");
  ASSERT_EQ(command("move -0.8"), "");
  runFor(sim::kSec);
  const std::string reply = command("readpos");
  EXPECT_TRUE(matches(reply, "encoder -0\\.[0-9][0-9]")) << reply;
  EXPECT_LT(std::stod(reply.substr(8)), -0.1) << reply;
  // Past a degree the whole part carries the sign, once.
  ASSERT_EQ(command("move -90"), "");
  runFor(sim::kSec);
  const std::string far = command("readpos");
  EXPECT_TRUE(matches(far, "encoder -(89|90)\\.[0-9][0-9]")) << far;
}

TEST_F(CliMotion, VelocityModeTurnsTheShaftAtTheSetSpeed) {
  ASSERT_EQ(command("ctrlmode 4"), "controller Velocity-PID(4)");
  ASSERT_EQ(command("velocity 60"), "Velocity is 60.00 - 65536\n\r");
  runFor(sim::kSec);
  const double from = shaftDeg();
  runFor(sim::kSec);
  EXPECT_NEAR(shaftDeg() - from, 360.0, 7.2) << "60 rpm";
  ASSERT_EQ(command("velocity 0"), "Velocity is 0.00 - 0\n\r");
  ASSERT_EQ(command("ctrlmode 2"), "controller Simple-Position-PID(2)");
}

// With the direction pin's sense at CW (the default) a positive torque turns the shaft toward
// lower angles, a negative one toward higher; each must win against a load that pushes back.
TEST_F(CliMotion, TorqueDrivesAgainstALoadAndTorqueZeroHoldsInTheStoredMode) {
  const struct {
    int torque;
    double direction;  // of the shaft's motion
  } cases[] = {{64, -1.0}, {-128, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.torque);
    board->world().motor().setLoadTorque(0.05 * c.direction);  // N m, against the motion
    runFor(300 * sim::kMs);
    const double before = shaftDeg();
    EXPECT_EQ(command("torque " + std::to_string(c.torque)), "torque set to " + std::to_string(c.torque));
    runFor(300 * sim::kMs);
    const double moved = shaftDeg() - before;
    EXPECT_GT(moved * c.direction, 90.0) << "turned " << moved;
    EXPECT_EQ(command("torque"), "torque " + std::to_string(c.torque) + "\n\r");

    EXPECT_EQ(command("torque 0"), "controller Simple-Position-PID(2)");
    runFor(300 * sim::kMs);
    const double held = shaftDeg();
    runFor(700 * sim::kMs);
    EXPECT_NEAR(shaftDeg(), held, 1.0) << "holds its position against the load";
  }
  board->world().motor().setLoadTorque(0);
  EXPECT_EQ(command("ctrlmode"), "controller Simple-Position-PID(2)") << "the stored mode never changed";
}

}  // namespace
}  // namespace testing_orvik
