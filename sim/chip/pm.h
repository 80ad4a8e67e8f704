// PM, the power manager: processor and bus clock dividers, the bus clock gates, reset cause.
#pragma once

#include "chip.h"
#include "peripheral.h"

namespace sim {

class Pm : public BytePeripheral {
 public:
  explicit Pm(Chip& chip);
  void reset() override;
  bool apbClocked(const Peripheral& p) const {
    const ApbBridge b = p.bridge();
    return b == ApbBridge::None || (mask_[static_cast<int>(b)] & p.apbMask()) != 0;
  }
  bool ahbUsb() const { return (ahbMask_ >> 6) & 1u; }
  unsigned cpuDivShift() const { return cpusel_ & 7u; }
  void setResetCause(ResetCause cause);
  uint8_t rcause() const { return rcause_; }

 protected:
  uint8_t readByte(uint32_t offset) override;
  void writeByte(uint32_t offset, uint8_t value) override;

 private:
  uint8_t sleep_ = 0, cpusel_ = 0, apbsel_[3] = {}, inten_ = 0, intflag_ = 0, rcause_ = 1;
  uint32_t ahbMask_ = 0x7F;
  uint32_t mask_[3] = {0x7F, 0x7F, 0x00010000};
};

}  // namespace sim
