// The board core's clock for firmware unit tests: time stands still until a test moves it.
#pragma once

#include <cstdint>

void setFakeMicros(uint32_t us);
void advanceFakeMicros(uint32_t us);
