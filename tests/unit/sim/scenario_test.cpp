// The scenario language: words, strings with escapes, comments, and line-numbered errors.
#include "runner/scenario.h"

#include <gtest/gtest.h>

#include <sstream>

#include "runner/verbs.h"
#include "scenario_cases.h"

namespace sim {
namespace {

TEST(ScenarioTokens, WordsStringsEscapesAndComments) {
  auto t = tokenizeScenarioLine("send \"a b\\n\\r\\x41\\\"\\\\\" 1.5 # rest");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].text, "send");
  EXPECT_FALSE(t[0].quoted);
  EXPECT_EQ(t[1].text, "a b\n\rA\"\\");
  EXPECT_TRUE(t[1].quoted);
  EXPECT_EQ(t[2].text, "1.5");
  EXPECT_TRUE(tokenizeScenarioLine("   # only a comment").empty());
  EXPECT_EQ(tokenizeScenarioLine("expect \"# not a comment\"")[1].text, "# not a comment");
}

// What the dashboard and the failure messages write as a scenario string reads back as the
// bytes it was made from: every byte value, a hex digit right after a \x escape, a '#'.
TEST(ScenarioTokens, AQuotedStringReadsBackAsTheBytesItWasMadeFrom) {
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  for (const std::string& bytes : {every, std::string("\x01" "a\x7f" "F # \"q\"\\"), std::string("")}) {
    const auto t = tokenizeScenarioLine("send " + quoteForDisplay(bytes) + " # comment");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t[1].quoted);
    EXPECT_EQ(t[1].text, bytes);
  }
}

TEST(ScenarioTokens, MalformedStringsAreRejectedWithAReason) {
  for (const char* bad : {"send \"open", "send \"bad \\q escape\"", "send \"x\\", "send ab\"c", "send \"\\xZZ\""}) {
    EXPECT_THROW(tokenizeScenarioLine(bad), std::invalid_argument) << bad;
  }
}

TEST(ScenarioParse, BadLinesNameTheirLineNumber) {
  const RefusedScenario cases[] = {
      {"wait 1\nfrobnicate 2\n", ":2: unknown command 'frobnicate'"},
      {"wait\n", ":1: takes 1 argument(s)"},
      {"\n\nwait -1\n", ":3: the time in seconds must not be negative"},
      {"wait 1s\n", ":1: the time in seconds must be a number"},
      {"pin STEP 2\n", ":1: the level is 0 or 1"},
      {"pin FOO 1\n", ":1: the pin is STEP, DIR, ENABLE or A3"},
      {"check error_pin = 1\n", ":1: OP is one of"},
      {"expect-log Power\n", ":1: the text must be a string"},
      {"expect-log \"x\" soon\n", ":1: the time in seconds must be a number"},
      {"\"wait\" 1\n", ":1: a line starts with a command"},
      {"wait 1e400\n", ":1: the time in seconds must be a number"},
  };
  expectRefused(cases);
}

// Every verb checks its whole line when the file is read, with the reason.
TEST(ScenarioParse, EachVerbRefusesABadLineWithItsReason) {
  const RefusedScenario cases[] = {
      {"steps 10\n", ":1: takes 2 to 4 arguments"},
      {"steps 1.5 100\n", ":1: COUNT is a whole number"},
      {"steps 10 0\n", ":1: RATE_HZ is above 0"},
      {"steps 10 100 2\n", ":1: DIR is 0 or 1"},
      {"steps 10 100 1 -1\n", ":1: RAMP_SECONDS is from 0 to 100000"},
      // What the step source cannot represent: a ramp whose arithmetic underflows to no time (the
      // train then never ended), and trains whose last pulse lies beyond any wait.
      {"wait 1\n\nsteps 200 20000 1 1e-300\n", ":3: the ramp is 0 (none) or at least 1e-9 s"},
      {"steps 1000000000000 1\n", ":1: the train would last 1e+12 s (at most 10000000)"},
      {"steps 10 1e-300\n", ":1: the train would last"},
      {"steps 10 1e-300 1 1\n", ":1: the train would last"},
      {"stepfile /nonexistent/steps.txt\n", ":1: cannot open the step file"},
      {"load 11\n", ":1: NEWTON_METRES is from -10 to 10"},
      {"supply -1\n", ":1: VOLTS is from 0 to 60"},
      {"stops 10 5\n", ":1: MIN_DEG must be below MAX_DEG"},
      {"stops on\n", ":1: give MIN_DEG MAX_DEG, or off"},
      {"power up\n", ":1: the argument is off or on"},
      {"brownout 0\n", ":1: the fall rate must be above 0"},
      {"brownout 1e-300\n", ":1: the fall rate is too small"},
      {"press SW4\n", ":1: the button is SW1, SW2 or SW3"},
      {"press SW1 -2\n", ":1: the time in seconds must not be negative"},
      {"print \"shaft_deg\"\n", ":1: a quantity name is a plain word"},
      {"reset now\n", ":1: takes 0 argument(s)"},
      {"send \"a\" \"b\"\n", ":1: takes 1 argument(s)"},
      {"uart1 abc\n", ":1: the text must be a string in double quotes"},
      {"expect-uart1 \"x\" 1 2\n", ":1: takes 1 to 2 arguments"},
  };
  expectRefused(cases);
}

TEST(ScenarioParse, GoodFileKeepsLineNumbers) {
  std::istringstream in("# header\nwait 0.5\n\npin ENABLE 0  # low\nprint error_pin\ncheck red_led ~ 1\n");
  Scenario s = parseScenario(in, "ok.scn", standardVerbs());
  ASSERT_EQ(s.lines.size(), 4u);
  EXPECT_EQ(s.lines[0].number, 2);
  EXPECT_EQ(s.lines[1].number, 4);
  EXPECT_EQ(s.lines[3].verb, "check");
  // Each line comes out of the parser with its action bound, and the quantities it reads listed
  // for the check against the board.
  for (const ScenarioLine& l : s.lines) EXPECT_TRUE(static_cast<bool>(l.action)) << l.verb;
  EXPECT_EQ(s.lines[2].quantities, std::vector<std::string>{"error_pin"});
  EXPECT_EQ(s.lines[3].quantities, std::vector<std::string>{"red_led"});
  EXPECT_TRUE(s.lines[0].quantities.empty());
}

}  // namespace
}  // namespace sim
