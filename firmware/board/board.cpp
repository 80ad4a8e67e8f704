// Start-up pin states and the PORT helpers of the board.
#include "board/board.h"

#include "orvik/regs/port.h"

void boardSetupPins() {
  pinMode(PIN_SW1, INPUT_PULLUP);
  pinMode(PIN_SW3, INPUT_PULLUP);
  pinMode(PIN_SW2, INPUT_PULLUP);
  pinMode(PIN_STEP_INPUT, INPUT_PULLUP);
  pinMode(PIN_DIR_INPUT, INPUT_PULLUP);
  pinMode(PIN_ENABLE_INPUT, INPUT_PULLUP);
  pinMode(PIN_ERROR, INPUT_PULLUP);
  // The home switch input: its input buffer on (a pin reads 0 without it), no pull of its own.
  pinMode(PIN_A3, INPUT);

  pinMode(PIN_ENCODER_CS, OUTPUT);
  digitalWrite(PIN_ENCODER_CS, LOW);
  pinMode(PIN_ENCODER_POWER, OUTPUT);
  digitalWrite(PIN_ENCODER_POWER, HIGH);  // encoder unpowered until its driver starts it

  pinMode(PIN_SPI_MOSI, OUTPUT);
  digitalWrite(PIN_SPI_MOSI, LOW);
  pinMode(PIN_SPI_SCK, OUTPUT);
  digitalWrite(PIN_SPI_SCK, LOW);
  pinMode(PIN_SPI_MISO, INPUT);

  // Bridge inputs low before they drive, so no bridge switches on at power-up.
  boardBridgePinsLow();

  pinMode(PIN_RED_LED, OUTPUT);
  pinMode(PIN_YELLOW_LED, OUTPUT);
  digitalWrite(PIN_YELLOW_LED, HIGH);  // off
}

namespace {
uint32_t pinCfgAddr(uint32_t pin) {
  const PinDescription& d = g_APinDescription[pin];
  return sam::port::pincfg(d.ulPort, d.ulPin);
}
uint32_t pinMuxAddr(uint32_t pin) {
  const PinDescription& d = g_APinDescription[pin];
  return sam::port::pmux(d.ulPort, d.ulPin);
}
bool oddBit(uint32_t pin) { return (g_APinDescription[pin].ulPin & 1u) != 0; }
}  // namespace

uint8_t getPinCfg(uint32_t pin) { return read8(pinCfgAddr(pin)); }

void setPinCfg(uint32_t pin, uint8_t val) { write8(pinCfgAddr(pin), val); }

uint8_t getPinMux(uint32_t pin) {
  const uint8_t v = read8(pinMuxAddr(pin));
  return oddBit(pin) ? static_cast<uint8_t>(v >> 4) : static_cast<uint8_t>(v & 0x0F);
}

void setPinMux(uint32_t pin, uint8_t val) {
  const uint32_t addr = pinMuxAddr(pin);
  const uint8_t v = read8(addr);
  write8(addr, oddBit(pin) ? static_cast<uint8_t>((v & 0x0F) | ((val & 0x0F) << 4))
                           : static_cast<uint8_t>((v & 0xF0) | (val & 0x0F)));
  setPinCfg(pin, static_cast<uint8_t>(getPinCfg(pin) | sam::port::PINCFG_PMUXEN));
}
