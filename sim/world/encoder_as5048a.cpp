#include "encoder_as5048a.h"

namespace sim {

As5048a::As5048a(Chip& chip, SpiBus& bus, const EncoderPins& pins, const EncoderConfig& config, uint64_t seed)
    : AmsEncoder(chip, bus, pins, config, seed) {
  setTiming({kSamplePeriodNs, 0.0});
  start();
}

void As5048a::powerOnReset() { progControl_ = 0; }

bool As5048a::readRegister(uint16_t addr, uint16_t& value) {
  switch (addr) {
    case NOP: value = 0; return true;
    case CLEAR_ERROR: value = takeErrors(); return true;
    case PROG_CONTROL: value = progControl_; return true;
    case ZERO_HI: value = zeroHi_; return true;
    case ZERO_LO: value = zeroLo_; return true;
    case DIAG_AGC: {
      const uint8_t agc = config().agc;
      value = agc;
      if (offsetLoopDone()) value |= DIAG_OCF;
      // The gain control at its limits: a strong field (Comp Low) or a weak one (Comp High).
      if (agc == 0x00) value |= DIAG_COMP_LOW;
      if (agc == 0xFF) value |= DIAG_COMP_HIGH;
      return true;
    }
    case MAGNITUDE: value = config().magnitude & 0x3FFF; return true;
    case ANGLE: value = sampleAngle(false); return true;
    default: return false;
  }
}

bool As5048a::writable(uint16_t addr) const { return addr == PROG_CONTROL || addr == ZERO_HI || addr == ZERO_LO; }

void As5048a::writeRegister(uint16_t addr, uint16_t value) {
  if (addr == PROG_CONTROL) progControl_ = value & 0x49;  // programming enable, burn, verify
  if (addr == ZERO_HI) zeroHi_ = value & 0xFF;
  if (addr == ZERO_LO) zeroLo_ = value & 0x3F;
}

}  // namespace sim
