// The AS5047D / AS5048A angle sensor on SPI: start-up and detection, checked register reads,
// the pipelined angle read of the feedback interrupt, and the diagnostic report.
#include "drivers/as5047d.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "board/board.h"
#include "orvik/core.h"
#include "orvik/regs/port.h"
#include "orvik/spi.h"
#include "support/syslog.h"

namespace {

constexpr uint16_t kRegDiagAgc = 0x3FFC;     // AS5047D DIAAGC
constexpr uint16_t kRegMagnitude = 0x3FFD;   // AS5047D CMAG; AS5048A diagnostics and AGC
constexpr uint16_t kRegAngleUnc = 0x3FFE;    // AS5047D CORDICANG; AS5048A magnitude
constexpr uint16_t kRegAngleCom = 0x3FFF;    // AS5047D DAECANG; AS5048A angle
constexpr uint16_t kFrameReadBit = 0x4000;
constexpr uint16_t kFrameParityBit = 0x8000;
constexpr uint16_t kAnswerErrorFlag = 0x4000;
constexpr uint16_t kDataMask = 0x3FFF;
constexpr uint16_t kOffsetLoopReady = 0x0100;  // AS5047D LF, AS5048A OCF
constexpr int kSearchTries = 99;
constexpr int kPipelineRepeats = 9;
// The longest line of the report, terminator included.
constexpr size_t kReportLineMax = 80;

const SPISettings kEncoderSpi(5000000, MSBFIRST, SPI_MODE1);

// About 1 us between chip-select edges of a register read (CSn high time between frames).
void chipSelectSettle() {
  for (volatile int i = 0; i < 16; i = i + 1) cpuSpend(3);
}

int bitCount(uint32_t v) { return __builtin_popcount(v); }

// Degrees of a 14-bit reading as the report prints them: truncated whole degrees and
// hundredths, over 16383 counts.
void toDegrees(int counts, int& whole, int& hundredths) {
  whole = counts * 360 / 16383;
  hundredths = counts * 36000 / 16383 - 100 * whole;
}

// Appends one formatted line to the report text.
void appendLine(char* report, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendLine(char* report, const char* fmt, ...) {
  char* end = report + strlen(report);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(end, kReportLineMax, fmt, ap);
  va_end(ap);
}

// The SPI pins as port outputs, driven low (they leave the SERCOM, which would keep driving
// them).
void driveSpiPinLow(uint32_t pin) {
  digitalWrite(pin, LOW);
  pinPeripheral(pin, PIO_OUTPUT);
}

}  // namespace

bool AS5047D::begin(int csPin) {
  // Power cycle with every line to the sensor low: a line left high would feed the unpowered
  // sensor through its input protection diodes and it would not reset.
  pinMode(PIN_ENCODER_POWER, OUTPUT);
  digitalWrite(PIN_ENCODER_POWER, HIGH);
  pinMode(PIN_ENCODER_CS, OUTPUT);
  digitalWrite(PIN_ENCODER_CS, LOW);
  driveSpiPinLow(PIN_SPI_MOSI);
  driveSpiPinLow(PIN_SPI_SCK);
  driveSpiPinLow(PIN_SPI_MISO);
  delay(1000);
  digitalWrite(PIN_ENCODER_CS, HIGH);
  digitalWrite(PIN_ENCODER_POWER, LOW);
  pinMode(PIN_SPI_MISO, INPUT);

  error = false;
  chipSelectPin = csPin;
  SysLog(LOG_DEBUG, "%s %4d: csPin is %d", LOG_AT, csPin);
  pinMode(chipSelectPin, OUTPUT);
  digitalWrite(chipSelectPin, HIGH);
  delay(1);

  SPI.begin();
  SysLog(LOG_DEBUG, "%s %4d: Begin AS5047D...", LOG_AT);
  SPI.beginTransaction(kEncoderSpi);  // held for the life of the system: nothing else uses the port
  SPI.transfer16(0x0000);
  delay(10);
  delay(1);

  int16_t data = 0;
  bool readFailed = false;
  for (int i = 0; i < kSearchTries && !readFailed; ++i) {
    SysLog(LOG_DEBUG, "%s %4d: AS5047D diag data is 0x%04X", LOG_AT, data);
    data = readAddress(kRegDiagAgc);
    if (data & kOffsetLoopReady) {
      if (data >= 0) {
        readEncoderAnglePipeLineRead();
        readEncoderAnglePipeLineRead();
        return true;
      }
      // -1 and -2 carry the bit too: no AS5047D answered properly; try the AS5048A at once.
      readFailed = true;
    } else {
      delay(1);
    }
  }
  if (!readFailed) SysLog(LOG_ERROR, "ERROR:    %s %4d: LF bit not set", LOG_AT);

  error = false;
  delay(1);
  for (int i = 0; i < kSearchTries; ++i) {
    data = readAddress(kRegMagnitude);
    SysLog(LOG_DEBUG, "%s %4d: AS5048A diag data is 0x%04X", LOG_AT, data);
    if (data >= 0 && (data & kOffsetLoopReady)) {
      as5047d = false;
      readEncoderAnglePipeLineRead();
      readEncoderAnglePipeLineRead();
      return true;
    }
    delay(1);
  }
  SysLog(LOG_ERROR, "ERROR:    %s %4d: AS5048A OCF bit not set", LOG_AT);
  error = true;
  return false;
}

int16_t AS5047D::readAddress(uint16_t addr) {
  uint16_t cmd = static_cast<uint16_t>(kFrameReadBit | (addr & kDataMask));
  if ((bitCount(addr & kDataMask) & 1) == 0) cmd |= kFrameParityBit;  // even parity over the frame
  error = false;

  digitalWrite(chipSelectPin, LOW);
  chipSelectSettle();
  SPI.transfer16(cmd);
  digitalWrite(chipSelectPin, HIGH);
  chipSelectSettle();
  digitalWrite(chipSelectPin, LOW);
  const uint16_t data = SPI.transfer16(0x0000);  // clocks out the answer to cmd
  digitalWrite(chipSelectPin, HIGH);

  if (data & kAnswerErrorFlag) {
    SysLog(LOG_ERROR, "ERROR:    %s %4d: read command 0x%04X failed", LOG_AT, cmd);
    error = true;
    return -1;
  }
  if ((bitCount(data & 0x7FFFu) & 1) != ((data >> 15) & 1)) {
    SysLog(LOG_ERROR, "ERROR:    %s %4d: read command parity error 0x%04X ", LOG_AT, cmd);
    error = true;
    return -2;
  }
  return static_cast<int16_t>(data & kDataMask);
}

int16_t AS5047D::readEncoderAngle() { return readAddress(kRegAngleCom); }

int16_t AS5047D::readEncoderAnglePipeLineRead() {
  startAnglePipeLineRead();
  return finishAnglePipeLineRead();
}

// Chip select by single port writes on the IOBUS: no pin-table walk in the interrupt.
void AS5047D::startAnglePipeLineRead() {
  iobusPin(static_cast<uint32_t>(chipSelectPin)).set(false);
  // 0xFFFF is the read command for 0x3FFF with its parity bit already right.
  SPI.startTransfer16(0xFFFF);
}

int16_t AS5047D::finishAnglePipeLineRead() {
  uint16_t data = SPI.finishTransfer16();
  int repeats = 0;
  while (data & kAnswerErrorFlag) {
    data = SPI.transfer16(0xFFFF);
    if (++repeats >= kPipelineRepeats) {
      SysLog(LOG_ERROR, "ERROR:    %s %4d: AS5047D problem", LOG_AT);
      break;
    }
  }
  iobusPin(static_cast<uint32_t>(chipSelectPin)).set(true);
  return static_cast<int16_t>(data & kDataMask);
}

void AS5047D::diagnostics(char* ptrStr) {
  int whole = 0, hundredths = 0;
  if (!as5047d) {
    const int16_t diag = readAddress(kRegMagnitude);
    const int16_t magnitude = readAddress(kRegAngleUnc);
    const int16_t angle = readAddress(kRegAngleCom);
    if (ptrStr == nullptr) {
      // No buffer: the same values go to the log rather than through a null pointer.
      SysLog(LOG_DEBUG, "%s %4d: AS5048A DIAAGC: 0x%04X", LOG_AT, diag);
      SysLog(LOG_DEBUG, "%s %4d: Magnitude: %d", LOG_AT, magnitude);
      SysLog(LOG_DEBUG, "%s %4d: Angle: %d", LOG_AT, angle);
      return;
    }
    snprintf(ptrStr, kReportLineMax, "AS5048A DIAAGC: 0x%04X\n\r", diag);
    appendLine(ptrStr, "Magnitude: %d\n\r", magnitude);
    appendLine(ptrStr, "Angle: %d\n\r", angle);
    return;
  }

  const int16_t diag = readAddress(kRegDiagAgc);
  const int16_t magnitude = readAddress(kRegMagnitude);
  const int16_t cordic = readAddress(kRegAngleUnc);
  const int16_t daec = readAddress(kRegAngleCom);
  const int magl = (diag >> 11) & 1, magh = (diag >> 10) & 1, cof = (diag >> 9) & 1, lf = (diag >> 8) & 1;
  const int agc = diag & 0xFF;

  if (ptrStr == nullptr) {
    SysLog(LOG_DEBUG, "%s %4d: DIAAGC: 0x%04X", LOG_AT, diag);
    SysLog(LOG_DEBUG, "%s %4d: MAGL: %d", LOG_AT, magl);
    SysLog(LOG_DEBUG, "%s %4d: MAGH: %d", LOG_AT, magh);
    SysLog(LOG_DEBUG, "%s %4d: COF: %d", LOG_AT, cof);
    SysLog(LOG_DEBUG, "%s %4d: LFGL: %d", LOG_AT, lf);
    SysLog(LOG_DEBUG, "%s %4d: AGC: %d", LOG_AT, agc);
    SysLog(LOG_DEBUG, "%s %4d: CMAG: 0x%04X(%d)", LOG_AT, magnitude, magnitude);
    toDegrees(cordic, whole, hundredths);
    SysLog(LOG_DEBUG, "%s %4d: CORDICANG: 0x%04X(%d) %d.%02d deg(est)", LOG_AT, cordic, cordic, whole, hundredths);
    toDegrees(daec, whole, hundredths);
    SysLog(LOG_DEBUG, "%s %4d: DAECANG: 0x%04X(%d) %d.%02d deg(est)", LOG_AT, daec, daec, whole, hundredths);
    return;
  }

  snprintf(ptrStr, kReportLineMax, "DIAAGC: 0x%04X\n\r", diag);
  appendLine(ptrStr, "MAGL: %d\n\r", magl);
  appendLine(ptrStr, "MAGH: %d\n\r", magh);
  appendLine(ptrStr, "COF: %d\n\r", cof);
  appendLine(ptrStr, "LFGL: %d\n\r", lf);
  appendLine(ptrStr, "AGC: %d\n\r", agc);
  appendLine(ptrStr, "CMAG: 0x%04X(%d)\n\r", magnitude, magnitude);
  toDegrees(cordic, whole, hundredths);
  appendLine(ptrStr, "CORDICANG: 0x%04X(%d) %d.%02d deg(est)\n\r", cordic, cordic, whole, hundredths);
  toDegrees(daec, whole, hundredths);
  appendLine(ptrStr, "DAECANG: 0x%04X(%d) %d.%02d deg(est)\n\r", daec, daec, whole, hundredths);
}
