// orvik-sim's command-line options (the parser and the help text are one table in options.cpp).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

struct SimOptions {
  std::string script;            // empty: interactive
  std::string image;             // firmware host image; default next to the executable
  double speed = -1;             // times real time; 0 = as fast as possible; -1 = the default
  std::string log;               // FILE | stderr | none; empty: stderr, or a file when interactive on stdio
  bool logColour = false;        // --log-colour: keep the firmware's colour escapes in a log file
  std::string report;            // FILE; empty = stderr
  uint64_t seed = 1;
  double supplyVolts = 12.0;
  std::string encoder = "as5047d";  // as5047d | as5048a | none
  std::string flash;             // FILE: the flash areas, kept across runs; empty: not kept
  unsigned motorFullSteps = 200;   // --motor 200|400
  bool wiringReversed = false;     // --wiring normal|reversed
  bool display = true;             // --display on|off: the OLED module fitted
  std::string trace;               // --trace FILE.csv; empty = none
  double tracePeriodUs = 1000;     // --trace-period US
  std::string busTrace;            // --bus-trace FILE; empty = none
  std::string history;             // --history FILE.csv: the firmware's history packets on USB; empty = none
  std::string usb = "stdio";       // --usb stdio|pty: the far end of the USB serial port
  std::string webAddress;          // --web [ADDRESS:]PORT; empty = no dashboard
  uint16_t webPort = 0;
  std::string attach;              // --attach PORT: the dashboard of a board on this serial port
  std::string tuneReport;          // --tune-report PREFIX: orvik-tune's report on that dashboard
  std::string uart1 = "none";      // --uart1 pty|none: a terminal on the STEP/DIR UART
  std::string engine;              // --engine host|arm: the processor that runs the firmware; empty:
                                   // the Arm engine where the chip image is beside orvik-sim
  std::string profile;             // --profile FILE (Arm engine): cycles per function and tick
  double profileTicksFrom = 0;     // --profile-ticks-from SECONDS: the tick's figures from then on
  std::string armCycles = "block"; // --arm-cycles block|instruction (Arm engine): how cycles are counted
  std::string armPolls = "skip";   // --arm-polls skip|run (Arm engine): poll loops charged at once or run
  std::string armDigest;           // --arm-digest FILE (Arm engine): cycles and exception entries at the end
  uint64_t magnetSeed = 0;         // --magnet builtin|N: 0 = the built-in table's unit
  double encoderNoiseCounts = -1;  // --encoder-noise COUNTS; negative = the datasheet figure
  double stepErrorPercent = -1;    // --step-error PERCENT; negative = the motor unit's own
  std::string corner = "typical";  // --corner typical|unkind: the A4954's tolerances
  double blankTimeUs = -1;         // --blank-time US; negative = the corner's figure
  double offTimeUs = -1;           // --off-time US; negative = the corner's figure
  double rdsOnOhms = -1;           // --rds-on OHMS; negative = the corner's figure
  double bridgeGain[2] = {-1, -1};  // --bridge-gain G1[,G2]; negative = the corner's figure
  double senseOhms[2] = {-1, -1};   // --sense-ohms R1[,R2]; negative = the corner's figure
  double encoderPeriodUs = -1;     // --encoder-period US; negative = the sensor's own, 0 = none
  double magnetOffsetMm = 0;       // --magnet-offset MM
  double magnetTiltDeg = 0;        // --magnet-tilt DEG
  bool help = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WorldOptions;
// The unit options (--magnet, --encoder-noise, --encoder-period, --magnet-offset,
// --magnet-tilt, --step-error, --corner and the A4954's tolerances) into the world's.
void applyUnitOptions(const SimOptions& options, WorldOptions& world);

// Throws UsageError with a message naming the bad option.
SimOptions parseOptions(const std::vector<std::string>& args);
std::string optionsHelp();

}  // namespace sim
