// orvik-sim's motor world from the command line: the trace file, the load, supply and stops
// verbs, and the options and arguments it refuses.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "sim_process.h"

namespace {

using namespace testing_orvik;

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) out.push_back(field);
  if (!line.empty() && line.back() == sep) out.push_back("");
  return out;
}

TEST(MotorCli, TraceHasTheFixedColumnsAndARowEveryPeriod) {
  TempDir dir;
  const SimRun r = runSim({"--script", "-", "--log", "none", "--trace", dir.file("t.csv"), "--trace-period", "2500"},
                          "wait 0.02\nsupply 24\nwait 0.0101\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream csv(readFile(dir.file("t.csv")));
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  const std::vector<std::string> header = split(line, ',');
  const std::vector<std::string> fixed = {"time_s", "shaft_deg", "speed_rpm", "coil_a_ma", "coil_b_ma", "step_count",
                                          "error_pin"};
  ASSERT_GE(header.size(), fixed.size() + 1);
  EXPECT_EQ(std::vector<std::string>(header.begin(), header.begin() + 7), fixed);
  size_t supplyCol = 0;
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == "supply_v") supplyCol = i;
  }
  ASSERT_NE(supplyCol, 0u) << line;

  std::vector<std::vector<std::string>> rows;
  while (std::getline(csv, line)) rows.push_back(split(line, ','));
  ASSERT_EQ(rows.size(), 13u) << "rows at 0, 2.5, ... 30 ms";
  for (size_t k = 0; k < rows.size(); ++k) {
    ASSERT_EQ(rows[k].size(), header.size()) << "row " << k;
    EXPECT_NEAR(std::stod(rows[k][0]), 0.0025 * k, 1e-12) << "row " << k;
    EXPECT_EQ(std::stod(rows[k][supplyCol]), k * 2.5 <= 20 ? 12.0 : 24.0) << "row " << k;
  }
}

TEST(MotorCli, LoadSupplyAndStopsActOnTheWorld) {
  // The firmware does not drive the coils here: only the detent torque (0.022 N·m) holds the
  // rotor, so 0.1 N·m turns it back onto the lower stop, and -0.1 onto the upper one.
  const SimRun r = runSim({"--script", "-", "--log", "none"},
                          "check supply_v == 12\nsupply 0\ncheck supply_v == 0\n"
                          "stops -10 20\nload 0.1\nwait 0.5\ncheck shaft_deg == -10\ncheck load_nm == 0.1\n"
                          "load -0.1\nwait 0.5\ncheck shaft_deg == 20\ncheck speed_rpm == 0\n"
                          "stops off\nwait 0.2\ncheck shaft_deg > 25\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(MotorCli, RefusesBadMotorArgumentsAndOptions) {
  const struct {
    std::vector<std::string> args;
    std::string script, message;
  } cases[] = {
      {{}, "load\n", "<stdin>:1: takes 1 argument(s)"},
      {{}, "load heavy\n", "NEWTON_METRES must be a number"},
      {{}, "load 20\n", "NEWTON_METRES is from -10 to 10"},
      {{}, "supply -1\n", "VOLTS is from 0 to 60"},
      {{}, "supply 61\n", "VOLTS is from 0 to 60"},
      {{}, "stops 10 -10\n", "MIN_DEG must be below MAX_DEG"},
      {{}, "stops on\n", "give MIN_DEG MAX_DEG, or off"},
      {{"--motor", "300"}, "", "--motor needs 200 or 400"},
      {{"--wiring", "sideways"}, "", "--wiring needs normal or reversed"},
      {{"--trace-period", "0"}, "", "--trace-period needs microseconds from 1 to 10000000"},
      {{"--trace-period", "soon"}, "", "--trace-period needs a number"},
      {{"--trace", "/nonexistent-dir/t.csv"}, "", "cannot write the trace file '/nonexistent-dir/t.csv'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--script", "-", "--log", "none"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const SimRun r = runSim(args, c.script);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
