// Watching the board changes nothing it does: the same scenario with and without each observer
// (--trace at a fine period, --bus-trace, --profile on the Arm engine, --web with no browser
// attached) gives the same USB transcript and the same record of the world's shaft, byte for
// byte, on both engines. Once a trace row made the Arm engine recount its deadline from a fresh
// look at the clock while nothing else did, so a traced run took a pending interrupt some
// cycles earlier and read `readpos` 0.06 degrees apart from the run without it. Later: a TC5
// overflow re-armed by the tick's enable, due before the chip's next planned look, waited for
// the next access unless a trace row had made the chip look (the host engine took that tick only
// after the main loop's next critical section);
// and the Arm engine charged an access the whole nanoseconds it took rounded down to cycles,
// running past a SysTick wrap by a cycle unless a trace row had re-counted its deadline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_process.h"

namespace {

using testing_orvik::readFile;
using testing_orvik::runSim;
using testing_orvik::TempDir;

// Start-up, a move, a STEP train and the replies that report the position, with the shaft and
// a coil current printed every 20 ms throughout.
std::string scenario() {
  std::string s = "expect-log \"SETUP DONE!\" 30\n";
  const auto record = [&s](int rows) {
    for (int i = 0; i < rows; ++i) s += "wait 0.02\nprint shaft_deg\nprint coil_a_ma\n";
  };
  record(10);
  s += "send \"move 90\\r\"\nexpect \":>\"\n";
  record(40);
  s += "send \"readpos\\r\"\nexpect \":>\"\n";
  s += "steps 3200 20000 1 0.05\n";
  record(10);
  s += "send \"readpos\\r\"\nexpect \":>\"\nsend \"geterror\\r\"\nexpect \":>\"\n";
  return s;
}

struct Observed {
  std::string transcript, shaft;
  int status;
};

Observed run(const char* engine, const std::vector<std::string>& observer) {
  TempDir dir;
  std::vector<std::string> args = {"--engine", engine, "--script", dir.write("s.scn", scenario()), "--log", "none",
                                   "--report", dir.file("report")};
  for (const std::string& a : observer) args.push_back(a == "FILE" ? dir.file("observed") : a);
  const testing_orvik::SimRun r = runSim(args);
  return Observed{r.out, readFile(dir.file("report")), r.status};
}

TEST(Observers, ChangeNothingTheBoardDoesOnEitherEngine) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // FILE: a file of the run's own
    bool armOnly;
  };
  const std::vector<Case> observers = {
      {"--trace every 100 us", {"--trace", "FILE", "--trace-period", "100"}, false},
      {"--bus-trace", {"--bus-trace", "/dev/null"}, false},
      {"--profile", {"--profile", "FILE"}, true},
      {"--web with no browser", {"--web", "0"}, false},
  };
  for (const char* engine : {"host", "arm"}) {
    const Observed plain = run(engine, {});
    ASSERT_EQ(plain.status, 0) << engine << ":\n" << plain.transcript;
    ASSERT_NE(plain.shaft.find("shaft_deg"), std::string::npos) << engine;
    for (const Case& c : observers) {
      if (c.armOnly && std::string(engine) != "arm") continue;
      const Observed watched = run(engine, c.args);
      EXPECT_EQ(watched.status, 0) << engine << ", " << c.what;
      EXPECT_EQ(watched.transcript, plain.transcript) << engine << ", " << c.what << ": the USB transcript differs";
      EXPECT_EQ(watched.shaft, plain.shaft) << engine << ", " << c.what << ": the shaft's record differs";
    }
  }
}

}  // namespace
