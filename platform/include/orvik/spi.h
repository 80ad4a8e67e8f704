// SPI master on a SERCOM: the board's default port `SPI` (SERCOM4: MISO board pin 22 on pad 0,
// MOSI 23 on pad 2, SCK 24 on pad 3). Transfers are polled: each character waits for its
// received byte, so a transfer returns when the bus is idle again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "orvik/uart.h"

enum BitOrder : uint8_t { LSBFIRST = 0, MSBFIRST = 1 };

// Clock polarity and phase: mode 0 = CPOL 0 CPHA 0, mode 1 = CPOL 0 CPHA 1, mode 2 = CPOL 1
// CPHA 0, mode 3 = CPOL 1 CPHA 1.
inline constexpr uint8_t SPI_MODE0 = 0;
inline constexpr uint8_t SPI_MODE1 = 1;
inline constexpr uint8_t SPI_MODE2 = 2;
inline constexpr uint8_t SPI_MODE3 = 3;

// DOPO choices: where data out and the clock leave the SERCOM.
enum SercomSpiTXPad : uint8_t {
  SPI_PAD_0_SCK_1 = 0,
  SPI_PAD_2_SCK_3 = 1,
  SPI_PAD_3_SCK_1 = 2,
  SPI_PAD_0_SCK_3 = 3,
};

class SPISettings {
 public:
  constexpr SPISettings() : clockHz_(4000000), bitOrder_(MSBFIRST), dataMode_(SPI_MODE0) {}
  constexpr SPISettings(uint32_t clockHz, BitOrder bitOrder, uint8_t dataMode)
      : clockHz_(clockHz), bitOrder_(bitOrder), dataMode_(static_cast<uint8_t>(dataMode & 3u)) {}
  constexpr uint32_t clockHz() const { return clockHz_; }
  constexpr BitOrder bitOrder() const { return bitOrder_; }
  constexpr uint8_t dataMode() const { return dataMode_; }
  constexpr bool operator==(const SPISettings& o) const {
    return clockHz_ == o.clockHz_ && bitOrder_ == o.bitOrder_ && dataMode_ == o.dataMode_;
  }
  constexpr bool operator!=(const SPISettings& o) const { return !(*this == o); }

 private:
  uint32_t clockHz_;
  BitOrder bitOrder_;
  uint8_t dataMode_;
};

class SPIClass {
 public:
  constexpr SPIClass(SERCOM* sercom, uint8_t misoPin, uint8_t sckPin, uint8_t mosiPin, SercomSpiTXPad txPad,
                     SercomRXPad rxPad)
      : sercom_(sercom), misoPin_(misoPin), sckPin_(sckPin), mosiPin_(mosiPin), txPad_(txPad), rxPad_(rxPad) {}

  // Routes the three pins to the SERCOM and starts it as master with the default settings
  // (4 MHz, MSB first, mode 0).
  void begin();
  void end();
  // Applies the settings (the SERCOM is briefly disabled when they change). There is no other
  // user of the bus, so nothing is locked.
  void beginTransaction(const SPISettings& settings);
  void endTransaction() {}

  uint8_t transfer(uint8_t data);
  // Two characters; the high byte goes first when the bit order is MSB first.
  uint16_t transfer16(uint16_t data);
  // transfer16 in two halves, for a caller with work to do while the characters shift:
  // start queues both, finish waits for the answer. Nothing else may use the port between.
  void startTransfer16(uint16_t data);
  uint16_t finishTransfer16();
  void transfer(void* buf, size_t count);

  // The clock the SERCOM really runs at (the requested one rounded down to what BAUD gives).
  uint32_t clockHz() const;

 private:
  void configure(const SPISettings& settings);
  void enable();
  void disable();

  SERCOM* sercom_;
  uint8_t misoPin_, sckPin_, mosiPin_;
  SercomSpiTXPad txPad_;
  SercomRXPad rxPad_;
  SPISettings settings_{};
  bool begun_ = false;
};

extern SPIClass SPI;
