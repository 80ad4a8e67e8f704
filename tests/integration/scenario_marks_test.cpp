// mark NAME and QUANTITY@NAME: a quantity's change since a moment of the scenario, how a script
// checks what a move did to the shaft.
#include <gtest/gtest.h>

#include "sim_process.h"

namespace {

using namespace testing_orvik;

// The README's example of checking a move, run as it stands there.
TEST(ScenarioMarks, TheReadmesExampleOfCheckingAMovePasses) {
  const std::string readme = readFile(std::string(ORVIK_SOURCE_DIR) + "/README.md");
  const size_t marker = readme.find("<!-- example: checking a move -->");
  ASSERT_NE(marker, std::string::npos) << "the README shows the example after this marker";
  const size_t open = readme.find("```\n", marker);
  const size_t close = readme.find("```", open + 4);
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos);
  const std::string example = readme.substr(open + 4, close - open - 4);
  ASSERT_NE(example.find("check shaft_deg@start > 89"), std::string::npos) << example;
  const SimRun r = runSim({"--script", "-", "--log", "none"}, example);
  EXPECT_EQ(r.status, 0) << example << r.err;
}

TEST(ScenarioMarks, AReadingIsTheChangeSinceTheLatestMarkOfThatName) {
  TempDir dir;
  const SimRun r = runSim({"--script", "-", "--log", "none", "--report", dir.file("report")}, R"(
mark a
steps 100 2000
check step_count@a == 100
wait 0.25
mark b
steps 40 2000 0
check step_count@a == 60
check step_count@b == -40
mark a
print step_count@a
check time_s@b ~ 0.02
check time_s@b > 0.0195
)");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir.file("report")), "step_count@a 0\n");
}

TEST(ScenarioMarks, AReadingOfAMarkNotYetSetOrOfNoQuantityIsRefusedBeforeTheBoardRuns) {
  const struct {
    const char* script;
    const char* message;
  } cases[] = {
      {"wait 0.01\ncheck shaft_deg@start ~ 90\nmark start\n", "<stdin>:2: 'shaft_deg@start' reads mark 'start', which no line before it sets"},
      {"mark start\nprint bogus@start\n", "<stdin>:2: unknown quantity 'bogus'"},
      {"mark start\nprint shaft_deg@\n", "<stdin>:2: 'shaft_deg@': QUANTITY@MARK names one mark"},
      {"mark a\nprint shaft_deg@a@a\n", "<stdin>:2: 'shaft_deg@a@a': QUANTITY@MARK names one mark"},
      {"mark \"start\"\n", "<stdin>:1: a mark's name is a word"},
      {"mark a.b\n", "<stdin>:1: a mark's name is a word"},
      {"mark\n", "<stdin>:1: takes 1 argument(s)"},
  };
  for (const auto& c : cases) {
    const SimRun r = runSim({"--script", "-", "--log", "none"}, c.script);
    EXPECT_EQ(r.status, 2) << c.script;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.script << r.err;
  }
}

// One line at a time (the console), a mark is found when the line runs.
TEST(ScenarioMarks, AConsoleLineReadsAMarkAnEarlierLineSet) {
  TempDir dir;
  const std::string log = dir.file("log");
  const std::string cmd = "printf '\\035check time_s@m > 0\\r\\035mark m\\r\\035wait 0.5\\r\\035check time_s@m ~ 0.5\\r"
                          "\\035check time_s@m > 1\\r' | ORVIK_SIM_LOG=" + shellQuote(log) + " " +
                          shellQuote(ORVIK_SIM_EXE) + " --engine host --speed max >/dev/null 2>" + shellQuote(dir.file("err"));
  const int w = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(w) ? WEXITSTATUS(w) : -1, 0);
  const std::string err = readFile(dir.file("err"));
  EXPECT_NE(err.find("no mark 'm' has been set (mark m)"), std::string::npos) << err;
  EXPECT_NE(err.find("check time_s@m > 1 failed: time_s@m is 0.5"), std::string::npos) << err;
  EXPECT_EQ(err.find("time_s@m ~ 0.5 failed"), std::string::npos) << err;
}

}  // namespace
