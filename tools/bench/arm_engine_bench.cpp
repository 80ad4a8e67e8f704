// How fast the virtual board runs the firmware on each engine, side by side in one run: the
// host engine (the firmware built for this machine) and the Arm engine (the chip image executed
// as a Cortex-M0+). Two loads: the board idling after start-up, and the closed loop following a
// 20 kHz STEP train. For each: virtual seconds per wall second ("times real time"), and on the
// Arm engine the instructions and cycles executed, the bus accesses made and, of those, the poll
// reads charged without running, and the share of translated blocks that could not be charged
// whole (a deadline inside them: they run instruction by instruction); the Arm engine both ways
// of counting cycles (per translated block with poll loops skipped, the default, and per
// instruction, the reference).
//   build/host/tools/bench-arm-engine [VIRTUAL_SECONDS [ENGINE [idle|step]]]
// ENGINE host, arm, arm-instruction, or arm-polls-run (per block with every poll read made, not
// in the default set) narrows the run to one of them, for a profiler.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "arm/arm_cpu.h"
#include "virtual_board/virtual_board.h"

namespace {

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Result {
  double ratio = 0, cpuRatio = 0;
  uint64_t instructions = 0, cycles = 0, accesses = 0, skipped = 0, charged = 0, stepped = 0;
  bool ok = false;
  std::string fault;
};

Result run(sim::Engine engine, const std::string& name, double seconds, bool stepping) {
  sim::VirtualBoardOptions o;
  o.engine = engine;
  o.image = std::string(ORVIK_IMAGE_DIR) + (engine == sim::Engine::Arm ? "/orvik.elf" : "/liborvik-fw.so");
  Result r;
  sim::VirtualBoard board(o);
  if (name == "arm-instruction") static_cast<sim::ArmCpu&>(board.cpu()).setAccounting(sim::ArmCpu::Accounting::PerInstruction);
  if (name == "arm-polls-run") static_cast<sim::ArmCpu&>(board.cpu()).setPollSkipping(false);
  board.powerOn();
  // Start-up first (not timed): the board has its fast table and runs its main loop by 7 s.
  if (board.runFor(8 * sim::kSec) != sim::RunStatus::Reached) {
    r.fault = board.faultMessage();
    return r;
  }
  if (stepping) board.world().stepSource().startTrain(static_cast<uint64_t>(20000 * seconds) + 20000, 20000.0, true);
  auto* arm = engine == sim::Engine::Arm ? static_cast<sim::ArmCpu*>(&board.cpu()) : nullptr;
  const uint64_t i0 = arm ? arm->instructions() : 0, c0 = arm ? arm->cyclesCharged() : 0;
  const uint64_t s0 = arm ? arm->pollIterationsSkipped() : 0;
  const uint64_t b0 = arm ? arm->blocksCharged() : 0, st0 = arm ? arm->blocksStepped() : 0;
  const uint64_t a0 = board.chip().accessCount();
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpuSeconds();
  if (board.runFor(static_cast<sim::Nanos>(seconds * 1e9)) != sim::RunStatus::Reached) {
    r.fault = board.faultMessage();
    return r;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.ratio = seconds / wall;
  r.cpuRatio = seconds / (cpuSeconds() - cpu0);
  if (arm != nullptr) {
    r.instructions = arm->instructions() - i0;
    r.cycles = arm->cyclesCharged() - c0;
    r.skipped = arm->pollIterationsSkipped() - s0;
    r.charged = arm->blocksCharged() - b0;
    r.stepped = arm->blocksStepped() - st0;
  }
  r.accesses = board.chip().accessCount() - a0;
  r.ok = true;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (!(seconds > 0 && seconds <= 600)) {
    std::fprintf(stderr, "bench-arm-engine: VIRTUAL_SECONDS from 0 to 600\n");
    return 2;
  }
  const std::string onlyEngine = argc > 2 ? argv[2] : "", onlyLoad = argc > 3 ? argv[3] : "";
  if ((onlyEngine != "" && onlyEngine != "host" && onlyEngine != "arm" && onlyEngine != "arm-instruction" &&
       onlyEngine != "arm-polls-run") ||
      (onlyLoad != "" && onlyLoad != "idle" && onlyLoad != "step")) {
    std::fprintf(stderr, "bench-arm-engine: the engine is host, arm, arm-instruction or arm-polls-run, the load idle or step\n");
    return 2;
  }
  // Wall time depends on what else the machine runs; processor time of this process does not.
  std::printf("%-26s %-16s %10s %10s %14s %12s %12s %12s %12s\n", "load", "engine", "x (wall)", "x (cpu)", "M instr/s virt",
              "M cycles/s", "accesses/s", "skipped/s", "stepped %");
  int status = 0;
  for (bool stepping : {false, true}) {
    if (onlyLoad != "" && stepping != (onlyLoad == "step")) continue;
    for (const char* name : {"host", "arm", "arm-instruction", "arm-polls-run"}) {
      if (onlyEngine != name && (onlyEngine != "" || std::string(name) == "arm-polls-run")) continue;
      const sim::Engine e = std::string(name) == "host" ? sim::Engine::Host : sim::Engine::Arm;
      const Result r = run(e, name, seconds, stepping);
      const char* load = stepping ? "closed loop, 20 kHz STEP" : "idle after start-up";
      if (!r.ok) {
        std::printf("%-26s %-16s  stopped: %s\n", load, name, r.fault.c_str());
        status = 1;
        continue;
      }
      if (e == sim::Engine::Arm) {
        const uint64_t blocks = r.charged + r.stepped;
        std::printf("%-26s %-16s %10.2f %10.2f %14.2f %12.2f %12.0f %12.0f %12.2f\n", load, name, r.ratio, r.cpuRatio,
                    r.instructions / seconds / 1e6, r.cycles / seconds / 1e6, r.accesses / seconds, r.skipped / seconds,
                    blocks != 0 ? 100.0 * static_cast<double>(r.stepped) / static_cast<double>(blocks) : 0.0);
      } else {
        std::printf("%-26s %-16s %10.2f %10.2f %14s %12s %12.0f %12s\n", load, name, r.ratio, r.cpuRatio, "-", "-",
                    r.accesses / seconds, "-");
      }
    }
  }
  return status;
}
