// SIGTERM, SIGINT and SIGHUP end a run within a fraction of a second, with the flash file written
// as at any end. They were ignored while a line ran (a 5 MHz STEP train from the dashboard kept
// the board at a few per cent of real time with nothing checking), or killed a script's process
// at once, losing the session's flash changes; closing the terminal of an interactive session
// (SIGHUP) lost them too. Under nohup a hang-up is let be.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sim_process.h"

extern char** environ;

namespace {

using namespace testing_orvik;
using Clock = std::chrono::steady_clock;

// orvik-sim started in the background, its report (print lines) and stderr in files.
struct Background {
  pid_t pid = -1;
  std::string report, err;

  // `wrapper`: a command orvik-sim runs under (nohup), or none.
  Background(const TempDir& dir, const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {})
      : report(dir.file("report")), err(dir.file("err")) {
    // The host engine, as runSim's runs: under the sanitizers its image lays the flash areas out
    // otherwise than the chip image, so the two engines do not share a flash file there.
    std::vector<std::string> all = wrapper;
    all.insert(all.end(), {ORVIK_SIM_EXE, "--engine", "host"});
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--report", report, "--log", "none"});
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawnp(&pid, all[0].c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Sends `sig` to the run while it is still ours to signal (never to pid -1, every process).
  bool signal(int sig) { return pid > 0 && kill(pid, sig) == 0; }
  // Waits (up to `limit`) until the report holds `text`.
  bool reported(const std::string& text, std::chrono::seconds limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      if (readFile(report).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The exit status once the process has ended, or -1 if it is still running after `limit`.
  int exitWithin(std::chrono::milliseconds limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      int w = 0;
      if (waitpid(pid, &w, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(w) ? WEXITSTATUS(w) : 1000 + WTERMSIG(w);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
};

TEST(OrvikSimSignals, ATermDuringA5MHzTrainEndsTheRunAndWritesTheFlashFile) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string flash = dir.file("board.flash");
    // A setting changed in the session, then a train that would run for hours of virtual time.
    Background sim(dir, {"--flash", flash, "--script", dir.write("train.scn", R"(expect-log "SETUP DONE!" 20
send "microsteps 32\r"
expect "microsteps 32" 1
print time_s
steps 99999999999 5000000
print step_count
)")});
    ASSERT_TRUE(sim.reported("time_s", std::chrono::seconds(60)))
        << "exit " << sim.exitWithin(std::chrono::milliseconds(1)) << ": " << readFile(sim.err);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well into the train
    ASSERT_TRUE(sim.signal(sig));
    // Well within this bound (the figure is tools/bench/stop_latency.sh's); before, SIGTERM killed
    // the process at once, without the flash file.
    const int status = sim.exitWithin(std::chrono::seconds(10));
    ASSERT_NE(status, -1) << "still running 10 s after the signal";
    EXPECT_EQ(status, 128 + sig) << readFile(sim.err);
    EXPECT_NE(readFile(sim.err).find("stopped by " + name + " at "),
              std::string::npos)
        << readFile(sim.err);
    EXPECT_NE(readFile(sim.err).find("(line 5)"), std::string::npos) << readFile(sim.err);
    EXPECT_EQ(readFile(sim.report).find("step_count"), std::string::npos) << "the line after the train did not run";

    // The next run starts from what the stopped one had stored.
    const SimRun next = runSim({"--flash", flash, "--log", "none", "--script",
                                dir.write("next.scn", "expect-log \"SETUP DONE!\" 20\nsend \"microsteps\\r\"\n"
                                                      "expect \"microsteps 32\" 1\n")});
    EXPECT_EQ(next.status, 0) << next.err << next.out;
  }
}

// Started under nohup, the run takes no notice of a hang-up: it goes on without a terminal.
TEST(OrvikSimSignals, AHangUpUnderNohupIsLetBe) {
  TempDir dir;
  Background sim(dir, {"--script", dir.write("wait.scn", R"(expect-log "SETUP DONE!" 20
print time_s
wait 3600
print step_count
)")}, {"nohup"});
  ASSERT_TRUE(sim.reported("time_s", std::chrono::seconds(60)))
      << "exit " << sim.exitWithin(std::chrono::milliseconds(1)) << ": " << readFile(sim.err);
  ASSERT_TRUE(sim.signal(SIGHUP));
  EXPECT_EQ(sim.exitWithin(std::chrono::milliseconds(500)), -1) << "ended on the hang-up: " << readFile(sim.err);
  ASSERT_TRUE(sim.signal(SIGTERM));
  EXPECT_EQ(sim.exitWithin(std::chrono::seconds(10)), 128 + SIGTERM) << readFile(sim.err);
}

}  // namespace
