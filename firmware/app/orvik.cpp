// Start-up sequence and main loop of the controller.
#include "app/orvik.h"

#include "board/board.h"
#include "board/variant.h"
#include "orvik/cpu.h"
#include "orvik/regs/sysctrl.h"
#include "storage/eeprom.h"
#include "storage/nonvolatile.h"
#include "support/syslog.h"

Orvik orvik;
eepromData_t PowerupEEPROM;

// Brown-out detector: interrupt (not reset) when the 3.3 V rail falls below level 48, so that
// the power-loss store can be flushed while the supply still holds.
void configure_bod() {
  namespace sc = sam::sysctrl;
  sc::BOD33.writeRaw(0x00300012);  // ENABLE, ACTION 2 (interrupt), LEVEL 48, continuous mode
  while (!sc::PCLKSR.test(sc::INT_B33SRDY)) {
  }
  SysLog(LOG_DEBUG, "%s %4d: BOD33 %02X", LOG_AT, static_cast<unsigned>(sc::BOD33.read()));
  sc::INTENSET.write(sc::INT_BOD33DET);
  NVIC_SetPriority(SYSCTRL_IRQn, 1);
  NVIC_EnableIRQ(SYSCTRL_IRQn);
}

extern "C" void SYSCTRL_Handler() {
  namespace sc = sam::sysctrl;
  if (!sc::INTFLAG.test(sc::INT_BOD33DET)) return;
  eepromFlush();
  sc::INTFLAG.write(sc::INT_BOD33DET);
}

void Orvik::begin() {
  boardSetupPins();

  Serial.begin(115200);
  Serial5.begin(115200);
  SysLogInit(&Serial5, LOG_DEBUG);
  pinPeripheral(PIN_LOG_TX, PIO_SERCOM_ALT);
  pinPeripheral(PIN_LOG_RX, PIO_SERCOM_ALT);

  SysLog(LOG_DEBUG, "%s %4d: Power up!", LOG_AT);

  validateAndInitNVMParams();

  SysLog(LOG_DEBUG, "%s %4d: EEPROM INIT", LOG_AT);
  if (eepromInit() == EEPROM_OK) eepromRead(reinterpret_cast<uint8_t*>(&PowerupEEPROM), sizeof(PowerupEEPROM));

  configure_bod();
}

void Orvik::loop() {}
