// A 128 x 64 OLED module with a Solomon Systech SSD1306 controller on I2C, as a target of the
// board's I2C bus (from the SSD1306 datasheet, rev 1.1: the I2C write protocol with its control
// byte, the command table of chapter 9 and the GDDRAM addressing modes of 10.1.3).
//
// The controller keeps 8 pages x 128 columns of GDDRAM, one byte a column of eight pixels with
// bit 0 on top. What the glass shows follows the controller's settings: display on/off, the
// charge pump the panel's supply needs (this module has no external VCC), entire-display-on,
// inverse, contrast, segment remap, COM scan direction, multiplex ratio, display offset, start
// line and the COM pin configuration. The glass is mounted as on the common modules: upright
// with segment remap (A1) and reversed COM scan (C8), and wired for the alternative COM pin
// configuration (DA 12). Scrolling commands are taken and remembered but not animated.
//
// For tests the module can be made to misbehave: stop acknowledging after a number of bytes,
// or hold SDA low after a number of bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "../chip/bus/i2c.h"

namespace sim {

class Ssd1306 : public I2cTarget {
 public:
  static constexpr unsigned kWidth = 128, kHeight = 64, kPages = 8;
  static constexpr uint8_t kAddressSa0Low = 0x3C;

  explicit Ssd1306(uint8_t address = kAddressSa0Low);
  ~Ssd1306() override;
  Ssd1306(const Ssd1306&) = delete;
  Ssd1306& operator=(const Ssd1306&) = delete;

  // The module's bus (it tells the bus when it starts or stops holding SDA).
  void attachTo(I2cBus& bus);
  // The module's 3.3 V: on power-up the controller starts from its reset state.
  void setPowered(bool powered);
  bool powered() const { return powered_; }

  // ---- I2cTarget ----
  bool addressed(uint8_t address, bool read) override;
  bool written(uint8_t byte) override;
  uint8_t sendByte() override;
  void stopped() override;
  bool holdsSdaLow() const override { return holdingSda_; }

  // ---- faults (counted in bytes written to this module after the call) ----
  void nackAfter(uint64_t bytes);    // from then on every byte and address goes unacknowledged
  void holdSdaAfter(uint64_t bytes); // from then on SDA is held low
  void clearFaults();

  // ---- what a person looking at the module sees ----
  // Whether the pixel at (x, y) glows, x from the left, y from the top.
  bool lit(unsigned x, unsigned y) const;
  // The glass as text: kHeight lines of kWidth characters, '#' lit, '.' dark.
  std::string pixelText() const;
  // The glass as a PNG, each pixel `scale` screen pixels wide; false with a reason on failure.
  bool writePng(const std::string& path, unsigned scale, std::string& error) const;

  // ---- controller state, for tests ----
  const std::array<uint8_t, kPages * kWidth>& gddram() const { return ram_; }
  bool displayOn() const { return st_.displayOn; }
  bool chargePumpOn() const { return st_.chargePump; }
  uint8_t contrast() const { return st_.contrast; }
  unsigned addressingMode() const { return st_.mode; }
  uint64_t commandsTaken() const { return commands_; }
  uint64_t dataBytesTaken() const { return dataBytes_; }
  // Bytes the controller could not make sense of (unknown commands, bad control bytes).
  uint64_t protocolErrors() const { return protocolErrors_; }
  const std::string& lastProtocolError() const { return lastError_; }

 private:
  void powerOnReset();
  void command(uint8_t byte);
  void runCommand();
  void data(uint8_t byte);
  void protocolError(const std::string& what);
  bool faultCountdown();

  uint8_t address_;
  I2cBus* bus_ = nullptr;
  bool powered_ = true;

  // I2C framing
  bool selected_ = false, reading_ = false;

  // What power-on reset sets, as chapter 9 gives it: a fresh one of these is the reset.
  struct PowerOnState {
    // I2C framing within a transfer
    bool expectControl = false, continuation = false, dataMode = false;
    // command parser: how much of the command is in, and how much is still to come
    unsigned cmdLen = 0, cmdNeeded = 0;
    // controller state
    bool displayOn = false, chargePump = false, entireOn = false, inverse = false;
    bool segRemap = false, comRemap = false;
    uint8_t contrast = 0x7F, mux = 63, offset = 0, startLine = 0, comPins = 0x12;
    uint8_t clockDiv = 0x80, precharge = 0x22, vcomh = 0x20;
    unsigned mode = 2;  // 0 horizontal, 1 vertical, 2 page
    unsigned col = 0, page = 0;
    unsigned colStart = 0, colEnd = 127, pageStart = 0, pageEnd = 7, pageModeColStart = 0;
    bool scrolling = false;
  };
  PowerOnState st_;
  std::array<uint8_t, 8> cmd_{};  // the command byte and its arguments
  std::array<uint8_t, kPages * kWidth> ram_{};

  uint64_t commands_ = 0, dataBytes_ = 0, protocolErrors_ = 0;
  std::string lastError_;

  // faults
  bool nackArmed_ = false, holdArmed_ = false;
  uint64_t nackIn_ = 0, holdIn_ = 0;
  bool nacking_ = false, holdingSda_ = false;
};

}  // namespace sim
