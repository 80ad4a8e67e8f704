// Test sketch: the board core's services on the virtual chip. The test writes a command number
// into g_command; loop() carries it out and leaves its results in the g_ variables.
#include "board/board.h"
#include "board/variant.h"
#include "orvik/regs/pm.h"

extern "C" {
volatile int g_command = 0;
volatile int g_done = 0;
volatile int g_analog = -1;
volatile uint8_t g_rcause = 0;
volatile uint32_t g_edges = 0;
volatile int g_echoed = 0;
// micros() sampled inside a handler that holds SysTick off for 0.9 ms, across a tick
volatile uint32_t g_isrFirst = 0, g_isrLast = 0, g_isrMaxBackStep = 0, g_isrSamples = 0;
volatile uint32_t g_afterIsr = 0;
}

namespace {
void onEdge() { g_edges = g_edges + 1; }
}  // namespace

extern "C" void TC4_Handler() {
  uint32_t prev = micros();
  g_isrFirst = prev;
  uint32_t now;
  while ((now = micros()) - g_isrFirst < 900) {
    if (now < prev && prev - now > g_isrMaxBackStep) g_isrMaxBackStep = prev - now;
    prev = now;
    g_isrSamples = g_isrSamples + 1;
  }
  g_isrLast = now;
}

void setup() {
  g_rcause = read8(sam::pm::RCAUSE.addr);
  boardSetupPins();
}

void loop() {
  const int c = g_command;
  if (c == 0 || g_done == c) {
    if (g_command == 3) {
      while (Serial1.available() > 0) {
        Serial1.write(static_cast<uint8_t>(Serial1.read()));
        g_echoed = g_echoed + 1;
      }
    }
    return;
  }
  switch (c) {
    case 1:
      g_analog = analogRead(PIN_MOTOR_VOLTAGE);
      break;
    case 2:
      NVIC_SetPriority(TC4_IRQn, 0);
      NVIC_EnableIRQ(TC4_IRQn);
      NVIC_SetPendingIRQ(TC4_IRQn);
      g_afterIsr = micros();
      break;
    case 3:
      Serial1.begin(19200);
      break;
    case 4:
      attachInterrupt(PIN_A3, onEdge, CHANGE);
      break;
    case 5:
      detachInterrupt(PIN_A3);
      break;
    case 6:
      NVIC_SystemReset();
    case 7:
      initiateReset(30);
      break;
    default:
      break;
  }
  g_done = c;
}
