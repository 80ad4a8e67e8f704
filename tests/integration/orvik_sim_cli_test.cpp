// orvik-sim's contract with scripts: exit statuses, messages for bad input, reports, and the
// same bytes out for the same inputs.
#include <gtest/gtest.h>


#include "sim_process.h"

namespace {

using namespace testing_orvik;

TEST(OrvikSimCli, BadOptionsAreUsageErrorsWithAMessage) {
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--speed"}, "--speed needs a value"},
      {{"--speed", "fast"}, "--speed needs a number"},
      {{"--speed", "0"}, "--speed needs max or a factor from 0.001"},
      {{"--speed", "1e-300"}, "--speed needs max or a factor from 0.001"},
      {{"--seed", "-3"}, "--seed needs a whole number"},
      {{"--supply", "99"}, "--supply needs volts from 0 to 60"},
      {{"--script", "/nonexistent/x.scn"}, "cannot read the script"},
      {{"--report", "/nonexistent/dir/r.txt", "--script", "-"}, "cannot write the report file"},
      {{"--history", "/nonexistent/dir/h.csv", "--script", "-"}, "cannot write the history file '/nonexistent/dir/h.csv'"},
  };
  for (const auto& c : cases) {
    const SimRun r = runSim(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(OrvikSimCli, BadScriptLineIsRejectedByNumberBeforeAnythingRuns) {
  TempDir dir;
  const std::string script = dir.write("bad.scn", "wait 0.01\nprint time_s\nwait soon\n");
  const SimRun r = runSim({"--script", script});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("bad.scn:3: the time in seconds must be a number"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("time_s"), std::string::npos) << "nothing ran";

  const SimRun q = runSim({"--script", "-"}, "wait 0.01\ncheck no_such_thing == 1\n");
  EXPECT_EQ(q.status, 2);
  EXPECT_NE(q.err.find("<stdin>:2: unknown quantity 'no_such_thing'"), std::string::npos) << q.err;
}

TEST(OrvikSimCli, FailedChecksAndExpectsExitWithThreeAndSayWhatWasSeen) {
  const SimRun ok = runSim({"--script", "-", "--log", "none"}, "wait 0.05\ncheck red_led == 0\n");
  EXPECT_EQ(ok.status, 0) << ok.err;

  const SimRun check = runSim({"--script", "-", "--log", "none"}, "wait 0.05\ncheck yellow_led > 0\nwait 1\n");
  EXPECT_EQ(check.status, 3);
  EXPECT_NE(check.err.find("line 2: check yellow_led > 0 failed: yellow_led is 0"), std::string::npos) << check.err;

  const SimRun expect = runSim({"--script", "-", "--log", "none"}, "expect-log \"no such text\" 0.2\n");
  EXPECT_EQ(expect.status, 3);
  EXPECT_NE(expect.err.find("line 1: expected \"no such text\" on the log UART within 0.2"), std::string::npos)
      << expect.err;
  EXPECT_NE(expect.err.find("Power up!"), std::string::npos) << "shows what the log did say";
}

TEST(OrvikSimCli, PrintGoesToTheReportAndTheLogToItsFile) {
  TempDir dir;
  const SimRun r = runSim({"--script", "-", "--report", dir.file("report"), "--log", dir.file("log")},
                          "expect-log \"Power up!\"\nprint red_led\nwait 0.5\nprint time_s\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string report = readFile(dir.file("report"));
  EXPECT_EQ(report.rfind("red_led 0\ntime_s 0.5", 0), 0u) << report;
  EXPECT_EQ(report.find("red_led"), report.rfind("red_led")) << "print goes to the report only";
  EXPECT_EQ(r.err.find("red_led"), std::string::npos);
  // A log file holds plain lines: no colour escapes, no carriage returns.
  const std::string log = readFile(dir.file("log"));
  EXPECT_NE(log.find(": Power up!\n"), std::string::npos) << log;
  EXPECT_EQ(log.find_first_of("\x1b\r"), std::string::npos) << log;
}

TEST(OrvikSimCli, SameScenarioTwiceGivesIdenticalBytes) {
  TempDir dir;
  const std::string script = dir.write("s.scn",
                                       "expect-log \"Power up!\"\npin ENABLE 0\nwait 0.3\nprint time_s\n"
                                       "pin ENABLE 1\nreset\nexpect-log \"Power up!\"\nprint time_s\nwait 0.2\n");
  std::string outputs[2];
  for (int i = 0; i < 2; ++i) {
    const std::string report = dir.file("report" + std::to_string(i));
    const std::string log = dir.file("log" + std::to_string(i));
    const SimRun r = runSim({"--script", script, "--seed", "7", "--report", report, "--log", log});
    ASSERT_EQ(r.status, 0) << r.err;
    outputs[i] = r.out + "\n--report--\n" + readFile(report) + "\n--log--\n" + readFile(log);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_NE(outputs[0].find("Power up!"), std::string::npos);
  // Two boots: the reset restarted the firmware.
  const size_t first = outputs[0].find("Power up!");
  EXPECT_NE(outputs[0].find("Power up!", first + 1), std::string::npos);
}

}  // namespace

namespace {

TEST(OrvikSimCli, FirmwareStuckWithoutTouchingTheHardwareIsStoppedWithAMessage) {
  using namespace testing_orvik;
  setenv("ORVIK_STUCK_SECONDS", "1", 1);
  const SimRun r = runSim({"--script", "-", "--image", std::string(ORVIK_IMAGE_DIR) + "/libtest-image-stuck_loop.so"},
                          "wait 1\n");
  unsetenv("ORVIK_STUCK_SECONDS");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("without touching the hardware"), std::string::npos) << r.err;
}

}  // namespace
