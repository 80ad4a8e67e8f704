// PORT (base 0x41004400): two groups of 32 pins, PA (group 0) and PB (group 1), 0x80 apart.
#pragma once

#include "orvik/regs/reg.h"

namespace sam::port {
inline constexpr uint32_t kBase = 0x41004400;
inline constexpr uint32_t kGroupStride = 0x80;
constexpr uint32_t group(unsigned g) { return kBase + g * kGroupStride; }

inline constexpr uint32_t DIR = 0x00;
inline constexpr uint32_t DIRCLR = 0x04;
inline constexpr uint32_t DIRSET = 0x08;
inline constexpr uint32_t DIRTGL = 0x0C;
inline constexpr uint32_t OUT = 0x10;
inline constexpr uint32_t OUTCLR = 0x14;
inline constexpr uint32_t OUTSET = 0x18;
inline constexpr uint32_t OUTTGL = 0x1C;
inline constexpr uint32_t IN = 0x20;
inline constexpr uint32_t CTRL = 0x24;
inline constexpr uint32_t WRCONFIG = 0x28;
inline constexpr uint32_t PMUX0 = 0x30;    // PMUXn: pins 2n (low nibble) and 2n+1 (high nibble)
inline constexpr uint32_t PINCFG0 = 0x40;  // PINCFGn: one byte per pin

constexpr uint32_t reg(unsigned g, uint32_t offset) { return group(g) + offset; }
constexpr uint32_t pmux(unsigned g, unsigned pin) { return group(g) + PMUX0 + pin / 2; }
constexpr uint32_t pincfg(unsigned g, unsigned pin) { return group(g) + PINCFG0 + pin; }

inline constexpr uint8_t PINCFG_PMUXEN = 1u << 0;
inline constexpr uint8_t PINCFG_INEN = 1u << 1;
inline constexpr uint8_t PINCFG_PULLEN = 1u << 2;
inline constexpr uint8_t PINCFG_DRVSTR = 1u << 6;

// PMUX function letters A..H
enum Function : uint8_t {
  FUNC_A_EIC = 0, FUNC_B_ANALOG = 1, FUNC_C_SERCOM = 2, FUNC_D_SERCOM_ALT = 3,
  FUNC_E_TC_TCC = 4, FUNC_F_TCC = 5, FUNC_G_COM = 6, FUNC_H_AC_GCLK = 7,
};

inline constexpr uint32_t WRCONFIG_PMUXEN = 1u << 16;
inline constexpr uint32_t WRCONFIG_INEN = 1u << 17;
inline constexpr uint32_t WRCONFIG_PULLEN = 1u << 18;
inline constexpr uint32_t WRCONFIG_DRVSTR = 1u << 22;
constexpr uint32_t WRCONFIG_PMUX(uint32_t f) { return (f & 0xFu) << 24; }
inline constexpr uint32_t WRCONFIG_WRPMUX = 1u << 28;
inline constexpr uint32_t WRCONFIG_WRPINCFG = 1u << 30;
inline constexpr uint32_t WRCONFIG_HWSEL = 1u << 31;

// IOBUS alias of the same registers, single-cycle from the core
inline constexpr uint32_t kIobusBase = 0x60000000;
}  // namespace sam::port
