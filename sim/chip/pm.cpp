#include "pm.h"

#include "gclk.h"

namespace sim {

namespace {
// The registers by name, for the bus trace.
constexpr RegisterInfo kRegisters[] = {
    {0x00, 1, "CTRL"},     {0x01, 1, "SLEEP"},    {0x08, 1, "CPUSEL"},   {0x09, 1, "APBASEL"},
    {0x0A, 1, "APBBSEL"},  {0x0B, 1, "APBCSEL"},  {0x14, 4, "AHBMASK"},  {0x18, 4, "APBAMASK"},
    {0x1C, 4, "APBBMASK"}, {0x20, 4, "APBCMASK"}, {0x34, 1, "INTENCLR"}, {0x35, 1, "INTENSET"},
    {0x36, 1, "INTFLAG"},  {0x38, 1, "RCAUSE"},
};
}  // namespace

Pm::Pm(Chip& chip) : BytePeripheral(chip, instances::PM, kRegisters) {}

void Pm::reset() {
  sleep_ = cpusel_ = inten_ = intflag_ = 0;
  apbsel_[0] = apbsel_[1] = apbsel_[2] = 0;
  ahbMask_ = 0x7F;
  mask_[0] = 0x7F;
  mask_[1] = 0x7F;
  mask_[2] = 0x00010000;
}

void Pm::setResetCause(ResetCause cause) {
  switch (cause) {
    case ResetCause::PowerOn: rcause_ = 0x01; break;
    case ResetCause::Brownout: rcause_ = 0x04; break;
    case ResetCause::External: rcause_ = 0x10; break;
    case ResetCause::Watchdog: rcause_ = 0x20; break;
    case ResetCause::System: rcause_ = 0x40; break;
  }
}

uint8_t Pm::readByte(uint32_t offset) {
  if (offset >= 0x14 && offset < 0x24) {
    const uint32_t word = offset < 0x18 ? ahbMask_ : mask_[(offset - 0x18) / 4];
    return static_cast<uint8_t>(word >> (8 * (offset & 3)));
  }
  switch (offset) {
    case 0x01: return sleep_;
    case 0x08: return cpusel_;
    case 0x09: case 0x0A: case 0x0B: return apbsel_[offset - 0x09];
    case 0x34: case 0x35: return inten_;
    case 0x36: return intflag_;
    case 0x38: return rcause_;
    default: return 0;
  }
}

void Pm::writeByte(uint32_t offset, uint8_t value) {
  if (offset >= 0x14 && offset < 0x24) {
    uint32_t& word = offset < 0x18 ? ahbMask_ : mask_[(offset - 0x18) / 4];
    const unsigned shift = 8 * (offset & 3);
    word = (word & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) << shift);
    return;
  }
  switch (offset) {
    case 0x01: sleep_ = value & 3u; break;
    case 0x08:
      cpusel_ = value & 7u;
      chip().gclk().cpuClockChanged();
      break;
    case 0x09: case 0x0A: case 0x0B: apbsel_[offset - 0x09] = value & 7u; break;
    case 0x34: inten_ &= static_cast<uint8_t>(~value); break;
    case 0x35: inten_ |= value & 1u; break;
    case 0x36: intflag_ &= static_cast<uint8_t>(~value); break;
    default: break;
  }
}

}  // namespace sim
