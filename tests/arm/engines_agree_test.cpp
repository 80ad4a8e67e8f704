// The same scenarios on both engines: the firmware built for this machine and the chip image
// executed as a Cortex-M0+. Command replies and log text agree byte for byte, and the shaft ends
// within a stated tolerance. The few lines whose numbers depend on when, to the cycle, the
// firmware sampled something are listed per scenario with their tolerance; only their numbers
// may differ, and the differences are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim_process.h"

namespace {

using testing_orvik::readFile;
using testing_orvik::runSim;
using testing_orvik::TempDir;

struct TimingLine {
  const char* contains;  // a line holding this text
  double tolerance;      // its numbers may differ by this much
  const char* why;
  bool angles = false;   // its numbers are angles: a full turn (65536 units, 360 degrees) apart is no difference
};

struct Scenario {
  const char* name;
  const char* script;
  double shaftToleranceDeg;
  std::vector<TimingLine> timing;
  bool underSanitizers = false;  // also in the AddressSanitizer build, where a scenario takes minutes
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Log lines made of encoder samples, in every scenario: each sample is a fresh draw of the
// sensor's noise, taken at a slightly different instant on each engine. 64 angle units are 16
// counts of the 14-bit sensor.
constexpr double kSampled = 64;

// The position the brown-out flush saves is one raw encoder reading, cached by the last main-loop
// pass before the detection. The shaft has rested 0.3 s by then (speed 0 on both engines), so the
// engines' different instants (a pass apart at most, well under a millisecond) move it by
// nothing; it rests 0.012 degrees apart at most on the two engines (the law's holding point). What
// is left is the reading's noise, 2.73 counts rms of 16384 (0.060 degrees) on each engine, drawn
// independently: 0.085 degrees rms between them. Four of those, the rest and the reply's rounding
// to 0.01 degrees.
const double kSavedAngleDeg = 4 * std::sqrt(2.0) * 2.73 * 360 / 16384 + 0.012 + 0.01;
// Where the shaft comes to rest after a STEP train: the A4954's blank-time floor leaves the
// default law's field some 35 electrical degrees off the commanded one near each full step, so
// the rotor settles anywhere within about 0.8 degrees of the commanded position (12 V, 200
// steps), and the engines' slightly different last ticks may settle it on either side.
constexpr double kRestBandDeg = 2 * 0.8;

const TimingLine kSampledLines[] = {
    {"start up encoder", kSampled, "the encoder's noise where the start-up sampled it", true},
    {"min ", kSampled, "the spread of the encoder samples the firmware averaged"},
    {"start angle", kSampled, "the start position, from the same samples", true},
    {"Previous cal distance", kSampled, "a calibration reading against the one a step before"},
    {"Angles ", kSampled, "the step measurement's two averaged positions"},
    // The same spread in drive phase units of the 200-step motor (256 a full step).
    {"phase units from its phase", kSampled * 200 * 256 / 65536, "the calibration's phase where detection held the rotor"},
};

struct Output {
  std::string out, log, report;
  int status = -1;
};

Output run(const Scenario& s, const char* engine) {
  TempDir dir;
  const std::string script = dir.write("s.scn", s.script);
  const testing_orvik::SimRun r = runSim({"--engine", engine, "--script", script, "--log", dir.file("log"),
                                          "--report", dir.file("report")});
  return Output{r.out, readFile(dir.file("log")), readFile(dir.file("report")), r.status};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// The line with its numbers taken out, and the numbers.
std::string skeleton(const std::string& line, std::vector<double>& numbers) {
  static const std::regex number(R"(-?[0-9]+(\.[0-9]+)?)");
  std::string rest;
  size_t last = 0;
  for (auto it = std::sregex_iterator(line.begin(), line.end(), number); it != std::sregex_iterator(); ++it) {
    rest += line.substr(last, static_cast<size_t>(it->position()) - last) + "#";
    numbers.push_back(std::atof(it->str().c_str()));
    last = static_cast<size_t>(it->position() + it->length());
  }
  return rest + line.substr(last);
}

void compare(const Scenario& s, const char* what, const std::string& host, const std::string& arm) {
  const auto h = lines(host), a = lines(arm);
  std::map<const TimingLine*, int> shown;
  ASSERT_EQ(h.size(), a.size()) << s.name << ": " << what << " has " << h.size() << " lines on the host engine, "
                                << a.size() << " on the Arm engine\n--- host\n" << host << "--- arm\n" << arm;
  for (size_t i = 0; i < h.size(); ++i) {
    if (h[i] == a[i]) continue;
    const TimingLine* t = nullptr;
    for (const TimingLine& k : s.timing) {
      if (t == nullptr && h[i].find(k.contains) != std::string::npos) t = &k;
    }
    for (const TimingLine& k : kSampledLines) {
      if (t == nullptr && h[i].find(k.contains) != std::string::npos) t = &k;
    }
    ASSERT_NE(t, nullptr) << s.name << ": " << what << " line " << i + 1 << " differs\n  host: " << h[i] << "\n  arm:  " << a[i];
    std::vector<double> hn, an;
    ASSERT_EQ(skeleton(h[i], hn), skeleton(a[i], an)) << s.name << ": only the numbers may differ: " << h[i] << " / " << a[i];
    for (size_t k = 0; k < hn.size(); ++k) {
      double d = std::fabs(hn[k] - an[k]);
      if (t->angles) d = std::min({d, std::fabs(d - 65536), std::fabs(d - 360)});
      EXPECT_LE(d, t->tolerance) << s.name << ": " << h[i] << " / " << a[i];
    }
    if (shown[t]++ == 0) {
      std::cout << "[ timing  ] " << s.name << ", " << what << " (" << t->why << "), first of its lines:\n  host: " << h[i]
                << "\n  arm:  " << a[i] << "\n";
    }
  }
  for (const auto& [t, n] : shown) {
    std::cout << "[ timing  ] " << s.name << ", " << what << ": " << n << " line(s) differ in numbers only (" << t->why << ")\n";
  }
}

double shaft(const std::string& report) {
  const size_t at = report.rfind("shaft_deg ");
  return at == std::string::npos ? NAN : std::atof(report.c_str() + at + 10);
}

class EnginesAgree : public ::testing::TestWithParam<Scenario> {};

TEST_P(EnginesAgree, RepliesLogAndShaft) {
  const Scenario& s = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  if (!s.underSanitizers) GTEST_SKIP() << "run in the plain build: under the sanitizers this scenario takes minutes";
#endif
  const Output host = run(s, "host"), arm = run(s, "arm");
  ASSERT_EQ(host.status, 0) << host.out << host.report;
  ASSERT_EQ(arm.status, 0) << arm.out << arm.report;
  compare(s, "USB output", host.out, arm.out);
  compare(s, "log", host.log, arm.log);
  const double h = shaft(host.report), a = shaft(arm.report);
  ASSERT_FALSE(std::isnan(h)) << host.report;
  EXPECT_NEAR(a, h, s.shaftToleranceDeg);
}

INSTANTIATE_TEST_SUITE_P(
    SharedScenarios, EnginesAgree,
    ::testing::Values(
        Scenario{"boot to the prompt and help", "wait 8\nsend \"help\\r\"\nwait 0.5\nprint shaft_deg\n", 0.05, {}, true},
        Scenario{"move 90", "wait 8\nsend \"move 90\\r\"\nwait 2\nprint shaft_deg\n", 0.1, {}},
        Scenario{"STEP at 20 kHz", "wait 8\nsteps 16000 20000\nwait 0.3\nprint shaft_deg\n", kRestBandDeg, {}},
        Scenario{"calibration",
                 "wait 8\nsend \"calibrate\\r\"\nexpect \"calibrate\" 2\nexpect \"Calibration DONE\" 120\nwait 0.5\n"
                 "print shaft_deg\n",
                 0.1,
                 {{",", kSampled, "the table of the 200 averaged readings", true}}},
        Scenario{"brown-out and restore",
                 "wait 8\nsteps 1600 2000\nwait 0.3\nbrownout\nwait 0.5\npower on\nwait 8\nsend \"eepromloc\\r\"\n"
                 "wait 0.3\nprint shaft_deg\n",
                 0.1,
                 {{" deg", kSavedAngleDeg, "the one encoder reading the brown-out flush saved, noise of its own"}}}),
    [](const ::testing::TestParamInfo<Scenario>& i) {
      std::string n;
      for (const char* c = i.param.name; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return n;
    });

}  // namespace
