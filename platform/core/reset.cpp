// initiateReset: hand the board to the boot loader after a delay, counted by the ms tick.
#include "core_internal.h"
#include "orvik/regs/nvmctrl.h"

// First byte of the program image (above the boot loader), from the linker.
extern "C" const uint8_t __image_start[];

namespace {
volatile uint32_t resetCountdownMs = 0;  // 0: no reset pending

void eraseFirstImageRow() {
  using namespace sam::nvmctrl;
  while (!INTFLAG.test(INT_READY)) {
  }
  STATUS.writeRaw(STATUS_PROGE.value | STATUS_LOCKE.value | STATUS_NVME.value);
  ADDR.writeRaw(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__image_start)) / 2);
  CTRLA.writeRaw(kCmdKey | CMD_ER);
  while (!INTFLAG.test(INT_READY)) {
  }
}
}  // namespace

void initiateReset(uint32_t ms) { resetCountdownMs = ms == 0 ? 1 : ms; }

void cancelReset() { resetCountdownMs = 0; }

namespace core {
void resetTick() {
  if (resetCountdownMs == 0) return;
  if (--resetCountdownMs != 0) return;
  // The boot loader starts the application only while its first row is programmed.
  eraseFirstImageRow();
  NVIC_SystemReset();
}
}  // namespace core
