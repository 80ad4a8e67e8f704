// orvik-sim without a script, as a person at a terminal or a pipe meets it: the USB port's text
// alone on the terminal and the log in a file named once on stderr; the end of piped input ends
// the run once the board has answered; the console (Ctrl-] and a scenario line) drives the
// board's inputs, so that the UART on the STEP/DIR pins can be reached without a script.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sim_process.h"

namespace {

using namespace testing_orvik;

struct PipedRun {
  int status = -1;
  std::string out, err, log;
};

// `printf INPUT | orvik-sim ARGS` at full speed, the interactive log going to a file of its own.
PipedRun piped(const TempDir& dir, const std::string& input, const std::vector<std::string>& args) {
  const std::string log = dir.file("interactive.log");
  std::string cmd = "cat " + shellQuote(dir.write("typed", input)) + " | ORVIK_SIM_LOG=" + shellQuote(log) + " " +
                    shellQuote(ORVIK_SIM_EXE) + " --engine host --speed max";
  for (const auto& a : args) cmd += " " + shellQuote(a);
  cmd += " >" + shellQuote(dir.file("out")) + " 2>" + shellQuote(dir.file("err"));
  PipedRun r;
  const int w = std::system(cmd.c_str());
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  r.out = readFile(dir.file("out"));
  r.err = readFile(dir.file("err"));
  r.log = readFile(log);
  return r;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// From a fresh flash the board takes about 7 s of setup before it reads what was typed at once;
// the run waits for the answers, then ends by itself.
TEST(Interactive, PipedInputEndsTheRunOnceTheBoardHasAnsweredAndTheLogIsAPlainFile) {
  TempDir dir;
  const PipedRun r = piped(dir, "microsteps\rhelp\r", {"--flash", dir.file("fresh.flash")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(":>microsteps\r\nmicrosteps 16"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("debug - enables debug commands out USB"), std::string::npos) << "help's last line: " << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 2), ":>") << "the prompt after the last answer";
  EXPECT_EQ(r.out.find("SETUP DONE"), std::string::npos) << "only the port's text on stdout";
  EXPECT_EQ(r.err.find("SETUP DONE"), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, "orvik-sim: log in " + dir.file("interactive.log") + "\n"), 1u) << r.err;
  EXPECT_NE(r.log.find(": SETUP DONE!\n"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find_first_of("\x1b\r"), std::string::npos) << "no colour, no CR in the file";
}

TEST(Interactive, WhereTheLogGoesWithoutAScript) {
  TempDir dir;
  // --log chooses: no file, and nothing on stderr either.
  const PipedRun none = piped(dir, "help\r", {"--log", "none"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.err.find("log in"), std::string::npos) << none.err;
  EXPECT_EQ(none.err.find("Power up!"), std::string::npos) << none.err;
  // --log stderr into a file (not a terminal): plain lines, unless colour is asked for.
  const PipedRun plain = piped(dir, "help\r", {"--log", "stderr"});
  EXPECT_NE(plain.err.find(": Power up!\n"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find_first_of("\x1b\r"), std::string::npos) << plain.err;
  const PipedRun colour = piped(dir, "help\r", {"--log", "stderr", "--log-colour"});
  EXPECT_NE(colour.err.find(": Power up!\x1b[0m\n\x1b[37m"), std::string::npos) << colour.err;
  // The port on a pseudo-terminal: the terminal is free for the log, which stays on stderr.
  const SimRun pty = runSim({"--usb", "pty", "--script", "-"}, "expect-log \"SETUP DONE!\" 30\n");
  EXPECT_NE(pty.err.find("SETUP DONE!"), std::string::npos) << pty.err;
}

// A board that never answers (no encoder: the firmware stops before its command line) does not
// hold the run for ever; an input that cannot end (/dev/null, as for a background job) leaves
// the board running until it is stopped.
TEST(Interactive, TheWaitForAnAnswerIsBoundedAndNullInputDoesNotEndTheRun) {
  TempDir dir;
  const PipedRun silent = piped(dir, "help\r", {"--encoder", "none"});
  EXPECT_EQ(silent.status, 0) << silent.err;
  EXPECT_EQ(silent.out.find("help -"), std::string::npos) << silent.out;

  const std::string cmd = "ORVIK_SIM_LOG=" + shellQuote(dir.file("null.log")) + " timeout -s INT 3 " +
                          shellQuote(ORVIK_SIM_EXE) + " --engine host --speed max </dev/null >/dev/null 2>&1";
  const int w = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(w) ? WEXITSTATUS(w) : -1, 124) << "still running when stopped";
}

// Console lines between the typed bytes: they drive the board and say what is wrong with a bad
// line, and the bytes around them still reach the port.
TEST(Interactive, ConsoleLinesDriveTheInputsBetweenTheBytesForThePort) {
  TempDir dir;
  const PipedRun r = piped(dir,
                           "micro\x1dpin ENABLE 0\r\nsteps\r"
                           "\x1d" "frobnicate 3\r"
                           "\x1d" "check red_led > 5\r"
                           "\x1d" "print time_s\r"
                           "\x1d" "# a comment\r"
                           "\x1d" "print nonsense\r"
                           "\x1dpin ENABLE 1\x1d"           // abandoned
                           "\x1d" "frobnicate\x15print vdd_v\r"  // Ctrl-U: the line typed anew
                           "\x1dhelp",  // the end of the input ends the line
                           {"--flash", dir.file("fresh.flash")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(":>microsteps\r\nmicrosteps 16"), std::string::npos) << "the console took its line only: " << r.out;
  EXPECT_NE(r.log.find("Enable now 0"), std::string::npos) << "ENABLE went low: " << r.log;
  EXPECT_NE(r.err.find("orvik-sim: console:1: unknown command 'frobnicate'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("check red_led > 5 failed: red_led is 0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\ntime_s 0.0"), std::string::npos) << "print answers on the report: " << r.err;
  EXPECT_NE(r.err.find("unknown quantity 'nonsense'"), std::string::npos) << r.err;
  EXPECT_EQ(r.log.find("Enable now 1"), std::string::npos) << "the abandoned line did not run: " << r.log;
  EXPECT_NE(r.err.find("\nvdd_v 3.3"), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, "unknown command 'frobnicate'"), 1u) << r.err;
  EXPECT_NE(r.err.find("  press SW1|SW2|SW3 [SECONDS]\n"), std::string::npos) << "help lists the lines: " << r.err;
}

// With the USB port on a pseudo-terminal, stdin is free: each of its lines is a console line.
TEST(Interactive, WithThePortOnAPseudoTerminalEachLineOfStdinIsAConsoleLine) {
  TempDir dir;
  // Stopped once both answers are in (or after a minute, on a machine that is very busy), so
  // the test waits for the board, not for a fixed stretch of wall time.
  const std::string script = R"(
printf 'pin ENABLE 0\nprint vdd_v\n' | "$2" --engine host --usb pty --speed max >/dev/null 2>"$1/err" &
pid=$!
for i in $(seq 1 600); do
  if grep -q "Enable now 0" "$1/err" && grep -q "^vdd_v 3.3" "$1/err"; then break; fi
  sleep 0.1
done
if kill -0 $pid 2>/dev/null; then echo "still running"; fi
kill -INT $pid; wait $pid
)";
  const std::string cmd = "bash " + shellQuote(dir.write("run.sh", script)) + " " + shellQuote(dir.path()) + " " +
                          shellQuote(ORVIK_SIM_EXE) + " >" + shellQuote(dir.file("out")) + " 2>&1";
  std::system(cmd.c_str());
  const std::string err = readFile(dir.file("err"));
  EXPECT_NE(readFile(dir.file("out")).find("still running"), std::string::npos) << "runs until stopped: " << err;
  EXPECT_NE(err.find("Enable now 0"), std::string::npos) << err;
  EXPECT_NE(err.find("\nvdd_v 3.3"), std::string::npos) << err;
}

// Ctrl-C (SIGINT) ends the run at once even while a long console line runs.
TEST(Interactive, CtrlCStopsALongConsoleLine) {
  TempDir dir;
  const std::string script = R"(
fifo="$1/in"; mkfifo "$fifo"
ORVIK_SIM_LOG="$1/log" "$2" --engine host --log none <"$fifo" >/dev/null 2>"$1/err" &
pid=$!
exec 3>"$fifo"
printf '\035wait 1000\r' >&3
sleep 1
kill -INT $pid
for i in $(seq 1 100); do
  if ! kill -0 $pid 2>/dev/null; then wait $pid; echo "ended with $? within $i tenths"; exit 0; fi
  sleep 0.1
done
kill -KILL $pid; echo "still running 10 s after Ctrl-C"
)";
  const std::string cmd = "bash " + shellQuote(dir.write("run.sh", script)) + " " + shellQuote(dir.path()) + " " +
                          shellQuote(ORVIK_SIM_EXE) + " >" + shellQuote(dir.file("out")) + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  const std::string out = readFile(dir.file("out"));
  EXPECT_NE(out.find("ended with 0 within"), std::string::npos) << out << readFile(dir.file("err"));
  EXPECT_EQ(readFile(dir.file("err")).find("fault"), std::string::npos) << readFile(dir.file("err"));
}

// A person at a terminal (a pseudo-terminal here): only the port's text and the console's line
// on it; Ctrl-] `pin ENABLE 0` (mistyped and mended with Backspace, DEL) disables the drive, and
// the UART on the STEP/DIR pins answers a terminal program; the log file can be followed while
// the board runs; the terminal's settings come back after Ctrl-C.
const char kTerminalDriver[] = R"(
import os, pty, select, signal, subprocess, sys, termios, time
import serial
sim_exe, flash, log_path = sys.argv[1:4]
master, slave = pty.openpty()
before = termios.tcgetattr(slave)
sim = subprocess.Popen([sim_exe, "--engine", "host", "--flash", flash, "--uart1", "pty"], stdin=slave, stdout=slave, stderr=slave,
                       env=dict(os.environ, ORVIK_SIM_LOG=log_path))
screen = b""
def read_until(text, seconds):
    global screen
    end = time.time() + seconds
    while text not in screen and time.time() < end:
        if select.select([master], [], [], 0.05)[0]:
            screen += os.read(master, 65536)
    return text in screen
def type_keys(keys):
    os.write(master, keys)
ok = read_until(b"STEP/DIR UART on ", 60) and read_until(b":>", 60) and read_until(b"\n", 5)
path = screen.split(b"STEP/DIR UART on ", 1)[1].split(b"\r")[0].split(b"\n")[0].decode() if ok else None
heard = b""
if ok:
    type_keys(b"\x1dpin ENABLX\x7fE 0\r")
    port = serial.Serial(path, 19200, timeout=0.2)
    deadline = time.time() + 30  # generous: sanitizer builds run slower than real time
    while b"microsteps 16" not in heard and time.time() < deadline:
        port.write(b"microsteps\r")
        end = time.time() + 0.5
        while time.time() < end:
            heard += port.read(256)
    port.close()
    mark = len(screen)
    type_keys(b"microsteps\r")
    ok = read_until(b"microsteps 16", 30) and screen.find(b"microsteps 16", mark) >= 0
# The log file is written line by line, for someone following it while the board runs.
with open(log_path, "rb") as f:
    live = b"Enable now 0" in f.read()
print("LOG WHILE RUNNING %s" % live)
sim.send_signal(signal.SIGINT)
status = sim.wait(60)
read_until(b"never", 0.2)
after = termios.tcgetattr(slave)
restored = before[3] == after[3] and before[0] == after[0]
print("SCREEN " + repr(screen))
print("UART1 " + repr(heard))
print("STATUS %d RESTORED %s" % (status, restored))
sys.exit(0 if ok and live and b"microsteps 16" in heard and status == 0 and restored else 1)
)";

TEST(Interactive, OnATerminalTheConsoleLowersEnableSoTheStepDirUartAnswers) {
  TempDir dir;
  const std::string flash = dir.file("board.flash");
  // A board that has started once, so that the real-time session below boots in about 2 s.
  const SimRun first = runSim({"--script", "-", "--flash", flash, "--log", "none"}, "expect-log \"SETUP DONE!\" 30\n");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string log = dir.file("terminal.log"), out = dir.file("driver.out");
  const std::string cmd = "/usr/bin/python3 " + shellQuote(dir.write("driver.py", kTerminalDriver)) + " " +
                          shellQuote(ORVIK_SIM_EXE) + " " + shellQuote(flash) + " " + shellQuote(log) + " >" +
                          shellQuote(out) + " 2>&1";
  const int w = std::system(cmd.c_str());
  const std::string report = readFile(out);
  EXPECT_EQ(WIFEXITED(w) ? WEXITSTATUS(w) : -1, 0) << report << "\n(python3-serial is installed by scripts/setup-deps)";
  EXPECT_NE(report.find("orvik-sim: log in " + log), std::string::npos) << report;
  EXPECT_NE(report.find("orvik-sim> pin ENABLX\\x08 \\x08E 0"), std::string::npos) << "the console echoes and erases: " << report;
  EXPECT_EQ(report.find("the pin is"), std::string::npos) << "the mended line ran: " << report;
  EXPECT_EQ(report.find("SETUP DONE"), std::string::npos) << "no log on the terminal: " << report;
  EXPECT_NE(readFile(log).find("Enable now 0"), std::string::npos) << readFile(log);
}

// Closing the terminal of an interactive session (the kernel sends its controlling process
// SIGHUP) ends the run as Ctrl-C does, the session's flash changes written. Before, the hang-up
// killed orvik-sim at once and they were lost.
const char kHangUpDriver[] = R"(
import fcntl, os, select, subprocess, sys, termios, time
sim_exe, flash = sys.argv[1:3]
master, slave = os.openpty()
def controlling_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
sim = subprocess.Popen([sim_exe, "--engine", "host", "--speed", "max", "--flash", flash, "--log", "none"],
                       stdin=slave, stdout=slave, stderr=slave, preexec_fn=controlling_terminal)
os.close(slave)
screen = b""
def read_until(text, seconds, after=0):
    global screen
    end = time.time() + seconds
    while screen.find(text, after) < 0 and time.time() < end:
        if select.select([master], [], [], 0.05)[0]:
            screen += os.read(master, 65536)
    return screen.find(text, after) >= 0
ok = read_until(b":>", 60)
if ok:
    os.write(master, b"microsteps 32\r")
    ok = read_until(b":>", 30, screen.find(b":>") + 2)
    mark = len(screen)
    os.write(master, b"microsteps\r")
    ok = ok and read_until(b"\nmicrosteps 32", 30, mark)
os.close(master)  # the terminal goes away
try:
    status = sim.wait(20)
except subprocess.TimeoutExpired:
    sim.kill()
    status = "still running 20 s after the hang-up"
print("SCREEN " + repr(screen))
print("STATUS %s" % status)
sys.exit(0 if ok and status == 0 else 1)
)";

TEST(Interactive, ClosingTheTerminalEndsTheSessionWithItsFlashChangesKept) {
  TempDir dir;
  const std::string flash = dir.file("board.flash");
  const std::string out = dir.file("driver.out");
  const std::string cmd = "/usr/bin/python3 " + shellQuote(dir.write("driver.py", kHangUpDriver)) + " " +
                          shellQuote(ORVIK_SIM_EXE) + " " + shellQuote(flash) + " >" + shellQuote(out) + " 2>&1";
  const int w = std::system(cmd.c_str());
  ASSERT_EQ(WIFEXITED(w) ? WEXITSTATUS(w) : -1, 0) << readFile(out);
  const SimRun next = runSim({"--flash", flash, "--log", "none", "--script", "-"},
                             "expect-log \"SETUP DONE!\" 30\nsend \"microsteps\\r\"\nexpect \"microsteps 32\" 1\n");
  EXPECT_EQ(next.status, 0) << "the next run did not find the session's setting: " << next.err << next.out;
}

}  // namespace
