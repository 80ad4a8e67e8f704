// millis/micros/delay of the board core, on a clock the test sets.
#include "fake_time.h"

#include "orvik/core.h"

namespace {
uint32_t g_micros = 0;
}

void setFakeMicros(uint32_t us) { g_micros = us; }
void advanceFakeMicros(uint32_t us) { g_micros += us; }

uint32_t millis() { return g_micros / 1000; }
uint32_t micros() { return g_micros; }
void delay(uint32_t ms) { g_micros += ms * 1000; }
void delayMicroseconds(uint32_t us) { g_micros += us; }
void yield() {}
