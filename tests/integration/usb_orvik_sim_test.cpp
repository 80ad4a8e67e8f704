// orvik-sim's USB serial port as its users meet it: scenario verbs and stdout, bad options and
// lines, and a real terminal program (pyserial) on --usb pty.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kImage = std::string(ORVIK_IMAGE_DIR) + "/libtest-image-usb_echo.so";

std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "orvik-usb-" + std::to_string(getpid()) + "-" + name;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Starts a program with stdin from /dev/null and stdout/stderr into files.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int exitStatus(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct SimRun {
  int status;
  std::string out, err;
};

SimRun runScript(const std::string& script, std::vector<std::string> extra = {}) {
  const std::string path = tempPath("script.scn"), out = tempPath("out"), err = tempPath("err");
  writeFile(path, script);
  std::vector<std::string> args = {ORVIK_SIM_EXE, "--image", kImage, "--log", "none", "--script", path};
  args.insert(args.end(), extra.begin(), extra.end());
  const int status = exitStatus(spawn(args, out, err));
  return {status, slurp(out), slurp(err)};
}

TEST(OrvikSimUsb, ScriptsTalkThroughTheUsbPortAndItsOutputGoesToStdout) {
  const SimRun r = runScript(
      "send \"hello\\r\"\n"
      "expect \"hello\"\n"
      "wait 0.5\n"
      "send \"!status\\r\"\n"
      "expect \"bool=1 dtr=1 rts=1 baud=115200\"\n"
      "usb unplug\n"
      "wait 0.2\n"
      "usb plug\n"
      "send \"back\"\n"
      "expect \"back\" 2\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\rbool=1 dtr=1 rts=1 baud=115200\n\rback") << r.err;
}

TEST(OrvikSimUsb, AnExpectThatFailsExitsWith3AndShowsWhatCame) {
  const SimRun r = runScript("send \"abc\"\nexpect \"xyz\" 0.3\nsend \"never\"\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("line 2: expected \"xyz\" on USB within 0.3"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("seen since the last match: \"abc\""), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "abc");
}

TEST(OrvikSimUsb, BadUsbOptionsAndLinesAreUsageErrorsWithAReason) {
  const struct {
    std::string script;
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {"wait 0.1\n", {"--usb", "serial"}, "--usb needs stdio or pty, not 'serial'"},
      {"wait 0.1\n", {"--usb"}, "--usb needs a value"},
      {"send hello\n", {}, ":1: the text must be a string in double quotes"},
      {"wait 0.1\nexpect \"x\" soon\n", {}, ":2: the time in seconds must be a number"},
      {"expect\n", {}, ":1: takes 1 to 2 arguments"},
      {"usb wiggle\n", {}, ":1: takes one of plug, unplug, open, close, pause, resume"},
  };
  for (const auto& c : cases) {
    const SimRun r = runScript(c.script, c.options);
    EXPECT_EQ(r.status, 2) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.message;
  }
}

// pyserial from Debian's python3-serial, on the pseudo-terminal orvik-sim prints: it opens the
// port at 57600 baud, talks, closes, opens again. The sketch logs DTR on the log UART.
const char* const kClient = R"(
import sys, time, serial
path = sys.argv[1]
def read_until(port, want, seconds=10):
    got = b""
    deadline = time.time() + seconds
    while want not in got and time.time() < deadline:
        got += port.read(256)
    if want not in got:
        sys.exit("no %r in %r" % (want, got))
    return got
port = serial.Serial(path, 57600, timeout=0.2)
port.write(b"hello\r")
print(read_until(port, b"hello\r"))
# The board reports the port open once half a second has passed since its reset.
deadline = time.time() + 10
while True:
    port.write(b"!status\r")
    status = read_until(port, b"\n\r")
    if b"bool=1" in status or time.time() > deadline:
        break
    time.sleep(0.1)
print(status)
port.close()
time.sleep(0.3)
port = serial.Serial(path, 57600, timeout=0.2)
port.write(b"second\r")
print(read_until(port, b"second\r"))
port.close()
)";

TEST(OrvikSimUsb, ARealTerminalProgramTalksThroughThePseudoTerminal) {
  const std::string out = tempPath("pty-out"), err = tempPath("pty-err"), log = tempPath("pty-log");
  const pid_t sim = spawn({ORVIK_SIM_EXE, "--image", kImage, "--usb", "pty", "--log", log}, out, err);
  ASSERT_GT(sim, 0) << "fork failed";  // kill() of -1 would signal every process of the user
  std::string path;
  for (int i = 0; i < 100 && path.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string e = slurp(err);
    const size_t at = e.find("USB serial port on ");
    if (at != std::string::npos && e.find('\n', at) != std::string::npos) {
      path = e.substr(at + 19, e.find('\n', at) - at - 19);
    }
  }
  ASSERT_FALSE(path.empty()) << "no pseudo-terminal announced: " << slurp(err);

  const std::string script = tempPath("client.py"), clientOut = tempPath("client-out"), clientErr = tempPath("client-err");
  writeFile(script, kClient);
  const int client = exitStatus(spawn({"/usr/bin/python3", script, path}, clientOut, clientErr));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(sim, SIGTERM);
  EXPECT_EQ(exitStatus(sim), 0) << slurp(err);

  ASSERT_EQ(client, 0) << slurp(clientErr) << "\n(python3-serial is installed by scripts/setup-deps)";
  const std::string said = slurp(clientOut);
  EXPECT_NE(said.find("hello\\r"), std::string::npos) << said;
  EXPECT_NE(said.find("bool=1 dtr=1 rts=1 baud=57600\\n\\r"), std::string::npos) << said;
  EXPECT_NE(said.find("second\\r"), std::string::npos) << said;
  // DTR followed the client: up, down, up, down.
  const std::string sketchLog = slurp(log);
  size_t at = 0;
  for (const char* step : {"dtr 1", "dtr 0", "dtr 1", "dtr 0"}) {
    at = sketchLog.find(step, at);
    ASSERT_NE(at, std::string::npos) << step << " missing in\n" << sketchLog;
    ++at;
  }
  EXPECT_EQ(slurp(out), "") << "with --usb pty the port's bytes go to the terminal, not stdout";
}

}  // namespace
