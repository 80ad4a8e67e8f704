// The USART view of a SERCOM: baud generator, one-byte transmit buffer and shift register,
// a two-byte receive FIFO, framing against the sender's rate, and the flags the firmware sees.
// The chip's end of the UART line contract (bus/uart.h): bytes travel whole between this model
// and the device on the line, at frame times.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "bus/uart.h"
#include "scheduler.h"
#include "sercom.h"

namespace sim {

class SercomUsart : public SercomRegisters, public UartLine {
 public:
  explicit SercomUsart(Sercom& s);
  const char* modeName() const override { return "USART"; }
  void enableChanged(bool enabled) override;

  // Bit rate the baud generator gives now (0 when not running).
  double baud() const;
  // Bits on the line per character (start, data, parity, stop).
  unsigned frameBits() const;
  // UartLine: a transmitted character reaches the peer when its stop bit ends, with the rate it
  // was sent at; only while the TX pad is routed to a pin.
  void attach(UartPeer& peer) override { peer_ = &peer; }
  void detach(UartPeer& peer) override {
    if (peer_ == &peer) peer_ = nullptr;
  }
  void receive(uint8_t byte, double senderBaud) override;
  bool txPadRouted() const;
  bool rxPadRouted() const;

 private:
  void resetMode() override;
  uint8_t intflag() const override;
  uint8_t interruptBits() const override { return 0xBF; }
  void clearFlags(uint8_t written) override;
  uint32_t readRegisters(uint32_t word, uint32_t mask) override;
  void writeRegisters(uint32_t word, uint32_t value, uint32_t mask) override;
  // A frame starts at `from`: now for a DATA write, the end of the one before when the buffer
  // was waiting.
  void startShift(Nanos from);
  void shiftDone(Nanos when);
  void driveTxPin(bool on);
  unsigned txPad() const;
  unsigned rxPad() const;

  uint32_t ctrlb_ = 0;
  uint16_t baud_ = 0, status_ = 0;
  uint8_t rxpl_ = 0;
  bool txc_ = false, rxs_ = false, error_ = false;
  bool txBufferFull_ = false, shifting_ = false;
  uint8_t txBuffer_ = 0, txShift_ = 0;
  double shiftBaud_ = 0;
  std::deque<uint16_t> rxFifo_;  // character | status bits << 9
  int drivenPin_ = -1;
  uint8_t drivenFunction_ = 0;
  UartPeer* peer_ = nullptr;
  Timer shiftTimer_;
};

}  // namespace sim
