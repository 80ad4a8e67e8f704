// Test sketch: the real coil driver (A4954, sine table) driving the virtual board's power stage
// and motor. The test writes the arguments and a command number into g_command; loop() carries
// it out and echoes the number in g_done.
#include "board/board.h"
#include "board/variant.h"
#include "drivers/A4954.h"
#include "support/syslog.h"
#include "log_port.h"

extern "C" {
// 1 begin, 2 move, 3 enable, 4 limitCurrent, 5 direction, 6 read the supply, 7 time 1000 moves,
// 8 mixed decay on (g_arg 1) or off
volatile int g_command = 0;
volatile int g_done = 0;
volatile int32_t g_angle = 0;
volatile int32_t g_ma = 0;
volatile int g_arg = 0;
volatile int g_supplyCounts = 0;
volatile uint32_t g_lastStepMicros = 0;
volatile uint8_t g_pinState = 0;
volatile uint32_t g_thousandMovesMicros = 0;
}

namespace {
A4954 driver;
}

void setup() {
  boardSetupPins();
  startLogPort();
}

void loop() {
  const int command = g_command;
  if (command == 0) return;
  switch (command) {
    case 1: driver.begin(); break;
    case 2: driver.move(g_angle, g_ma); break;
    case 3: driver.enable(g_arg != 0); break;
    case 4: driver.limitCurrent(static_cast<uint8_t>(g_arg)); break;
    case 5: driver.setRotationDirection(g_arg != 0); break;
    case 6: g_supplyCounts = analogRead(PIN_MOTOR_VOLTAGE); break;
    case 7: {
      const uint32_t start = micros();
      for (int32_t i = 0; i < 1000; ++i) driver.move(i * 7, g_ma);
      g_thousandMovesMicros = micros() - start;
      break;
    }
    case 8: driver.setMixedDecay(g_arg != 0); break;
    default: break;
  }
  g_lastStepMicros = driver.lastStepMicros;
  g_pinState = pinState;
  g_command = 0;
  g_done = command;
}
