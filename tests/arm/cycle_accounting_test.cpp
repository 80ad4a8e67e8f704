// The Arm engine's two ways of counting cycles, per translated block with poll loops charged
// without running (the default) and per instruction with every instruction run (the
// reference): the same run of the firmware gives the same cycle count, the same exception
// entries at the same cycles, and the same bytes on the USB port, the log and the flash. Each
// case runs both ways at once (two processes).
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <string>

#include "arm_scenarios.h"

namespace {

using namespace arm_scenarios;

struct Case {
  const char* name;
  std::string script;
  bool freshFlash = false;  // the first start: the motor measured, the fast table built and written
  std::vector<std::string> args;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Counted {
  Output out;
  std::string digest;      // all but the last line
  uint64_t skipped = 0;    // the last: poll iterations charged without running
};

Counted runCounted(const Case& c, const char* cycles) {
  TempDir dir;
  RunOptions o;
  o.freshFlash = c.freshFlash;
  o.args = c.args;
  o.args.insert(o.args.end(), {"--arm-cycles", cycles, "--arm-digest", dir.file("digest")});
  Counted r{run("arm", c.script, o), "", 0};
  r.digest = readFile(dir.file("digest"));
  const std::string last = "poll iterations skipped ";
  const size_t at = r.digest.find(last);
  if (at != std::string::npos) {
    r.skipped = std::stoull(r.digest.substr(at + last.size()));
    r.digest.erase(at);
  }
  return r;
}

class CycleAccounting : public ::testing::TestWithParam<Case> {};

TEST_P(CycleAccounting, PerBlockGivesTheCyclesEntriesAndBytesOfPerInstruction) {
  ARM_SCENARIOS_SKIP_UNDER_SANITIZERS();
  const Case& c = GetParam();
  auto block = std::async(std::launch::async, [&] { return runCounted(c, "block"); });
  const Counted reference = runCounted(c, "instruction");
  const Counted counted = block.get();
  ASSERT_EQ(reference.out.status, 0) << reference.out.err << tail(reference.out.log);
  ASSERT_EQ(counted.out.status, 0) << counted.out.err << tail(counted.out.log);
  // "cycles N", "instructions N", "exception entries N, digest H": the digest covers each
  // entry's exception number and the cycle it began at.
  ASSERT_NE(reference.digest.find("exception entries"), std::string::npos) << reference.digest;
  EXPECT_EQ(counted.digest, reference.digest);
  // Counted per block, poll loops waiting on a register that cannot change yet had iterations
  // charged without running them; the reference runs every one.
  EXPECT_GT(counted.skipped, 0u);
  EXPECT_EQ(reference.skipped, 0u);
  EXPECT_EQ(counted.out.out, reference.out.out) << "the USB transcript";
  EXPECT_EQ(counted.out.log, reference.out.log);
  EXPECT_EQ(counted.out.report, reference.out.report);
  EXPECT_EQ(counted.out.flash, reference.out.flash);
}

std::vector<Case> cases() {
  std::vector<Case> v;
  v.push_back({"first start", "expect-log \"SETUP DONE\" 20\nsend \"getsteps\\r\"\nexpect \"steps\" 1\nwait 0.05\n", true, {}});
  v.push_back({"calibration",
               "expect-log \"SETUP DONE\" 20\nsend \"calibrate\\r\"\nexpect \"Calibration DONE\" 120\nwait 0.2\n"
               "print shaft_deg\n", false, {}});
  v.push_back({"ramp to 20 kHz and back",
               "expect-log \"SETUP DONE\" 20\nwait 0.2\nsteps 8000 20000 1 0.2\nsteps 8000 20000 0 0.2\nwait 0.2\n"
               "send \"looptime\\r\"\nexpect \"us\" 1\nprint shaft_deg\nprint step_count\n", false, {}});
  // The races the tests in races_test.cpp look for, shortened: the step count read during a
  // train, settings rewritten during one, the history stream across millisecond ticks, and a
  // brown-out during a settings write.
  v.push_back({"getsteps during a train",
               "expect-log \"SETUP DONE\" 20\nwait 0.2\nsend \"" + repeat("getsteps\\r", 200) +
                   "\"\nsteps 16000 20000 1 0.1\nwait 0.2\nprint shaft_deg\n", false, {}});
  v.push_back({"settings during a train",
               "expect-log \"SETUP DONE\" 20\nwait 0.2\nsend \"errorlimit 1.9\\r\"\nsteps 1200 2000\nwait 0.2\n"
               "send \"spid 0.9 0.0001 0.01\\r\"\nsteps 1200 2000\nwait 0.2\nsend \"getsteps\\r\"\nwait 0.05\n", false, {}});
  v.push_back({"history stream", "expect-log \"SETUP DONE\" 20\nwait 0.2\nsend \"data 1\\r\"\nwait 0.05\n"
                                 "steps 3200 10000 1 0.1\nwait 0.2\nsend \"data 0\\r\"\nwait 0.05\n", false, {}});
  v.push_back({"brown-out during a settings write",
               "expect-log \"SETUP DONE\" 20\nsend \"setpos 120\\r\"\nwait 0.05\nsend \"errorlimit 2.3\\r\"\n"
               "wait 0.004\nbrownout\npower on\nexpect-log \"SETUP DONE\" 20\nsend \"errorlimit\\r\"\n"
               "expect \"errorLimit\" 2\nsend \"eepromloc\\r\"\nexpect \" deg\" 2\nwait 0.02\n",
               false,
               {"--display", "off"}});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CycleAccounting, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
