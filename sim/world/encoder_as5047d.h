// The ams AS5047D (datasheet v1-04, 2014-10-31): registers as read over SPI. Volatile: NOP
// 0x0000, ERRFL 0x0001 (FRERR bit 0, INVCOMM bit 1, PARERR bit 2; cleared by the read), PROG
// 0x0003, DIAAGC 0x3FFC (MAGL bit 11, MAGH bit 10, COF bit 9, LF bit 8, AGC bits 7..0), MAG
// 0x3FFD (CORDIC magnitude), ANGLEUNC 0x3FFE (angle without dynamic angle error compensation),
// ANGLECOM 0x3FFF (with it). Non-volatile ZPOSM 0x0016, ZPOSL 0x0017, SETTINGS1 0x0018, SETTINGS2
// 0x0019 are kept as written (their effect on the outputs is not modelled). The frame protocol
// and power behaviour are in encoder_sensor.h.
//
// Timing. The AS5047D's output update period could not be confirmed from its datasheet here;
// it is taken as the AS5048A's (the same ams 14-bit front end, assumed). ANGLECOM carries DAEC:
// the sample extrapolated over the propagation delay from the speed between the last two
// samples, short by a residual of 1.2 % of that motion: a user's summary of the sister
// AS5047P's datasheet gives a dynamic angle error of about ±0.2° at 28 krpm, where the 96 µs
// delay is 16° of motion (blog.csdn.net/mark_md/article/details/119645201; assumed for the D).
#pragma once

#include <array>

#include "encoder_sensor.h"

namespace sim {

class As5047d : public AmsEncoder {
 public:
  As5047d(Chip& chip, SpiBus& bus, const EncoderPins& pins, const EncoderConfig& config, uint64_t seed);
  EncoderKind kind() const override { return EncoderKind::As5047d; }

  static constexpr Nanos kSamplePeriodNs = 88889;  // 11.25 kHz, as the AS5048A (assumed)
  static constexpr double kDaecResidual = 0.012;

  static constexpr uint16_t NOP = 0x0000, ERRFL = 0x0001, PROG = 0x0003, ZPOSM = 0x0016, ZPOSL = 0x0017,
                            SETTINGS1 = 0x0018, SETTINGS2 = 0x0019, DIAAGC = 0x3FFC, MAG = 0x3FFD,
                            ANGLEUNC = 0x3FFE, ANGLECOM = 0x3FFF;
  static constexpr uint16_t DIAAGC_MAGL = 1u << 11, DIAAGC_MAGH = 1u << 10, DIAAGC_COF = 1u << 9,
                            DIAAGC_LF = 1u << 8;

 protected:
  bool readRegister(uint16_t addr, uint16_t& value) override;
  bool writable(uint16_t addr) const override;
  void writeRegister(uint16_t addr, uint16_t value) override;
  void powerOnReset() override;

 private:
  uint16_t diaagc() const;
  uint16_t prog_ = 0;
  std::array<uint16_t, 4> settings_{};  // ZPOSM, ZPOSL, SETTINGS1, SETTINGS2
};

}  // namespace sim
