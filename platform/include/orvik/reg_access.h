// Register access: the only way firmware and board core touch the chip's peripherals.
//
// read8/16/32 and write8/16/32 take a peripheral register address of the SAMD21 map
// (orvik/regs/*.h). On the chip each is one volatile load or store; on the virtual board each is
// a bus transaction of the simulator, which charges its time and takes pending interrupts.
// Which one a build gets is decided by the include path (reg_access_impl.h), never by #ifdef.
//
// Besides the accesses, the seam offers what the processor core does without a register:
//   cpuSpend(cycles)       work of about that many cycles between accesses (host: charges time)
//   cpuWaitForInterrupt()  WFI: sleep until an interrupt is pending
//   cpuIrqDisable/Enable   PRIMASK (cpsid i / cpsie i); cpuIrqDisabled() reads it
#pragma once

#include <stdint.h>

#include "reg_access_impl.h"
