// Test sketch: the board's start-up pin states and PORT helpers on the virtual PORT. The sketch
// records what the helpers return; the test compares with the PORT model itself.
#include "board/board.h"

extern "C" {
volatile int g_stage = 0;
uint8_t g_results[16];
}

void setup() {
  boardSetupPins();
  g_stage = 1;
}

void loop() {
  // The test advances g_stage between runs and looks at the pins in between.
  if (g_stage == 2) {
    setPinMux(PIN_STEP_INPUT, 2);
    g_results[0] = getPinMux(PIN_STEP_INPUT);
    g_results[1] = getPinCfg(PIN_STEP_INPUT);
    g_results[2] = getPinMux(PIN_DIR_INPUT);
    setPinMux(PIN_DIR_INPUT, 3);
    g_results[3] = getPinMux(PIN_DIR_INPUT);
    g_results[4] = getPinMux(PIN_STEP_INPUT);
    setPinCfg(PIN_DIR_INPUT, 0x06);
    g_results[5] = getPinCfg(PIN_DIR_INPUT);
    YELLOW_LED(true);
    RED_LED(true);
    g_stage = 3;
  } else if (g_stage == 4) {
    YELLOW_LED(false);
    RED_LED(false);
    g_stage = 5;
  }
}
