// The system's own words, pinned: the start-up log in its order, and every command's reply and
// log lines byte for byte as the firmware prints them (values the world decides, such as the
// shaft's angle, as patterns), on a fresh board with the default settings; then the meanings a
// reply carries that a text check cannot see: the sign of geterror against the shaft, what
// feedback 0 and 1 do. A review may change none of these without a test failing.
//
// Pinned elsewhere, where they take a minute or restart the board: calibrate and factoryreset
// (CliSystem.FactoryresetRestartsWithDefaultsAndAsksForCalibration), testcal (there, in
// Session.TheBoardsOwnCalibrationIsTestedUsedAndKept, and its arithmetic in
// Arguments.CalibrationErrorThousandthsDivideBy65535), reboot and boot (CliSystem), help's
// whole listing (CliPorts), the pinread bits (CliSystem.PinreadShowsEachInputAsItsBit).
#include <regex>

#include "cli_board.h"
#include "faithful_board.h"

namespace testing_orvik {
namespace {

using CliReplies = CliBoard;

const std::string kDebug = "\x1b\\[37m";  // the log's colour escapes by level, and the reset
const std::string kWarning = "\x1b\\[34mWARNING:  ";
const std::string kError = "\x1b\\[31mERROR:    ";
const std::string kEnd = "\x1b\\[0m\n\r";
// One log line as the firmware writes it: escape, file, line number, text, reset, LF CR.
std::string logLine(const std::string& level, const std::string& file, const std::string& text) {
  return level + file + " +[0-9]+: " + text + kEnd;
}

TEST_F(CliReplies, StartUpLogsItsStepsInOrderAndUsbShowsTheBanner) {
  // The first bytes on USB, before any command.
  EXPECT_EQ(host().received().substr(0, 14), "\n\rPower Up\n\r:>");
  const std::string steps[] = {
      logLine(kDebug, "orvik\\.cpp", "Power up!"),
      logLine(kDebug, "orvik\\.cpp", "EEPROM INIT"),
      logLine(kDebug, "orvik\\.cpp", "BOD33 300012"),
      logLine(kDebug, "orvik\\.cpp", "Testing LCD"),
      logLine(kDebug, "ssd1306\\.cpp", "Sending LCD display off"),
      logLine(kDebug, "ssd1306\\.cpp", "Display off returned 0"),
      logLine(kDebug, "orvik\\.cpp", "command init!"),
      logLine(kDebug, "orvik\\.cpp", "init the stepper controller"),
      logLine(kDebug, "stepper_controller\\.cpp", "Home pin -1"),
      logLine(kWarning, "stepper_controller\\.cpp", "start up encoder [0-9]+"),
      logLine(kDebug, "stepper_controller\\.cpp", "Motor params are now good"),
      logLine(kDebug, "stepper_controller\\.cpp", "fullSteps 200"),
      logLine(kDebug, "stepper_controller\\.cpp", "motorWiring 1"),
      logLine(kDebug, "stepper_controller\\.cpp", "currentMa 800"),
      logLine(kDebug, "stepper_controller\\.cpp", "holdCurrentMa 500"),
      logLine(kDebug, "stepper_controller\\.cpp", "homeMa 800"),
      logLine(kDebug, "stepper_controller\\.cpp", "homeHoldMa 200"),
      logLine(kDebug, "orvik\\.cpp", "SETUP DONE!"),
  };
  const std::string text = log();
  size_t at = 0;
  for (const std::string& step : steps) {
    std::smatch m;
    const std::string rest = text.substr(at);
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(step))) << "not found after the step before: " << step
                                                              << "\nin: " << rest;
    at += static_cast<size_t>(m.position(0) + m.length(0));
  }
}

TEST_F(CliReplies, EveryCommandAnswersInItsOwnWords) {
  const struct {
    std::string line;
    std::string reply;            // a regular expression over the whole reply
    std::vector<std::string> log;  // log lines the command writes (patterns), in order
  } cases[] = {
      {"microsteps", "microsteps 16\n\r", {}},
      {"microsteps 32", "microsteps 32\n\r", {logLine(kDebug, "stepper_controller\\.cpp", "Home pin -1")}},
      {"microsteps 16", "microsteps 16\n\r", {}},
      {"step", "", {}},
      {"step 1", "", {}},
      {"feedback", "must pass argument, 'feedback 0' - disables, 'feedback 1' - enables", {}},
      {"readpos", "encoder -?[0-9]+\\.[0-9]{2}", {}},
      {"encoderdiag", "DIAAGC: 0x[0-9A-F]{4}\n\r(.*\n\r)+", {}},
      {"spid", "Kp 0\\.900\n\rKi 0\\.000\n\rKd 0\\.010\n\r", {}},
      {"vpid", "args 0\n\rKp 2\\.000\n\rKi 1\\.000\n\rKd 1\\.000\n\r", {}},
      {"ppid", "Kp 1\\.000\n\rKi 0\\.000\n\rKd 0\\.000\n\r", {}},
      {"dirpin", "dirpin CW\\(0\\)\n\r", {}},
      {"enablepinmode", "Enable pin -  Enable Active High\\(0\\)\n\r", {}},
      {"errorlimit", "errorLimit 1\\.80 deg\n\r", {}},
      {"ctrlmode", "controller Simple-Position-PID\\(2\\)", {}},
      {"maxcurrent", "max current 800 mA\n\r", {}},
      {"holdcurrent", "hold current 500 mA\n\r", {}},
      {"homecurrent", "current 800mA, 200mA\n\r", {}},
      {"motorwiring", "motor wiring 1\n\r", {}},
      {"stepsperrotation", "full steps per rotation 200\n\r", {}},
      {"move 90", "", {logLine(kDebug, "motion_commands\\.cpp", "moving 16384")}},
      {"move 0 60", "reverse\n\r", {}},
      {"velocity", "Velocity is 0\\.00 - 0\n\r", {}},
      {"velocity -0.02", "Velocity is -0\\.01 - -21\n\r", {}},
      {"velocity 0", "Velocity is 0\\.00 - 0\n\r", {}},
      {"torque", "torque 0\n\r", {}},
      {"torque 200", "Error setting torque 200: not in valid range \\[-128, 127\\]\\.", {}},
      {"torque 0", "controller Simple-Position-PID\\(2\\)", {}},
      {"stop", "", {}},
      {"setzero", "", {}},
      {"looptime", "[1-9][0-9]*us", {}},
      {"eepromerror", "startup error\\(\\+/-\\) [0-9]+\\.[0-9]{2} deg\n\rcurrent error\\(\\+/-\\) [0-9]+\\.[0-9]{2} deg\n\r",
       {logLine(kDebug, "storage_commands\\.cpp", "EEPROM encoder [0-9]+"),
        logLine(kDebug, "storage_commands\\.cpp", "start encoder [0-9]+"),
        logLine(kDebug, "storage_commands\\.cpp", "current encoder [0-9]+")}},
      {"eepromloc", "0\\.00 deg\n\r", {}},
      {"eepromwrite", "", {}},
      {"setpos 10", "", {}},
      {"eepromsetloc", "", {}},
      {"homepin", "home pin -1\n\r", {}},
      {"homeangledelay", "home angle delay 10\\.00\n\r", {}},
      {"home 1 60", "home is -?[0-9]+\\.[0-9]{2} deg\n\r", {}},
      {"pinread", "0x07\n\r", {}},
      {"errorpin", "error pin assert level is 0\n\r", {}},
      {"geterror", "error -?[0-9]+\\.[0-9]{2} deg", {}},
      {"getsteps", "steps 0\n\r", {}},
      {"nosuchcommand", "Unknown command \\(try 'help'\\)\n\r", {}},
      {std::string(59, 'x'), "", {logLine(kError, "command\\.cpp", "Command buffer overflow")}},
  };
  for (const auto& c : cases) {
    const size_t logFrom = log().size();
    std::string reply;
    if (c.line.size() > 58) {
      // The 59th character ends the line with the overflow message and a fresh prompt.
      const size_t from = host().received().size();
      host().write(c.line);
      ASSERT_TRUE(runUntil([&] { return host().received().find("\n\r:>", from) != std::string::npos; }, sim::kSec));
      EXPECT_EQ(host().received().substr(from), c.line + "\n\rERROR: Command buffer overflow\n\r\n\r:>");
    } else {
      reply = command(c.line, 3 * sim::kSec);
      EXPECT_TRUE(std::regex_match(reply, std::regex(c.reply))) << c.line << " replied: " << reply;
    }
    runFor(20 * sim::kMs);
    const std::string logged = log().substr(logFrom);
    size_t at = 0;
    for (const std::string& line : c.log) {
      std::smatch m;
      const std::string rest = logged.substr(at);
      ASSERT_TRUE(std::regex_search(rest, m, std::regex(line))) << c.line << " did not log " << line << "\nlogged: " << logged;
      at += static_cast<size_t>(m.position(0) + m.length(0));
    }
  }
}

// geterror is the set-point less the shaft: a load that holds the shaft back (below its
// set-point) gives a positive error, one that pushes it ahead a negative one, each the size the
// shaft really is off by.
TEST_F(CliReplies, GeterrorIsTheSetPointLessTheShaft) {
  ASSERT_EQ(command("setzero"), "");
  runFor(300 * sim::kMs);
  // Unloaded, the shaft rests within the power stage's rest band of its set-point
  // (faithful_board.h), off by what geterror says there: the set-point is the shaft plus that.
  std::smatch rest;
  const std::string atRest = command("geterror");
  ASSERT_TRUE(std::regex_match(atRest, rest, std::regex("error (-?[0-9]+\\.[0-9]{2}) deg"))) << atRest;
  EXPECT_LT(std::fabs(std::stod(rest[1].str())), restErrorBoundDeg(200)) << atRest;
  const double setPoint = shaftDeg() + std::stod(rest[1].str());
  for (const double load : {0.1, -0.1}) {
    SCOPED_TRACE(load);
    board->world().motor().setLoadTorque(load);  // N m, against the shaft's positive direction
    runFor(sim::kSec);
    const double off = setPoint - shaftDeg();
    ASSERT_GT(std::fabs(off), 0.05) << "the load must move the shaft to show a sign";
    std::smatch m;
    const std::string reply = command("geterror");
    ASSERT_TRUE(std::regex_match(reply, m, std::regex("error (-?[0-9]+\\.[0-9]{2}) deg"))) << reply;
    EXPECT_NEAR(std::stod(m[1].str()), off, 0.1) << reply;
  }
  board->world().motor().setLoadTorque(0);
}

// feedback 0 stops the feedback tick, so STEP pulses are no longer followed; feedback 1 first
// resets the motor (a full step off for 200 ms, then phase 0 for 1 s, so the rotor has settled
// before the position is taken from the encoder) and then follows them again.
TEST_F(CliReplies, FeedbackZeroStopsFollowingAndOneResetsTheMotorBeforeFollowingAgain) {
  ASSERT_EQ(command("feedback 0"), "");
  const double held = shaftDeg();
  board->world().stepSource().startTrain(800, 4000.0, true);
  runFor(500 * sim::kMs);
  EXPECT_NEAR(shaftDeg(), held, 0.2) << "800 STEP pulses, not followed";

  const sim::Nanos sent = board->now();
  ASSERT_EQ(command("feedback 1", 3 * sim::kSec), "");
  const double tookS = static_cast<double>(board->now() - sent) / 1e9;
  EXPECT_GT(tookS, 1.2) << "200 ms and 1000 ms of reset";
  EXPECT_LT(tookS, 1.35);
  runFor(200 * sim::kMs);
  const double reset = shaftDeg();
  // The reset pulls the rotor to the nearest electrical phase 0 (within two full steps); the
  // pulses sent while feedback was off are not followed afterwards either. (They once were,
  // all at once on the first tick: the shaft jumped 90 degrees.)
  EXPECT_NEAR(reset, held, 3.6 + 0.5) << "the pulses sent with feedback off";
  board->world().stepSource().startTrain(800, 4000.0, true);
  runFor(500 * sim::kMs);
  // At either end the shaft rests within the power stage's rest band of its command
  // (faithful_board.h).
  EXPECT_NEAR(std::fabs(shaftDeg() - reset), 90.0, 0.5 + 2 * restErrorBoundDeg(200)) << "800 pulses at 16 microsteps, followed";
}

}  // namespace
}  // namespace testing_orvik
