// Arguments as a new user types them, on the virtual board: every number a command cannot use
// (words, trailing text, NaN, infinities, values beyond what the setting, the board or the
// firmware can hold) is refused with the command's usage line, and nothing changes: not a byte
// of the parameter image, not the shaft, not the run-time set-points. Values at the edges of
// each range are taken.
#include <regex>

#include "cli_board.h"

namespace testing_orvik {
namespace {

class CliArguments : public CliBoard {
 public:
  // readpos's degrees: one encoder reading, so within its noise of the shaft.
  double readposDeg() {
    const std::string reply = command("readpos");
    std::smatch m;
    if (!std::regex_match(reply, m, std::regex("encoder (-?[0-9]+\\.[0-9][0-9])"))) {
      ADD_FAILURE() << "readpos replied: " << reply;
      return NAN;
    }
    return std::stod(m[1].str());
  }
};

const std::string kCurrent = "current must be a whole number of mA from 0 to 2000\n\r";
const std::string kMicrosteps = "number of microsteps must be a power of 2 between 1 and 256";
const std::string kDirpin = "used 'dirpin 0' for CW rotation and 'dirpin 1' for CCW";
const std::string kEnablepin = "use 'enablepinmode 0' for enable active high, 'enablepinmode 1' for enable active low ";
const std::string kErrorlimit = "use 'errorlimit 1.8' to set error limit to 1.8 degrees";
const std::string kCtrlmode = "use 'ctrlmode [0 .. 6]' to set control mode";
const std::string kHomepin = "use 'sethomepin 17' to set maximum home pin to A3";
const std::string kErrorpin = "use 'errorpin 1' to assert the error pin high, 'errorpin 0' low\n\r";
const std::string kHomeDelay = "use 'homeangledelay 10' to set the home angle delay to 10 degrees\n\r";
const std::string kWiring = "usage 'motorwiring 0' or 'motorwiring 1'\n\r";
const std::string kSteps = "usage 'stepsperrotation 200' or 'stepsperrotation 400'\n\r";
const std::string kSpid = "use 'spid Kp Ki Kd' with Kp from 0 to 327.00, Ki from 0 to 327.00, Kd from 0 to 327.00\n\r";
const std::string kPpid = "use 'ppid Kp Ki Kd' with Kp from 0 to 2000.00, Ki from 0 to 2000.00, Kd from 0 to 2000.00\n\r";
const std::string kVpid = "use 'vpid Kp Ki Kd' with Kp from 0 to 341.00, Ki from 0 to 341.00, Kd from 0 to 341.00\n\r";
const std::string kStep = "use 'step' or 'step 0' for a step forward, 'step 1' back, 'step 1 400' for 400 steps (up to 65535)\n\r";
const std::string kMove = "use 'move 90' to move to 90 degrees, 'move 90 10' to get there at 10 RPM (up to 11796120 degrees either way)\n\r";
const std::string kVelocity = "velocity must be a number of RPM from -180000 to 180000\n\r";
const std::string kTorque = "use 'torque t' where t is an integer between -128 and 127\n\r";
const std::string kHome = "home needs a finite distance and a speed other than 0, 'home 360 0.5'\n\r";
const std::string kSetpos = "use 'setpos 90' to make the present angle 90 degrees (up to 11796120)\n\r";
const std::string kFeedback = "must pass argument, 'feedback 0' - disables, 'feedback 1' - enables";
const std::string kData = "use 'data 1' to start the binary data output, 'data 0' to stop it\n\r";
const std::string kDebug = "use 'debug 1' to copy the log to USB, 'debug 0' to stop\n\r";
const std::string kTooLong = "Argument too long (at most 39 characters)\n\r";

TEST_F(CliArguments, EveryValueACommandCannotUseIsRefusedAndChangesNothing) {
  const struct {
    std::string line;
    std::string reply;
  } cases[] = {
      {"microsteps 16x", kMicrosteps}, {"microsteps 0x10", kMicrosteps}, {"microsteps 16.0", kMicrosteps},
      {"microsteps ''", kMicrosteps}, {"microsteps 4294967312", kMicrosteps},
      {"dirpin x", kDirpin}, {"dirpin 1.0", kDirpin}, {"dirpin ''", kDirpin},
      {"enablepinmode 0x1", kEnablepin}, {"enablepinmode on", kEnablepin},
      {"errorlimit nan", kErrorlimit}, {"errorlimit abc", kErrorlimit}, {"errorlimit -1.8", kErrorlimit},
      {"errorlimit inf", kErrorlimit}, {"errorlimit 1e30", kErrorlimit}, {"errorlimit 1.8deg", kErrorlimit},
      {"ctrlmode 2x", kCtrlmode}, {"ctrlmode 4294967298", kCtrlmode},
      {"homepin A3", kHomepin}, {"homepin 17.5", kHomepin}, {"homepin 99999999999", kHomepin},
      {"errorpin high", kErrorpin}, {"errorpin 1x", kErrorpin},
      {"homeangledelay nan", kHomeDelay}, {"homeangledelay 1e30", kHomeDelay}, {"homeangledelay ten", kHomeDelay},
      {"maxcurrent abc", kCurrent}, {"maxcurrent -5", kCurrent}, {"maxcurrent -1", kCurrent},
      {"maxcurrent 2001", kCurrent}, {"maxcurrent 99999", kCurrent}, {"maxcurrent 99999999999", kCurrent},
      {"maxcurrent 1200.5", kCurrent}, {"maxcurrent 1e3", kCurrent}, {"maxcurrent ''", kCurrent},
      {"holdcurrent -1", kCurrent}, {"holdcurrent 2001", kCurrent},
      {"homecurrent -1 -1", kCurrent}, {"homecurrent 1000 2001", kCurrent}, {"homecurrent 2001", kCurrent},
      {"motorwiring 0.5", kWiring}, {"motorwiring x", kWiring},
      {"stepsperrotation 200.0", kSteps}, {"stepsperrotation 4294967496", kSteps},
      {"spid -1 0 0", kSpid}, {"spid 1e30 0 0", kSpid}, {"spid nan nan nan", kSpid}, {"spid 1 2 x", kSpid},
      {"spid 328 0 0", kSpid}, {"spid inf 0 0", kSpid}, {"spid 0.9 0 -0.01", kSpid},
      {"ppid 2001 0 0", kPpid}, {"ppid 1 -0.001 0", kPpid},
      {"vpid 342 1 1", "args 3\n\r" + kVpid}, {"vpid 2 1 1x", "args 3\n\r" + kVpid},
      {"step x", kStep}, {"step 1 -1", kStep}, {"step 1 65536", kStep}, {"step 1 400x", kStep}, {"step 1.5", kStep},
      {"move abc", kMove}, {"move", kMove}, {"move nan", kMove}, {"move inf 10", kMove}, {"move 1e30", kMove},
      {"move 90 nan", kMove}, {"move 90 inf", kMove}, {"move 11796121", kMove}, {"move 90 180001", kMove},
      {"move 1 2 3", kMove},
      {"velocity 1e30", kVelocity}, {"velocity nan", kVelocity}, {"velocity abc", kVelocity},
      {"velocity 180001", kVelocity}, {"velocity -inf", kVelocity},
      {"torque abc", kTorque}, {"torque 99999999999", kTorque}, {"torque 5.5", kTorque},
      {"home abc", kHome},
      {"setpos 1e30", kSetpos}, {"setpos inf", kSetpos}, {"setpos 99999999999", kSetpos}, {"setpos nan", kSetpos},
      {"setpos", kSetpos}, {"setpos 1x", kSetpos},
      {"feedback x", kFeedback}, {"feedback 1.0", kFeedback},
      {"data x", kData}, {"data", kData}, {"data 1 2", kData},
      {"debug x", kDebug}, {"debug", kDebug},
      // 41 characters: cut at 39 this would be a move to 0 degrees at 1 RPM.
      {"move 0.000000000000000000000000000000000000001", kTooLong},
  };
  runFor(300 * sim::kMs);
  const std::string image = nvmBytes();
  const double shaft = shaftDeg();
  const double position = readposDeg();
  for (const auto& c : cases) {
    EXPECT_EQ(command(c.line), c.reply) << c.line;
    runFor(20 * sim::kMs);
    ASSERT_NEAR(shaftDeg(), shaft, 0.1) << c.line << " moved the shaft";
  }
  EXPECT_TRUE(nvmBytes() == image) << "the image changed";
  runFor(500 * sim::kMs);
  EXPECT_NEAR(shaftDeg(), shaft, 0.1) << "nothing was set going";
  EXPECT_NEAR(readposDeg(), position, 0.3) << "the position is where it was";
  EXPECT_EQ(command("velocity"), "Velocity is 0.00 - 0\n\r");
  EXPECT_EQ(command("torque"), "torque 0\n\r");
  EXPECT_EQ(command("ctrlmode"), "controller Simple-Position-PID(2)") << "the run-time mode too";
  EXPECT_EQ(command("getsteps"), "steps 0\n\r");
}

TEST_F(CliArguments, ValuesAtTheEdgesOfEachRangeAreTaken) {
  // A real as strtod reads it: hexadecimal too.
  ASSERT_EQ(command("setzero"), "");
  const double from = shaftDeg();
  EXPECT_EQ(command("move 0x10"), "");
  runFor(sim::kSec);
  EXPECT_NEAR(shaftDeg() - from, 16.0, 0.3);

  const auto& motor = [](const nvmSettings_t& n) { return n.motorParams; };
  expectRepliesAndImage({
      {"maxcurrent 0", "max current 0 mA\n\r", [&](const nvmSettings_t& n) { return motor(n).currentMa == 0; }},
      {"maxcurrent 2000", "max current 2000 mA\n\r", [&](const nvmSettings_t& n) { return motor(n).currentMa == 2000; }},
      {"maxcurrent +800", "max current 800 mA\n\r", [&](const nvmSettings_t& n) { return motor(n).currentMa == 800; }},
      {"holdcurrent 2000", "hold current 2000 mA\n\r", [&](const nvmSettings_t& n) { return motor(n).currentHoldMa == 2000; }},
      {"holdcurrent 500", "hold current 500 mA\n\r", [&](const nvmSettings_t& n) { return motor(n).currentHoldMa == 500; }},
      {"homecurrent 0 2000", "current 0mA, 2000mA\n\r",
       [&](const nvmSettings_t& n) { return motor(n).homeMa == 0 && motor(n).homeHoldMa == 2000; }},
      {"microsteps 1", "microsteps 1\n\r", [](const nvmSettings_t& n) { return n.SystemParams.microsteps == 1; }},
      {"microsteps 256", "microsteps 256\n\r", [](const nvmSettings_t& n) { return n.SystemParams.microsteps == 256; }},
      {"microsteps 16", "microsteps 16\n\r", [](const nvmSettings_t& n) { return n.SystemParams.microsteps == 16; }},
      {"errorlimit 0", "errorLimit 0.00 deg\n\r", [](const nvmSettings_t& n) { return n.SystemParams.errorLimit == 0; }},
      {"errorlimit 1.8", "errorLimit 1.80 deg\n\r", [](const nvmSettings_t& n) { return n.SystemParams.errorLimit == 328; }},
      {"homeangledelay '-10'", "home angle delay -9.99\n\r",
       [](const nvmSettings_t& n) { return n.SystemParams.homeAngleDelay == -1819; }},
      {"spid 327 327 327", "Kp 327.000\n\rKi 327.000\n\rKd 327.000\n\r", [](const nvmSettings_t& n) { return n.sPID.Ki == 327.0f; }},
      {"spid 0.9 0.0001 0.01", "Kp 0.900\n\rKi 0.000\n\rKd 0.010\n\r", [](const nvmSettings_t& n) { return n.sPID.Ki == 0.0001f; }},
      {"ppid 2000 0 2000", "Kp 2000.000\n\rKi 0.000\n\rKd 2000.000\n\r", [](const nvmSettings_t& n) { return n.pPID.Kd == 2000.0f; }},
      {"vpid 341 0 0", "args 3\n\rKp 341.000\n\rKi 0.000\n\rKd 0.000\n\r", [](const nvmSettings_t& n) { return n.vPID.Kp == 341.0f; }},
  });
  EXPECT_EQ(command("velocity 180000"), "Velocity is 180000.00 - 196608000\n\r");
  EXPECT_EQ(command("velocity -180000"), "Velocity is -180000.00 - -196608000\n\r");
  EXPECT_EQ(command("velocity 0"), "Velocity is 0.00 - 0\n\r");
  EXPECT_EQ(command("setpos 11796120"), "");
  EXPECT_NEAR(readposDeg(), 11796120.0, 4.0) << "a float's spacing there is 1 degree";
  EXPECT_EQ(command("setpos -11796120"), "") << "the magnitude, as before";
  EXPECT_NEAR(readposDeg(), 11796120.0, 4.0);
  EXPECT_EQ(command("torque -128"), "torque set to -128");
  EXPECT_EQ(command("torque 0"), "controller Simple-Position-PID(2)");
}

}  // namespace
}  // namespace testing_orvik
