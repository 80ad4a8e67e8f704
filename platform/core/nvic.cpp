// NVIC priorities and the system reset request.
#include "orvik/cpu.h"

void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
  const uint32_t value = (priority & 3u) << (8 - sam::nvic::kPrioBits);
  if (irq == SysTick_IRQn) {
    const uint32_t shpr3 = sam::scb::SHPR3.read();
    sam::scb::SHPR3.writeRaw((shpr3 & 0x00FFFFFFu) | (value << 24));
    return;
  }
  const unsigned n = static_cast<unsigned>(irq);
  const uint32_t addr = sam::nvic::IPR0 + 4 * (n / 4);
  const unsigned shift = 8 * (n % 4);
  write32(addr, (read32(addr) & ~(0xFFu << shift)) | (value << shift));
}

uint32_t NVIC_GetPriority(IRQn_Type irq) {
  if (irq == SysTick_IRQn) return sam::scb::SHPR3.read() >> 30;
  const unsigned n = static_cast<unsigned>(irq);
  const uint32_t word = read32(sam::nvic::IPR0 + 4 * (n / 4));
  return (word >> (8 * (n % 4) + 8 - sam::nvic::kPrioBits)) & 3u;
}

void NVIC_SystemReset() {
  cpuDataSync();
  sam::scb::AIRCR.writeRaw(sam::scb::kAircrVectKey | sam::scb::AIRCR_SYSRESETREQ.value);
  cpuDataSync();
  for (;;) {
    cpuWaitForInterrupt();
  }
}
