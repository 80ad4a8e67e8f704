// orvik-sim: the firmware on the virtual board. Options and the scenario contract are in
// docs/simulator.md; this file wires options, streams and the scenario runner together.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "chip/bus_trace.h"
#include "arm/arm_cpu.h"
#include "arm/arm_profiler.h"
#include "chip/nvmctrl.h"
#include "virtual_board/virtual_board.h"
#include "runner/control_console.h"
#include "runner/flash_file.h"
#include "runner/history_stream.h"
#include "runner/log_sink.h"
#include "runner/options.h"
#include "runner/verbs.h"
#include "runner/trace.h"
#include "runner/uart1_terminal.h"
#include "runner/usb_terminal.h"
#include "web/attached_dashboard.h"
#include "web/dashboard.h"

namespace {

// The signal (SIGINT, SIGTERM or SIGHUP) that asked the run to stop, 0 while none has.
volatile std::sig_atomic_t g_stopSignal = 0;

// The first SIGINT, SIGTERM or SIGHUP (the terminal of an interactive session closed) ends the
// run at its next slice (a fraction of a second), after which the flash file is written as at
// any end; a second one, should that ever hang, ends the process at once (the handler is reset).
void catchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = [](int sig) { g_stopSignal = sig; };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A hang-up the user chose to ignore (nohup) stays ignored: the run goes on without a terminal.
  struct sigaction hup {};
  if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) sigaction(SIGHUP, &sa, nullptr);
}

const char* stopSignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

// Opens one of the run's output files, emptied; false, with the message said, when it cannot
// be written ("cannot write the trace file 'x.csv'").
bool openOutput(std::ofstream& file, const std::string& path, const char* what) {
  file.open(path, std::ios::binary | std::ios::trunc);
  if (file) return true;
  std::cerr << "orvik-sim: cannot write the " << what << " file '" << path << "'\n";
  return false;
}

// A file in the directory orvik-sim runs from.
std::string besideExecutable(const std::string& file) {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return file;
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.find_last_of('/') + 1) + file;
}


// A firmware loop that never touches the hardware would hang the simulator without virtual time
// passing; this guard turns it into a clear message.
class StuckFirmwareGuard {
 public:
  explicit StuckFirmwareGuard(const sim::VirtualBoard& board) : board_(board) {
    // ORVIK_STUCK_SECONDS shortens the wait (tests).
    if (const char* s = std::getenv("ORVIK_STUCK_SECONDS")) limitTenths_ = std::max(1, std::atoi(s)) * 10;
    thread_ = std::thread([this] { watch(); });
  }
  ~StuckFirmwareGuard() {
    done_ = true;
    thread_.join();
  }

 private:
  void watch() {
    using namespace std::chrono_literals;
    uint64_t last = board_.chip().progress();
    int stillTenths = 0;
    while (!done_) {
      std::this_thread::sleep_for(100ms);
      const uint64_t now = board_.chip().progress();
      if (now != last || !board_.running()) {
        last = now;
        stillTenths = 0;
        continue;
      }
      if (++stillTenths >= limitTenths_) {
        std::cerr << "orvik-sim: the firmware has run for " << limitTenths_ / 10
                  << " s of wall time without touching the hardware "
                     "(a loop with no register access, delay or wait); stopping\n";
        std::_Exit(1);
      }
    }
  }
  const sim::VirtualBoard& board_;
  int limitTenths_ = 100;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Interactive use on a terminal: keys go to the USB serial port as typed (Enter as CR), the
// board echoes; Ctrl-C still stops orvik-sim. The terminal is restored on the way out.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd_(fd) {
    if (!isatty(fd_) || tcgetattr(fd_, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IXON));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd_, TCSANOW, &t) == 0;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// --attach PORT --web ...: the dashboard of a board on a serial port, no virtual board. Options
// of the virtual board have nothing to act on here and are refused.
int runAttached(const sim::SimOptions& opt) {
  using namespace sim;
  if (opt.attach.empty()) {
    std::cerr << "orvik-sim: --tune-report is for the dashboard of an attached board (--attach PORT --web PORT)\n";
    return kExitUsage;
  }
  if (opt.webAddress.empty()) {
    std::cerr << "orvik-sim: --attach shows the board on a dashboard: give --web [ADDRESS:]PORT too\n";
    return kExitUsage;
  }
  const SimOptions plain;
  if (!opt.script.empty() || !opt.flash.empty() || !opt.trace.empty() || !opt.busTrace.empty() || opt.usb != plain.usb ||
      opt.uart1 != plain.uart1 || !opt.profile.empty() || !opt.image.empty() || !opt.engine.empty()) {
    std::cerr << "orvik-sim: --attach runs no virtual board: --script, --flash, --trace, --bus-trace, --usb, --uart1, "
                 "--engine, --image and --profile have nothing to act on\n";
    return kExitUsage;
  }
  web::AttachedOptions ao;
  ao.address = opt.webAddress;
  ao.port = opt.webPort;
  ao.serialPath = opt.attach;
  ao.pageDir = besideExecutable("web");
  ao.tuneReport = opt.tuneReport;
  ao.log = [](const std::string& line) { std::cerr << "orvik-sim: " << line << std::endl; };
  std::unique_ptr<web::AttachedDashboard> dashboard;
  try {
    dashboard = std::make_unique<web::AttachedDashboard>(ao);
  } catch (const std::exception& e) {
    std::cerr << "orvik-sim: --attach: " << e.what() << "\n";
    return kExitUsage;
  }
  const bool loopback = opt.webAddress == "127.0.0.1" || opt.webAddress == "::1" || opt.webAddress.rfind("127.", 0) == 0;
  if (!loopback) {
    std::cerr << "orvik-sim: warning: the dashboard listens on " << opt.webAddress
              << ", not only this machine; whoever has its address with the token can type to the board\n";
  }
  std::cerr << "orvik-sim: attached to " << opt.attach << std::endl;
  // The token is the key to the board: whoever reads this line can type to it.
  std::cerr << "orvik-sim: dashboard on " << dashboard->url() << std::endl;
  catchStopSignals();
  dashboard->run([] { return g_stopSignal != 0; });
  std::cerr << "orvik-sim: stopped by " << (g_stopSignal == SIGINT ? "SIGINT" : "SIGTERM") << "\n";
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sim;
  std::vector<std::string> args(argv + 1, argv + argc);
  SimOptions opt;
  try {
    opt = parseOptions(args);
  } catch (const UsageError& e) {
    std::cerr << "orvik-sim: " << e.what() << "\n";
    return kExitUsage;
  }
  if (opt.help) {
    std::cout << optionsHelp()
              << "\ninteractively, Ctrl-] and a scenario line (Enter runs it) drive the board's inputs;\n"
                 "with --usb pty every line of stdin is one\n"
              << "\nscenario commands:\n" << standardVerbs().usage();
    return kExitOk;
  }

  if (!opt.attach.empty() || !opt.tuneReport.empty()) return runAttached(opt);

  // Streams first, so a bad file name is a usage error before anything runs.
  std::ofstream reportFile, logFile;
  std::ostream* report = &std::cerr;
  if (!opt.report.empty()) {
    if (!openOutput(reportFile, opt.report, "report")) return kExitUsage;
    report = &reportFile;
  }
  // Interactive with the USB port on this terminal, the log would bury the port's text: it goes
  // to a file unless --log says where.
  const bool interactive = opt.script.empty();
  std::unique_ptr<LogSink> log;
  std::string logPath = opt.log;
  if (logPath.empty() && interactive && opt.usb == "stdio") {
    std::string why;
    logPath = defaultLogPath(why);
    if (logPath.empty()) {
      std::cerr << "orvik-sim: " << why << "; the log is off (--log FILE chooses a file)\n";
      logPath = "none";
    } else {
      logFile.open(logPath, std::ios::binary | std::ios::trunc);
      if (!logFile) {
        std::cerr << "orvik-sim: cannot write the log file '" << logPath << "'; the log is off (--log FILE chooses a file)\n";
        logPath = "none";
      } else {
        std::cerr << "orvik-sim: log in " << pathForDisplay(logPath) << std::endl;
      }
    }
  } else if (logPath.empty()) {
    logPath = "stderr";
  } else if (logPath != "stderr" && logPath != "none") {
    if (!openOutput(logFile, logPath, "log")) return kExitUsage;
  }
  if (logPath == "stderr") {
    log = std::make_unique<LogSink>(std::cerr, !isatty(STDERR_FILENO), opt.logColour);
  } else if (logPath != "none") {
    // Interactively someone may follow the file (tail -f) while the board runs.
    log = std::make_unique<LogSink>(logFile, true, opt.logColour, interactive);
  }

  // The Arm engine unless told otherwise, where the chip image was built beside orvik-sim; an
  // image named on the command line says which engine it is for.
  if (opt.engine.empty()) {
    const std::string image = !opt.image.empty() ? opt.image : besideExecutable("orvik.elf");
    const bool elf = image.size() >= 4 && image.compare(image.size() - 4, 4, ".elf") == 0;
    if (!opt.image.empty()) {
      opt.engine = elf ? "arm" : "host";
    } else {
      opt.engine = access(image.c_str(), R_OK) == 0 ? "arm" : "host";
      if (opt.engine == "host") {
        std::cerr << "orvik-sim: no chip image beside orvik-sim (" << image << "); running the host engine\n";
      }
    }
  }
  if (opt.engine != "arm" && (!opt.profile.empty() || !opt.armDigest.empty())) {
    std::cerr << "orvik-sim: --profile and --arm-digest need the Arm engine (the host engine counts no cycles)\n";
    return kExitUsage;
  }
  VirtualBoardOptions bo;
  bo.engine = opt.engine == "arm" ? Engine::Arm : Engine::Host;
  bo.image = !opt.image.empty() ? opt.image : besideExecutable(bo.engine == Engine::Arm ? "orvik.elf" : "liborvik-fw.so");
  bo.seed = opt.seed;
  bo.world.motorSupplyVolts = opt.supplyVolts;
  parseEncoderKind(opt.encoder, bo.world.encoder);
  bo.world.motorFullSteps = opt.motorFullSteps;
  bo.world.motorWiring = opt.wiringReversed ? MotorWiring::Reversed : MotorWiring::Normal;
  bo.world.display = opt.display;
  applyUnitOptions(opt, bo.world);
  FlashLayout flashLayout;
  if (!opt.flash.empty()) {
    // The file must hold this image's flash areas, laid out as this image lays them out; a file
    // that does not is refused before anything runs, and left as it is. So is one that could
    // not be written back at the end.
    try {
      flashLayout = bo.engine == Engine::Arm ? chipImageFlashLayout(bo.image) : hostImageFlashLayout(bo.image);
    } catch (const std::exception& e) {
      std::cerr << "orvik-sim: " << e.what() << "\n";
      return kExitFault;
    }
    try {
      checkFlashFileWritable(opt.flash);
      if (auto saved = readFlashFile(opt.flash, flashLayout)) {
        bo.flash = std::move(saved->content);
        bo.applicationErased = saved->applicationErased;
      }
    } catch (const FlashFileError& e) {
      std::cerr << "orvik-sim: --flash: " << e.what() << "\n";
      return kExitUsage;
    }
  }
  // The trace's file and timer outlive the board: the chip's scheduler still holds the timer's
  // entry when it is torn down.
  std::ofstream traceFile;
  std::unique_ptr<Trace> trace;
  std::ofstream busTraceFile;
  std::unique_ptr<BusTrace> busTrace;
  // So does the history file: the USB host holds its watcher.
  std::ofstream historyFile;
  std::unique_ptr<HistoryFile> history;
  std::unique_ptr<VirtualBoard> board;
  try {
    board = std::make_unique<VirtualBoard>(bo);
  } catch (const std::exception& e) {
    std::cerr << "orvik-sim: " << e.what() << "\n";
    return kExitFault;
  }
  board->notice = [](const std::string& s) { std::cerr << "orvik-sim: " << s << "\n"; };
  if (log != nullptr) {
    LogSink* sink = log.get();
    board->world().logPort().onByte([sink](uint8_t b) { sink->put(b); });
  }

  Scenario scenario;
  if (!opt.script.empty()) {
    try {
      if (opt.script == "-") {
        scenario = parseScenario(std::cin, "<stdin>", standardVerbs());
      } else {
        std::ifstream in(opt.script, std::ios::binary);
        if (!in) {
          std::cerr << "orvik-sim: cannot read the script '" << opt.script << "'\n";
          return kExitUsage;
        }
        scenario = parseScenario(in, opt.script, standardVerbs());
      }
    } catch (const ScenarioError& e) {
      std::cerr << "orvik-sim: " << e.what() << "\n";
      return kExitUsage;
    }
    // Quantity names are the board's; check them before the board runs.
    try {
      checkScenarioQuantities(scenario, *board);
      checkScenarioMarks(scenario);
    } catch (const ScenarioError& e) {
      std::cerr << "orvik-sim: " << e.what() << "\n";
      return kExitUsage;
    }
  }

  if (!opt.trace.empty()) {
    if (!openOutput(traceFile, opt.trace, "trace")) return kExitUsage;
    trace = std::make_unique<Trace>(*board, traceFile, static_cast<Nanos>(std::llround(opt.tracePeriodUs * 1e3)),
                                    Trace::standardColumns(*board));
    for (const std::string& name : trace->missing()) {
      std::cerr << "orvik-sim: this board has no quantity '" << name << "'; its trace column stays empty\n";
    }
  }

  if (!opt.busTrace.empty()) {
    if (!openOutput(busTraceFile, opt.busTrace, "bus trace")) return kExitUsage;
    busTrace = std::make_unique<BusTrace>(busTraceFile);
    board->chip().setBusTrace(busTrace.get());
  }

  // The history packets the firmware sends on USB, decoded as they arrive; the USB port's
  // reader (the terminal below) gets every byte as before.
  if (!opt.history.empty()) {
    if (!openOutput(historyFile, opt.history, "history")) return kExitUsage;
    history = std::make_unique<HistoryFile>(historyFile);
    HistoryFile* h = history.get();
    board->world().usbHost().watchReceive([h](Nanos at, const char* data, size_t size) { h->received(at, data, size); });
  }

  // The USB serial port's far end: stdout (and, interactively, stdin) or a pseudo-terminal.
  UsbHost& usb = board->world().usbHost();
  usb.notice = [](const std::string& s) { std::cerr << "orvik-sim: " << s << "\n"; };
  std::unique_ptr<UsbTerminal> usbTerminal;
  std::unique_ptr<RawTerminal> rawTerminal;
  // Interactively, scenario lines typed on the terminal drive the board's inputs: after Ctrl-]
  // with the USB port on the terminal, every line of stdin with the port elsewhere.
  std::unique_ptr<ControlConsole> console;
  std::unique_ptr<ConsoleLineReader> consoleReader;
  const bool stdinIsTerminal = isatty(STDIN_FILENO) != 0;
  if (interactive) console = std::make_unique<ControlConsole>(standardVerbs(), std::cerr, stdinIsTerminal && opt.usb == "stdio");
  try {
    if (opt.usb == "pty") {
      std::string path;
      usbTerminal = makePtyUsbTerminal(board->chip(), usb, path);
      std::cerr << "orvik-sim: USB serial port on " << path << std::endl;
      if (interactive) consoleReader = std::make_unique<ConsoleLineReader>(board->chip(), STDIN_FILENO, *console);
    } else {
      StdioInput input;
      if (interactive) {
        rawTerminal = std::make_unique<RawTerminal>(STDIN_FILENO);
        struct stat st {};
        input.fd = STDIN_FILENO;
        input.canEnd = fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode));
        input.console = console.get();
      }
      usbTerminal = makeStdioUsbTerminal(board->chip(), usb, std::cout, input);
    }
  } catch (const std::exception& e) {
    std::cerr << "orvik-sim: " << e.what() << "\n";
    return kExitFault;
  }
  // The STEP/DIR UART's far end: a pseudo-terminal, as a USB-to-serial adapter on those pins.
  std::unique_ptr<Uart1Terminal> uart1Terminal;
  if (opt.uart1 == "pty") {
    try {
      std::string path;
      uart1Terminal = makePtyUart1Terminal(board->chip(), board->world().stepDirPort(), path);
      std::cerr << "orvik-sim: STEP/DIR UART on " << path << std::endl;
    } catch (const std::exception& e) {
      std::cerr << "orvik-sim: " << e.what() << "\n";
      return kExitFault;
    }
  }

  if (bo.engine == Engine::Arm && opt.armCycles == "instruction") {
    static_cast<ArmCpu&>(board->cpu()).setAccounting(ArmCpu::Accounting::PerInstruction);
  }
  if (bo.engine == Engine::Arm && opt.armPolls == "run") static_cast<ArmCpu&>(board->cpu()).setPollSkipping(false);
  std::ofstream digestFile;
  if (!opt.armDigest.empty() && !openOutput(digestFile, opt.armDigest, "digest")) return kExitUsage;
  std::unique_ptr<ArmProfiler> profiler;
  std::ofstream profileFile;
  if (!opt.profile.empty()) {
    if (!openOutput(profileFile, opt.profile, "profile")) return kExitUsage;
    auto& arm = static_cast<ArmCpu&>(board->cpu());
    profiler = std::make_unique<ArmProfiler>(arm.elf(), arm.handlerNames());
    profiler->setTicksFrom(static_cast<Nanos>(std::llround(opt.profileTicksFrom * 1e9)));
    arm.setProfiler(profiler.get());
  }

  const double speed = opt.speed >= 0 ? opt.speed : (opt.script.empty() ? 1.0 : 0.0);
  ScenarioRunner runner(*board, *report, std::cerr, speed);
  std::unique_ptr<web::Dashboard> dashboard;
  if (!opt.webAddress.empty()) {
    web::DashboardOptions dopt;
    dopt.address = opt.webAddress;
    dopt.port = opt.webPort;
    dopt.interactive = opt.script.empty();
    dopt.pageDir = besideExecutable("web");
    dopt.log = [](const std::string& line) { std::cerr << "orvik-sim: " << line << std::endl; };
    if (Ssd1306* oled = board->world().display()) {
      dopt.panel = [oled]() -> std::optional<std::array<uint8_t, 1024>> {
        std::array<uint8_t, 1024> px{};
        for (unsigned y = 0; y < 64; ++y) {
          for (unsigned x = 0; x < 128; ++x) {
            if (oled->lit(x, y)) px[y * 16 + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
          }
        }
        return px;
      };
    } else {
      dopt.panel = []() -> std::optional<std::array<uint8_t, 1024>> { return std::nullopt; };
    }
    try {
      dashboard = std::make_unique<web::Dashboard>(*board, runner, standardVerbs(), dopt);
    } catch (const std::exception& e) {
      std::cerr << "orvik-sim: --web: " << e.what() << "\n";
      return kExitUsage;
    }
    const bool loopback = opt.webAddress == "127.0.0.1" || opt.webAddress == "::1" || opt.webAddress.rfind("127.", 0) == 0;
    if (!loopback) {
      std::cerr << "orvik-sim: warning: the dashboard listens on " << opt.webAddress
                << ", not only this machine; whoever has its address with the token can drive the board\n";
    }
    // The token is the key to the board: whoever reads this line can drive it.
    std::cerr << "orvik-sim: dashboard on " << dashboard->url() << std::endl;
    web::Dashboard* d = dashboard.get();
    ControlConsole* c = console.get();
    runner.attach({[d] { d->poll(); }, [d](std::chrono::steady_clock::time_point t) { d->waitUntil(t); },
                   [d] { return d->paused(); }, [d, c, &runner] {
                     d->runQueued();
                     if (c != nullptr) c->runQueued(runner);
                   }});
  } else if (console) {
    ControlConsole* c = console.get();
    runner.attach({nullptr, nullptr, nullptr, [c, &runner] { c->runQueued(runner); }});
  }
  StuckFirmwareGuard guard(*board);
  catchStopSignals();
  runner.setInterrupt([] { return g_stopSignal != 0; });
  board->powerOn();
  int status;
  if (opt.script.empty()) {
    // Piped input ends the run once the board has answered it.
    UsbTerminal* terminal = usbTerminal.get();
    ControlConsole* c = console.get();
    status = runner.runForever([terminal, c] { return terminal->inputDrained() && c->idle(); });
  } else {
    status = runner.run(scenario);
  }
  if (g_stopSignal != 0) {
    std::cerr << "orvik-sim: stopped by " << stopSignalName(g_stopSignal) << " at "
              << static_cast<double>(board->now()) / 1e9 << " s"
              << (opt.script.empty() ? std::string() : " (line " + std::to_string(runner.lineNumber()) + ")") << "\n";
    // A script that did not end is not a success; an interactive session ends this way.
    if (!opt.script.empty() && (status == kExitInterrupted || status == kExitOk)) status = 128 + g_stopSignal;
  }
  // The dashboard's connections go first: they may hold every file descriptor the process has
  // (idle browsers), and the files below need some.
  runner.attach({});
  dashboard.reset();
  if (trace) trace->finish();
  if (busTrace) busTrace->flush();
  if (history && !history->finish()) {
    std::cerr << "orvik-sim: --history: could not write all of '" << opt.history << "' (" << history->rows()
              << " rows decoded)\n";
    if (status == kExitOk) status = kExitFault;
  }
  if (profiler) {
    profiler->write(profileFile, board->now());
    profileFile.flush();
  }
  if (digestFile.is_open()) {
    const auto& arm = static_cast<const ArmCpu&>(board->cpu());
    digestFile << "virtual time " << board->now() << " ns\ncycles " << arm.cyclesCharged() << "\ninstructions "
               << arm.instructions() << "\nexception entries " << arm.entryDigest().entries << ", digest " << std::hex
               << arm.entryDigest().hash << std::dec << "\npoll iterations skipped " << arm.pollIterationsSkipped() << "\n";
    digestFile.flush();
  }
  report->flush();
  if (log != nullptr) log->flush();
  usbTerminal->flush();
  if (uart1Terminal) uart1Terminal->flush();
  std::cout.flush();
  if (!opt.flash.empty() && board->chip().nvmctrl().hasArea()) {
    const Nvmctrl& nvm = board->chip().nvmctrl();
    try {
      writeFlashFile(opt.flash, flashLayout, SavedFlash{nvm.store(), nvm.applicationErased()});
    } catch (const FlashFileError& e) {
      std::cerr << "orvik-sim: --flash: " << e.what() << "\n";
      if (status == kExitOk) status = kExitFault;
    }
  }
  return status;
}
