// The core's entry after the chip's start-up code: clocks, tick, ADC, then the sketch.
#include "core_internal.h"

extern "C" [[noreturn]] void coreMain() {
  core::clockInit();
  core::timeInit();
  core::analogInit();
  __enable_irq();
  setup();
  for (;;) {
    loop();
    // The call and the branch back, so an empty loop still takes time on the virtual board.
    cpuSpend(8);
  }
}
