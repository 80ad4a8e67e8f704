// Start-up sequence and main loop of the controller.
#include "app/orvik.h"

#include "board/board.h"
#include "board/variant.h"
#include "support/syslog.h"

Orvik orvik;

void Orvik::begin() {
  boardSetupPins();

  Serial.begin(115200);
  Serial5.begin(115200);
  SysLogInit(&Serial5, LOG_DEBUG);
  pinPeripheral(PIN_LOG_TX, PIO_SERCOM_ALT);
  pinPeripheral(PIN_LOG_RX, PIO_SERCOM_ALT);

  SysLog(LOG_DEBUG, "%s %4d: Power up!", LOG_AT);
}

void Orvik::loop() {}
