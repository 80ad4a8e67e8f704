// Test sketch: interrupts taken by priority, nested, and held off by PRIMASK, all raised in
// software through the NVIC's pending register. Each handler appends a letter to g_trace.
#include "orvik/core.h"

extern "C" {
char g_trace[64];
volatile int g_traceLen = 0;
volatile int g_done = 0;
}

namespace {
void mark(char c) {
  if (g_traceLen < 63) {
    g_trace[g_traceLen] = c;
    g_traceLen = g_traceLen + 1;
  }
}
}  // namespace

extern "C" {
// TC3: least urgent (3). Raises TC5 (1), which pre-empts it at once; TC5 raises TC4 (2), which
// waits for TC5 but, outranking TC3, runs before TC3 resumes.
void TC3_Handler() {
  mark('3');
  NVIC_SetPendingIRQ(TC5_IRQn);
  mark('d');
  mark('e');
}
// TC5: most urgent here. Raises TC4, which must not pre-empt it.
void TC5_Handler() {
  mark('5');
  NVIC_SetPendingIRQ(TC4_IRQn);
  mark('f');
}
void TC4_Handler() { mark('4'); }
}

void setup() {
  NVIC_SetPriority(TC3_IRQn, 3);
  NVIC_SetPriority(TC4_IRQn, 2);
  NVIC_SetPriority(TC5_IRQn, 1);
  NVIC_EnableIRQ(TC3_IRQn);
  NVIC_EnableIRQ(TC4_IRQn);
  NVIC_EnableIRQ(TC5_IRQn);

  // Masked: nothing runs until PRIMASK is cleared.
  __disable_irq();
  NVIC_SetPendingIRQ(TC3_IRQn);
  mark('m');
  delayMicroseconds(10);
  mark('u');
  __enable_irq();
  mark('x');

  // A disabled line stays pending and is taken when enabled.
  NVIC_DisableIRQ(TC4_IRQn);
  NVIC_SetPendingIRQ(TC4_IRQn);
  mark('p');
  NVIC_EnableIRQ(TC4_IRQn);
  mark('q');
  g_done = 1;
}

void loop() {}
