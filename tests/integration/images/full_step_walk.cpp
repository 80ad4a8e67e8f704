// Test sketch: the real coil driver steps the motor through one turn in full steps and the
// real encoder driver reads the sensor at each, the way a calibration measures its table.
#include "board/board.h"
#include "board/variant.h"
#include "drivers/A4954.h"
#include "drivers/as5047d.h"
#include "support/syslog.h"
#include "log_port.h"

extern "C" {
volatile int g_steps = 0;  // full steps to walk, set by the test; 0 = wait
volatile int g_done = 0;
volatile int g_encoderOk = -1;
uint16_t g_readings[400];  // mean raw readings, 14 bits shifted left by 2
}

namespace {
A4954 driver;
AS5047D encoder;
}  // namespace

void setup() {
  boardSetupPins();
  startLogPort();
  driver.begin();
  g_encoderOk = encoder.begin(PIN_ENCODER_CS) ? 1 : 0;
}

void loop() {
  const int n = g_steps;
  if (n <= 0 || g_done) return;
  driver.move(0, 1000);
  delay(200);
  for (int i = 0; i < n && i < 400; ++i) {
    driver.move(i * 256, 1000);
    delay(40);
    // The sensor's noise is a few counts; a calibration averages it away, and so does this,
    // with the reads a little more than the sensor's update period (88.9 us) apart so that
    // each is a sample of its own (reads within one period return the same held sample).
    constexpr int kSamples = 32;
    int32_t first = -1, sum = 0;
    for (int s = 0; s < kSamples && first != 0xFFFF; ++s) {
      if (s > 0) delayMicroseconds(100);
      const int16_t a = encoder.readEncoderAngle();
      if (a < 0) {
        first = 0xFFFF;
        break;
      }
      if (first < 0) first = a;
      int32_t d = a - first;
      if (d > 8192) d -= 16384;
      if (d < -8192) d += 16384;
      sum += d;
    }
    const int32_t mean = first == 0xFFFF ? 0 : (first * kSamples + sum + kSamples / 2) / kSamples;
    g_readings[i] = first == 0xFFFF ? 0xFFFF : static_cast<uint16_t>(((mean % 16384 + 16384) % 16384) << 2);
  }
  g_done = 1;
}
