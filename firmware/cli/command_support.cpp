// The command bodies' shared conversions.
#include "cli/command_support.h"

#include <string.h>

namespace cli {

const GainRange& gainRangeOf(const char* command) {
  for (const GainRange& r : kGainRanges) {
    if (strcmp(r.command, command) == 0) return r;
  }
  return kGainRanges[0];
}

int64_t scaleBy65536th(int64_t value, int64_t mul) {
  return value / 65536 * mul + value % 65536 * mul / 65536;
}

const char* signOf(int64_t value, int64_t whole) { return (value < 0 && whole == 0) ? "-" : ""; }

const SystemParams_t& storedSystemParams() { return nvmSettings()->SystemParams; }
const MotorParams_t& storedMotorParams() { return nvmSettings()->motorParams; }
const PIDparams_t& storedGains(const PIDparams_t nvmSettings_t::*which) { return nvmSettings()->*which; }

}  // namespace cli
