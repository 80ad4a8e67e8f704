// Uart: interrupt-driven receive into a ring, transmit by waiting on the data register.
#include "orvik/uart.h"

#include "core_internal.h"
#include "orvik/regs/sercom.h"

Uart::Uart(SERCOM* sercom, uint8_t rxPin, uint8_t txPin, SercomRXPad rxPad, SercomUartTXPad txPad)
    : sercom_(sercom), rxPin_(rxPin), txPin_(txPin), rxPad_(rxPad), txPad_(txPad) {}

void Uart::begin(uint32_t baud) {
  const IRQn_Type irq = static_cast<IRQn_Type>(SERCOM0_IRQn + sercom_->index());
  NVIC_DisableIRQ(irq);
  rxHead_ = 0;
  rxTail_ = 0;
  pinPeripheral(rxPin_, g_APinDescription[rxPin_].ulPinType);
  pinPeripheral(txPin_, g_APinDescription[txPin_].ulPinType);
  sercom_->initUART(rxPad_, txPad_, baud);
  sercom_->enableRxInterruptUART();
  NVIC_ClearPendingIRQ(irq);
  NVIC_SetPriority(irq, 3);
  NVIC_EnableIRQ(irq);
  sercom_->enableUART();
  begun_ = true;
}

void Uart::end() {
  if (!begun_) return;
  NVIC_DisableIRQ(static_cast<IRQn_Type>(SERCOM0_IRQn + sercom_->index()));
  sercom_->disableUART();
  begun_ = false;
  rxHead_ = 0;
  rxTail_ = 0;
}

int Uart::available() {
  return static_cast<int>((rxHead_ + kRxSize - rxTail_) % kRxSize);
}

int Uart::peek() {
  if (rxHead_ == rxTail_) return -1;
  return rx_[rxTail_];
}

int Uart::read() {
  if (rxHead_ == rxTail_) return -1;
  const uint8_t b = rx_[rxTail_];
  rxTail_ = static_cast<uint16_t>((rxTail_ + 1) % kRxSize);
  return b;
}

void Uart::flush() {
  if (!begun_ || !txPending_) return;
  const auto r = sam::usart::at(sercom_->index());
  // TXC rises once the data register and the shift register are both empty.
  while (!r.INTFLAG().test(sam::usart::INT_TXC)) {
  }
  r.INTFLAG().write(sam::usart::INT_TXC);
  txPending_ = false;
}

size_t Uart::write(uint8_t byte) {
  if (!begun_) return 0;
  while (!sercom_->isDataRegisterEmptyUART()) {
  }
  sercom_->writeDataUART(byte);
  txPending_ = true;
  return 1;
}

void Uart::IrqHandler() {
  if (sercom_->availableDataUART()) {
    const uint8_t b = sercom_->readDataUART();
    const uint16_t next = static_cast<uint16_t>((rxHead_ + 1) % kRxSize);
    if (next != rxTail_) {  // a full ring drops the newest byte
      rx_[rxHead_] = b;
      rxHead_ = next;
    }
  }
  sercom_->clearErrorsUART();
}
