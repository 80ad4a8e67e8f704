// Homing, the power-loss position, the binary stream and the USB log copy, restarts, the boot
// loader and the factory reset on the virtual board.
#include <regex>

#include "cli_board.h"
#include "faithful_board.h"

namespace testing_orvik {
namespace {

using CliSystem = CliBoard;

bool matches(const std::string& s, const char* pattern) { return std::regex_match(s, std::regex(pattern)); }

// Degrees in a reply such as "encoder 12.34" or "home is 12.34 deg".
double degreesIn(const std::string& s) {
  std::smatch m;
  if (!std::regex_search(s, m, std::regex("-?[0-9]+\\.[0-9]+"))) return NAN;
  return std::stod(m.str());
}

TEST_F(CliSystem, HomeStopsWhenEnableFallsAndMakesThatPointZero) {
  ASSERT_EQ(command("setzero"), "");
  const double start = shaftDeg();
  const size_t from = host().received().size();
  host().write("home\r");  // up to 360 degrees at 1 rpm
  runFor(2 * sim::kSec);
  EXPECT_NEAR(shaftDeg() - start, 12.0, 1.0) << "6 degrees a second";
  EXPECT_EQ(host().received().find(":>", from), std::string::npos) << "home holds the command line";
  board->world().driveInput(sim::wiring::ENABLE, false);
  ASSERT_TRUE(runUntil([&] { return host().received().find("deg\n\r\n\r:>", from) != std::string::npos; }, sim::kSec));
  const std::string reply = host().received().substr(from);
  EXPECT_TRUE(matches(reply, "home\r\nhome is 1[12]\\.[0-9][0-9] deg\n\r\n\r:>")) << reply;
  // The falling ENABLE also switches the drive off (main loop), so the shaft coasts a little.
  const double stoppedAt = shaftDeg();
  runFor(sim::kSec);
  const double coasted = shaftDeg() - stoppedAt;
  EXPECT_LT(std::fabs(coasted), 1.0) << "the move ended with the edge";
  EXPECT_NEAR(degreesIn(command("readpos")), coasted, 0.3) << "where it stopped is zero";
}

TEST_F(CliSystem, HomeEndsAtItsTargetWithoutAnEdge) {
  const double start = shaftDeg();
  const std::string reply = command("home 5 6", 3 * sim::kSec);  // 5 degrees at 36 degrees a second
  EXPECT_TRUE(matches(reply, "home is -?[0-9]+\\.[0-9][0-9] deg\n\r")) << reply;
  runFor(300 * sim::kMs);
  EXPECT_NEAR(shaftDeg() - start, 5.0, 0.3);
  // The zero is one encoder reading taken as the move ends and readpos another: two readings of
  // 0.060 degrees rms noise each, 4 sigma of their difference (0.34), and the shaft settling
  // after the zero (up to 0.05). Over 40 seeds the readings spread 0.09-0.11 degrees rms.
  EXPECT_NEAR(degreesIn(command("readpos")), 0.0, 0.4);
}

// A homing move that could never end by itself would hold both ports for ever; one that ends
// must not be cut short. Far from zero the planner's float set-point advances by the floats
// near it: at 100000 degrees they are 1/128 degree apart, and an increment of 0.011 degrees
// (5.5 RPM) becomes 0.0078, so the move takes 40 % longer than its speed says.
TEST_F(CliSystem, HomeRefusesAMoveThatCouldNotEndAndCompletesASlowOneFarFromZero) {
  const std::string usage = "home needs a finite distance and a speed other than 0, 'home 360 0.5'\n\r";
  const double start = shaftDeg();
  for (const char* line : {"home 360 0", "home nan 1", "home inf", "home 1e30 1", "home 10 abc", "home 10x"}) {
    EXPECT_EQ(command(line, 200 * sim::kMs), usage) << line;
  }
  EXPECT_TRUE(matches(command("home 10 1e-40", 200 * sim::kMs), "home cannot end at that speed from -?[0-9]+\\.[0-9][0-9] deg, 'home 360 0\\.5'\n\r"));
  runFor(500 * sim::kMs);
  EXPECT_NEAR(shaftDeg(), start, 0.2) << "nothing moved";

  // A million degrees out one 0.002-degree increment (1 RPM) no longer changes the set-point.
  ASSERT_EQ(command("setpos 1000000"), "");
  const std::string refused = command("home 10 1", 200 * sim::kMs);
  EXPECT_TRUE(matches(refused, "home cannot end at that speed from [0-9]+\\.[0-9][0-9] deg, 'home 360 0\\.5'\n\r")) << refused;
  EXPECT_NEAR(degreesIn(refused), 1000000.0, 1.0) << refused;
  EXPECT_NEAR(degreesIn(command("readpos")), 1000000.0, 1.0) << "no zero set";
  EXPECT_EQ(command("move 0 1"), "reverse\n\r") << "the planner is free";
  ASSERT_EQ(command("stop"), "");

  ASSERT_EQ(command("setpos 100000"), "");
  const double from = shaftDeg();
  const sim::Nanos sent = board->now();
  const std::string reply = command("home 60 5.5", 10 * sim::kSec);
  EXPECT_TRUE(matches(reply, "home is 1000[56][0-9]\\.[0-9][0-9] deg\n\r")) << reply;
  // Where the shaft came to rest, within the power stage's rest band (faithful_board.h) of the
  // end of the move, as is the shaft where the move began.
  EXPECT_NEAR(degreesIn(reply), 100060.0, 0.5 + restErrorBoundDeg(200)) << reply;
  const double tookS = static_cast<double>(board->now() - sent) / 1e9;
  // One float spacing a tick, 2.56 s; at its nominal speed the move would take 1.82 s.
  EXPECT_GT(tookS, 2.45);
  EXPECT_LT(tookS, 2.7);
  runFor(300 * sim::kMs);
  EXPECT_NEAR(shaftDeg() - from, 60.0, 0.5 + 2 * restErrorBoundDeg(200));
  EXPECT_NEAR(degreesIn(command("readpos")), 0.0, 0.3) << "the end of the move is zero";
}

// Homing starts a move of its own; with another move running it does not wait on that one.
TEST_F(CliSystem, HomeWhileAPlannerMoveRunsLeavesThatMoveAlone) {
  ASSERT_EQ(command("move 360 10"), "");
  runFor(200 * sim::kMs);
  const double before = shaftDeg();
  EXPECT_EQ(command("home", 200 * sim::kMs), "planner operational\n\r");
  runFor(500 * sim::kMs);
  EXPECT_NEAR(shaftDeg() - before, 30.0 + 1.2, 3.0) << "the running move goes on at 60 degrees a second";
  ASSERT_EQ(command("stop"), "");
}

// Bit 0 STEP, 1 DIR, 2 ENABLE, 3 ERROR, 4 A3 (5 and 6, the log UART's pins, read 0: their
// input buffers are not on while the UART has them).
TEST_F(CliSystem, PinreadShowsEachInputAsItsBit) {
  EXPECT_EQ(command("pinread"), "0x07\n\r") << "STEP, DIR and ENABLE pulled up, A3 undriven";
  const struct {
    sim::PinId pin;
    bool level;
    const char* reply;
  } steps[] = {
      {sim::wiring::A3, true, "0x17\n\r"},   {sim::wiring::DIR, false, "0x15\n\r"},
      {sim::wiring::STEP, false, "0x14\n\r"}, {sim::wiring::A3, false, "0x04\n\r"},
      {sim::wiring::STEP, true, "0x05\n\r"},
  };
  for (const auto& s : steps) {
    board->world().driveInput(s.pin, s.level);
    EXPECT_EQ(command("pinread"), s.reply);
  }
  // While the tick drives ERROR as an output its input buffer is off, and it reads 0; with the
  // tick stopped a settings load leaves it the pulled-up input it starts as.
  ASSERT_EQ(command("feedback 0"), "");
  ASSERT_EQ(command("errorpin 0"), "error pin assert level is 0\n\r");
  EXPECT_EQ(command("pinread"), "0x0D\n\r");
  ASSERT_EQ(command("feedback 1"), "");
  runFor(10 * sim::kMs);
  EXPECT_EQ(command("pinread"), "0x05\n\r");
}

// With A3 as the home input, the simple law measures its current for a second once the switch
// closes (A3 low) and then holds 90 % of that mean; with the switch open it runs as usual.
TEST_F(CliSystem, HomepinA3DropsToTheHomeCurrentOnlyWhileTheSwitchIsClosed) {
  // The coils' currents as the firmware asks for them: the default board's current floor adds
  // to the smaller coil's, and the vector's length no longer scales with the request.
  boot(withoutCurrentFloor(boardWith(kImage)));
  const auto coilMa = [&] { return std::hypot(board->quantity("coil_a_ma"), board->quantity("coil_b_ma")); };
  runFor(500 * sim::kMs);
  const double hold = coilMa();
  ASSERT_GT(hold, 400.0) << "the hold current at rest";
  ASSERT_EQ(command("homepin 17"), "home pin 17\n\r");
  board->world().driveInput(sim::wiring::A3, true);
  runFor(3 * sim::kSec);
  EXPECT_NEAR(coilMa(), hold, hold * 0.02) << "switch open";
  board->world().driveInput(sim::wiring::A3, false);
  runFor(3 * sim::kSec);
  EXPECT_NEAR(coilMa(), 0.9 * hold, hold * 0.02) << "switch closed for 3 s";
  board->world().driveInput(sim::wiring::A3, true);
  runFor(100 * sim::kMs);
  EXPECT_NEAR(coilMa(), hold, hold * 0.02) << "open again";
  ASSERT_EQ(command("homepin -1"), "home pin -1\n\r");
}

TEST_F(CliSystem, GetstepsCountsTheStepPulses) {
  board->world().stepSource().startTrain(1000, 5000.0, true);
  runFor(500 * sim::kMs);
  const std::string up = command("getsteps");
  board->world().stepSource().startTrain(1500, 5000.0, false);
  runFor(500 * sim::kMs);
  const std::string down = command("getsteps");
  EXPECT_TRUE(up == "steps 1000\n\r" || up == "steps -1000\n\r") << up;
  EXPECT_EQ(down, up[6] == '-' ? "steps 500\n\r" : "steps -500\n\r");
}

// The binary history stream: 22-byte packets each ending in 0xAA 0x14.
TEST_F(CliSystem, DataTurnsTheBinaryStreamOnAndOff) {
  EXPECT_EQ(command("data"), "use 'data 1' to start the binary data output, 'data 0' to stop it\n\r")
      << "no argument: nothing changes";
  runFor(100 * sim::kMs);
  size_t from = host().received().size();
  runFor(100 * sim::kMs);
  EXPECT_EQ(host().received().size(), from) << "off by default";

  EXPECT_EQ(command("data 1"), "");
  from = host().received().size();
  runFor(100 * sim::kMs);
  const std::string stream = host().received().substr(from);
  ASSERT_GE(stream.size(), 44u * 5);
  const auto isEnd = [&](size_t i) { return static_cast<uint8_t>(stream[i]) == 0xAA && stream[i + 1] == 0x14; };
  size_t first = 0;
  while (first + 1 < stream.size() && !isEnd(first)) ++first;
  size_t packets = 0, slots = 0;
  for (size_t i = first + 22; i + 1 < stream.size(); i += 22, ++slots) {
    if (isEnd(i)) ++packets;
  }
  EXPECT_GT(slots, 100u);
  EXPECT_EQ(packets, slots) << "22-byte packets back to back";

  host().write("data 0\r");
  runFor(100 * sim::kMs);
  from = host().received().size();
  runFor(100 * sim::kMs);
  EXPECT_EQ(host().received().size(), from) << "off again";
}

TEST_F(CliSystem, DebugCopiesTheLogToUsb) {
  EXPECT_EQ(command("debug"), "use 'debug 1' to copy the log to USB, 'debug 0' to stop\n\r");
  EXPECT_EQ(command("move 1"), "");
  ASSERT_EQ(command("debug 1"), "");
  const std::string copied = command("move 10");
  EXPECT_NE(copied.find("moving 1820"), std::string::npos) << copied;
  ASSERT_EQ(command("debug 0"), "");
  EXPECT_EQ(command("move 0"), "");
}

// The power-loss record as start-up read it, in PowerupEEPROM.
eepromData_t& powerupRecord(sim::VirtualBoard& board) { return *imageData<eepromData_t>(board, "PowerupEEPROM"); }

// The saved position is one encoder reading of where the shaft rests (the main loop caches a
// reading each pass), so it is the shaft's angle to within the encoder's noise, a few tenths.
TEST_F(CliSystem, EepromwriteSavesThePositionThatTheNextStartUpReadsBack) {
  ASSERT_EQ(command("setzero"), "");
  const double zero = shaftDeg();
  ASSERT_EQ(command("move 90"), "");
  runFor(sim::kSec);
  const double saved = shaftDeg() - zero;
  // The shaft rests within the power stage's rest band of each commanded position
  // (faithful_board.h), the zero's and this one's, as the encoder reads them.
  ASSERT_NEAR(saved, 90.0, 0.24 + restErrorBoundDeg(200));
  ASSERT_EQ(command("eepromwrite"), "");
  host().write("reboot\r");
  ASSERT_TRUE(waitForSetup());
  EXPECT_EQ(board->boots(), 2u);
  const std::string loc = command("eepromloc");
  EXPECT_TRUE(matches(loc, "[0-9]+\\.[0-9][0-9] deg\n\r")) << loc;
  EXPECT_NEAR(degreesIn(loc), saved, 0.3) << loc;
}

TEST_F(CliSystem, EepromlocPrintsHundredthsWithTheSignBelowOneDegree) {
  const struct {
    int64_t angle;
    const char* reply;
  } cases[] = {{0, "0.00 deg\n\r"},           {16384, "90.00 deg\n\r"},          {-4096, "-22.50 deg\n\r"},
               {-91, "-0.49 deg\n\r"},        {65536LL * 1000, "360000.00 deg\n\r"}, {-1, "0.00 deg\n\r"},
               {-65536LL * 1000 - 1, "-360000.00 deg\n\r"}};
  for (const auto& c : cases) {
    powerupRecord(*board).angle = c.angle;
    EXPECT_EQ(command("eepromloc"), c.reply) << c.angle;
  }
  // A record far beyond any travel still gives one well-formed line.
  for (const int64_t absurd : {INT64_MIN, INT64_MAX}) {
    powerupRecord(*board).angle = absurd;
    EXPECT_TRUE(matches(command("eepromloc"), "-?[0-9]+\\.[0-9][0-9] deg\n\r")) << absurd;
  }
}

// The shaft's single-turn angle now, as eepromerror logs it.
int currentEncoder(CliBoard& t) {
  const size_t from = t.log().size();
  t.command("eepromerror");
  const std::string log = t.log().substr(from);
  std::smatch m;
  if (!std::regex_search(log, m, std::regex("current encoder ([0-9]+)"))) return -1;
  return std::stoi(m[1].str());
}

// The record was saved with the shaft `moved` units behind where it is now; eepromsetloc must
// put the position at the saved one plus that motion, also when the motion crossed zero.
TEST_F(CliSystem, EepromsetlocAddsTheShaftsMotionSinceTheSaveAcrossTheEncodersZero) {
  // Bring the shaft just past the encoder's zero, so that 400 units back lies below it. (The
  // window is wider than the rest band in which the default law leaves the shaft.)
  for (int i = 0; i < 3; ++i) {
    const int c = currentEncoder(*this);
    ASSERT_GE(c, 0);
    if (c >= 40 && c < 400) break;
    const double user = degreesIn(command("readpos"));
    const int back = c < 400 ? c - 220 : c - 220 - 65536 * (c > 32768 ? 1 : 0);
    command("move " + std::to_string(user - back * 360.0 / 65536.0));
    runFor(sim::kSec);
  }
  const int c = currentEncoder(*this);
  ASSERT_GE(c, 1);
  ASSERT_LT(c, 400) << "the shaft must sit just past zero for the crossing";

  const struct {
    int moved;  // units the shaft turned since the save
    const char* what;
  } cases[] = {{400, "across zero"}, {-1000, "backwards, no crossing"}, {c, "to zero exactly"}};
  for (const auto& k : cases) {
    eepromData_t& r = powerupRecord(*board);
    r.angle = 65536LL * 100;  // 100 turns
    r.encoderAngle = static_cast<uint16_t>(c - k.moved);
    ASSERT_EQ(command("eepromsetloc"), "") << k.what;
    const double expected = (65536.0 * 100 + k.moved) * 360.0 / 65536.0;
    EXPECT_NEAR(degreesIn(command("readpos")), expected, 0.5) << k.what;
  }
}

TEST_F(CliSystem, BootHandsTheBoardToTheBootLoader) {
  std::string notices;
  board->notice = [&](const std::string& s) { notices += s + "\n"; };
  EXPECT_EQ(command("boot"), "") << "returns at once";
  const unsigned boots = board->boots();
  runFor(sim::kSec);
  EXPECT_NE(notices.find("the boot loader holds control"), std::string::npos) << notices;
  EXPECT_EQ(board->boots(), boots) << "the image does not start again";
  const size_t logFrom = log().size();
  runFor(sim::kSec);
  EXPECT_EQ(log().size(), logFrom) << "nothing runs the image";
}

TEST_F(CliSystem, FactoryresetRestartsWithDefaultsAndAsksForCalibration) {
  ASSERT_EQ(command("microsteps 32"), "microsteps 32\n\r");
  ASSERT_EQ(command("maxcurrent 1200"), "max current 1200 mA\n\r");
  const size_t from = host().received().size();
  host().write("factoryreset\r");
  ASSERT_TRUE(runUntil([&] { return host().received().find("You need to Calibrate", from) != std::string::npos; },
                       20 * sim::kSec))
      << host().received().substr(from);
  EXPECT_EQ(board->boots(), 2u);
  runFor(1500 * sim::kMs);
  EXPECT_EQ(command("microsteps"), "microsteps 16\n\r");
  EXPECT_EQ(command("maxcurrent"), "max current 800 mA\n\r");
  EXPECT_FALSE(nvmCalibrationOf(nvm()).status != 0) << "no calibration";
  // The planner is not running yet: a planner move or homing is refused, and nothing hangs.
  EXPECT_EQ(command("move 90 10"), "");
  EXPECT_EQ(command("home 10 1", sim::kSec), "");
  EXPECT_FALSE(board->faulted());

  const size_t logFrom = log().size();
  const std::string cal = command("calibrate", 200 * sim::kSec);
  EXPECT_TRUE(matches(cal, "\n\r([0-9]+,){200}\n\rCalibration DONE!\n\r")) << cal;
  ASSERT_TRUE(runUntil([&] { return log().find("SETUP DONE!", logFrom) != std::string::npos; }, 20 * sim::kSec));
  runFor(1500 * sim::kMs);
  const std::string test = command("testcal", 200 * sim::kSec);
  EXPECT_TRUE(matches(test, "Max error is 0\\.0[0-9][0-9] degrees\n\r")) << test;
}

}  // namespace
}  // namespace testing_orvik
