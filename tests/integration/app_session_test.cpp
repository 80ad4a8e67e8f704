// The shipped firmware as a user meets it through orvik-sim: a first boot on a fresh flash file,
// calibration, a move checked against the shaft, settings kept across a reboot and a power
// cycle; the USB wait and the cable; commands on the STEP/DIR UART while the drive is disabled;
// the position kept through a brown-out; no motor supply, no encoder; the interactive board.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "faithful_board.h"
#include "sim_process.h"

namespace {

using namespace testing_orvik;

// `print` lines of a report, by name (the last value printed wins), and all values in order.
struct Report {
  explicit Report(const std::string& text) {
    std::istringstream in(text);
    std::string name;
    double v;
    while (in >> name >> v) {
      last[name] = v;
      all[name].push_back(v);
    }
  }
  std::map<std::string, double> last;
  std::map<std::string, std::vector<double>> all;
};

struct Session {
  SimRun run;
  std::string log;
  Report report{""};
};

Session session(const TempDir& dir, const std::string& script, std::vector<std::string> args = {}) {
  static int n = 0;
  const std::string tag = std::to_string(++n);
  const std::string scn = dir.write("s" + tag + ".scn", script);
  const std::string log = dir.file("log" + tag), report = dir.file("report" + tag);
  args.insert(args.end(), {"--script", scn, "--log", log, "--report", report});
  Session s;
  s.run = runSim(args);
  s.log = readFile(log);
  s.report = Report(readFile(report));
  return s;
}

std::string why(const Session& s) { return s.run.err + "\n--- USB:\n" + s.run.out.substr(0, 4000); }

double maxCalError(const std::string& usb) {
  const size_t at = usb.find("Max error is ");
  return at == std::string::npos ? 1e9 : std::atof(usb.c_str() + at + 13);
}

// A flash file of a board that has started once (motor measured, built-in calibration), so
// that later sessions start in about a second.
std::string ranOnce(const TempDir& dir) {
  const std::string flash = dir.file("ran.flash");
  const Session s = session(dir, "expect-log \"SETUP DONE!\" 30\nwait 0.2\n", {"--flash", flash});
  EXPECT_EQ(s.run.status, 0) << why(s);
  return flash;
}

TEST(Session, AFirstBootOnAFreshFlashFileIsReadyAndKeepsItsSettings) {
  TempDir dir;
  const std::string flash = dir.file("board.flash");
  // Before any calibration of its own the board moves on the built-in table, which fits the
  // default board's sensor: the first move lands on the shaft within the rest band the power
  // stage's current floor leaves the default law at either end (faithful_board.h).
  const Session first = session(dir, R"(
expect "Power Up" 15
expect ":>" 15
expect-log "measuring step size" 15
expect-log "SETUP DONE!" 30
wait 0.3
print shaft_deg
send "move 90\r"
expect ":>"
wait 2
print shaft_deg
send "microsteps 32\r"
expect "microsteps 32"
send "reboot\r"
expect "Power Up" 20
expect ":>" 20
send "microsteps\r"
expect "microsteps 32"
)", {"--flash", flash});
  ASSERT_EQ(first.run.status, 0) << why(first);
  EXPECT_NE(first.log.find("Reading Calbiration to Flash"), std::string::npos) << "the built-in table was loaded";
  const std::vector<double>& shaft = first.report.all.at("shaft_deg");
  ASSERT_EQ(shaft.size(), 2u);
  EXPECT_NEAR(shaft[1] - shaft[0], 90.0, 2 * restErrorBoundDeg(200)) << "on the built-in calibration";

  // Power off and on again: the same flash file, nothing measured again, the setting kept.
  const Session second = session(dir, R"(
expect ":>" 15
expect-log "SETUP DONE!" 15
send "microsteps\r"
expect "microsteps 32"
)", {"--flash", flash});
  ASSERT_EQ(second.run.status, 0) << why(second);
  EXPECT_EQ(second.log.find("measuring step size"), std::string::npos) << "the motor was measured once";
}

TEST(Session, TheBoardsOwnCalibrationIsTestedUsedAndKept) {
  TempDir dir;
  const std::string flash = ranOnce(dir);
  const Session first = session(dir, R"(
expect-log "SETUP DONE!" 15
send "calibrate\r"
expect "Calibration DONE!" 120
expect ":>"
send "testcal\r"
expect "Max error is" 120
expect ":>"
print shaft_deg
send "move 90\r"
expect ":>"
wait 2
print shaft_deg
send "readpos\r"
expect "encoder "
expect ":>"
)", {"--flash", flash});
  ASSERT_EQ(first.run.status, 0) << why(first);
  EXPECT_LT(maxCalError(first.run.out), 0.1);
  // The user's zero is where the shaft stood when the controller last took up its position
  // (here, at the end of the calibration test); the move is checked against the shaft.
  const std::vector<double>& shaft = first.report.all.at("shaft_deg");
  ASSERT_EQ(shaft.size(), 2u);
  EXPECT_NEAR(shaft[1] - shaft[0], 90.0, 2 * restErrorBoundDeg(200));
  const size_t pos = first.run.out.rfind("encoder ");
  ASSERT_NE(pos, std::string::npos);
  // readpos is one encoder reading: 0.060 degrees rms of noise (four of those), on a shaft that
  // rests within the power stage's rest band of its target.
  EXPECT_NEAR(std::atof(first.run.out.c_str() + pos + 8), 90.0, 0.24 + restErrorBoundDeg(200)) << "what readpos said";

  const Session second = session(dir, R"(
expect ":>" 15
expect-log "SETUP DONE!" 15
send "getcal\r"
expect "," 5
expect ":>"
)", {"--flash", flash});
  ASSERT_EQ(second.run.status, 0) << why(second);
  // The table the calibration printed (in the order it measured, from where the rotor stood)
  // is the one the next start reads back.
  const auto tableAfter = [](const std::string& usb, const std::string& command) {
    std::vector<long> entries;
    const size_t at = usb.find(":>" + command + "\r");
    const size_t start = at == std::string::npos ? at : usb.find_first_of("0123456789", at);
    if (start == std::string::npos) return entries;
    std::istringstream line(usb.substr(start, usb.find('\n', start) - start));
    for (std::string v; std::getline(line, v, ',');) entries.push_back(std::atol(v.c_str()));
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const std::vector<long> measured = tableAfter(first.run.out, "calibrate");
  EXPECT_EQ(measured.size(), 200u);
  EXPECT_EQ(tableAfter(second.run.out, "getcal"), measured);
}

TEST(Session, AnUnpluggedCableSkipsTheWaitForAHost) {
  TempDir dir;
  const Session s = session(dir, R"(
usb unplug
expect-log "USB Not connected" 1
expect-log "EEPROM INIT" 0.2
expect-log "SETUP DONE!" 30
)");
  EXPECT_EQ(s.run.status, 0) << why(s);
}


TEST(Session, WhileDisabledTheStepDirUartAnswersCommandsAndStepsMoveTheShaftAfterwards) {
  TempDir dir;
  const Session s = session(dir, R"(
pin ENABLE 0
expect-log "Enable now 0" 15
uart1 "microsteps\r"
expect-uart1 "microsteps 16" 2
expect-uart1 ":>" 1
steps 800 4000
wait 0.3
print shaft_deg
pin ENABLE 1
expect-log "Enable now 1" 1
wait 0.3
print shaft_deg
steps 800 4000
wait 0.3
print shaft_deg
uart1 "readpos\r"
wait 1
)", {"--flash", ranOnce(dir)});
  ASSERT_EQ(s.run.status, 0) << why(s);
  const std::vector<double>& shaft = s.report.all.at("shaft_deg");
  ASSERT_EQ(shaft.size(), 3u);
  EXPECT_NEAR(shaft[1], shaft[0], 0.5) << "re-enabling holds the shaft where it is";
  EXPECT_NEAR(shaft[2] - shaft[1], 90.0, 0.5) << "800 steps at 16 microsteps";
  EXPECT_EQ(s.run.out.find("microsteps 16"), std::string::npos) << "the reply went to the UART, not USB";
}

TEST(Session, ThePositionBeforeABrownOutIsReadBackAndRestored) {
  TempDir dir;
  const Session s = session(dir, R"(
expect-log "SETUP DONE!" 15
send "move 1000 100\r"
expect ":>"
wait 3
print shaft_deg
brownout
power on
expect-log "SETUP DONE!" 15
expect ":>" 2
send "eepromloc\r"
expect " deg" 2
expect ":>"
send "eepromsetloc\r"
expect ":>"
wait 0.2
send "readpos\r"
expect "encoder " 2
expect ":>"
print shaft_deg
)", {"--flash", ranOnce(dir)});
  ASSERT_EQ(s.run.status, 0) << why(s);
  const std::vector<double>& shaft = s.report.all.at("shaft_deg");
  ASSERT_EQ(shaft.size(), 2u);
  EXPECT_NEAR(shaft[0], 1000.0, 1.0);
  const std::string& usb = s.run.out;
  const size_t loc = usb.find("eepromloc");
  ASSERT_NE(loc, std::string::npos);
  const std::string reply = usb.substr(loc + 11, 20);
  // The saved position is one encoder reading (0.060 degrees rms of noise, four of those) of a
  // shaft at rest, against the user's zero taken from an average at start-up.
  EXPECT_NEAR(std::atof(reply.c_str()), shaft[0], 0.3) << reply;
  const size_t pos = usb.rfind("encoder ");
  EXPECT_NEAR(std::atof(usb.c_str() + pos + 8), shaft[1], 0.5) << "readpos after eepromsetloc";
}

TEST(Session, WithoutMotorSupplyTheBoardWaitsThenStartsWhenItComes) {
  TempDir dir;
  const Session s = session(dir, R"(
expect "Appears that there is no Motor Power" 15
expect "Connect motor power!" 1
wait 2
supply 12
expect-log "SETUP DONE!" 15
send "move 90\r"
expect ":>"
wait 2
print shaft_deg
)", {"--flash", ranOnce(dir), "--supply", "0"});
  ASSERT_EQ(s.run.status, 0) << why(s);
  // The self-test was retried until the supply came, and only then did start-up go on.
  const size_t firstFail = s.log.find("Motor may not have power"), lastFail = s.log.rfind("Motor may not have power");
  ASSERT_NE(firstFail, std::string::npos);
  EXPECT_LT(firstFail, lastFail) << "retried";
  EXPECT_LT(lastFail, s.log.find("SETUP DONE!"));
  EXPECT_NEAR(s.report.last.at("shaft_deg"), 90.0, 1.0);
}

TEST(Session, WithoutAnEncoderTheBoardStopsWithItsMessages) {
  TempDir dir;
  const Session s = session(dir, R"(
expect "AS5047D not working" 15
expect " try disconnecting power from board for 15+mins" 1
expect " you might have to short out power pins to ground" 1
wait 5
send "help\r"
wait 1
)", {"--encoder", "none"});
  ASSERT_EQ(s.run.status, 0) << why(s);
  EXPECT_EQ(s.log.find("SETUP DONE!"), std::string::npos);
  EXPECT_EQ(s.run.out.find("help -"), std::string::npos) << "the stopped board serves no commands";
}

// With no script the board is interactive, as a new user meets it: keys typed go to the USB
// port, its replies come on stdout, the log goes to a file named on stderr, until Ctrl-C
// (SIGINT) ends it cleanly.
// The driver types once the prompt is there and waits for the reply, however slow the build.
const char kInteractiveDriver[] = R"(
import os, signal, subprocess, sys, time
sim_exe, flash, err_path, log_path = sys.argv[1:5]
with open(err_path, "wb") as err:
    sim = subprocess.Popen([sim_exe, "--engine", "host", "--flash", flash], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                           env=dict(os.environ, ORVIK_SIM_LOG=log_path))
os.set_blocking(sim.stdout.fileno(), False)
out = b""
def read_until(text, seconds):
    global out
    end = time.time() + seconds
    while text not in out and time.time() < end:
        chunk = sim.stdout.read()
        if chunk:
            out += chunk
        else:
            time.sleep(0.05)
    return text in out
ok = read_until(b":>", 120)
if ok:
    sim.stdin.write(b"microsteps\r")
    sim.stdin.flush()
    ok = read_until(b"microsteps 16", 60)
sim.send_signal(signal.SIGINT)
status = sim.wait(60)
sys.stdout.write(repr(out) + "\n")
sys.exit(0 if ok and status == 0 else 1)
)";

TEST(Session, WithoutAScriptTheBoardIsInteractive) {
  TempDir dir;
  const std::string flash = ranOnce(dir);
  const std::string driver = dir.write("driver.py", kInteractiveDriver);
  const std::string out = dir.file("out"), err = dir.file("err"), logFile = dir.file("board.log");
  const std::string cmd = "/usr/bin/python3 " + shellQuote(driver) + " " + shellQuote(ORVIK_SIM_EXE) + " " +
                          shellQuote(flash) + " " + shellQuote(err) + " " + shellQuote(logFile) + " >" +
                          shellQuote(out) + " 2>&1";
  const int status = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << readFile(out) << readFile(err);
  const std::string usb = readFile(out), stderrText = readFile(err), log = readFile(logFile);
  EXPECT_NE(usb.find("Power Up"), std::string::npos) << usb;
  EXPECT_NE(usb.find(":>microsteps\\r\\nmicrosteps 16"), std::string::npos) << usb;
  EXPECT_NE(stderrText.find("orvik-sim: log in " + logFile + "\n"), std::string::npos) << stderrText;
  EXPECT_NE(log.find("SETUP DONE!\n"), std::string::npos) << log;
  EXPECT_EQ(usb.find("SETUP DONE!"), std::string::npos) << "the log is not on the USB port";
  EXPECT_EQ(stderrText.find("SETUP DONE!"), std::string::npos) << "nor on stderr";
}

}  // namespace
