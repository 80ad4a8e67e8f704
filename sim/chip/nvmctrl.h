// NVMCTRL, the flash controller: wait states, geometry, the command interface.
#pragma once

#include "peripheral.h"

namespace sim {

class Nvmctrl : public Peripheral {
 public:
  explicit Nvmctrl(Chip& chip) : Peripheral(chip, "NVMCTRL", 0x41004000, 0x400, ApbBridge::B, 2) {}
  uint32_t read(uint32_t offset, unsigned bytes) override;
  void write(uint32_t offset, uint32_t value, unsigned bytes) override;
  void reset() override;

  unsigned waitStates() const { return (ctrlb_ >> 1) & 0xFu; }
  // The first row of the program image was erased: the boot loader keeps control at the next
  // start until a new image is loaded. Survives resets (it is flash).
  bool applicationErased() const { return applicationErased_; }
  void setApplicationErased(bool erased) { applicationErased_ = erased; }

 private:
  void command(uint16_t ctrla);
  uint32_t ctrlb_ = 0x80, addr_ = 0;
  uint16_t status_ = 0;
  uint8_t inten_ = 0, intflag_ = 0;
  bool applicationErased_ = false;
};

}  // namespace sim
