// Where the shaft is, against where the firmware was told to put it: the world's true shaft, not
// the firmware's own set-point or its encoder. Two loads on the default board after start-up
// (built-in calibration, simple law, default gains and currents):
// - at rest: `move A` to 50 seeded arbitrary angles, each left 1.5 s to settle; the error is the
//   shaft against A in the firmware's frame (its zero is the calibrated angle it took up at its
//   last synchronisation, the table's frame being the world's), with no offset subtracted;
//   worst and rms;
// - in motion: 16000 STEP pulses (5 turns at 16 microsteps) ramped to 20 kHz in 0.2 s from the
//   last of those positions; the lag is the command (the last one, moved on by the pulses sent
//   so far) against the shaft, sampled every 0.5 ms: the worst, and how long it stayed beyond
//   the 1.8° error limit (the firmware's own error, against its encoder, raises ERROR once it has
//   stayed over the limit for 47 ticks: whether the ERROR output was seen high at those samples
//   is the last column); and the shaft against the command once it has rested.
//   build/host/tools/bench-shaft-accuracy [host|arm|both [VOLTS [SEED]]]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "virtual_board/virtual_board.h"
#include "world/board_wiring.h"

namespace {

struct Figures {
  bool ok = false;
  std::string fault;
  double restWorstDeg = 0, restRmsDeg = 0;
  double lagWorstDeg = 0, beyondLimitMs = 0, afterRampDeg = 0;
  bool errorSeen = false;
};

double shaftDeg(sim::VirtualBoard& b) { return b.world().shaftAngleRad() * 180 / M_PI; }

bool runUntilLogged(sim::VirtualBoard& b, const std::string& text, sim::Nanos timeout) {
  for (sim::Nanos end = b.now() + timeout; b.now() < end;) {
    if (b.runFor(10 * sim::kMs) != sim::RunStatus::Reached) return false;
    if (b.world().logPort().received().find(text) != std::string::npos) return true;
  }
  return false;
}

Figures measure(sim::Engine engine, double volts, unsigned seed) {
  sim::VirtualBoardOptions o;
  o.engine = engine;
  o.image = std::string(ORVIK_IMAGE_DIR) + (engine == sim::Engine::Arm ? "/orvik.elf" : "/liborvik-fw.so");
  o.world.motorSupplyVolts = volts;
  Figures f;
  sim::VirtualBoard board(o);
  sim::UsbHost& usb = board.world().usbHost();
  usb.setPortOpen(true);
  board.powerOn();
  if (!runUntilLogged(board, "SETUP DONE!", 30 * sim::kSec)) {
    f.fault = "no start-up: " + board.faultMessage();
    return f;
  }
  board.runFor(1 * sim::kSec);  // the main loop's first enable() takes up the position again
  // The firmware's zero: the calibrated angle of its last synchronisation, a turn's worth of
  // which lies nearest the shaft (both frames count from the built-in table's full step 0).
  const std::string log = board.world().logPort().received();
  static const std::regex start(R"(start angle ([0-9]+), encoder)");
  int zeroUnits = -1;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), start); it != std::sregex_iterator(); ++it) {
    zeroUnits = std::stoi((*it)[1].str());
  }
  if (zeroUnits < 0) {
    f.fault = "no synchronisation in the log";
    return f;
  }
  double zeroDeg = zeroUnits * 360.0 / 65536;
  zeroDeg -= 360 * std::round((zeroDeg - shaftDeg(board)) / 360);

  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> angle(0, 360);
  double sumSq = 0;
  const int kAngles = 50;
  double commandDeg = 0;  // the last command, in the world's frame
  for (int i = 0; i < kAngles; ++i) {
    const double a = std::round(angle(rng) * 100) / 100;
    commandDeg = a + zeroDeg;
    char cmd[48];
    std::snprintf(cmd, sizeof cmd, "move %.2f\r", a);
    usb.write(cmd);
    if (board.runFor(1500 * sim::kMs) != sim::RunStatus::Reached) {
      f.fault = board.faultMessage();
      return f;
    }
    const double e = shaftDeg(board) - commandDeg;
    f.restWorstDeg = std::max(f.restWorstDeg, std::fabs(e));
    sumSq += e * e;
  }
  f.restRmsDeg = std::sqrt(sumSq / kAngles);

  // The ramp from the last of those positions: the command moves on by the pulses sent, in the
  // direction the shaft turns for them; the lag is in that direction, from the command.
  board.runFor(500 * sim::kMs);
  sim::StepSource& src = board.world().stepSource();
  const int64_t count0 = src.stepCount();
  const double degPerPulse = 360.0 / 3200;
  const double before = shaftDeg(board);
  src.startTrain(16000, 20000, true, 0.2);
  const sim::Nanos last = src.finishTime();
  std::vector<std::pair<double, double>> samples;  // pulses sent [deg], shaft - command0 [deg]
  while (board.now() < last + 20 * sim::kMs) {
    board.runFor(500 * sim::kUs);
    samples.emplace_back((src.stepCount() - count0) * degPerPulse, shaftDeg(board) - commandDeg);
    f.errorSeen = f.errorSeen || board.world().pinLevel(sim::wiring::ERROR);
  }
  board.runFor(1 * sim::kSec);
  const double dir = shaftDeg(board) > before ? 1 : -1;
  for (const auto& [sent, shaft] : samples) {
    const double lag = sent - dir * shaft;
    f.lagWorstDeg = std::max(f.lagWorstDeg, lag);
    if (lag > 1.8) f.beyondLimitMs += 0.5;
  }
  f.afterRampDeg = dir * (shaftDeg(board) - commandDeg) - (src.stepCount() - count0) * degPerPulse;
  f.ok = true;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "both";
  const double volts = argc > 2 ? std::atof(argv[2]) : 12;
  const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1;
  if ((which != "host" && which != "arm" && which != "both") || !(volts >= 8 && volts <= 40)) {
    std::fprintf(stderr, "bench-shaft-accuracy: [host|arm|both [VOLTS (8 to 40) [SEED]]]\n");
    return 2;
  }
  std::printf("default board, %.0f V, seed %u; the world's shaft against the command\n", volts, seed);
  std::printf("%-6s %16s %14s %16s %18s %16s %6s\n", "engine", "rest worst [°]", "rest rms [°]", "ramp lag worst [°]",
              "beyond 1.8° [ms]", "after ramp [°]", "ERROR");
  int status = 0;
  for (sim::Engine e : {sim::Engine::Host, sim::Engine::Arm}) {
    const bool arm = e == sim::Engine::Arm;
    if (which != "both" && arm != (which == "arm")) continue;
    const Figures f = measure(e, volts, seed);
    if (!f.ok) {
      std::printf("%-6s stopped: %s\n", arm ? "arm" : "host", f.fault.c_str());
      status = 1;
      continue;
    }
    std::printf("%-6s %16.3f %14.3f %16.3f %18.1f %16.3f %6s\n", arm ? "arm" : "host", f.restWorstDeg, f.restRmsDeg,
                f.lagWorstDeg, f.beyondLimitMs, f.afterRampDeg, f.errorSeen ? "seen" : "never");
  }
  return status;
}
