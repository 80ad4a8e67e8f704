// The USB serial port as a recording: what the code under test wrote to it.
#include "fake_usb_serial.h"

Serial_ Serial;
std::string g_usbWritten;

void Serial_::begin(uint32_t) {}
void Serial_::end() {}
int Serial_::available() { return 0; }
int Serial_::read() { return -1; }
int Serial_::peek() { return -1; }
void Serial_::flush() {}
size_t Serial_::write(uint8_t b) {
  g_usbWritten.push_back(static_cast<char>(b));
  return 1;
}
size_t Serial_::write(const uint8_t* buf, size_t n) {
  g_usbWritten.append(reinterpret_cast<const char*>(buf), n);
  return n;
}
Serial_::operator bool() { return true; }
bool Serial_::dtr() { return true; }
