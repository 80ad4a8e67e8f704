// Cortex-M0+ private peripherals: SysTick, NVIC, SCB.
#pragma once

#include "orvik/regs/reg.h"

namespace sam::systick {
struct CsrTag {}; struct RvrTag {}; struct CvrTag {};
inline constexpr Reg32<CsrTag> CSR{0xE000E010};  // control and status
inline constexpr Reg32<RvrTag> RVR{0xE000E014};  // reload value, 24 bits
inline constexpr Reg32<CvrTag> CVR{0xE000E018};  // current value; any write clears it
inline constexpr Bits<uint32_t, CsrTag> CSR_ENABLE{1u << 0};
inline constexpr Bits<uint32_t, CsrTag> CSR_TICKINT{1u << 1};
inline constexpr Bits<uint32_t, CsrTag> CSR_CLKSOURCE{1u << 2};  // 1 = processor clock
inline constexpr Bits<uint32_t, CsrTag> CSR_COUNTFLAG{1u << 16};  // cleared by reading CSR
inline constexpr uint32_t kReloadMask = 0x00FFFFFF;
}  // namespace sam::systick

namespace sam::nvic {
inline constexpr uint32_t ISER = 0xE000E100;  // write 1: enable line n
inline constexpr uint32_t ICER = 0xE000E180;  // write 1: disable line n
inline constexpr uint32_t ISPR = 0xE000E200;  // write 1: set pending
inline constexpr uint32_t ICPR = 0xE000E280;  // write 1: clear pending
inline constexpr uint32_t IPR0 = 0xE000E400;  // IPR0..IPR7, word access only
inline constexpr unsigned kPrioBits = 2;      // priority in bits [7:6] of each byte
}  // namespace sam::nvic

namespace sam::scb {
struct IcsrTag {}; struct AircrTag {}; struct VtorTag {}; struct Shpr3Tag {}; struct ScrTag {};
inline constexpr Reg32<IcsrTag> ICSR{0xE000ED04};
inline constexpr Reg32<VtorTag> VTOR{0xE000ED08};
inline constexpr Reg32<AircrTag> AIRCR{0xE000ED0C};
inline constexpr Reg32<ScrTag> SCR{0xE000ED10};
inline constexpr Reg32<Shpr3Tag> SHPR3{0xE000ED20};  // SysTick priority in bits [31:30]
inline constexpr Bits<uint32_t, IcsrTag> ICSR_PENDSTCLR{1u << 25};
inline constexpr Bits<uint32_t, IcsrTag> ICSR_PENDSTSET{1u << 26};
inline constexpr uint32_t kAircrVectKey = 0x05FAu << 16;
inline constexpr Bits<uint32_t, AircrTag> AIRCR_SYSRESETREQ{1u << 2};
}  // namespace sam::scb
