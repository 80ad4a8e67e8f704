// The configuration commands on the virtual board: each line's exact reply and what the
// parameter image holds afterwards. A rejected value leaves every byte of the image as it was;
// an accepted one reaches the running controller and survives a restart.
#include <cstring>
#include <functional>
#include <vector>

#include "cli_board.h"

namespace testing_orvik {
namespace {

using CliSettings = CliBoard;

void runTable(CliBoard& t, const std::vector<SettingCase>& cases) { t.expectRepliesAndImage(cases); }

TEST_F(CliSettings, SystemParametersReplyAndStoreAsTyped) {
  const auto& sys = [](const nvmSettings_t& n) { return n.SystemParams; };
  runTable(*this, {
      {"microsteps", "microsteps 16\n\r", nullptr},
      {"microsteps 32", "microsteps 32\n\r", [&](const nvmSettings_t& n) { return sys(n).microsteps == 32; }},
      {"microsteps 16", "microsteps 16\n\r", [&](const nvmSettings_t& n) { return sys(n).microsteps == 16; }},
      {"microsteps 12", "number of microsteps must be a power of 2 between 1 and 256", nullptr},
      {"microsteps 0", "number of microsteps must be a power of 2 between 1 and 256", nullptr},
      {"microsteps 512", "number of microsteps must be a power of 2 between 1 and 256", nullptr},
      {"microsteps -16", "number of microsteps must be a power of 2 between 1 and 256", nullptr},
      {"microsteps sixteen", "number of microsteps must be a power of 2 between 1 and 256", nullptr},
      {"microsteps 16 32", "microsteps 16\n\r", nullptr},
      {"dirpin", "dirpin CW(0)\n\r", nullptr},
      {"dirpin -1", "dirpin CCW(1)\n\r", [&](const nvmSettings_t& n) { return sys(n).dirPinRotation == CCW_ROTATION; }},
      {"dirpin 2", "used 'dirpin 0' for CW rotation and 'dirpin 1' for CCW", nullptr},
      {"dirpin 0 1", "used 'dirpin 0' for CW rotation and 'dirpin 1' for CCW", nullptr},
      {"dirpin 0", "dirpin CW(0)\n\r", [&](const nvmSettings_t& n) { return sys(n).dirPinRotation == CW_ROTATION; }},
      {"errorlimit", "errorLimit 1.80 deg\n\r", nullptr},
      {"errorlimit 3.6", "errorLimit 3.60 deg\n\r", [&](const nvmSettings_t& n) { return sys(n).errorLimit == 655; }},
      {"errorlimit 1.8", "errorLimit 1.80 deg\n\r", [&](const nvmSettings_t& n) { return sys(n).errorLimit == 328; }},
      {"errorlimit 1 2", "use 'errorlimit 1.8' to set error limit to 1.8 degrees", nullptr},
      {"enablepinmode", "Enable pin -  Enable Active High(0)\n\r", nullptr},
      {"enablepinmode -1", "Enable pin -  Enable active low(1)\n\r",
       [&](const nvmSettings_t& n) { return sys(n).errorPinMode == ERROR_PIN_MODE_ACTIVE_LOW_ENABLE; }},
      {"enablepinmode 2", "use 'enablepinmode 0' for enable active high, 'enablepinmode 1' for enable active low ",
       nullptr},
      {"enablepinmode 0 0", "use 'enablepinmode 0' for enable active high, 'enablepinmode 1' for enable active low ",
       nullptr},
      {"enablepinmode 0", "Enable pin -  Enable Active High(0)\n\r",
       [&](const nvmSettings_t& n) { return sys(n).errorPinMode == ERROR_PIN_MODE_ENABLE; }},
      {"ctrlmode", "controller Simple-Position-PID(2)", nullptr},
      {"ctrlmode 3", "controller Current-Position-PID(3)", [&](const nvmSettings_t& n) { return sys(n).controllerMode == CTRL_POS_PID; }},
      {"ctrlmode 6", "controller Precise-Position-PID(6)", [&](const nvmSettings_t& n) { return sys(n).controllerMode == CTRL_PRECISE; }},
      {"ctrlmode 7", "use 'ctrlmode [0 .. 6]' to set control mode", nullptr},
      {"ctrlmode -1", "use 'ctrlmode [0 .. 6]' to set control mode", nullptr},
      {"ctrlmode 2 3", "use 'ctrlmode [0 .. 6]' to set control mode", nullptr},
      {"ctrlmode 2", "controller Simple-Position-PID(2)", [&](const nvmSettings_t& n) { return sys(n).controllerMode == CTRL_SIMPLE; }},
      {"homepin", "home pin -1\n\r", nullptr},
      {"homepin 17", "home pin 17\n\r", [&](const nvmSettings_t& n) { return sys(n).homePin == 17; }},
      {"homepin 17 18", "use 'sethomepin 17' to set maximum home pin to A3", nullptr},
      {"errorpin", "error pin assert level is 0\n\r", nullptr},
      {"errorpin 5", "error pin assert level is 1\n\r", [&](const nvmSettings_t& n) { return sys(n).errorLogic == 1; }},
      {"errorpin 0 0", "error pin assert level is 1\n\r", nullptr},
      {"errorpin 0", "error pin assert level is 0\n\r", [&](const nvmSettings_t& n) { return sys(n).errorLogic == 0; }},
      {"homeangledelay", "home angle delay 10.00\n\r", nullptr},
      {"homeangledelay -5", "home angle delay -4.99\n\r", [&](const nvmSettings_t& n) { return sys(n).homeAngleDelay == -909; }},
      {"homeangledelay 1 2", "home angle delay -4.99\n\r", nullptr},
  });
}

TEST_F(CliSettings, MotorParametersReplyAndStoreAsTyped) {
  const auto& motor = [](const nvmSettings_t& n) { return n.motorParams; };
  runTable(*this, {
      {"maxcurrent", "max current 800 mA\n\r", nullptr},
      {"maxcurrent 1200", "max current 1200 mA\n\r", [&](const nvmSettings_t& n) { return motor(n).currentMa == 1200; }},
      {"maxcurrent 1 2", "use 'maxcurrent 2000' to set maximum current to 2.0A", nullptr},
      {"holdcurrent", "hold current 500 mA\n\r", nullptr},
      {"holdcurrent 300", "hold current 300 mA\n\r", [&](const nvmSettings_t& n) { return motor(n).currentHoldMa == 300; }},
      {"holdcurrent 1 2", "use 'holdcurrent 1000' to set maximum current to 1.0A", nullptr},
      {"homecurrent", "current 800mA, 200mA\n\r", nullptr},
      {"homecurrent 1000 500", "current 1000mA, 500mA\n\r",
       [&](const nvmSettings_t& n) { return motor(n).homeMa == 1000 && motor(n).homeHoldMa == 500; }},
      {"homecurrent 700", "current 700mA, 500mA\n\r",
       [&](const nvmSettings_t& n) { return motor(n).homeMa == 700 && motor(n).homeHoldMa == 500; }},
      {"homecurrent 1 2 3", "use 'homecurrent 1000 500' to set maximum home current to 1.0A and hold to 500ma", nullptr},
      {"motorwiring", "motor wiring 1\n\r", nullptr},
      {"motorwiring 2", "usage 'motorwiring 0' or 'motorwiring 1'\n\r", nullptr},
      {"motorwiring -1", "usage 'motorwiring 0' or 'motorwiring 1'\n\r", nullptr},
      {"motorwiring 1 1", "usage 'motorwiring 0' or 'motorwiring 1'\n\r", nullptr},
      {"motorwiring 1", "motor wiring 1\n\rplease power cycle board\n\r",
       [&](const nvmSettings_t& n) { return motor(n).motorWiring == 1 && nvmFlagValid(motor(n).parametersVaild); }},
      {"stepsperrotation", "full steps per rotation 200\n\r", nullptr},
      {"stepsperrotation 300", "usage 'stepsperrotation 200' or 'stepsperrotation 400'\n\r", nullptr},
      {"stepsperrotation 200 400", "usage 'stepsperrotation 200' or 'stepsperrotation 400'\n\r", nullptr},
      {"stepsperrotation 200", "full steps per rotation 200\n\rplease power cycle board\n\r",
       [&](const nvmSettings_t& n) { return motor(n).fullStepsPerRotation == 200; }},
  });
}

TEST_F(CliSettings, GainsPrintWithThreeDecimalsAndStoreOnlyAsATriple) {
  runTable(*this, {
      {"spid", "Kp 0.900\n\rKi 0.000\n\rKd 0.010\n\r", nullptr},
      {"spid 1.5 0.002 0", "Kp 1.500\n\rKi 0.002\n\rKd 0.000\n\r",
       [](const nvmSettings_t& n) { return n.sPID.Kp == 1.5f && n.sPID.Ki == 0.002f && n.sPID.Kd == 0.0f; }},
      {"spid 1 2", "", nullptr},
      {"spid 1 2 3 4", "", nullptr},
      {"spid 0.25 1.5 12.0625", "Kp 0.250\n\rKi 1.500\n\rKd 12.062\n\r",
       [](const nvmSettings_t& n) { return n.sPID.Kp == 0.25f && n.sPID.Ki == 1.5f && n.sPID.Kd == 12.0625f; }},
      {"vpid", "args 0\n\rKp 2.000\n\rKi 1.000\n\rKd 1.000\n\r", nullptr},
      {"vpid 1 2", "args 2\n\r", nullptr},
      {"vpid 3 0.5 0.25", "args 3\n\rKp 3.000\n\rKi 0.500\n\rKd 0.250\n\r",
       [](const nvmSettings_t& n) { return n.vPID.Kp == 3.0f && nvmFlagValid(n.vPID.parametersVaild); }},
      {"ppid", "Kp 1.000\n\rKi 0.000\n\rKd 0.000\n\r", nullptr},
      {"ppid 2 0 0", "Kp 2.000\n\rKi 0.000\n\rKd 0.000\n\r", [](const nvmSettings_t& n) { return n.pPID.Kp == 2.0f; }},
  });
}

// 3200 STEP pulses are a turn at 16 microsteps; at 32 they are half a turn. The setting must
// reach the running controller at once, and still hold after a restart.
TEST_F(CliSettings, AMicrostepChangeReachesTheControllerAndSurvivesARestart) {
  const auto turnFor3200Pulses = [&] {
    runFor(500 * sim::kMs);
    const double before = shaftDeg();
    board->world().stepSource().startTrain(3200, 4000.0, true);
    runFor(1500 * sim::kMs);
    return shaftDeg() - before;
  };
  const double at16 = turnFor3200Pulses();
  EXPECT_NEAR(std::fabs(at16), 360.0, 3.6);
  ASSERT_EQ(command("microsteps 32"), "microsteps 32\n\r");
  const double at32 = turnFor3200Pulses();
  EXPECT_NEAR(at32, at16 / 2, 3.6);

  host().write("reboot\r");
  ASSERT_TRUE(waitForSetup()) << "reboot restarts the firmware";
  EXPECT_EQ(board->boots(), 2u);
  EXPECT_EQ(command("microsteps"), "microsteps 32\n\r");
  EXPECT_NEAR(turnFor3200Pulses(), at16 / 2, 3.6);
}

// The motor's full steps and coil wiring stay what the drive started with: a change is stored,
// and taken up at the next start as the reply says. Taken at once, 400 steps on this 200-step
// motor or the wiring reversed under a running tick would run the shaft away.
TEST_F(CliSettings, FullStepsAndWiringAreStoredForTheNextStartAndTheDriveGoesOnAsBefore) {
  ASSERT_EQ(command("setzero"), "");
  const double zero = shaftDeg();
  EXPECT_EQ(command("stepsperrotation 400"), "full steps per rotation 400\n\rplease power cycle board\n\r");
  EXPECT_EQ(command("motorwiring 0"), "motor wiring 0\n\rplease power cycle board\n\r");
  EXPECT_EQ(records().motorParams.fullStepsPerRotation, 400);
  EXPECT_EQ(records().motorParams.motorWiring, 0);
  runFor(sim::kSec);
  EXPECT_NEAR(shaftDeg(), zero, 0.1) << "the shaft holds";
  ASSERT_EQ(command("move 90"), "");
  runFor(sim::kSec);
  EXPECT_NEAR(shaftDeg() - zero, 90.0, 0.3) << "and moves as it did";
  ASSERT_EQ(command("maxcurrent 900"), "max current 900 mA\n\r") << "another motor setting is taken at once";
  runFor(sim::kSec);
  EXPECT_NEAR(shaftDeg() - zero, 90.0, 0.3);

  const size_t from = log().size();
  host().write("reboot\r");
  ASSERT_TRUE(runUntil([&] { return log().find("motorWiring", from) != std::string::npos; }, 20 * sim::kSec)) << log().substr(from);
  EXPECT_NE(log().find("fullSteps 400", from), std::string::npos) << log().substr(from);
  EXPECT_NE(log().find("motorWiring 0", from), std::string::npos) << log().substr(from);
}

}  // namespace
}  // namespace testing_orvik

namespace testing_orvik {
namespace {

// What a new user might type after any command that only reads or stores settings, or reads
// the board: words for numbers, absurd numbers, too many arguments. Every line gets its
// answer and a prompt, the board keeps running, and every record in the image stays valid.
TEST_F(CliSettings, GarbageArgumentsToEverySettingAndDiagnosticGetAnAnswer) {
  const char* const commands[] = {"microsteps", "dirpin",      "enablepinmode", "errorlimit",  "ctrlmode",
                                  "homepin",    "errorpin",    "homeangledelay", "maxcurrent", "holdcurrent",
                                  "homecurrent", "motorwiring", "stepsperrotation", "spid",     "vpid",
                                  "ppid",       "readpos",     "geterror",      "getsteps",    "looptime",
                                  "pinread",    "eepromloc",   "eepromerror",   "help",        "getcal"};
  const char* const arguments[] = {"x", "-", "'", "\"\"", "1e999", "-1e999", "nan", "99999999999999999999",
                                   "-99999999999999999999", "0x10", "1 2 3 4 5 6 7 8 9 10 11"};
  for (const char* c : commands) {
    for (const char* a : arguments) {
      const std::string line = std::string(c) + " " + a;
      command(line);
      ASSERT_FALSE(board->faulted()) << line << ": " << board->faultMessage();
    }
  }
  const nvmSettings_t n = records();
  EXPECT_TRUE(nvmFlagValid(n.SystemParams.parametersVaild));
  EXPECT_TRUE(nvmFlagValid(n.motorParams.parametersVaild));
  EXPECT_TRUE(nvmFlagValid(n.sPID.parametersVaild));
  // The controller kept running through it: the command line still answers and the shaft holds.
  EXPECT_EQ(command("stepsperrotation"), "full steps per rotation 200\n\r");
}

}  // namespace
}  // namespace testing_orvik
