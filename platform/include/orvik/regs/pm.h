// PM, the power manager (base 0x40000400): clock dividers and the bus clock gates.
#pragma once

#include "orvik/regs/reg.h"

namespace sam::pm {
inline constexpr uint32_t kBase = 0x40000400;
struct SelTag {}; struct AhbTag {}; struct ApbaTag {}; struct ApbbTag {}; struct ApbcTag {}; struct RcauseTag {};
inline constexpr Reg8<SelTag> CPUSEL{kBase + 0x08};
inline constexpr Reg8<SelTag> APBASEL{kBase + 0x09};
inline constexpr Reg8<SelTag> APBBSEL{kBase + 0x0A};
inline constexpr Reg8<SelTag> APBCSEL{kBase + 0x0B};
inline constexpr Reg32<AhbTag> AHBMASK{kBase + 0x14};
inline constexpr Reg32<ApbaTag> APBAMASK{kBase + 0x18};
inline constexpr Reg32<ApbbTag> APBBMASK{kBase + 0x1C};
inline constexpr Reg32<ApbcTag> APBCMASK{kBase + 0x20};
inline constexpr Reg8<RcauseTag> RCAUSE{kBase + 0x38};

inline constexpr Bits<uint32_t, AhbTag> AHBMASK_NVMCTRL{1u << 4};
inline constexpr Bits<uint32_t, AhbTag> AHBMASK_USB{1u << 6};
inline constexpr Bits<uint32_t, ApbaTag> APBAMASK_PM{1u << 1};
inline constexpr Bits<uint32_t, ApbaTag> APBAMASK_SYSCTRL{1u << 2};
inline constexpr Bits<uint32_t, ApbaTag> APBAMASK_GCLK{1u << 3};
inline constexpr Bits<uint32_t, ApbaTag> APBAMASK_EIC{1u << 6};
inline constexpr Bits<uint32_t, ApbbTag> APBBMASK_NVMCTRL{1u << 2};
inline constexpr Bits<uint32_t, ApbbTag> APBBMASK_PORT{1u << 3};
inline constexpr Bits<uint32_t, ApbbTag> APBBMASK_USB{1u << 5};
inline constexpr Bits<uint32_t, ApbcTag> APBCMASK_EVSYS{1u << 1};
constexpr Bits<uint32_t, ApbcTag> APBCMASK_SERCOM(unsigned n) { return {1u << (2 + n)}; }
inline constexpr Bits<uint32_t, ApbcTag> APBCMASK_TCC0{1u << 8};
inline constexpr Bits<uint32_t, ApbcTag> APBCMASK_TCC1{1u << 9};
inline constexpr Bits<uint32_t, ApbcTag> APBCMASK_TCC2{1u << 10};
inline constexpr Bits<uint32_t, ApbcTag> APBCMASK_TC3{1u << 11};
inline constexpr Bits<uint32_t, ApbcTag> APBCMASK_TC4{1u << 12};
inline constexpr Bits<uint32_t, ApbcTag> APBCMASK_TC5{1u << 13};
inline constexpr Bits<uint32_t, ApbcTag> APBCMASK_ADC{1u << 16};

inline constexpr Bits<uint8_t, RcauseTag> RCAUSE_POR{1u << 0};
inline constexpr Bits<uint8_t, RcauseTag> RCAUSE_BOD12{1u << 1};
inline constexpr Bits<uint8_t, RcauseTag> RCAUSE_BOD33{1u << 2};
inline constexpr Bits<uint8_t, RcauseTag> RCAUSE_EXT{1u << 4};
inline constexpr Bits<uint8_t, RcauseTag> RCAUSE_WDT{1u << 5};
inline constexpr Bits<uint8_t, RcauseTag> RCAUSE_SYST{1u << 6};
}  // namespace sam::pm
