// The magnetic angle sensor on the motor shaft: an ams AS5047D, or the older AS5048A, on the
// default SPI port. Powers the sensor up and finds out which one answers, reads registers with
// parity and error-flag checks, reads the angle quickly from the feedback interrupt, and
// formats a diagnostic report.
#pragma once

#include <stdint.h>

class AS5047D {
 public:
  // Power cycles the sensor, sets up the chip select and SPI, detects the sensor type; true
  // when a sensor answered.
  bool begin(int csPin);
  // The compensated angle, 0..16383, or -1 (error flag) / -2 (parity error).
  int16_t readEncoderAngle();
  // For the feedback interrupt: 0..16383, the answer to the previous call's command (each call
  // asks for the next angle). No parity check; `error` is left alone.
  int16_t readEncoderAnglePipeLineRead();
  // readEncoderAnglePipeLineRead in two halves: start selects the sensor and puts the command
  // on the wire, finish takes the answer (retrying as the whole read does) and deselects. The
  // caller may work in between, as long as nothing else uses the SPI port.
  void startAnglePipeLineRead();
  int16_t finishAnglePipeLineRead();
  // The diagnostic report into `ptrStr` (appended lines ending "\n\r"), or to the log when null.
  void diagnostics(char* ptrStr);
  bool getError() { return error; }

 private:
  // One checked register read: the 14-bit value, -1 when the sensor's error flag was set,
  // -2 on a parity error.
  int16_t readAddress(uint16_t addr);

  int chipSelectPin = 0;
  bool error = false;
  bool as5047d = true;
};
