// SysTick: the core's 24-bit down-counter on the processor clock.
#pragma once

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class SysTick : public Peripheral {
 public:
  explicit SysTick(Chip& chip);
  uint32_t read(uint32_t offset, unsigned bytes) override;
  void write(uint32_t offset, uint32_t value, unsigned bytes) override;
  void reset() override;
  void cpuClockChanged();

 private:
  uint32_t valueAt(Nanos t) const;
  void anchor(uint32_t value);
  void armNext();
  void wrapped(Nanos when);

  uint32_t csr_ = 0, rvr_ = 0;
  bool countflag_ = false;
  // While enabled: the counter held `start_` at `t0_`, counting at `hz_`.
  Nanos t0_ = 0;
  uint32_t start_ = 0;
  uint64_t hz_ = 0;
  uint64_t nextWrapCycle_ = 0;  // cycles after t0_ of the next 1 -> 0 step
  Timer wrap_;
};

}  // namespace sim
