// The ams AS5048A (datasheet v1-06, 2014-06-05, and the AS5048 SPI application note): registers
// as read over SPI. NOP 0x0000, Clear Error Flag 0x0001 (framing error bit 0, command invalid
// bit 1, parity error bit 2; cleared by the read), Programming Control 0x0003, OTP zero position
// high 0x0016 (bits 13..6) and low 0x0017 (bits 5..0), Diagnostics + AGC 0x3FFD (AGC bits 7..0,
// OCF bit 8, COF bit 9, Comp Low bit 10, Comp High bit 11), Magnitude 0x3FFE, Angle 0x3FFF.
// The sensor has no dynamic angle error compensation: the angle is one signal path delay old.
// Its output sampling rate is 10.2 to 12.4 kHz (datasheet v1-06, electrical characteristics):
// the model takes a sample every 1/11.25 kHz, the middle of that range, and holds it.
// Any other address, 0x3FFC included, is an invalid command. The zero-position registers are
// kept as written (their effect on the angle is not modelled). The frame protocol and power
// behaviour are in encoder_sensor.h.
//
// Where OCF sits is read from the datasheet's register table.
#pragma once

#include "encoder_sensor.h"

namespace sim {

class As5048a : public AmsEncoder {
 public:
  As5048a(Chip& chip, SpiBus& bus, const EncoderPins& pins, const EncoderConfig& config, uint64_t seed);
  EncoderKind kind() const override { return EncoderKind::As5048a; }

  static constexpr Nanos kSamplePeriodNs = 88889;  // 1 / 11.25 kHz

  static constexpr uint16_t NOP = 0x0000, CLEAR_ERROR = 0x0001, PROG_CONTROL = 0x0003, ZERO_HI = 0x0016,
                            ZERO_LO = 0x0017, DIAG_AGC = 0x3FFD, MAGNITUDE = 0x3FFE, ANGLE = 0x3FFF;
  static constexpr uint16_t DIAG_OCF = 1u << 8, DIAG_COF = 1u << 9, DIAG_COMP_LOW = 1u << 10,
                            DIAG_COMP_HIGH = 1u << 11;

 protected:
  bool readRegister(uint16_t addr, uint16_t& value) override;
  bool writable(uint16_t addr) const override;
  void writeRegister(uint16_t addr, uint16_t value) override;
  void powerOnReset() override;

 private:
  uint16_t progControl_ = 0, zeroHi_ = 0, zeroLo_ = 0;
};

}  // namespace sim
