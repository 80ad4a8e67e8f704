// Test sketch: a main loop that spins without ever touching the hardware.
#include "orvik/core.h"

namespace {
volatile uint32_t spins = 0;
}

void setup() {}

void loop() {
  for (;;) spins = spins + 1;
}
