// USB serial port: until the CDC device stack is in, the port never opens and output is dropped.
#include "orvik/usb_serial.h"

Serial_ Serial;

void Serial_::begin(uint32_t) {}
void Serial_::end() {}
int Serial_::available() { return 0; }
int Serial_::read() { return -1; }
int Serial_::peek() { return -1; }
void Serial_::flush() {}
size_t Serial_::write(uint8_t) { return 0; }
size_t Serial_::write(const uint8_t*, size_t) { return 0; }
Serial_::operator bool() { return false; }
bool Serial_::dtr() { return false; }
