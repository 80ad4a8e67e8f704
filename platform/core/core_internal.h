// What the board core's own files share.
#pragma once

#include <stdint.h>

#include "orvik/core.h"

namespace core {
inline constexpr uint32_t kCpuHz = 48000000;
void clockInit();
void timeInit();
void analogInit();
// Routes a generator to a generic clock channel and waits for it to synchronise.
void gclkRoute(uint32_t channel, uint32_t generator);
// Called from the millisecond tick: counts down a pending initiateReset.
void resetTick();
}  // namespace core
