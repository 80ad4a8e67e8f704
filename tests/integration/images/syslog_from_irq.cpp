// Test sketch: a message logged from an interrupt handler while the main loop is in the middle
// of writing a long one. A rising edge on A3 (PA04, EXTINT4) runs the handler.
#include "board/board.h"
#include "board/variant.h"
#include "support/syslog.h"

namespace {
void onA3() { SysLog(LOG_WARNING, "WARNING:  %s %4d: edge seen", LOG_AT); }
int pass = 0;
}  // namespace

void setup() {
  boardSetupPins();
  Serial5.begin(115200);
  SysLogInit(&Serial5, LOG_DEBUG);
  pinPeripheral(PIN_LOG_TX, PIO_SERCOM_ALT);
  pinPeripheral(PIN_LOG_RX, PIO_SERCOM_ALT);
  attachInterrupt(PIN_A3, onA3, RISING);
}

void loop() {
  if (pass == 0) {
    SysLog(LOG_DEBUG, "%s %4d: a long main-loop message that takes a while on the UART", LOG_AT);
  } else if (pass == 1) {
    delay(5);
    SysLog(LOG_DEBUG, "%s %4d: next", LOG_AT);
  }
  ++pass;
}
