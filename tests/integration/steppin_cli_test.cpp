// orvik-sim's motion-controller verbs: `steps` and `stepfile` run until their last pulse, the
// world counts what it sent as step_count, and bad arguments or files are rejected by line.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "sim_process.h"

namespace {

using namespace testing_orvik;

// The values of one quantity in a report, in order.
std::vector<double> printed(const std::string& report, const std::string& name) {
  std::vector<double> v;
  std::istringstream in(report);
  std::string key;
  double value;
  while (in >> key >> value) {
    if (key == name) v.push_back(value);
  }
  return v;
}

TEST(StepVerbs, TrainsAndRecordedMotionsRunToTheirLastPulseAndAreCounted) {
  TempDir dir;
  const std::string motion = dir.write("motion.txt", "# two forward, one back\n1000 1\n2000 1\n3000.5 0\n");
  const SimRun r = runSim({"--script", "-", "--log", "none", "--report", dir.file("report")},
                          "steps 100 1000\nprint time_s\nprint step_count\n"
                          "steps 10 10000 0\nprint step_count\n"
                          "steps 1000 2000 1 0.25\nprint time_s\n"
                          "stepfile " + motion + "\nprint step_count\n"
                          "pin DIR 0\npin STEP 1\npin STEP 0\ncheck step_count == 1090\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string report = readFile(dir.file("report"));
  const std::vector<double> t = printed(report, "time_s");
  ASSERT_EQ(t.size(), 2u) << report;
  // 100 pulses at 1 kHz: the last rises 99 ms after the 5 us DIR set-up and is 2 us high.
  EXPECT_NEAR(t[0], 0.099007, 1e-6);
  // Then 10 pulses at 10 kHz, and 1000 ramped over 0.25 s to 2 kHz and back (0.75 s in all);
  // pulse k goes out as the ramp passes k + 1/2 steps, so the last is sqrt(1 / 8000) s before
  // the end of the ramp. Each train starts with the DIR set-up and ends with its last pulse.
  const double setupAndPulse = 5e-6 + 2e-6;
  EXPECT_NEAR(t[1] - t[0], setupAndPulse + 9e-4 + setupAndPulse + 0.75 - std::sqrt(1.0 / 8000), 1e-6);
  EXPECT_EQ(printed(report, "step_count"), (std::vector<double>{100, 90, 1091}));
}

TEST(StepVerbs, BadArgumentsAndStepFilesAreUsageErrorsNamingTheLine) {
  TempDir dir;
  const std::string badFile = dir.write("bad.txt", "10 1\n20 1\n15 0\n");
  struct {
    std::string script;
    const char* message;
  } cases[] = {
      {"steps 10\n", "<stdin>:1: takes 2 to 4 arguments"},
      {"steps -5 100\n", "<stdin>:1: COUNT is a whole number"},
      {"steps 2.5 100\n", "<stdin>:1: COUNT is a whole number"},
      {"steps 10 0\n", "<stdin>:1: RATE_HZ is above 0"},
      {"steps 10 1e9\n", "<stdin>:1: RATE_HZ is above 0 and at most 5000000"},
      {"steps 10 100 2\n", "<stdin>:1: DIR is 0 or 1"},
      {"steps 10 100 1 -1\n", "<stdin>:1: RAMP_SECONDS"},
      {"wait 0.01\nstepfile " + dir.file("missing.txt") + "\n", "<stdin>:2: cannot open the step file"},
      {"stepfile " + badFile + "\n", "bad.txt:3: the times must increase"},
  };
  for (const auto& c : cases) {
    const SimRun r = runSim({"--script", "-", "--log", "none"}, c.script);
    EXPECT_EQ(r.status, 2) << c.script;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
