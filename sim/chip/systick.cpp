#include "systick.h"

#include "chip.h"
#include "nvic.h"

namespace sim {

namespace {
constexpr uint32_t ENABLE = 1u << 0, TICKINT = 1u << 1, CLKSOURCE = 1u << 2;
// The registers by name, for the bus trace.
constexpr RegisterInfo kRegisters[] = {{0x0, 4, "CSR"}, {0x4, 4, "RVR"}, {0x8, 4, "CVR"}, {0xC, 4, "CALIB"}};
}  // namespace

SysTick::SysTick(Chip& chip)
    : Peripheral(chip, instances::SYSTICK, kRegisters), wrap_([this](Nanos t) { wrapped(t); }) {}

void SysTick::reset() {
  chip().scheduler().cancel(wrap_);
  csr_ = CLKSOURCE;  // the M0+ SysTick runs on the processor clock
  rvr_ = 0;
  countflag_ = false;
  start_ = 0;
  t0_ = chip().now();
  hz_ = 0;
}

namespace {
bool running(uint32_t csr) { return (csr & ENABLE) != 0; }
}  // namespace

uint32_t SysTick::valueAt(Nanos t) const {
  if (!running(csr_) || hz_ == 0) return start_;
  const uint64_t n = nanosToCycles(t - t0_, hz_);
  const uint64_t period = static_cast<uint64_t>(rvr_) + 1;
  if (start_ != 0 && n < start_) return static_cast<uint32_t>(start_ - n);
  const uint64_t first = start_ != 0 ? start_ : 0;
  const uint64_t m = (n - first) % period;
  return m == 0 ? 0 : static_cast<uint32_t>(period - m);
}

void SysTick::anchor(uint32_t value) {
  chip().scheduler().cancel(wrap_);
  t0_ = chip().now();
  start_ = value;
  hz_ = chip().cpuHz();
  if (!running(csr_)) return;
  const uint64_t period = static_cast<uint64_t>(rvr_) + 1;
  nextWrapCycle_ = start_ != 0 ? start_ : period;
  armNext();
}

void SysTick::armNext() {
  if (rvr_ == 0 && start_ == 0) return;  // a reload of 0 stops the counter
  chip().scheduler().arm(wrap_, t0_ + cyclesToNanos(nextWrapCycle_, hz_));
}

void SysTick::wrapped(Nanos) {
  countflag_ = true;
  if (csr_ & TICKINT) chip().nvic().pendSysTick();
  if (rvr_ == 0) return;
  nextWrapCycle_ += static_cast<uint64_t>(rvr_) + 1;
  armNext();
}

void SysTick::cpuClockChanged() {
  if (running(csr_)) anchor(valueAt(chip().now()));
}

uint32_t SysTick::read(uint32_t offset, unsigned bytes) {
  if (bytes != 4) misuse("SysTick registers take word accesses only");
  switch (offset) {
    case 0x0: {
      const uint32_t v = csr_ | (countflag_ ? 1u << 16 : 0);
      countflag_ = false;  // reading CSR clears COUNTFLAG
      return v;
    }
    case 0x4: return rvr_;
    case 0x8: return valueAt(chip().now());
    case 0xC: return 0x40000000u | (chip().cpuHz() / 100 - 1);  // no reference clock; TENMS
    default: return 0;
  }
}

void SysTick::write(uint32_t offset, uint32_t value, unsigned bytes) {
  if (bytes != 4) misuse("SysTick registers take word accesses only");
  switch (offset) {
    case 0x0: {
      const uint32_t current = valueAt(chip().now());
      const bool wasRunning = running(csr_);
      csr_ = (value & (ENABLE | TICKINT)) | CLKSOURCE;
      if (!(value & CLKSOURCE) && (value & ENABLE)) {
        misuse("SysTick enabled on its external reference, which this chip does not provide");
      }
      if (running(csr_)) {
        if (!wasRunning) anchor(current);
      } else {
        chip().scheduler().cancel(wrap_);
        start_ = current;
      }
      return;
    }
    case 0x4:
      rvr_ = value & 0x00FFFFFFu;
      if (running(csr_)) anchor(valueAt(chip().now()));
      return;
    case 0x8:
      countflag_ = false;
      anchor(0);
      return;
    default: return;
  }
}

}  // namespace sim
