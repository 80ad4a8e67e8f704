// Typed registers: a register knows its address and width, and its bit constants carry the
// register's tag, so that OR-ing bits of two different registers does not compile.
//   gclk::CLKCTRL.write(gclk::CLKCTRL_ID(0x1C) | gclk::CLKCTRL_GEN(0) | gclk::CLKCTRL_CLKEN);
//   if (gclk::STATUS.test(gclk::STATUS_SYNCBUSY)) ...
// Raw values the firmware is defined by are written as such: gclk::CLKCTRL.writeRaw(0x401C).
#pragma once

#include <stdint.h>

#include "orvik/reg_access.h"

namespace sam {

template <typename T, typename Tag>
struct Bits {
  T value;
  constexpr Bits operator|(Bits o) const { return Bits{static_cast<T>(value | o.value)}; }
  constexpr Bits operator&(Bits o) const { return Bits{static_cast<T>(value & o.value)}; }
  constexpr Bits operator~() const { return Bits{static_cast<T>(~value)}; }
  constexpr bool operator==(Bits o) const { return value == o.value; }
  constexpr bool operator!=(Bits o) const { return value != o.value; }
};

namespace detail {
inline uint32_t busRead(uint32_t a, uint8_t) { return read8(a); }
inline uint32_t busRead(uint32_t a, uint16_t) { return read16(a); }
inline uint32_t busRead(uint32_t a, uint32_t) { return read32(a); }
inline void busWrite(uint32_t a, uint8_t v) { write8(a, v); }
inline void busWrite(uint32_t a, uint16_t v) { write16(a, v); }
inline void busWrite(uint32_t a, uint32_t v) { write32(a, v); }
}  // namespace detail

template <typename T, typename Tag>
struct Reg {
  using Value = T;
  using Flags = Bits<T, Tag>;
  uint32_t addr;

  T read() const { return static_cast<T>(detail::busRead(addr, T{})); }
  Flags readBits() const { return Flags{read()}; }
  void write(Flags f) const { detail::busWrite(addr, f.value); }
  void writeRaw(T v) const { detail::busWrite(addr, v); }
  bool test(Flags f) const { return (read() & f.value) != 0; }
  // Read-modify-write; only for registers without write-one-to-clear bits.
  void set(Flags f) const { writeRaw(static_cast<T>(read() | f.value)); }
  void clear(Flags f) const { writeRaw(static_cast<T>(read() & ~f.value)); }
};

template <typename Tag> using Reg8 = Reg<uint8_t, Tag>;
template <typename Tag> using Reg16 = Reg<uint16_t, Tag>;
template <typename Tag> using Reg32 = Reg<uint32_t, Tag>;

// A bit field value placed at its position, typed for its register.
template <typename R>
constexpr typename R::Flags field(const R&, uint32_t value, unsigned shift, uint32_t mask) {
  return typename R::Flags{static_cast<typename R::Value>((value & mask) << shift)};
}

}  // namespace sam
