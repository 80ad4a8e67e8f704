// The Arm engine's profile of a first start on a fresh flash file (the fast table is built and
// written): every cycle the processor spent is in exactly one context and one function, the
// feedback tick's figures are consistent with its 8001-cycle period, and the watched calls are
// counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "sim_process.h"

namespace {

using testing_orvik::readFile;
using testing_orvik::runSim;
using testing_orvik::TempDir;

struct Context {
  unsigned long long total = 0, functions = 0;
  int lines = 0;
};

TEST(ArmProfile, EveryCycleIsInOneContextAndTheTickAndWatchedCallsAreReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "nine virtual seconds of the chip image: minutes under the sanitizers";
#endif
  TempDir dir;
  const std::string script = dir.write("s.scn", "wait 9\n");
  const testing_orvik::SimRun r = runSim({"--engine", "arm", "--flash", dir.file("flash"), "--script", script, "--log",
                                          "none", "--report", "/dev/null", "--profile", dir.file("profile")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string text = readFile(dir.file("profile"));
  std::smatch m;

  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(processor cycles ([0-9]+) busy)"))) << text;
  const unsigned long long busy = std::stoull(m[1]);

  // The tick: about 6000 a second once the controller runs; median <= 99th percentile <= worst,
  // each with its share of the period.
  ASSERT_TRUE(std::regex_search(text, m,
                                std::regex(R"(TC5 ticks: ([0-9]+);.*\n  median ([0-9]+) \(([0-9.]+) %\), 99th percentile )"
                                           R"(([0-9]+) \(([0-9.]+) %\), worst ([0-9]+) \(([0-9.]+) %\))")))
      << text;
  EXPECT_GT(std::stoul(m[1]), 5000u);
  const double median = std::stod(m[2]), p99 = std::stod(m[4]), worst = std::stod(m[6]);
  EXPECT_LE(median, p99);
  EXPECT_LE(p99, worst);
  EXPECT_GT(median, 500) << "a tick reads the encoder and drives the coils";
  EXPECT_NEAR(std::stod(m[3]), 100 * median / 8001, 0.06);
  EXPECT_NEAR(std::stod(m[5]), 100 * p99 / 8001, 0.06);
  EXPECT_NEAR(std::stod(m[7]), 100 * worst / 8001, 0.06);
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(the worst returning at ([0-9.]+) s)"))) << text;
  EXPECT_GT(std::stod(m[1]), 0.5) << "the tick starts with the controller, after the board's start-up";
  EXPECT_LE(std::stod(m[1]), 9.0);

  // A first start builds the fast table once and writes it to flash in many calls.
  const std::string calls = R"(: ([0-9]+) call\(s\); cycles a call \(callees included, interrupts excluded\): median ([0-9]+), worst ([0-9]+))";
  ASSERT_TRUE(std::regex_search(text, m, std::regex("CalibrationTable::createFastCal" + calls +
                                                    R"(; without flash writes: median ([0-9]+))")))
      << text;
  EXPECT_EQ(m[1], "1");
  EXPECT_LT(std::stoull(m[4]), std::stoull(m[2])) << "the table's flash writes are part of the call";
  ASSERT_TRUE(std::regex_search(text, m, std::regex("flashWrite" + calls))) << text;
  EXPECT_GT(std::stoul(m[1]), 10u);
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Orvik::loop \(a main-loop pass\))" + calls))) << text;
  EXPECT_GT(std::stoul(m[1]), 1000u);

  // Contexts: their totals add up to the busy cycles, and each one's functions to its total.
  std::map<std::string, Context> contexts;
  std::string current;
  std::stringstream in(text);
  const std::regex head(R"(^context (.+): ([0-9]+) cycles)"), row(R"(^ +([0-9]+) +[0-9.]+% +\S)");
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, head)) {
      current = m[1];
      contexts[current].total = std::stoull(m[2]);
    } else if (!current.empty() && std::regex_search(line, m, row)) {
      contexts[current].functions += std::stoull(m[1]);
      contexts[current].lines += 1;
    }
  }
  ASSERT_TRUE(contexts.count("main loop") && contexts.count("TC5_Handler")) << text;
  unsigned long long sum = 0;
  for (const auto& [name, c] : contexts) {
    sum += c.total;
    EXPECT_EQ(c.functions, c.total) << name;
    EXPECT_GT(c.lines, 0) << name;
  }
  EXPECT_EQ(sum, busy);
}

}  // namespace
