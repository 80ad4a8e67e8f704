// Processor-level services: interrupt masking and the NVIC, in the names the firmware uses.
#pragma once

#include <stdint.h>

#include "orvik/reg_access.h"
#include "orvik/regs/core_m0plus.h"
#include "orvik/regs/irq.h"

inline void __enable_irq() { cpuIrqEnable(); }
inline void __disable_irq() { cpuIrqDisable(); }

inline void NVIC_EnableIRQ(IRQn_Type irq) { write32(sam::nvic::ISER, 1u << (static_cast<unsigned>(irq) & 31u)); }
inline void NVIC_DisableIRQ(IRQn_Type irq) { write32(sam::nvic::ICER, 1u << (static_cast<unsigned>(irq) & 31u)); }
inline void NVIC_SetPendingIRQ(IRQn_Type irq) { write32(sam::nvic::ISPR, 1u << (static_cast<unsigned>(irq) & 31u)); }
inline void NVIC_ClearPendingIRQ(IRQn_Type irq) { write32(sam::nvic::ICPR, 1u << (static_cast<unsigned>(irq) & 31u)); }
inline bool NVIC_GetPendingIRQ(IRQn_Type irq) {
  return (read32(sam::nvic::ISPR) >> (static_cast<unsigned>(irq) & 31u)) & 1u;
}
inline bool NVIC_GetEnableIRQ(IRQn_Type irq) {
  return (read32(sam::nvic::ISER) >> (static_cast<unsigned>(irq) & 31u)) & 1u;
}

// priority 0..3, 0 most urgent; the M0+ priority registers take word accesses only.
void NVIC_SetPriority(IRQn_Type irq, uint32_t priority);
uint32_t NVIC_GetPriority(IRQn_Type irq);

// Requests a system reset through AIRCR; does not return.
[[noreturn]] void NVIC_SystemReset();
