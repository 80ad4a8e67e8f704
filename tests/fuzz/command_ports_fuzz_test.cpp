// The firmware's command line on both of its ports, under whatever a user or a broken program
// types: random lines of every command with random arguments, and lines mutated byte by byte
// (NUL, DEL, BS, ESC, bytes above 126, quotes, over-long arguments and lines), on USB and on the
// STEP/DIR UART (served while ENABLE is inactive), on the virtual board running the firmware
// itself. After every line: the port's prompt comes back, every stored setting is inside its
// range, and no stored setting changed without the reply announcing that setting's new value.
// Seeded and bounded (a fixed count of lines), so a run repeats exactly; in the test command it
// also runs under AddressSanitizer and UndefinedBehaviorSanitizer (host-asan).
//
// tests/fuzz/cli/ fuzzes the line engine alone, with bytes of any kind against stand-in
// commands; its seed inputs are mutated here too, now against the real ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_board.h"

namespace testing_orvik {
namespace {

// Every command but those that restart the board (reboot, factoryreset, boot), hold it for a
// minute (calibrate, testcal), or send on USB beside the replies (data: the binary history
// stream; debug: the log), which would hide where a reply ends: those have tests of their own.
const char* const kCommands[] = {
    "help",        "getcal",      "microsteps", "step",        "feedback",     "readpos",      "encoderdiag",
    "spid",        "vpid",        "ppid",       "dirpin",      "enablepinmode", "errorlimit",  "ctrlmode",
    "maxcurrent",  "holdcurrent", "homecurrent", "motorwiring", "stepsperrotation", "move",    "velocity",
    "torque",      "stop",        "setzero",    "looptime",     "eepromerror",  "eepromloc",
    "eepromwrite", "setpos",      "eepromsetloc", "homepin",   "homeangledelay", "home",       "pinread",
    "errorpin",    "geterror",    "getsteps",
};

// The command word of a line as the engine reads it: after leading blanks, up to a blank,
// lower case, with the characters the engine never stores taken out.
std::string commandWord(const std::string& line) {
  std::string kept;
  for (char c : line) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == 0 || u == 10 || u > 126) continue;
    if ((u == 8 || u == 127)) {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  size_t i = kept.find_first_not_of(" \t\n\r");
  if (i == std::string::npos) return "";
  std::string w;
  for (; i < kept.size() && kept[i] != ' '; ++i) w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(kept[i]))));
  return w;
}

class Lines {
 public:
  explicit Lines(uint32_t seed) : rng_(seed) { readSeedInputs(); }

  std::string next() {
    for (;;) {
      std::string line;
        switch (pick(10)) {
        case 0: line = mutate(seeds_.empty() ? commandLine() : seeds_[pick(seeds_.size())]); break;
        case 1: case 2: case 3: line = mutate(commandLine()); break;
        case 4: case 5: line = settingLine(); break;
        default: line = commandLine(); break;
      }
      // A mutation may make one of the commands left out above.
      const std::string word = commandWord(line);
      if (word != "data" && word != "debug" && word != "reboot" && word != "boot" && word != "calibrate" &&
          word != "testcal" && word != "factoryreset") {
        return line;
      }
    }
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  std::string number() {
    static const char* const kEdges[] = {
        "0", "1", "-1", "2", "16", "200", "400", "256", "257", "-0", "+5", "2000", "2001", "-128", "127", "128",
        "65535", "65536", "327", "328", "341", "2147483647", "2147483648", "-2147483649", "4294967296",
        "99999999999", "1e30", "-1e30", "1e-40", "1e38", "3.4e38", "1e39", "nan", "-nan", "inf", "-inf",
        "infinity", "0x10", "0x1p4", ".5", "5.", "1.8", "-1.8", "0.0001", "1e", "1e+", "--1", "1.2.3", "",
        "11796120", "11796121", "180000", "180001", "360", "0.5", "10",
    };
    switch (pick(10)) {
      case 0: case 1: case 2: return kEdges[pick(sizeof kEdges / sizeof kEdges[0])];
      case 3: return std::to_string(static_cast<int64_t>(rng_()) - (int64_t{1} << 31));
      case 4: {
        std::ostringstream s;
        s << std::uniform_real_distribution<double>(-1, 1)(rng_) * std::pow(10.0, static_cast<double>(pick(12)) - 4);
        return s.str();
      }
      case 5: case 6: {
        // What a user sets: a few degrees, a gain, a speed.
        std::ostringstream s;
        s << static_cast<double>(pick(40000)) / 100.0;
        return s.str();
      }
      default: return std::to_string(pick(2100));
    }
  }

  std::string argument() {
    switch (pick(24)) {
      case 0: return "abc";
      case 1: return "'" + number() + "'";
      case 2: return "\"" + number() + " " + number() + "\"";
      case 3: return number() + "x";
      case 4: return std::string(39 + pick(4), '1');
      default: return number();
    }
  }

  std::string commandLine() {
    std::string line = kCommands[pick(sizeof kCommands / sizeof kCommands[0])];
    if (pick(8) == 0) line[0] = static_cast<char>(line[0] - 'a' + 'A');
    static const size_t kArgs[] = {0, 0, 1, 1, 1, 1, 1, 2, 2, 3, 3, 3};
    const size_t args = pick(16) == 0 ? pick(12) : kArgs[pick(sizeof kArgs / sizeof kArgs[0])];
    for (size_t i = 0; i < args; ++i) line += " " + argument();
    return line;
  }

  // A setting as a user would type it, mostly within its range: the stores the checks are for.
  std::string settingLine() {
    const auto n = [&](int most) { return std::to_string(static_cast<int>(pick(static_cast<size_t>(most) + 1))); };
    const auto gain = [&](int most) {
      std::ostringstream s;
      s << static_cast<double>(pick(static_cast<size_t>(most) * 100 + 1)) / 100.0;
      return s.str();
    };
    switch (pick(14)) {
      case 0: return "microsteps " + std::to_string(1 << pick(10));
      case 1: return "maxcurrent " + n(2100);
      case 2: return "holdcurrent " + n(2100);
      case 3: return "homecurrent " + n(2100) + (pick(2) ? " " + n(2100) : "");
      case 4: return "errorlimit " + gain(10);
      case 5: return "ctrlmode " + n(7);
      case 6: return "dirpin " + n(1);
      case 7: return "enablepinmode " + n(1);
      case 8: return "homepin " + std::to_string(static_cast<int>(pick(40)) - 1);
      case 9: return "errorpin " + n(1);
      case 10: return "homeangledelay " + gain(30);
      case 11: return std::string(pick(2) ? "motorwiring " : "stepsperrotation ") + (pick(2) ? "1" : "400");
      case 12: return "spid " + gain(3) + " " + gain(1) + " " + gain(3);
      default: return std::string(pick(2) ? "ppid " : "vpid ") + gain(5) + " " + gain(2) + " " + gain(5);
    }
  }

  std::string mutate(std::string s) {
    static const char kBytes[] = {0, 8, 9, 10, 27, '[', 'A', 32, '"', '\'', 127, static_cast<char>(128),
                                  static_cast<char>(155), static_cast<char>(255), '-', '.', 'e', '0', '9'};
    const size_t edits = 1 + pick(4);
    for (size_t i = 0; i < edits; ++i) {
      const size_t at = s.empty() ? 0 : pick(s.size() + 1);
      const char b = pick(3) == 0 ? static_cast<char>(pick(256)) : kBytes[pick(sizeof kBytes)];
      switch (pick(3)) {
        case 0: s.insert(at, 1, b); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        default: if (at < s.size()) s[at] = b; break;
      }
    }
    // One line each: a CR inside would be two lines, and the checks are for one.
    for (char& c : s) {
      if (c == '\r') c = ' ';
    }
    return s;
  }

  // The engine fuzzer's seed inputs, split into lines.
  void readSeedInputs() {
    const std::string dir = std::string(ORVIK_SOURCE_DIR) + "/tests/fuzz/cli/corpus";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string line;
      for (char c : text) {
        if (c == '\r') {
          seeds_.push_back(line);
          line.clear();
        } else {
          line.push_back(c);
        }
      }
      if (!line.empty()) seeds_.push_back(line);
    }
    closedir(d);
  }

  std::mt19937 rng_;
  std::vector<std::string> seeds_;
};

// The stored settings the commands change.
struct Records {
  SystemParams_t system;
  MotorParams_t motor;
  PIDparams_t spid, ppid, vpid;
};
Records recordsOf(const nvmSettings_t& n) { return Records{n.SystemParams, n.motorParams, n.sPID, n.pPID, n.vPID}; }

// Every stored setting inside the range a command or menu can set.
std::string outOfRange(const Records& r) {
  std::ostringstream why;
  const auto check = [&](bool ok, const char* what, double v) {
    if (!ok) why << what << " " << v << "; ";
  };
  const int32_t m = r.system.microsteps;
  check(m >= 1 && m <= 256 && (m & (m - 1)) == 0, "microsteps", m);
  check(r.system.dirPinRotation <= 1, "dirPinRotation", r.system.dirPinRotation);
  check(r.system.errorLimit >= 0, "errorLimit", r.system.errorLimit);
  check(r.system.errorPinMode <= 1, "errorPinMode", r.system.errorPinMode);
  check(r.system.controllerMode <= 6, "controllerMode", r.system.controllerMode);
  check(r.system.errorLogic <= 1, "errorLogic", r.system.errorLogic);
  for (const int32_t ma : {r.motor.currentMa, r.motor.currentHoldMa, r.motor.homeMa, r.motor.homeHoldMa}) {
    check(ma >= 0 && ma <= 2000, "current", ma);
  }
  check(r.motor.motorWiring <= 1, "motorWiring", r.motor.motorWiring);
  check(r.motor.fullStepsPerRotation == 200 || r.motor.fullStepsPerRotation == 400, "fullSteps",
        r.motor.fullStepsPerRotation);
  for (const uint8_t flag : {r.system.parametersVaild, r.motor.parametersVaild, r.spid.parametersVaild,
                             r.ppid.parametersVaild, r.vpid.parametersVaild}) {
    check(nvmFlagValid(flag), "a record's validity flag", flag);
  }
  const struct {
    const PIDparams_t& pid;
    float most;
  } gains[] = {{r.spid, 327.0f}, {r.ppid, 2000.0f}, {r.vpid, 341.0f}};
  for (const auto& g : gains) {
    for (const float k : {g.pid.Kp, g.pid.Ki, g.pid.Kd}) check(k >= 0.0f && k <= g.most, "gain", k);
  }
  return why.str();
}

// The setting values a reply announces, by name, as printed.
std::vector<std::pair<std::string, double>> announced(const std::string& reply) {
  static const struct {
    const char* pattern;
    std::vector<const char*> names;
  } kForms[] = {
      {"microsteps (-?[0-9]+)", {"microsteps"}},
      {"dirpin CC?W\\(([0-9]+)\\)", {"dirPinRotation"}},
      {"errorLimit (-?[0-9.]+) deg", {"errorLimitDeg"}},
      {"Enable pin -  [A-Za-z ]+\\(([0-9]+)\\)", {"errorPinMode"}},
      {"controller [A-Za-z-]+\\(([0-9]+)\\)", {"controllerMode"}},
      {"home pin (-?[0-9]+)", {"homePin"}},
      {"error pin assert level is ([0-9]+)", {"errorLogic"}},
      {"home angle delay (-?[0-9.]+)", {"homeAngleDelayDeg"}},
      {"max current ([0-9]+) mA", {"currentMa"}},
      {"hold current ([0-9]+) mA", {"currentHoldMa"}},
      {"^current ([0-9]+)mA, ([0-9]+)mA", {"homeMa", "homeHoldMa"}},
      {"motor wiring ([0-9]+)", {"motorWiring"}},
      {"full steps per rotation ([0-9]+)", {"fullStepsPerRotation"}},
      {"Kp (-?[0-9]+\\.[0-9]+)\n\rKi (-?[0-9]+\\.[0-9]+)\n\rKd (-?[0-9]+\\.[0-9]+)", {"Kp", "Ki", "Kd"}},
  };
  std::vector<std::pair<std::string, double>> out;
  for (const auto& f : kForms) {
    const std::regex re(f.pattern, std::regex::multiline);
    for (auto it = std::sregex_iterator(reply.begin(), reply.end(), re); it != std::sregex_iterator(); ++it) {
      for (size_t i = 0; i < f.names.size(); ++i) out.emplace_back(f.names[i], std::stod((*it)[i + 1].str()));
    }
  }
  return out;
}

// What changed between two sets of records, each as (name, new value); "" when nothing did.
std::vector<std::pair<std::string, double>> changes(const Records& a, const Records& b, const std::string& command) {
  std::vector<std::pair<std::string, double>> c;
  const auto field = [&](const char* name, double x, double y) {
    if (std::memcmp(&x, &y, sizeof x) != 0) c.emplace_back(name, y);
  };
  field("microsteps", a.system.microsteps, b.system.microsteps);
  field("dirPinRotation", a.system.dirPinRotation, b.system.dirPinRotation);
  field("errorLimitDeg", a.system.errorLimit * 360.0 / 65536.0, b.system.errorLimit * 360.0 / 65536.0);
  field("errorPinMode", a.system.errorPinMode, b.system.errorPinMode);
  field("controllerMode", a.system.controllerMode, b.system.controllerMode);
  field("homePin", a.system.homePin, b.system.homePin);
  field("errorLogic", a.system.errorLogic, b.system.errorLogic);
  field("homeAngleDelayDeg", a.system.homeAngleDelay * 360.0 / 65536.0, b.system.homeAngleDelay * 360.0 / 65536.0);
  field("currentMa", a.motor.currentMa, b.motor.currentMa);
  field("currentHoldMa", a.motor.currentHoldMa, b.motor.currentHoldMa);
  field("homeMa", a.motor.homeMa, b.motor.homeMa);
  field("homeHoldMa", a.motor.homeHoldMa, b.motor.homeHoldMa);
  field("motorWiring", a.motor.motorWiring, b.motor.motorWiring);
  field("fullStepsPerRotation", a.motor.fullStepsPerRotation, b.motor.fullStepsPerRotation);
  // A gain set is announced as Kp, Ki, Kd; which set, the command word tells.
  const struct {
    const char* word;
    const PIDparams_t &before, &after;
  } sets[] = {{"spid", a.spid, b.spid}, {"ppid", a.ppid, b.ppid}, {"vpid", a.vpid, b.vpid}};
  for (const auto& s : sets) {
    const auto same = [](float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    if (same(s.before.Kp, s.after.Kp) && same(s.before.Ki, s.after.Ki) && same(s.before.Kd, s.after.Kd)) continue;
    if (command != s.word) c.emplace_back(std::string(s.word) + " by another command", 0);
    field("Kp", s.before.Kp, s.after.Kp);
    field("Ki", s.before.Ki, s.after.Ki);
    field("Kd", s.before.Kd, s.after.Kd);
  }
  return c;
}

class CommandPortsFuzz : public CliBoard {};

TEST_F(CommandPortsFuzz, AnyLineOnEitherPortGetsItsPromptAndChangesOnlyWhatItsReplyAnnounces) {
  // The sanitizers run the board some twenty-five times slower: fewer lines there, so that each
  // build's run stays within a minute.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kLines = 300;
#else
  constexpr int kLines = 2000;
#endif
  constexpr int kLinesPerPhase = 50;  // then ENABLE changes, and with it which ports are served
  Lines lines(20250124);
  int onUart = 0, refusedOrUnknown = 0, stored = 0, homesCut = 0, overflowed = 0;
  bool enableLevel = true;  // as the board starts: pulled up
  for (int n = 0; n < kLines; ++n) {
    // ENABLE inactive lends the STEP/DIR pins to the UART (the drive is off meanwhile); which
    // level is inactive, the stored enable-pin mode says, and a line may have changed it.
    const bool uartPhase = (n / kLinesPerPhase) % 2 == 1;
    const bool activeHigh = records().SystemParams.errorPinMode == ERROR_PIN_MODE_ENABLE;
    const bool level = uartPhase ? !activeHigh : activeHigh;
    if (level != enableLevel) {
      board->world().driveInput(sim::wiring::ENABLE, level);
      enableLevel = level;
      runFor(50 * sim::kMs);
    }
    const bool uart = uartPhase && n % 2 == 1;
    const std::string line = lines.next();
    SCOPED_TRACE(testing::Message() << "line " << n << (uart ? " on the UART: " : " on USB: ") << line);
    sim::SerialEndpoint& port = board->world().stepDirPort();
    const std::string& seen = uart ? port.received() : host().received();
    const size_t from = seen.size();
    const Records before = recordsOf(records());
    if (uart) {
      port.send(line + "\r");
      ++onUart;
    } else {
      host().write(line + "\r");
    }

    // Done when the whole line has gone in, the port's output ends in the prompt and stays so
    // (an overflowed line shows a prompt of its own before its end is typed). A homing move
    // runs until its target or a falling ENABLE: give it a while, then end it as its switch
    // would.
    const auto prompted = [&] {
      if ((uart ? port.sending() : host().unsent() != 0) || seen.size() < from + 4) return false;
      if (seen.compare(seen.size() - 4, 4, "\n\r:>") != 0) return false;
      const size_t size = seen.size();
      if (board->runFor(5 * sim::kMs) != sim::RunStatus::Reached) return true;  // the fault is reported below
      return seen.size() == size;
    };
    bool ok = runUntil(prompted, 300 * sim::kMs);
    if (!ok) {
      board->world().driveInput(sim::wiring::ENABLE, true);
      runFor(5 * sim::kMs);
      board->world().driveInput(sim::wiring::ENABLE, false);
      ok = runUntil(prompted, 2 * sim::kSec);
      board->world().driveInput(sim::wiring::ENABLE, enableLevel);
      runFor(50 * sim::kMs);
      ++homesCut;
    }
    ASSERT_TRUE(ok) << "no prompt; seen: " << seen.substr(from);
    ASSERT_FALSE(board->faulted()) << board->faultMessage();
    const std::string reply = seen.substr(from);
    if (reply.find("Unknown command") != std::string::npos || reply.find("use ") != std::string::npos ||
        reply.find("usage ") != std::string::npos || reply.find("must ") != std::string::npos) {
      ++refusedOrUnknown;
    }
    if (reply.find("Command buffer overflow") != std::string::npos) ++overflowed;

    // The run-time set-points, wherever a reply shows them.
    std::smatch m;
    if (std::regex_search(reply, m, std::regex("Velocity is (-?[0-9]+)\\.[0-9][0-9] - (-?[0-9]+)"))) {
      ASSERT_LE(std::fabs(std::stod(m[1].str())), 180000.0) << reply;
      ASSERT_LE(std::fabs(std::stod(m[2].str())), 196608000.0) << reply;
    }
    if (std::regex_search(reply, m, std::regex("torque (-?[0-9]+)\n\r"))) {
      ASSERT_GE(std::stoi(m[1].str()), -128) << reply;
      ASSERT_LE(std::stoi(m[1].str()), 127) << reply;
    }

    const Records after = recordsOf(records());
    const std::string range = outOfRange(after);
    ASSERT_EQ(range, "") << "a setting out of its range; the reply: " << reply << "\nthe log: " << log().substr(log().size() > 3000 ? log().size() - 3000 : 0);
    const auto changed = changes(before, after, commandWord(line));
    if (!changed.empty()) ++stored;
    const auto said = announced(reply);
    for (const auto& c : changed) {
      bool found = false;
      for (const auto& a : said) {
        // Printed with two or three decimals.
        if (a.first == c.first && std::fabs(a.second - c.second) <= 0.0051 + 1e-6 * std::fabs(c.second)) found = true;
      }
      ASSERT_TRUE(found) << c.first << " became " << c.second << " but the reply was: " << reply;
    }
  }
  // The mix must reach both ports, store settings, and refuse lines, or it tests little.
  EXPECT_GT(onUart, kLines / 5);
  EXPECT_GT(stored, kLines / 20);
  EXPECT_GT(refusedOrUnknown, kLines / 4);
  RecordProperty("lines", kLines);
  RecordProperty("on_uart", onUart);
  RecordProperty("stored", stored);
  RecordProperty("homes_ended_by_enable", homesCut);
  std::cout << kLines << " lines (" << onUart << " on the STEP/DIR UART), " << stored << " stored a setting, "
            << refusedOrUnknown << " refused or unknown, " << overflowed << " overflowed the line, " << homesCut
            << " homing moves ended by ENABLE, " << static_cast<double>(board->now()) / 1e9 << " s of the board's time\n";
}

}  // namespace
}  // namespace testing_orvik
