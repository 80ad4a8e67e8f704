#include "serial_endpoint.h"

#include <cmath>

#include "../chip/sercom.h"
#include "../chip/sercom_usart.h"

namespace sim {

SerialEndpoint::SerialEndpoint(Chip& chip, unsigned sercom, double baud)
    : chip_(chip), sercom_(sercom), baud_(baud), sendTimer_([this](Nanos t) { sendNext(t); }) {
  attach();
}

void SerialEndpoint::attach() {
  chip_.sercom(sercom_).usart().setTransmitSink([this](uint8_t byte, double senderBaud) {
    // The receiver here samples at its own rate: a mismatch of more than ~4 % garbles the byte.
    if (std::fabs(senderBaud / baud_ - 1.0) > 0.04) byte = static_cast<uint8_t>(byte ^ 0x55);
    received_.push_back(static_cast<char>(byte));
    if (onByte_) onByte_(byte);
  });
}

void SerialEndpoint::send(const std::string& bytes) {
  const bool idle = queue_.empty();
  for (char c : bytes) queue_.push_back(static_cast<uint8_t>(c));
  if (idle && !queue_.empty()) {
    const Nanos frame = static_cast<Nanos>(std::llround(1e9 * 10 / baud_));
    chip_.scheduler().arm(sendTimer_, chip_.now() + frame);
  }
}

void SerialEndpoint::sendNext(Nanos when) {
  if (queue_.empty()) return;
  const uint8_t b = queue_.front();
  queue_.pop_front();
  chip_.sercom(sercom_).usart().receive(b, baud_);
  if (!queue_.empty()) {
    const Nanos frame = static_cast<Nanos>(std::llround(1e9 * 10 / baud_));
    chip_.scheduler().arm(sendTimer_, when + frame);
  }
}

}  // namespace sim
