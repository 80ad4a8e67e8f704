// How closely the shaft is where the STEP input put it: the world's true shaft against the
// commanded position, never the firmware's own view. The command is the absolute microstep
// the firmware took up at its last synchronisation (its log's "start angle", the calibrated
// angle it rounds to a microstep) moved on by the STEP pulses the motion controller sent; the
// world's frame and the calibration's differ by whole electrical cycles, taken off once before
// the first move. For each supply and set of settings, on a fresh board:
// - rest: STEP moves to N seeded microsteps anywhere on the turn (8 kHz, 50 ms ramps), each
//   left 1 s; a position's error is the largest over the last 0.25 s of it (a hunting shaft
//   counts at its worst); worst and rms;
// - ramp: 16000 pulses (5 turns) ramped to 20 kHz in 0.2 s and back;
// - printer: a printer axis's moves (printer_axis_profile.h: 300 mm/s, 3000 mm/s^2, 40 mm a
//   turn, 16 microsteps, up to 24 kHz), trapezoids and short moves;
// for the ramp and the printer, sampled every 0.1 ms from the first pulse to 20 ms after the
// last: the worst and rms error, the time beyond the error limit, and whether ERROR rose (the
// yellow LED, which shows the tick's error result, lit at any sample).
//   build/host/tools/bench-following-error [--engine host|arm] [--supply 12,24]
//     [--settings defaults,tuned] [--tuned "CMD;CMD..."] [--angles N] [--seed N] [--jobs N]
//     [--csv FILE] [--write-stepfile FILE]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "printer_axis_profile.h"
#include "virtual_board/virtual_board.h"

namespace {

// The tuned settings: what tools/orvik-tune and the bench found on the default board. The
// simple mode's best ("spid 2 0.002 10") cannot hold a microstep at rest: the blank-time floor
// of its coils leaves the field only the half-step angles; the precise mode's drive has none.
constexpr const char* kTunedCommands = "ctrlmode 6;spid 1.5 0.006 5";

constexpr double kErrorLimitDeg = 1.8;  // the default errorlimit
constexpr double kMicrostepsPerTurn = 3200;
constexpr double kCycleDeg = 360.0 / 50;  // one electrical cycle of the 200-step motor

struct Options {
  sim::Engine engine = sim::Engine::Host;
  std::vector<double> supplies = {12, 24};
  std::vector<std::string> settings = {"defaults", "tuned"};
  std::string tuned = kTunedCommands;
  int angles = 50;
  unsigned seed = 1;
  int jobs = 1;
  std::string csv, stepfile;
};

struct Motion {
  double worstDeg = 0, rmsDeg = 0, beyondMs = 0;
  bool errorRose = false;
};

struct Figures {
  bool ok = false;
  std::string fault;
  double restWorstDeg = 0, restRmsDeg = 0;
  bool restErrorRose = false;
  Motion ramp, printer;
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, sep);) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

double shaftDeg(sim::VirtualBoard& b) { return b.world().shaftAngleRad() * 180 / M_PI; }
bool errorShown(sim::VirtualBoard& b) { return b.world().yellowLedLit(); }

bool runUntilLogged(sim::VirtualBoard& b, const std::string& text, sim::Nanos timeout) {
  for (sim::Nanos end = b.now() + timeout; b.now() < end;) {
    if (b.runFor(10 * sim::kMs) != sim::RunStatus::Reached) return false;
    if (b.world().logPort().received().find(text) != std::string::npos) return true;
  }
  return false;
}

// A command line on USB and its reply (between the echo and the prompt), or a fault.
bool command(sim::VirtualBoard& b, const std::string& line, std::string& reply) {
  sim::UsbHost& usb = b.world().usbHost();
  const size_t from = usb.received().size();
  usb.write(line + "\r");
  const std::string echo = line + "\r\n";
  for (sim::Nanos end = b.now() + 3 * sim::kSec; b.now() < end;) {
    if (b.runFor(5 * sim::kMs) != sim::RunStatus::Reached) return false;
    const std::string got = usb.received().substr(from);
    const size_t at = got.find(echo);
    const size_t done = at == std::string::npos ? at : got.find("\n\r:>", at + echo.size());
    if (done != std::string::npos) {
      reply = got.substr(at + echo.size(), done - at - echo.size());
      return true;
    }
  }
  reply = "no answer";
  return false;
}

class Measurement {
 public:
  Measurement(const Options& o, double volts, const std::string& settings, std::FILE* csv)
      : o_(o), volts_(volts), settings_(settings), csv_(csv) {}

  Figures run() {
    sim::VirtualBoardOptions vo;
    vo.engine = o_.engine;
    vo.image = std::string(ORVIK_IMAGE_DIR) + (o_.engine == sim::Engine::Arm ? "/orvik.elf" : "/liborvik-fw.so");
    vo.world.motorSupplyVolts = volts_;
    sim::VirtualBoard board(vo);
    b_ = &board;
    board.world().usbHost().setPortOpen(true);
    board.powerOn();
    if (!runUntilLogged(board, "SETUP DONE!", 30 * sim::kSec)) return fail("no start-up: " + board.faultMessage());
    board.runFor(1 * sim::kSec);  // the main loop's first enable() takes up the position again
    if (settings_ != "defaults") {
      for (const std::string& c : split(settings_ == "tuned" ? o_.tuned : settings_, ';')) {
        std::string reply;
        if (!command(board, c, reply) || reply.find("use '") != std::string::npos ||
            reply.find("usage") != std::string::npos || reply.find("Unknown") != std::string::npos) {
          return fail("'" + c + "' was refused: " + reply);
        }
      }
      board.runFor(500 * sim::kMs);
    }
    if (!findCommand()) return fail("no synchronisation in the log");

    rest();
    if (!f_.ok && !f_.fault.empty()) return f_;
    board.runFor(500 * sim::kMs);
    sim::StepSource& src = board.world().stepSource();
    src.startTrain(16000, 20000, true, 0.2);
    f_.ramp = follow("ramp");
    board.runFor(500 * sim::kMs);
    src.startProfile(bench::printerAxisEdges(bench::PrinterAxis()));
    f_.printer = follow("printer");
    if (board.faulted()) return fail(board.faultMessage());
    f_.ok = true;
    return f_;
  }

 private:
  Figures fail(const std::string& why) {
    f_.ok = false;
    f_.fault = why;
    return f_;
  }

  // The command in the world's frame [deg]: the microstep of the last synchronisation plus
  // the pulses sent since, with the whole electrical cycles between the frames taken off.
  bool findCommand() {
    const std::string log = b_->world().logPort().received();
    static const std::regex start(R"(start angle ([0-9]+), encoder)");
    long a = -1;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), start); it != std::sregex_iterator(); ++it) {
      a = std::stol((*it)[1].str());
    }
    if (a < 0) return false;
    const int64_t steps0 = (a * static_cast<int64_t>(kMicrostepsPerTurn) + 32768) >> 16;
    count0_ = b_->world().stepSource().stepCount();
    base_ = steps0 * 360.0 / kMicrostepsPerTurn;
    base_ += kCycleDeg * std::round((shaftDeg(*b_) - base_) / kCycleDeg);
    return true;
  }
  double commandDeg() {
    return base_ + static_cast<double>(b_->world().stepSource().stepCount() - count0_) * 360.0 / kMicrostepsPerTurn;
  }
  double errorDeg() { return commandDeg() - shaftDeg(*b_); }

  void rest() {
    std::mt19937 rng(o_.seed);
    std::uniform_int_distribution<int64_t> pick(0, static_cast<int64_t>(kMicrostepsPerTurn) - 1);
    sim::StepSource& src = b_->world().stepSource();
    const int64_t start = static_cast<int64_t>(std::llround(commandDeg() * kMicrostepsPerTurn / 360));
    int64_t here = start;
    double sumSq = 0;
    int samples = 0;
    for (int i = 0; i < o_.angles; ++i) {
      // A microstep on the turn the shaft is on, the shorter way round.
      const int64_t turn = static_cast<int64_t>(std::floor(static_cast<double>(start) / kMicrostepsPerTurn));
      int64_t target = turn * static_cast<int64_t>(kMicrostepsPerTurn) + pick(rng);
      const int64_t delta = target - here;
      if (delta != 0) {
        src.startTrain(static_cast<uint64_t>(std::llabs(delta)), 8000, delta > 0, 0.05);
        while (src.busy()) {
          if (!step(1 * sim::kMs)) return;
          f_.restErrorRose |= errorShown(*b_);
        }
      }
      here = target;
      if (!step(750 * sim::kMs)) return;
      double worst = 0;
      for (int k = 0; k < 250; ++k) {
        if (!step(1 * sim::kMs)) return;
        const double e = errorDeg();
        worst = std::max(worst, std::fabs(e));
        sumSq += e * e;
        ++samples;
        f_.restErrorRose |= errorShown(*b_);
      }
      f_.restWorstDeg = std::max(f_.restWorstDeg, worst);
      row("rest", 0);
    }
    f_.restRmsDeg = std::sqrt(sumSq / samples);
  }

  Motion follow(const char* what) {
    Motion m;
    sim::StepSource& src = b_->world().stepSource();
    const sim::Nanos t0 = b_->now();
    double sumSq = 0;
    long n = 0;
    const sim::Nanos period = 100 * sim::kUs;
    const sim::Nanos end = src.finishTime() + 20 * sim::kMs;  // finishTime() is now once idle
    while (b_->now() < end) {
      if (!step(period)) break;
      const double e = errorDeg();
      m.worstDeg = std::max(m.worstDeg, std::fabs(e));
      sumSq += e * e;
      ++n;
      if (std::fabs(e) > kErrorLimitDeg) m.beyondMs += static_cast<double>(period) / sim::kMs;
      m.errorRose |= errorShown(*b_);
      if (csv_ && (n % 5) == 0) row(what, static_cast<double>(b_->now() - t0) / sim::kSec);
    }
    m.rmsDeg = n ? std::sqrt(sumSq / n) : 0;
    return m;
  }

  bool step(sim::Nanos dt) {
    if (b_->runFor(dt) == sim::RunStatus::Reached) return true;
    fail(b_->faultMessage());
    return false;
  }

  void row(const char* what, double t) {
    if (!csv_) return;
    std::fprintf(csv_, "%s,%.0f,%s,%.6f,%.4f,%.4f,%.4f,%d\n", settings_.c_str(), volts_, what, t, commandDeg(),
                 shaftDeg(*b_), errorDeg(), errorShown(*b_) ? 1 : 0);
  }

  const Options& o_;
  double volts_;
  std::string settings_;
  std::FILE* csv_;
  sim::VirtualBoard* b_ = nullptr;
  Figures f_;
  int64_t count0_ = 0;
  double base_ = 0;
};

std::string figuresLine(const Figures& f) {
  char buf[512];
  if (!f.ok) {
    std::snprintf(buf, sizeof buf, "stopped: %s", f.fault.c_str());
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%9.3f %8.3f %5s | %9.3f %8.3f %9.1f %5s | %9.3f %8.3f %9.1f %5s", f.restWorstDeg,
                f.restRmsDeg, f.restErrorRose ? "yes" : "no", f.ramp.worstDeg, f.ramp.rmsDeg, f.ramp.beyondMs,
                f.ramp.errorRose ? "yes" : "no", f.printer.worstDeg, f.printer.rmsDeg, f.printer.beyondMs,
                f.printer.errorRose ? "yes" : "no");
  return buf;
}

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    const std::string v = hasValue ? argv[i + 1] : "";
    if (a == "--engine" && hasValue && (v == "host" || v == "arm")) {
      o.engine = v == "arm" ? sim::Engine::Arm : sim::Engine::Host;
    } else if (a == "--supply" && hasValue) {
      o.supplies.clear();
      for (const std::string& s : split(v, ',')) {
        char* end = nullptr;
        const double volts = std::strtod(s.c_str(), &end);
        if (*end != '\0' || !(volts >= 8 && volts <= 40)) return false;
        o.supplies.push_back(volts);
      }
      if (o.supplies.empty()) return false;
    } else if (a == "--settings" && hasValue) {
      o.settings = split(v, ',');
      if (o.settings.empty()) return false;
    } else if (a == "--tuned" && hasValue) {
      o.tuned = v;
    } else if ((a == "--angles" || a == "--seed" || a == "--jobs") && hasValue) {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || n < (a == "--seed" ? 0 : 1) || n > 100000) return false;
      if (a == "--angles") o.angles = static_cast<int>(n);
      if (a == "--seed") o.seed = static_cast<unsigned>(n);
      if (a == "--jobs") o.jobs = static_cast<int>(n);
    } else if (a == "--csv" && hasValue) {
      o.csv = v;
    } else if (a == "--write-stepfile" && hasValue) {
      o.stepfile = v;
    } else {
      return false;
    }
    ++i;
  }
  return true;
}

// The profile's own figures, so the table says what it was measured on.
void describeProfile() {
  const auto edges = bench::printerAxisEdges(bench::PrinterAxis());
  double peakHz = 0;
  for (size_t k = 1; k < edges.size(); ++k) {
    if (edges[k].dir == edges[k - 1].dir && edges[k].at > edges[k - 1].at) {
      peakHz = std::max(peakHz, static_cast<double>(sim::kSec) / static_cast<double>(edges[k].at - edges[k - 1].at));
    }
  }
  std::printf("printer axis (trapezoids of 300 mm/s and 3000 mm/s^2, 80 steps/mm): %zu STEP edges over %.2f s, "
              "up to %.1f kHz\n",
              edges.size(), static_cast<double>(edges.back().at) / sim::kSec, peakHz / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "bench-following-error: [--engine host|arm] [--supply V,V (8 to 40)] [--settings defaults,tuned,"
                 "\"CMD;CMD\"] [--tuned \"CMD;CMD\"] [--angles N] [--seed N] [--jobs N] [--csv FILE] "
                 "[--write-stepfile FILE]\n");
    return 2;
  }
  if (!o.stepfile.empty()) {
    std::ofstream out(o.stepfile);
    out << "# A printer axis: 300 mm/s, 3000 mm/s^2, 40 mm a turn, 16 microsteps (bench-following-error)\n";
    for (const auto& e : bench::printerAxisEdges(bench::PrinterAxis())) {
      out << (e.at / sim::kUs) << ' ' << (e.dir ? 1 : 0) << '\n';
    }
    if (!out) {
      std::fprintf(stderr, "bench-following-error: cannot write %s\n", o.stepfile.c_str());
      return 1;
    }
  }
  describeProfile();
  std::printf("default board, %s engine, seed %u, %d rest positions; the world's shaft against the command "
              "[deg], beyond the %.1f deg error limit [ms]\n",
              o.engine == sim::Engine::Arm ? "Arm" : "host", o.seed, o.angles, kErrorLimitDeg);
  std::printf("%-18s %6s | %9s %8s %5s | %9s %8s %9s %5s | %9s %8s %9s %5s\n", "settings", "supply", "rest worst",
              "rms", "ERROR", "ramp worst", "rms", "beyond", "ERROR", "axis worst", "rms", "beyond", "ERROR");

  struct Job {
    std::string settings;
    double volts;
    pid_t pid = -1;
    int fd = -1;
    std::string csvPath;
  };
  std::vector<Job> jobs;
  for (const std::string& s : o.settings) {
    for (double v : o.supplies) {
      Job j;
      j.settings = s;
      j.volts = v;
      jobs.push_back(j);
    }
  }
  std::fflush(stdout);
  // Each measurement in a child process (one live board a process), at most --jobs at once.
  int status = 0;
  size_t next = 0, done = 0;
  std::vector<std::string> lines(jobs.size());
  std::vector<size_t> running;
  while (done < jobs.size()) {
    while (next < jobs.size() && static_cast<int>(running.size()) < o.jobs) {
      Job& j = jobs[next];
      int fds[2];
      if (pipe(fds) != 0) return 1;
      if (!o.csv.empty()) j.csvPath = o.csv + ".part" + std::to_string(next);
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        std::FILE* csv = j.csvPath.empty() ? nullptr : std::fopen(j.csvPath.c_str(), "w");
        const Figures f = Measurement(o, j.volts, j.settings, csv).run();
        if (csv) std::fclose(csv);
        const std::string line = figuresLine(f);
        if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
        _exit(f.ok ? 0 : 1);
      }
      close(fds[1]);
      j.pid = pid;
      j.fd = fds[0];
      running.push_back(next++);
    }
    int ws = 0;
    const pid_t pid = wait(&ws);
    for (size_t r = 0; r < running.size(); ++r) {
      Job& j = jobs[running[r]];
      if (j.pid != pid) continue;
      char buf[1024];
      const ssize_t n = read(j.fd, buf, sizeof buf);
      close(j.fd);
      lines[running[r]] = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "stopped: the measurement died";
      if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = 1;
      running.erase(running.begin() + static_cast<long>(r));
      ++done;
      break;
    }
  }
  for (size_t k = 0; k < jobs.size(); ++k) {
    const std::string label = jobs[k].settings == "tuned" ? "tuned" : jobs[k].settings;
    std::printf("%-18s %5.0fV | %s\n", label.substr(0, 18).c_str(), jobs[k].volts, lines[k].c_str());
  }
  if (std::find(o.settings.begin(), o.settings.end(), "tuned") != o.settings.end()) {
    std::printf("tuned: %s\n", o.tuned.c_str());
  }
  if (!o.csv.empty()) {
    std::ofstream out(o.csv);
    out << "settings,supply_v,section,time_s,command_deg,shaft_deg,error_deg,error_shown\n";
    for (const Job& j : jobs) {
      std::ifstream in(j.csvPath);
      out << in.rdbuf();
      std::remove(j.csvPath.c_str());
    }
  }
  return status;
}
