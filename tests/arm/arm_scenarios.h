// Scenario runs of the firmware through orvik-sim on the host and Arm engines side by side, for
// the tests that check what the board did on each engine and where the engines differ.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim_process.h"

namespace arm_scenarios {

using testing_orvik::readFile;
using testing_orvik::runSim;
using testing_orvik::TempDir;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Seconds of virtual time with the main loop busy are seconds of wall time on the Arm engine,
// many more under the sanitizers.
#define ARM_SCENARIOS_SKIP_UNDER_SANITIZERS() \
  if (::arm_scenarios::kSanitized) GTEST_SKIP() << "run in the plain build: seconds of virtual time on the Arm engine"

// One microstep of the default board (200 full steps, 16 microsteps) [degrees]. A STEP pulse
// counted wrong moves the commanded position by this much; the shaft at rest under the simple
// law stays within 0.035 degrees of its target, so half a microstep tells the two apart.
inline constexpr double kMicrostepDeg = 360.0 / 3200;
inline constexpr double kHalfMicrostepDeg = kMicrostepDeg / 2;

// A raw encoder reading carries 2.73 counts rms of noise (0.060 degrees); two independent ones
// differ by 0.085 degrees rms: four of those.
inline const double kTwoSamplesDeg = 4 * std::sqrt(2.0) * 2.73 * 360 / 16384;

inline const char* const kEngines[] = {"host", "arm"};

// A flash file of the default board after its first start: the motor measured and stored, the
// built-in calibration table, the power-loss ring with no record. Made once by the host engine.
// The flash areas a flash file holds: its last bytes, as many as its header's size field (at
// byte 12) says; empty for anything that is not a flash file.
inline std::vector<uint8_t> flashFileContent(const std::string& f) {
  if (f.size() < 16 || f.compare(0, 8, "ORVKFLSH") != 0) return {};
  uint32_t size = 0;
  for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(f[12 + static_cast<size_t>(i)]);
  if (size > f.size() - 16) return {};
  return std::vector<uint8_t>(f.end() - static_cast<std::ptrdiff_t>(size), f.end());
}

inline const std::string& baseFlash() {
  static TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.file("base.flash");
    const testing_orvik::SimRun r = runSim({"--script", dir.write("first.scn", "expect-log \"SETUP DONE\" 20\n"), "--flash",
                                            p, "--log", "none", "--blank-time", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    return p;
  }();
  return path;
}

// These scenarios compare the engines, and the firmware's counting, to within half a microstep
// of the shaft. The default board's A4954 puts a current floor under every driven coil (its
// blank time), which leaves the default law a rest band of some 0.8 degrees around the command
// and would hide a pulse counted wrong; so they run with the floor taken away (--blank-time 0,
// an ideal comparator). The default board itself is tested in tests/integration (Controller,
// MotorDetection, with rows on this engine) and measured by tools/bench/shaft_accuracy.
struct RunOptions {
  bool trace = false;       // a --trace file, a row every 50 us
  bool freshFlash = false;  // start from the program image instead of the base flash file
  bool currentFloor = false;  // the A4954's blank-time current floor, as on the default board
  std::vector<std::string> args;  // more orvik-sim options (--motor 400, --supply 0, ...)
};

struct Output {
  std::string engine, out, log, report, trace;
  std::vector<uint8_t> flash;  // the flash file's content (the flash areas) after the run
  int status = -1;
  std::string err;
};

// Runs `script` on `engine` with its own flash file.
inline Output run(const std::string& engine, const std::string& script, const RunOptions& o = {}) {
  TempDir dir;
  const std::string flash = dir.file("board.flash");
  if (!o.freshFlash) dir.write("board.flash", readFile(baseFlash()));
  std::vector<std::string> args = {"--engine", engine, "--script", dir.write("s.scn", script), "--flash", flash,
                                   "--log", dir.file("log"), "--report", dir.file("report")};
  if (o.trace) args.insert(args.end(), {"--trace", dir.file("trace.csv"), "--trace-period", "50"});
  if (!o.currentFloor) args.insert(args.end(), {"--blank-time", "0"});
  args.insert(args.end(), o.args.begin(), o.args.end());
  const testing_orvik::SimRun r = runSim(args);
  Output out{engine, r.out, readFile(dir.file("log")), readFile(dir.file("report")), "", {}, r.status, r.err};
  if (o.trace) out.trace = readFile(dir.file("trace.csv"));
  out.flash = flashFileContent(readFile(flash));
  return out;
}

// The same script on both engines at once (two processes): host first, then arm.
// Both engines at once, each with the script `scriptFor` gives for it ("host", "arm").
template <typename ScriptFor>
std::vector<Output> runBothWith(ScriptFor scriptFor, const RunOptions& o = {}) {
  auto host = std::async(std::launch::async, [&] { return run("host", scriptFor("host"), o); });
  auto arm = std::async(std::launch::async, [&] { return run("arm", scriptFor("arm"), o); });
  return {host.get(), arm.get()};
}

inline std::vector<Output> runBoth(const std::string& script, const RunOptions& o = {}) {
  return runBothWith([&](const std::string&) { return script; }, o);
}

// The values of one quantity's `print` lines, in order.
inline std::vector<double> printedValues(const std::string& report, const std::string& name) {
  std::vector<double> v;
  std::stringstream in(report);
  for (std::string n, value; in >> n >> value;) {
    if (n == name) v.push_back(std::atof(value.c_str()));
  }
  return v;
}

inline std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// The first time of the trace at or after `from` [s] at which the ERROR output is high after
// having been low, or -1.
inline double errorHighAfter(const std::string& trace, double from) {
  std::stringstream in(trace);
  std::string line;
  std::getline(in, line);  // header: time_s, ..., error_pin is the 7th column
  bool low = false;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream l(line);
    for (std::string c; std::getline(l, c, ',');) cols.push_back(c);
    if (cols.size() < 7) continue;
    const double t = std::atof(cols[0].c_str());
    const bool high = cols[6] == "1";
    if (t < from) continue;
    if (!high) low = true;
    if (high && low) return t;
  }
  return -1;
}

// The last output of the run, for failure messages.
inline std::string tail(const std::string& s, size_t n = 600) { return s.size() > n ? s.substr(s.size() - n) : s; }

}  // namespace arm_scenarios
