#include "encoder_as5047d.h"

namespace sim {

As5047d::As5047d(Chip& chip, SpiBus& bus, const EncoderPins& pins, const EncoderConfig& config, uint64_t seed)
    : AmsEncoder(chip, bus, pins, config, seed) {
  setTiming({kSamplePeriodNs, kDaecResidual});
  start();
}

void As5047d::powerOnReset() { prog_ = 0; }

uint16_t As5047d::diaagc() const {
  const uint8_t agc = config().agc;
  uint16_t v = agc;
  if (offsetLoopDone()) v |= DIAAGC_LF;
  // The gain control at its limits: the field is too weak (MAGL) or too strong (MAGH).
  if (agc == 0xFF) v |= DIAAGC_MAGL;
  if (agc == 0x00) v |= DIAAGC_MAGH;
  return v;
}

bool As5047d::readRegister(uint16_t addr, uint16_t& value) {
  switch (addr) {
    case NOP: value = 0; return true;
    case ERRFL: value = takeErrors(); return true;
    case PROG: value = prog_; return true;
    case ZPOSM: case ZPOSL: case SETTINGS1: case SETTINGS2: value = settings_[addr - ZPOSM]; return true;
    case DIAAGC: value = diaagc(); return true;
    case MAG: value = config().magnitude & 0x3FFF; return true;
    case ANGLEUNC: value = sampleAngle(false); return true;
    case ANGLECOM: value = sampleAngle(true); return true;
    default: return false;
  }
}

bool As5047d::writable(uint16_t addr) const { return addr == PROG || (addr >= ZPOSM && addr <= SETTINGS2); }

void As5047d::writeRegister(uint16_t addr, uint16_t value) {
  if (addr == PROG) {
    prog_ = value & 0x4D;  // PROGVER, PROGOTP, OTPREF, PROGEN
  } else if (addr >= ZPOSM && addr <= SETTINGS2) {
    settings_[addr - ZPOSM] = value & 0xFF;
  }
}

}  // namespace sim
