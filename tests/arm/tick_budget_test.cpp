// The feedback tick's cost on the Arm engine in every control mode, the board following a STEP
// train ramped to 20 kHz and held there: the median and the worst tick, entry and return
// included and interrupts that pre-empt it left out, against its period of 8001 cycles. A tick
// may take a third of its period as a rule and 40 % at worst, so that the main loop (the command
// line, USB, the display) keeps most of the processor and a slow tick never runs into the next.
#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "arm_scenarios.h"

namespace {

using namespace arm_scenarios;

struct Figures {
  int mode = -1;
  size_t ticks = 0;
  double medianShare = 0, worstShare = 0, worstAt = 0;
  std::string error;
};

// The controller in `mode` from 8 s (start-up is over by 7 s), the train from 8.5 s: 0.3 s of
// ramp to 20 kHz and 1.15 s at 20 kHz. The ticks counted are those of the train.
Figures measure(int mode) {
  TempDir dir;
  Figures f;
  f.mode = mode;
  const std::string script = "wait 8\nsend \"ctrlmode " + std::to_string(mode) +
                             "\\r\"\nexpect \"\" 1\nwait 0.5\nsteps 26000 20000 1 0.3\nwait 0.05\n";
  RunOptions o;
  o.args = {"--profile", dir.file("profile"), "--profile-ticks-from", "8.5"};
  const Output out = run("arm", script, o);
  if (out.status != 0) {
    f.error = out.err + tail(out.log);
    return f;
  }
  const std::string text = readFile(dir.file("profile"));
  std::smatch m;
  const std::regex line(R"(TC5 ticks: ([0-9]+) \(from 8\.500 s\);.*\n  median [0-9]+ \(([0-9.]+) %\), 99th percentile )"
                        R"([0-9]+ \([0-9.]+ %\), worst [0-9]+ \(([0-9.]+) %\), the worst returning at ([0-9.]+) s)");
  if (!std::regex_search(text, m, line)) {
    f.error = "no tick figures in the profile:\n" + text.substr(0, 600);
    return f;
  }
  f.ticks = std::stoul(m[1]);
  f.medianShare = std::stod(m[2]);
  f.worstShare = std::stod(m[3]);
  f.worstAt = std::stod(m[4]);
  return f;
}

TEST(TickBudget, EveryControlModeFollowingA20kHzTrainStaysInsideItsShareOfTheTick) {
  ARM_SCENARIOS_SKIP_UNDER_SANITIZERS();
  const char* const names[] = {"off", "open loop", "simple (default)", "position PID", "velocity PID", "torque",
                               "precise"};
  std::vector<std::future<Figures>> runs;
  for (int mode = 0; mode < 7; ++mode) runs.push_back(std::async(std::launch::async, measure, mode));
  for (auto& r : runs) {
    const Figures f = r.get();
    SCOPED_TRACE(names[f.mode]);
    ASSERT_TRUE(f.error.empty()) << f.error;
    std::cout << "  " << names[f.mode] << ": " << f.ticks << " ticks, median " << f.medianShare << " %, worst "
              << f.worstShare << " % (returning at " << f.worstAt << " s)\n";
    // The train lasts 1.45 s at least (its ramp's pulses and 23000 at 20 kHz): the ticks of
    // 48 MHz / 8001 through it.
    EXPECT_GE(static_cast<double>(f.ticks), 1.45 * 5999.25);
    EXPECT_LE(f.medianShare, 100.0 / 3);
    EXPECT_LE(f.worstShare, 40.0);
    EXPECT_GE(f.worstAt, 8.5);
  }
}

}  // namespace
