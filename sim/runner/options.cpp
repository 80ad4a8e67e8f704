// orvik-sim's command-line options: one table, from which both the parser and --help are made.
#include "options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "../world/encoder_sensor.h"
#include "../world/world.h"
#include "scenario.h"

namespace sim {

namespace {

double number(const std::string& opt, const std::string& v) {
  double d = 0;
  if (!parseScenarioNumber(v, d)) throw UsageError(opt + " needs a number, not '" + v + "'");
  return d;
}

// "A" or "A,B": one figure for both bridges or one for each, each within [lo, hi].
void perBridge(const std::string& opt, const std::string& v, double lo, double hi, const char* what, double out[2]) {
  const size_t comma = v.find(',');
  const std::string first = v.substr(0, comma), second = comma == std::string::npos ? first : v.substr(comma + 1);
  for (int b = 0; b < 2; ++b) {
    double d = 0;
    if (!parseScenarioNumber(b == 0 ? first : second, d) || !(d >= lo && d <= hi)) {
      throw UsageError(opt + " needs " + what + ", one for both bridges or two separated by a comma, not '" + v + "'");
    }
    out[b] = d;
  }
}

const std::string& nonEmpty(const std::string& opt, const std::string& v, const char* what) {
  if (v.empty()) throw UsageError(opt + " needs " + what);
  return v;
}

// An option: its name, what its value looks like (empty: it takes none), the help text (lines
// after the first are indented by the table), and what it does with the value.
struct OptionRow {
  const char* name;
  const char* value;
  const char* help;
  std::function<void(SimOptions&, const std::string& opt, const std::string& value)> set;
};

// An option whose value is a number from `lo` to `hi` in the unit `what` names; anything else
// is refused naming the range ("--supply needs volts from 0 to 60").
OptionRow numberOption(const char* name, const char* value, const char* help, double SimOptions::*field, double lo,
                       double hi, const char* what) {
  return {name, value, help, [field, lo, hi, what](SimOptions& o, const std::string& opt, const std::string& v) {
            const double d = number(opt, v);
            if (!(d >= lo && d <= hi)) {
              char range[64];
              std::snprintf(range, sizeof range, " from %.15g to %.15g", lo, hi);
              throw UsageError(opt + " needs " + what + range);
            }
            o.*field = d;
          }};
}

// An option naming a file: any name but an empty one.
OptionRow fileOption(const char* name, const char* value, const char* help, std::string SimOptions::*field) {
  return {name, value, help, [field](SimOptions& o, const std::string& opt, const std::string& v) {
            o.*field = nonEmpty(opt, v, "a file name");
          }};
}

// An option whose value is one of the words its value column lists ("stdio|pty"); anything else
// is refused naming them ("--usb needs stdio or pty, not 'x'").
OptionRow choice(const char* name, const char* words, const char* help,
                 std::function<void(SimOptions&, const std::string& value)> take) {
  return {name, words, help, [words, take](SimOptions& o, const std::string& opt, const std::string& v) {
            std::vector<std::string> list;
            std::string rest = words;
            for (size_t bar; (bar = rest.find('|')) != std::string::npos; rest.erase(0, bar + 1)) {
              list.push_back(rest.substr(0, bar));
            }
            list.push_back(rest);
            for (const std::string& word : list) {
              if (v == word) return take(o, v);
            }
            std::string named;
            for (size_t i = 0; i < list.size(); ++i) {
              named += (i == 0 ? "" : i + 1 == list.size() ? " or " : ", ") + list[i];
            }
            throw UsageError(opt + " needs " + named + ", not '" + v + "'");
          }};
}

const std::vector<OptionRow>& optionTable() {
  static const std::vector<OptionRow> table = {
      {"--script", "FILE|-", "run a scenario (default: interactive, in real time)",
       [](SimOptions& o, const std::string&, const std::string& v) { o.script = v; }},
      {"--speed", "max|N", "N times real time, or max (scripts default to max)",
       [](SimOptions& o, const std::string& a, const std::string& v) {
         if (v == "max") {
           o.speed = 0;
           return;
         }
         o.speed = number(a, v);
         // Slower than a thousandth of real time, a paced wait no longer fits the wall clock's range.
         if (!(o.speed >= 1e-3) || o.speed > 1e6) throw UsageError("--speed needs max or a factor from 0.001 to 1000000");
       }},
      {"--log", "FILE|stderr|none",
       "where the log UART's text goes (default stderr; interactive with\n"
       "the USB port on this terminal, a file named on stderr)",
       [](SimOptions& o, const std::string& a, const std::string& v) {
         o.log = nonEmpty(a, v, "a file name, stderr or none");
       }},
      {"--log-colour", "", "keep the firmware's colour escapes when the log goes to a file\n"
       "(they are dropped, and each line ends in a plain newline)",
       [](SimOptions& o, const std::string&, const std::string&) { o.logColour = true; }},
      fileOption("--report", "FILE", "where print lines go (default stderr)", &SimOptions::report),
      {"--seed", "N", "seed of the world's noise (default 1)",
       [](SimOptions& o, const std::string&, const std::string& v) {
         char* end = nullptr;
         const unsigned long long s = std::strtoull(v.c_str(), &end, 10);
         if (v.empty() || *end != '\0' || v[0] == '-') throw UsageError("--seed needs a whole number, not '" + v + "'");
         o.seed = s;
       }},
      numberOption("--supply", "VOLTS", "motor supply (default 12)", &SimOptions::supplyVolts, 0, 60, "volts"),
      {"--encoder", "as5047d|as5048a|none", "the angle sensor fitted (default as5047d)",
       [](SimOptions& o, const std::string&, const std::string& v) {
         EncoderKind kind;
         if (!parseEncoderKind(v, kind)) throw UsageError("--encoder needs as5047d, as5048a or none, not '" + v + "'");
         o.encoder = v;
       }},
      fileOption("--flash", "FILE",
                 "keep the flash areas (settings, calibration, power-loss record) in\n"
                 "FILE across runs; a missing FILE starts from the program image",
                 &SimOptions::flash),
      {"--motor", "200|400", "full steps of the motor: 1.8 or 0.9 degrees (default 200)",
       [](SimOptions& o, const std::string&, const std::string& v) {
         if (v == "200") o.motorFullSteps = 200;
         else if (v == "400") o.motorFullSteps = 400;
         else throw UsageError("--motor needs 200 or 400 (full steps per turn), not '" + v + "'");
       }},
      choice("--wiring", "normal|reversed", "coil A's leads as built or swapped (default normal)",
             [](SimOptions& o, const std::string& v) { o.wiringReversed = v == "reversed"; }),
      {"--magnet", "builtin|N",
       "the encoder's magnet: the unit the built-in calibration table was\n"
       "measured on (default), or another unit's, drawn from seed N",
       [](SimOptions& o, const std::string&, const std::string& v) {
         if (v == "builtin") {
           o.magnetSeed = 0;
           return;
         }
         char* end = nullptr;
         const unsigned long long s = std::strtoull(v.c_str(), &end, 10);
         if (v.empty() || *end != '\0' || v[0] == '-' || s == 0) {
           throw UsageError("--magnet needs builtin or a seed from 1, not '" + v + "'");
         }
         o.magnetSeed = s;
       }},
      numberOption("--encoder-noise", "COUNTS",
                   "rms noise of the 14-bit angle (default 2.73: the datasheet's\n"
                   "0.06 degrees)",
                   &SimOptions::encoderNoiseCounts, 0, 100, "counts"),
      numberOption("--step-error", "PERCENT",
                   "largest full-step position error of the motor, percent of a step\n"
                   "(default: the unit's own, 3.3; 0 = exact steps)",
                   &SimOptions::stepErrorPercent, 0, 25, "a percentage of a step"),
      numberOption("--encoder-period", "US",
                   "the encoder's output update period: a sample is held until the next\n"
                   "(default: the sensor's own, 88.9; 0 = a fresh sample at every read)",
                   &SimOptions::encoderPeriodUs, 0, 10000, "microseconds"),
      numberOption("--magnet-offset", "MM",
                   "the magnet's axis this far off the sensor's centre (default 0, on top\n"
                   "of the unit's own error; about 1 degree more error per mm)",
                   &SimOptions::magnetOffsetMm, 0, 3, "mm"),
      numberOption("--magnet-tilt", "DEG",
                   "the magnet tilted against the sensor by this much (default 0)",
                   &SimOptions::magnetTiltDeg, 0, 30, "degrees"),
      choice("--corner", "typical|unkind",
             "the A4954's tolerances: the datasheet's typical part (default), or\n"
             "each at its unkind end (blank 4 us, off 16 us, RDS(on) 1.6 ohm,\n"
             "gains 8.0 and 10.0, sense 0.099 and 0.101 ohm); the options below\n"
             "change one figure of either",
             [](SimOptions& o, const std::string& v) { o.corner = v; }),
      numberOption("--blank-time", "US",
                   "the A4954's current-sense blank time, the shortest on-time of its\n"
                   "current regulation (datasheet 2 to 4, typical 3; 0 = an ideal comparator)",
                   &SimOptions::blankTimeUs, 0, 20, "microseconds"),
      numberOption("--off-time", "US",
                   "the A4954's fixed off-time (datasheet 16 to 34, typical 25)",
                   &SimOptions::offTimeUs, 1, 100, "microseconds"),
      numberOption("--rds-on", "OHMS",
                   "the A4954's source + sink resistance (datasheet 0.8 typical, 1.0 at\n"
                   "most at 25 C, 1.6 at most at 125 C)",
                   &SimOptions::rdsOnOhms, 0, 10, "ohms"),
      {"--bridge-gain", "G[,G2]",
       "the A4954's current gain VREF/(I R) of both bridges or of each\n"
       "(default 10; datasheet 8.0 to 10.0 at VREF 1 V)",
       [](SimOptions& o, const std::string& a, const std::string& v) {
         perBridge(a, v, 1, 20, "a gain from 1 to 20", o.bridgeGain);
       }},
      {"--sense-ohms", "R[,R2]", "the sense resistors of both bridges or of each (default 0.1)",
       [](SimOptions& o, const std::string& a, const std::string& v) {
         perBridge(a, v, 0.01, 1, "ohms from 0.01 to 1", o.senseOhms);
       }},
      choice("--display", "on|off",
             "the OLED module (with the I2C pull-ups it carries) fitted or not\n"
             "(default on)",
             [](SimOptions& o, const std::string& v) { o.display = v == "on"; }),
      fileOption("--trace", "FILE.csv", "world quantities as CSV, one row per trace period", &SimOptions::trace),
      numberOption("--trace-period", "US",
                   "microseconds between trace rows (default 1000)",
                   &SimOptions::tracePeriodUs, 1, 1e7, "microseconds"),
      fileOption("--bus-trace", "FILE",
                 "every register access and interrupt entry and exit, a line each:\n"
                 "virtual time, master, PERIPHERAL.REGISTER, r or w, value",
                 &SimOptions::busTrace),
      fileOption("--history", "FILE.csv",
                 "every history packet the firmware sends on USB (the data command),\n"
                 "decoded: a CSV row each with its virtual time of arrival",
                 &SimOptions::history),
      choice("--usb", "stdio|pty",
             "the USB serial port on stdin/stdout (default), or on a\n"
             "pseudo-terminal whose path is printed on stderr",
             [](SimOptions& o, const std::string& v) { o.usb = v; }),
      {"--web", "[ADDRESS:]PORT",
       "serve a live dashboard of the board to a browser on PORT\n"
       "(0: any free port, printed on stderr); loopback unless ADDRESS",
       [](SimOptions& o, const std::string& a, const std::string& v) {
         const size_t colon = v.rfind(':');
         const std::string address = colon == std::string::npos ? "127.0.0.1" : v.substr(0, colon);
         const std::string port = colon == std::string::npos ? v : v.substr(colon + 1);
         char* end = nullptr;
         const unsigned long p = std::strtoul(port.c_str(), &end, 10);
         if (port.empty() || *end != '\0' || port[0] == '-' || p > 65535) {
           throw UsageError(a + " needs [ADDRESS:]PORT with a port from 0 to 65535, not '" + v + "'");
         }
         if (address.empty()) throw UsageError(a + " needs an address before ':', not '" + v + "'");
         o.webAddress = address;
         o.webPort = static_cast<uint16_t>(p);
       }},
      {"--attach", "PORT",
       "with --web: no virtual board; the dashboard of the board on this\n"
       "serial port (/dev/ttyACM0): its terminal, history stream, polled\n"
       "position and error",
       [](SimOptions& o, const std::string& a, const std::string& v) { o.attach = nonEmpty(a, v, "a serial port"); }},
      {"--tune-report", "PREFIX",
       "with --attach: show orvik-tune's report PREFIX.txt and PREFIX.png\n"
       "(read again whenever the files change)",
       [](SimOptions& o, const std::string& a, const std::string& v) { o.tuneReport = nonEmpty(a, v, "a file prefix"); }},
      choice("--uart1", "pty|none",
             "a pseudo-terminal on the STEP/DIR UART (19200 baud while the\n"
             "drive is disabled), its path printed on stderr (default none)",
             [](SimOptions& o, const std::string& v) { o.uart1 = v; }),
      choice("--engine", "host|arm",
             "the processor: the chip image (orvik.elf) executed as a Cortex-M0+,\n"
             "cycle by cycle (default where orvik.elf is beside orvik-sim), or the\n"
             "firmware built for this machine, which charges no time for computation",
             [](SimOptions& o, const std::string& v) { o.engine = v; }),
      fileOption("--profile", "FILE",
                 "with --engine arm: cycles per function and context, and the TC5\n"
                 "tick's median, 99th percentile and worst against its 8001 cycles",
                 &SimOptions::profile),
      {"--profile-ticks-from", "SECONDS",
       "with --profile: the TC5 tick's figures of the ticks from this virtual\n"
       "time on (default: all of them)",
       [](SimOptions& o, const std::string& a, const std::string& v) {
         char* end = nullptr;
         const double s = std::strtod(v.c_str(), &end);
         if (v.empty() || *end != '\0' || !(s >= 0) || s > 1e6) throw UsageError(a + " needs seconds from 0, not '" + v + "'");
         o.profileTicksFrom = s;
       }},
      choice("--arm-cycles", "block|instruction",
             "with the Arm engine: cycles counted per translated block (default)\n"
             "or per instruction (the reference, slower); both give the same cycles",
             [](SimOptions& o, const std::string& v) { o.armCycles = v; }),
      fileOption("--arm-digest", "FILE",
                 "with the Arm engine: at the end, the cycles and instructions run and\n"
                 "a digest of every exception entry (its number and cycle), to compare runs",
                 &SimOptions::armDigest),
      {"--image", "FILE",
       "firmware image (default: the one built beside orvik-sim, the host\n"
       "image or, with --engine arm, orvik.elf)",
       [](SimOptions& o, const std::string&, const std::string& v) { o.image = v; }},
      {"--help", "", "this text", [](SimOptions& o, const std::string&, const std::string&) { o.help = true; }},
  };
  return table;
}

const OptionRow* findOption(const std::string& name) {
  if (name == "-h") return findOption("--help");
  for (const OptionRow& row : optionTable()) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

}  // namespace

std::string optionsHelp() {
  constexpr size_t kColumn = 25;  // where the help text starts
  std::string s = "usage: orvik-sim [options]\n";
  for (const OptionRow& row : optionTable()) {
    std::string head = std::string("  ") + row.name;
    if (*row.value != '\0') head += std::string(" ") + row.value;
    head += head.size() < kColumn ? std::string(kColumn - head.size(), ' ') : std::string("  ");
    std::string help = row.help;
    for (size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 1 + kColumn)) {
      help.insert(nl + 1, std::string(kColumn, ' '));
    }
    s += head + help + "\n";
  }
  return s;
}

void applyUnitOptions(const SimOptions& o, WorldOptions& w) {
  if (o.magnetSeed != 0) w.encoderConfig.profile = EncoderProfile::unit(o.magnetSeed);
  if (o.encoderNoiseCounts >= 0) w.encoderConfig.profile.noiseCounts = o.encoderNoiseCounts;
  if (o.stepErrorPercent >= 0) {
    const double own = StepperMotorParams::nema17(w.motorFullSteps).largestStepError();
    w.motorUnit.stepErrorScale = own > 0 ? o.stepErrorPercent / 100 / own : 0;
  }
  if (o.encoderPeriodUs >= 0) w.encoderConfig.samplePeriodNs = static_cast<Nanos>(std::llround(o.encoderPeriodUs * 1e3));
  w.encoderConfig.misalignment.offsetMm = o.magnetOffsetMm;
  w.encoderConfig.misalignment.tiltRad = o.magnetTiltDeg * M_PI / 180;
  w.bridgeParams = o.corner == "unkind" ? A4954Params::unkind() : A4954Params::typical();
  if (o.blankTimeUs >= 0) w.bridgeParams.blankTimeS = o.blankTimeUs * 1e-6;
  if (o.offTimeUs >= 0) w.bridgeParams.offTimeS = o.offTimeUs * 1e-6;
  if (o.rdsOnOhms >= 0) w.bridgeParams.rdsOnOhms = o.rdsOnOhms;
  for (int b = 0; b < 2; ++b) {
    if (o.bridgeGain[b] >= 0) w.bridgeParams.currentGain[b] = o.bridgeGain[b];
    if (o.senseOhms[b] >= 0) w.bridgeParams.senseOhms[b] = o.senseOhms[b];
  }
}

SimOptions parseOptions(const std::vector<std::string>& args) {
  SimOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const OptionRow* row = findOption(a);
    if (row == nullptr) throw UsageError("unknown option '" + a + "' (try --help)");
    if (*row->value == '\0') {
      row->set(o, a, "");
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
    row->set(o, a, args[++i]);
  }
  if (o.profileTicksFrom > 0 && o.profile.empty()) throw UsageError("--profile-ticks-from needs --profile");
  if (o.engine == "host") {
    if (!o.profile.empty()) throw UsageError("--profile needs the Arm engine (the host engine counts no cycles)");
    if (!o.armDigest.empty()) throw UsageError("--arm-digest needs the Arm engine (the host engine counts no cycles)");
  }
  return o;
}

}  // namespace sim
