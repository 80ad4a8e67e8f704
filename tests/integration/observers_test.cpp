// Watching the board changes nothing it does: the same scenario with and without each observer
// (--trace at a fine period, --bus-trace, --profile on the Arm engine, --history, --web with no
// browser attached) gives the same USB transcript and the same record of the world's shaft,
// byte for byte, on both engines. Once a trace row made the Arm engine recount its deadline from a fresh
// look at the clock while nothing else did, so a traced run took a pending interrupt some
// cycles earlier and read `readpos` 0.06 degrees apart from the run without it. Later: a TC5
// overflow re-armed by the tick's enable, due before the chip's next planned look, waited for
// the next access unless a trace row had made the chip look (the host engine took that tick only
// after the main loop's next critical section);
// and the Arm engine charged an access the whole nanoseconds it took rounded down to cycles,
// running past a SysTick wrap by a cycle unless a trace row had re-counted its deadline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim_process.h"

namespace {

using testing_orvik::readFile;
using testing_orvik::runSim;
using testing_orvik::TempDir;

// Start-up, a move with the history stream on, a STEP train and the replies that report the
// position, with the shaft and a coil current printed every 20 ms throughout.
std::string scenario() {
  std::string s = "expect-log \"SETUP DONE!\" 30\n";
  const auto record = [&s](int rows) {
    for (int i = 0; i < rows; ++i) s += "wait 0.02\nprint shaft_deg\nprint coil_a_ma\n";
  };
  record(10);
  s += "send \"data 1\\r\"\nexpect \":>\"\n";
  s += "send \"move 90\\r\"\nexpect \":>\"\n";
  record(40);
  s += "send \"data 0\\r\"\nwait 0.05\n";
  s += "send \"readpos\\r\"\nexpect \":>\"\n";
  s += "steps 3200 20000 1 0.05\n";
  record(10);
  s += "send \"readpos\\r\"\nexpect \":>\"\nsend \"geterror\\r\"\nexpect \":>\"\n";
  return s;
}

struct Observed {
  std::string transcript, shaft, file;  // file: what the observer wrote to FILE
  int status;
};

Observed run(const char* engine, const std::vector<std::string>& observer) {
  TempDir dir;
  std::vector<std::string> args = {"--engine", engine, "--script", dir.write("s.scn", scenario()), "--log", "none",
                                   "--report", dir.file("report")};
  for (const std::string& a : observer) args.push_back(a == "FILE" ? dir.file("observed") : a);
  const testing_orvik::SimRun r = runSim(args);
  return Observed{r.out, readFile(dir.file("report")), readFile(dir.file("observed")), r.status};
}

std::vector<std::string> split(const std::string& s, char by) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, by);) out.push_back(part);
  return out;
}

// The history file holds the move: every packet of the stream decoded, in order, the actual
// location going from the start to 90 degrees.
void checkHistory(const std::string& csv) {
  const std::vector<std::string> lines = split(csv, '\n');
  ASSERT_GE(lines.size(), 2u) << csv;
  EXPECT_EQ(lines[0], "time_s,micros_us,desired_loc,actual_loc,angle,current_ma,desired_deg,actual_deg,error_deg,"
                      "field_deg");
  struct Row {
    double t, micros, actualDeg, desiredDeg;
  };
  std::vector<Row> rows;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = split(lines[i], ',');
    ASSERT_EQ(f.size(), 10u) << "row " << i << ": " << lines[i];
    rows.push_back({std::atof(f[0].c_str()), std::atof(f[1].c_str()), std::atof(f[7].c_str()), std::atof(f[6].c_str())});
  }
  // The stream runs about a second at a record every 166 us (the tick), less what the 63-record
  // ring drops while the main loop is busy.
  EXPECT_GT(rows.size(), 2000u);
  for (size_t i = 1; i < rows.size(); ++i) {
    ASSERT_GE(rows[i].t, rows[i - 1].t) << "row " << i + 1 << " arrived before the one above it";
    ASSERT_GT(rows[i].micros, rows[i - 1].micros) << "row " << i + 1 << " was written before the one above it";
  }
  EXPECT_LT(std::fabs(rows.front().actualDeg - rows.front().desiredDeg), 1.8) << "the shaft stood before the move";
  EXPECT_NEAR(rows.back().desiredDeg - rows.front().desiredDeg, 90.0, 0.2) << "the move is 90 degrees";
  EXPECT_LT(std::fabs(rows.back().actualDeg - rows.back().desiredDeg), 1.8) << "the shaft followed the move";
  // Past the records the ring held before `data 1`, each arrives within a few ms of being made:
  // the firmware's clock and the arrival times keep step.
  const Row& later = rows[rows.size() / 2];
  const double drift = (rows.back().t - later.t) - (rows.back().micros - later.micros) / 1e6;
  EXPECT_LT(std::fabs(drift), 0.005);
}

TEST(Observers, ChangeNothingTheBoardDoesOnEitherEngine) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // FILE: a file of the run's own
    bool armOnly;
    std::function<void(const std::string&)> checkFile;
  };
  const std::vector<Case> observers = {
      {"--trace every 100 us", {"--trace", "FILE", "--trace-period", "100"}, false, nullptr},
      {"--bus-trace", {"--bus-trace", "/dev/null"}, false, nullptr},
      {"--profile", {"--profile", "FILE"}, true, nullptr},
      {"--history", {"--history", "FILE"}, false, checkHistory},
      {"--web with no browser", {"--web", "0"}, false, nullptr},
  };
  for (const char* engine : {"host", "arm"}) {
    const Observed plain = run(engine, {});
    ASSERT_EQ(plain.status, 0) << engine << ":\n" << plain.transcript;
    ASSERT_NE(plain.shaft.find("shaft_deg"), std::string::npos) << engine;
    for (const Case& c : observers) {
      if (c.armOnly && std::string(engine) != "arm") continue;
      SCOPED_TRACE(std::string(engine) + ", " + c.what);
      const Observed watched = run(engine, c.args);
      EXPECT_EQ(watched.status, 0);
      EXPECT_EQ(watched.transcript, plain.transcript) << "the USB transcript differs";
      EXPECT_EQ(watched.shaft, plain.shaft) << "the shaft's record differs";
      if (c.checkFile) c.checkFile(watched.file);
    }
  }
}

}  // namespace
