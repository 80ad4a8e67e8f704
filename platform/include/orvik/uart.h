// SERCOM units and the interrupt-driven UART built on them.
#pragma once

#include <stdint.h>

#include "orvik/print.h"

enum SercomRXPad : uint8_t { SERCOM_RX_PAD_0 = 0, SERCOM_RX_PAD_1, SERCOM_RX_PAD_2, SERCOM_RX_PAD_3 };
// USART TXPO values: pad 0 (XCK pad 1), pad 2 (XCK pad 3), pad 0 with RTS/CTS on pads 2/3
enum SercomUartTXPad : uint8_t { UART_TX_PAD_0 = 0, UART_TX_PAD_2 = 1, UART_TX_RTS_CTS_PAD_0_2_3 = 2 };

// One SERCOM unit: its clocks and registers; the mode drivers (UART here, SPI, I2C) use it.
class SERCOM {
 public:
  explicit constexpr SERCOM(uint8_t index) : index_(index) {}
  uint8_t index() const { return index_; }
  uint32_t base() const { return 0x42000800u + 0x400u * index_; }
  // APB clock on, core clock from generator 0 (48 MHz), software reset.
  void enableClocksAndReset() const;
  uint32_t coreClockHz() const;

  // USART: 8N1, LSB first, 16x oversampling, arithmetic baud
  void initUART(SercomRXPad rxPad, SercomUartTXPad txPad, uint32_t baud) const;
  void enableUART() const;
  void disableUART() const;
  bool isDataRegisterEmptyUART() const;
  bool availableDataUART() const;
  uint8_t readDataUART() const;
  void writeDataUART(uint8_t data) const;
  // Clears receive errors; true when one was set.
  bool clearErrorsUART() const;
  void enableRxInterruptUART() const;

 private:
  uint8_t index_;
};

extern SERCOM sercom0, sercom1, sercom2, sercom3, sercom4, sercom5;

class Uart : public Stream {
 public:
  Uart(SERCOM* sercom, uint8_t rxPin, uint8_t txPin, SercomRXPad rxPad, SercomUartTXPad txPad);
  void begin(uint32_t baud);
  void end();
  int available() override;
  int read() override;
  int peek() override;
  void flush() override;  // waits until the last byte has left the shift register
  size_t write(uint8_t byte) override;  // waits for the data register, then writes
  using Print::write;
  void IrqHandler();
  explicit operator bool() const { return true; }

 private:
  static constexpr unsigned kRxSize = 64;
  SERCOM* sercom_;
  uint8_t rxPin_, txPin_;
  SercomRXPad rxPad_;
  SercomUartTXPad txPad_;
  volatile uint8_t rx_[kRxSize] = {};
  volatile uint16_t rxHead_ = 0;  // written by the interrupt
  volatile uint16_t rxTail_ = 0;  // written by the reader
  bool begun_ = false;
  bool txPending_ = false;  // a byte was written since the last flush
};
