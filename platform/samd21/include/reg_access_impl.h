// The chip's register access: plain volatile loads and stores, and the core's own instructions.
#pragma once

#include <stdint.h>

static inline uint8_t read8(uint32_t addr) { return *reinterpret_cast<volatile uint8_t*>(addr); }
static inline uint16_t read16(uint32_t addr) { return *reinterpret_cast<volatile uint16_t*>(addr); }
static inline uint32_t read32(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
static inline void write8(uint32_t addr, uint8_t v) { *reinterpret_cast<volatile uint8_t*>(addr) = v; }
static inline void write16(uint32_t addr, uint16_t v) { *reinterpret_cast<volatile uint16_t*>(addr) = v; }
static inline void write32(uint32_t addr, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(addr) = v; }

static inline void cpuSpend(uint32_t) {}
static inline void cpuWaitForInterrupt() { __asm volatile("wfi" ::: "memory"); }
static inline void cpuIrqDisable() { __asm volatile("cpsid i" ::: "memory"); }
static inline void cpuIrqEnable() { __asm volatile("cpsie i" ::: "memory"); }
static inline bool cpuIrqDisabled() {
  uint32_t primask;
  __asm volatile("mrs %0, primask" : "=r"(primask));
  return (primask & 1u) != 0;
}
static inline void cpuDataSync() { __asm volatile("dsb" ::: "memory"); }
