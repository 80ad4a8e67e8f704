// First start on the default board, for every motor the board may meet: 200 and 400 full
// steps, wired as built and reversed, either encoder, at 12 V and 24 V. The A4954's blank time
// puts a current floor under every driven coil (0.56 A at 12 V, 1.1 A at 24 V); with it the
// step measurement once read a 400-step motor as a 200-step one, and a reversed motor, detected
// rightly, closed its loop on a calibration table made with the other wiring and ran away at
// some 900 rpm after "SETUP DONE!". Each row checks the stored step count and wiring, that the
// shaft holds still after start-up, and that testcal reports under a tenth of a degree (after a
// calibration where the built-in table does not fit).
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include "sim_process.h"

namespace {

using testing_orvik::readFile;
using testing_orvik::runSim;
using testing_orvik::TempDir;

struct Row {
  unsigned steps;
  bool reversed;
  const char* encoder;
  double volts;
  const char* engine = "host";
  bool testcal = true;  // the Arm rows check start-up only: a calibration takes minutes there
};

std::string name(const Row& r) {
  return std::to_string(r.steps) + " steps, " + (r.reversed ? "reversed" : "normal") + ", " + r.encoder + ", " +
         std::to_string(static_cast<int>(r.volts)) + " V, " + r.engine + " engine";
}

// A reversed motor cannot use the table built in for the motor wired as built: start-up says so
// and waits for a calibration, after which it starts. Either way the shaft is printed twice, a
// second apart, once start-up is over (by 10 s).
std::string script(const Row& r) {
  std::string s;
  if (r.reversed) {
    s += "wait 10\nprint shaft_deg\nwait 1\nprint shaft_deg\n";
    if (!r.testcal) return s;
    s += "send \"calibrate\\r\"\nexpect \"Calibration DONE\" 200\nexpect-log \"SETUP DONE!\" 30\n";
  } else {
    s += "expect-log \"SETUP DONE!\" 30\n";
  }
  s += "wait 0.5\nprint shaft_deg\nwait 1\nprint shaft_deg\n";
  if (r.testcal) s += "send \"testcal\\r\"\nexpect \"degrees\" 200\nexpect \":>\"\n";
  return s;
}

struct Result {
  testing_orvik::SimRun run;
  std::string log, report;
};

Result start(const Row& r) {
  TempDir dir;
  const std::string scn = dir.write("s.scn", script(r));
  Result res;
  res.run = runSim({"--engine", r.engine, "--script", scn, "--motor", std::to_string(r.steps), "--wiring",
                    r.reversed ? "reversed" : "normal", "--encoder", r.encoder, "--supply",
                    std::to_string(r.volts), "--log", dir.file("log"), "--report", dir.file("report")});
  res.log = readFile(dir.file("log"));
  res.report = readFile(dir.file("report"));
  return res;
}

std::vector<double> shaftPrints(const std::string& report) {
  std::vector<double> v;
  static const std::regex line(R"(shaft_deg (-?[0-9.e+-]+))");
  for (auto it = std::sregex_iterator(report.begin(), report.end(), line); it != std::sregex_iterator(); ++it) {
    v.push_back(std::stod((*it)[1].str()));
  }
  return v;
}

// The last value a "name %d" log line gave.
int logged(const std::string& log, const std::string& what) {
  const std::regex line(what + R"( (-?[0-9]+))");
  int v = -1;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    v = std::stoi((*it)[1].str());
  }
  return v;
}

TEST(MotorDetection, EveryMotorWiringEncoderAndSupplyIsDetectedHoldsStillAndTestsItsCalibration) {
  std::vector<Row> rows;
  for (unsigned steps : {200u, 400u}) {
    for (bool reversed : {false, true}) {
      for (const char* encoder : {"as5047d", "as5048a"}) {
        for (double volts : {12.0, 24.0}) rows.push_back(Row{steps, reversed, encoder, volts});
      }
    }
  }
  // Two rows on the chip image itself, start-up only.
  rows.push_back(Row{200, true, "as5047d", 12, "arm", false});
  rows.push_back(Row{400, false, "as5048a", 24, "arm", false});

  // Each row is a process of its own: they run side by side.
  std::vector<std::future<Result>> runs;
  for (const Row& r : rows) runs.push_back(std::async(std::launch::async, start, r));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const Result res = runs[i].get();
    SCOPED_TRACE(name(r));
    EXPECT_EQ(res.run.status, 0) << res.run.out << res.report;
    // Held: a second apart the shaft has not moved by more than a tenth of a full step.
    const std::vector<double> shaft = shaftPrints(res.report);
    ASSERT_GE(shaft.size(), 2u) << res.report;
    for (size_t k = 0; k + 1 < shaft.size(); k += 2) {
      EXPECT_NEAR(shaft[k + 1], shaft[k], 0.1 * 360.0 / r.steps) << "print " << k << " of " << res.report;
    }
    if (r.reversed) {
      std::smatch m;
      const bool refused =
          std::regex_search(res.log, m, std::regex(R"(Calibration does not fit this motor \(wiring ([0-9]+), ([0-9]+) steps\))"));
      EXPECT_TRUE(refused) << "the built-in table refused";
      if (refused) {
        EXPECT_EQ(m[1].str(), "0");
        EXPECT_EQ(m[2].str(), std::to_string(r.steps));
      }
    }
    if (!r.reversed || r.testcal) {  // started, with the record stored
      EXPECT_EQ(logged(res.log, "fullSteps"), static_cast<int>(r.steps)) << res.log;
      EXPECT_EQ(logged(res.log, "motorWiring"), r.reversed ? 0 : 1) << res.log;
    }
    if (r.testcal) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(res.run.out, m, std::regex(R"(Max error is ([0-9.]+) degrees)"))) << res.run.out;
      EXPECT_LT(std::stod(m[1].str()), 0.1) << "testcal";
      RecordProperty(name(r) + " testcal", m[1].str());
    }
  }
}

}  // namespace
