// The application's start-up and main loop on the virtual board, with the firmware as shipped
// (orvik-fw): the wait for a USB host, the ENABLE input lending the STEP/DIR pins to Serial1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "chip/eic.h"
#include "chip/nvmctrl.h"
#include "chip/port.h"
#include "chip/sercom.h"
#include "faithful_board.h"
#include "image_helpers.h"
#include "virtual_board/image_mailbox.h"
#include "storage/nonvolatile.h"
#include "ui/font5x7.h"
#include "world/ssd1306.h"
#include "world/board_wiring.h"

namespace {

using namespace testing_orvik;
using sim::kMs;
using sim::kSec;
using sim::kUs;
using sim::Nanos;

struct LogLine {
  Nanos at;
  std::string text;
};

// The shipped firmware on a board of the given options, with its log lines time-stamped.
class App {
 public:
  explicit App(sim::VirtualBoardOptions o = boardWith("orvik-fw")) : board(o) {
    board.world().logPort().onByte([this](uint8_t b) {
      if (b == '\n') {
        lines.push_back({board.now(), partial});
        partial.clear();
      } else if (b != '\r') {
        partial.push_back(static_cast<char>(b));
      }
    });
  }

  bool runUntil(const std::function<bool()>& done, Nanos timeout) {
    const Nanos end = board.now() + timeout;
    while (!done() && board.now() < end) {
      if (board.runFor(1 * kMs) == sim::RunStatus::Fault) {
        ADD_FAILURE() << board.faultMessage();
        return false;
      }
    }
    return done();
  }
  // The first log line containing `text`, or null.
  const LogLine* logged(const std::string& text) const {
    for (const LogLine& l : lines) {
      if (l.text.find(text) != std::string::npos) return &l;
    }
    return nullptr;
  }
  bool runUntilLogged(const std::string& text, Nanos timeout) {
    return runUntil([&] { return logged(text) != nullptr; }, timeout);
  }
  std::string logText() const {
    std::string s;
    for (const LogLine& l : lines) s += l.text + "\n";
    return s;
  }

  sim::VirtualBoard board;
  std::vector<LogLine> lines;
  std::string partial;
};

// ---- the wait for a USB host ------------------------------------------------------------

TEST(StartUp, WaitsForAUsbHostOnlyWhileTheCableBringsPower) {
  struct Case {
    const char* name;
    bool cable;
    bool hostOpensPort;
    bool warning;
    double minWaitS, maxWaitS;  // from "Power up!" to "EEPROM INIT"
  };
  // Besides the wait, the parameter check writes the defaults to the fresh flash (about 70 ms).
  const Case cases[] = {
      // 20 polls, 19 waits of 500 ms between them.
      {"port never opened", true, false, false, 9.5, 9.6},
      {"cable unplugged", false, false, true, 0.0, 0.1},
      // The port answers false for its first 500 ms; the host opens it as soon as enumerated.
      {"host opens the port", true, true, false, 0.5, 0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::VirtualBoardOptions o = boardWith("orvik-fw");
    o.world.usbCable = c.cable;
    App app(o);
    app.board.world().usbHost().setPortOpen(c.hostOpensPort);
    app.board.powerOn();
    ASSERT_TRUE(app.runUntilLogged("EEPROM INIT", 12 * kSec)) << app.logText();
    const LogLine* up = app.logged("Power up!");
    ASSERT_NE(up, nullptr);
    const double waited = static_cast<double>(app.logged("EEPROM INIT")->at - up->at) / 1e9;
    EXPECT_GE(waited, c.minWaitS);
    EXPECT_LE(waited, c.maxWaitS);
    const LogLine* warn = app.logged("USB Not connected");
    EXPECT_EQ(warn != nullptr, c.warning) << app.logText();
    if (warn != nullptr) {
      EXPECT_NE(warn->text.find("WARNING:  orvik.cpp "), std::string::npos) << warn->text;
    }
  }
}



// ---- ENABLE and the STEP/DIR pins -------------------------------------------------------

namespace enable_input {

using sim::wiring::DIR;
using sim::wiring::ENABLE;
using sim::wiring::STEP;

// The flash of a board that has started once (defaults written, the motor measured), changed
// by `edit` on the parameter image (NVM_flash) as a user's settings would change it.
std::vector<uint8_t> flashOfABoardThatRan(const std::function<void(uint8_t* nvmFlash)>& edit) {
  static std::vector<uint8_t> ran;
  static size_t nvmFlashAt = 0;
  if (ran.empty()) {
    App first;
    first.board.world().usbHost().setPortOpen(true);
    first.board.powerOn();
    EXPECT_TRUE(first.runUntilLogged("SETUP DONE!", 20 * kSec));
    ran = first.board.chip().nvmctrl().store();
    const auto at = [&](const char* name) { return reinterpret_cast<uintptr_t>(first.board.cpu().symbol(name)); };
    // The section holds the two areas, each row-aligned; it starts with the lower one.
    nvmFlashAt = at("NVM_flash") - std::min(at("NVM_flash"), at("NVM_eeprom"));
  }
  std::vector<uint8_t> flash = ran;
  EXPECT_LE(nvmFlashAt + sizeof(nvm_t), flash.size());
  edit(flash.data() + nvmFlashAt);
  return flash;
}

// ... with the stored ENABLE pin mode set to `mode`.
std::vector<uint8_t> flashOfABoardThatRan(ErrorPinMode_t mode) {
  return flashOfABoardThatRan([mode](uint8_t* nvm) {
    editStoredSettings(nvm, [mode](nvmSettings_t& s) { s.SystemParams.errorPinMode = mode; });
  });
}

class EnableInput : public ::testing::Test {
 protected:
  void boot(bool enableHigh, ErrorPinMode_t mode = ERROR_PIN_MODE_ENABLE) {
    sim::VirtualBoardOptions o = boardWith("orvik-fw");
    o.flash = flashOfABoardThatRan(mode);
    app = std::make_unique<App>(o);
    app->board.world().usbHost().setPortOpen(true);
    setEnable(enableHigh);
    app->board.powerOn();
    ASSERT_TRUE(app->runUntilLogged("SETUP DONE!", 20 * kSec)) << app->logText();
    app->board.runFor(20 * kMs);
  }
  // A change takes a pass of the main loop, and enabling re-reads the shaft first.
  void setEnable(bool high) {
    app->board.world().driveInput(ENABLE, high);
    app->board.runFor(200 * kMs);
  }
  // A train of STEP pulses (16 microsteps a full step: 800 are a quarter turn), then time to
  // settle; returns how far the shaft turned, degrees.
  // The shaft's motion [degrees] for `count` STEP pulses; it starts and ends within the power
  // stage's rest band of where the law holds it (faithful_board.h), hence band().
  static double band() { return 2 * restErrorBoundDeg(200); }
  double pulses(uint64_t count, bool dir = true) {
    const double before = shaftDeg();
    sim::StepSource& src = app->board.world().stepSource();
    src.startTrain(count, 4000, dir);
    while (src.busy()) app->board.runFor(1 * kMs);
    app->board.runFor(300 * kMs);
    return shaftDeg() - before;
  }
  double shaftDeg() { return app->board.world().shaftAngleRad() * 180.0 / 3.14159265358979; }
  sim::Port& port() { return app->board.chip().port(); }
  bool uartOn() { return app->board.chip().sercom(sim::wiring::kStepDirSercom).enabled(); }
  // PA11 and PA10 as the step counter has them: EIC (function A), STEP's receiver with pull-up.
  void expectStepInput(const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(port().function(STEP), 0);
    EXPECT_EQ(port().function(DIR), 0);
    EXPECT_EQ(port().pincfg(STEP), 7) << "PMUXEN, INEN, PULLEN";
    EXPECT_EQ(port().pincfg(DIR), 7);
    EXPECT_FALSE(uartOn());
  }
  void expectUart(const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(port().function(STEP), 2) << "SERCOM0 pad 3, the receive line";
    EXPECT_EQ(port().function(DIR), 2) << "SERCOM0 pad 2, the transmit line";
    EXPECT_EQ(port().pincfg(STEP), 7);
    EXPECT_EQ(port().pincfg(DIR), 1);
    EXPECT_TRUE(uartOn());
  }
  int enableLogs() {
    int n = 0;
    for (const LogLine& l : app->lines) n += l.text.find("Enable now") != std::string::npos;
    return n;
  }

  std::unique_ptr<App> app;
};

TEST_F(EnableInput, InactiveAtPowerUpLendsThePinsToSerial1UntilItIsActive) {
  boot(false);
  const LogLine* l = app->logged("Enable now 0");
  ASSERT_NE(l, nullptr) << app->logText();
  EXPECT_NE(l->text.find("WARNING:  orvik.cpp "), std::string::npos) << l->text;
  expectUart("disabled at power-up");
  EXPECT_NEAR(pulses(800), 0.0, 0.5 + band()) << "the pins are the UART: no step reaches the counter";

  setEnable(true);
  ASSERT_NE(app->logged("Enable now 1"), nullptr) << app->logText();
  expectStepInput("enabled again");
  EXPECT_NEAR(pulses(800), 90.0, 1.0 + band()) << "steps move the shaft again";
  EXPECT_EQ(app->board.chip().eic().read(0x0C, 4) & (1u << 11), 0u)
      << "the step counter takes STEP as an event; its interrupt stays off";

  // Once more round, and the pins follow each change exactly once.
  setEnable(false);
  expectUart("disabled again");
  setEnable(true);
  expectStepInput("enabled a second time");
  EXPECT_EQ(enableLogs(), 4);
}

TEST_F(EnableInput, ActiveAtPowerUpKeepsTheStepInputAndLogsNothing) {
  boot(true);
  expectStepInput("enabled at power-up");
  EXPECT_EQ(enableLogs(), 0) << app->logText();
  EXPECT_NEAR(pulses(800), 90.0, 1.0 + band());
  EXPECT_NEAR(pulses(1600, false), -180.0, 1.0 + band());
}

TEST_F(EnableInput, ActiveLowModeLendsThePinsWhileTheInputIsHigh) {
  boot(true, ERROR_PIN_MODE_ACTIVE_LOW_ENABLE);
  ASSERT_NE(app->logged("Enable now 0"), nullptr) << app->logText();
  expectUart("high in active-low mode");
  setEnable(false);
  expectStepInput("low in active-low mode");
}

TEST_F(EnableInput, ErrorAndBidirectionalModesNeverReadTheInputNorLendThePins) {
  for (ErrorPinMode_t mode : {ERROR_PIN_MODE_ERROR, ERROR_PIN_MODE_BIDIR}) {
    SCOPED_TRACE(mode);
    boot(false, mode);
    expectStepInput("input low at power-up");
    setEnable(true);
    setEnable(false);
    expectStepInput("input toggled");
    EXPECT_EQ(enableLogs(), 0) << app->logText();
  }
}

}  // namespace enable_input

// ---- the binary history stream ----------------------------------------------------------

namespace history {

struct Packet {
  int32_t micros, desired, actual, angle, ma;
};

int32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(k)]);
  return static_cast<int32_t>(v);
}

// Every byte is part of a packet with its marker in place.
std::vector<Packet> packets(const std::string& bytes) {
  std::vector<Packet> out;
  EXPECT_EQ(bytes.size() % 22, 0u) << bytes.size() << " bytes";
  for (size_t at = 0; at + 22 <= bytes.size(); at += 22) {
    EXPECT_EQ(static_cast<uint8_t>(bytes[at + 20]), 0xAA) << "packet at " << at;
    EXPECT_EQ(static_cast<uint8_t>(bytes[at + 21]), 0x14) << "packet at " << at;
    out.push_back({le32(bytes, at), le32(bytes, at + 4), le32(bytes, at + 8), le32(bytes, at + 12), le32(bytes, at + 16)});
  }
  return out;
}

class HistoryStream : public ::testing::Test {
 protected:
  void SetUp() override {
    board.world().usbHost().setPortOpen(true);
    board.powerOn();
    ASSERT_TRUE(board.runFor(1 * kSec) == sim::RunStatus::Reached);
    ASSERT_TRUE(board.world().usbHost().portOpen());
  }
  void command(int c, int count = 0) {
    *sim::imageVariable<int>(board, "g_count") = count;
    ASSERT_TRUE(sim::runImageCommand(board, c, 100 * kMs));
  }
  // Bytes the PC received for one printLocation().
  std::string onePass() {
    const size_t before = board.world().usbHost().received().size();
    command(2);
    board.runFor(20 * kMs);
    return board.world().usbHost().received().substr(before);
  }
  void expectRecords(const std::vector<Packet>& got, int first, int count) {
    ASSERT_EQ(got.size(), static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) {
      const int i = first + k;
      SCOPED_TRACE(i);
      EXPECT_EQ(got[k].desired, 1000 * i);
      EXPECT_EQ(got[k].actual, 1000 * i - 7);
      EXPECT_EQ(got[k].angle, 1000 * i + 64);
      EXPECT_EQ(got[k].ma, 500 + i);
      if (k > 0) {
        EXPECT_GE(got[k].micros, got[k - 1].micros);
      }
    }
  }

  sim::VirtualBoard board{boardWith("test-image-app_history")};
};

TEST_F(HistoryStream, EightRecordsWaitingGoOutAsFiveThenThreeAndNothingWhenEmpty) {
  command(1, 8);
  EXPECT_EQ(onePass(), "") << "off until the data command turns it on";
  command(3, 1);
  const std::string first = onePass();
  EXPECT_EQ(first.size(), 110u);
  expectRecords(packets(first), 0, 5);
  const std::string second = onePass();
  EXPECT_EQ(second.size(), 66u);
  expectRecords(packets(second), 5, 3);
  EXPECT_EQ(onePass(), "") << "an empty ring writes nothing";
}

TEST_F(HistoryStream, AFullRingSendsItsSixtyThreeRecordsInOrder) {
  command(3, 1);
  command(1, 70);  // the ring holds 63; the newest are the ones dropped
  std::string all;
  for (int pass = 0; pass < 14; ++pass) all += onePass();
  const std::vector<Packet> got = packets(all);
  expectRecords(got, 0, 63);
}


// The stream through the real firmware: `data 1` on USB, then a few seconds of packets, well
// over 64 KiB, through the USB serial port's rings. Without the display, whose status-screen
// refresh holds the main loop longer than the 63-record ring lasts, every record the tick
// writes reaches the PC: the timestamps run on without a gap.
TEST(HistoryStreamOnTheBoard, StreamsEveryRecordWithoutLoss) {
  sim::VirtualBoardOptions o = boardWith("orvik-fw");
  o.flash = enable_input::flashOfABoardThatRan(ERROR_PIN_MODE_ENABLE);
  o.world.display = false;
  App app(o);
  sim::UsbHost& usb = app.board.world().usbHost();
  usb.setPortOpen(true);
  app.board.powerOn();
  ASSERT_TRUE(app.runUntilLogged("SETUP DONE!", 20 * kSec)) << app.logText();
  app.board.runFor(100 * kMs);
  usb.write("data 1\r");
  // The echo, then the prompt; the packets follow it.
  const auto streamStart = [&]() -> size_t {
    const size_t echo = usb.received().find("data 1\r");
    const size_t prompt = echo == std::string::npos ? echo : usb.received().find(":>", echo);
    return prompt == std::string::npos ? prompt : prompt + 2;
  };
  ASSERT_TRUE(app.runUntil([&] { return streamStart() != std::string::npos; }, 1 * kSec)) << usb.received();
  app.board.runFor(3 * kSec);

  const std::string& rx = usb.received();
  const size_t start = streamStart();
  const size_t whole = (rx.size() - start) / 22 * 22;  // the run may end inside a packet
  ASSERT_GT(whole, 5u * 65536u);
  const std::vector<Packet> got = packets(rx.substr(start, whole));
  // The first 63 records are what the ring held when the stream was turned on (it stays full,
  // keeping its oldest records, while nobody reads it); from there on they are continuous.
  ASSERT_GT(got.size(), 64u);
  int gaps = 0;
  int32_t longest = 0;
  for (size_t k = 64; k < got.size(); ++k) {
    const int32_t dt = got[k].micros - got[k - 1].micros;
    longest = std::max(longest, dt);
    gaps += dt > 250;  // the tick runs every 163 us
  }
  EXPECT_EQ(gaps, 0) << "longest interval " << longest << " us over " << got.size() << " records";
  EXPECT_GT(got.size(), static_cast<size_t>(3 * 6000 * 0.98));
}

}  // namespace history
// ---- the position kept through a power loss ---------------------------------------------

namespace power_loss {

class PowerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::VirtualBoardOptions o = boardWith("orvik-fw");
    o.flash = enable_input::flashOfABoardThatRan(ERROR_PIN_MODE_ENABLE);
    app = std::make_unique<App>(o);
    app->board.world().usbHost().setPortOpen(true);
  }
  void boot() {
    const size_t before = setupsDone();
    app->board.powerOn();
    ASSERT_TRUE(app->runUntil([&] { return setupsDone() > before; }, 20 * kSec)) << app->logText();
    app->board.runFor(300 * kMs);
  }
  size_t setupsDone() const {
    size_t n = 0;
    for (const LogLine& l : app->lines) n += l.text.find("SETUP DONE!") != std::string::npos;
    return n;
  }
  // Sends a command line on USB and returns the reply up to the next prompt.
  std::string command(const std::string& line) {
    sim::UsbHost& usb = app->board.world().usbHost();
    const size_t from = usb.received().size();
    usb.write(line + "\r");
    EXPECT_TRUE(app->runUntil([&] { return usb.received().find(":>", from + line.size()) != std::string::npos; },
                              5 * kSec))
        << line;
    return usb.received().substr(from);
  }
  static double number(const std::string& reply, const std::string& after) {
    const size_t at = reply.find(after);
    return at == std::string::npos ? NAN : std::atof(reply.c_str() + at + after.size());
  }
  double shaftDeg() { return app->board.world().shaftAngleRad() * 180.0 / M_PI; }

  std::unique_ptr<App> app;
};

TEST_F(PowerLoss, EepromSetLocRestoresTheTurnsAlsoWhenTheShaftCrossedZeroWhileOff) {
  boot();
  command("move 1000 300");
  app->board.runFor(1 * kSec);
  ASSERT_NEAR(shaftDeg(), 1000.0, 1.0);
  app->board.brownout(30.0);
  ASSERT_TRUE(app->runUntil([&] { return !app->board.powered(); }, 1 * kSec));
  // 1000 degrees is 280 within the turn: turned on by 100 degrees the shaft crosses zero.
  const double turned = shaftDeg() + 100.0;
  app->board.world().setShaftAngleRad(turned * M_PI / 180.0);
  app->board.world().releaseShaft();
  boot();

  EXPECT_NEAR(number(command("eepromloc"), "eepromloc\r\n"), 1000.0, 1.0);
  command("eepromsetloc");
  app->board.runFor(200 * kMs);
  // The coils pull the free shaft onto a step when the drive starts: within a step of where it
  // was left.
  EXPECT_NEAR(shaftDeg(), turned, 1.8);
  EXPECT_NEAR(number(command("readpos"), "encoder "), shaftDeg(), 0.5) << "the controller knows the turns again";
  // And acts on it: back to 1000 degrees of the user's angle, checked on the shaft.
  command("move 1000 300");
  app->board.runFor(1 * kSec);
  EXPECT_NEAR(shaftDeg(), 1000.0, 1.0);
}

}  // namespace power_loss

// ---- what the display shows while start-up waits ----------------------------------------

namespace screens {

// The three text lines of the panel (text size 2: 12 x 16 cells at y = 0, 20 and 40), each cell
// read back as the font glyph drawn there; a cell that is no glyph reads '~'.
std::string panelText(const sim::Ssd1306& panel) {
  std::string text;
  for (unsigned top : {0u, 20u, 40u}) {
    std::string line;
    for (unsigned left = 0; left + 12 <= 130; left += 12) {
      char found = '~';
      for (char ch = font5x7::kFirst; ch <= font5x7::kLast && found == '~'; ++ch) {
        const font5x7::Glyph& g = font5x7::glyphOf(ch);
        bool same = true;
        for (unsigned x = 0; x < 12 && same; ++x) {
          for (unsigned y = 0; y < 16 && same; ++y) {
            const bool want = x / 2 < font5x7::kWidth && y / 2 < font5x7::kHeight && ((g.column[x / 2] >> (y / 2)) & 1u);
            same = (left + x < 128 && panel.lit(left + x, top + y)) == want;
          }
        }
        if (same) found = ch;
      }
      line += found;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += "[" + line + "]";
  }
  return text;
}

TEST(StartUpScreens, SplashThenTheWaitsOfAStartThatCannotGoOn) {
  struct Case {
    const char* name;
    double supplyVolts;
    sim::EncoderKind encoder;
    const char* usbText;
    const char* screen;
  };
  const Case cases[] = {
      {"no motor supply", 0.0, sim::EncoderKind::As5047d, "Connect motor power!", "[Waiting][MOTOR][POWER]"},
      {"no encoder", 12.0, sim::EncoderKind::None, "AS5047D not working", "[Encoder][ Error!][ REBOOT]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::VirtualBoardOptions o = boardWith("orvik-fw");
    o.flash = enable_input::flashOfABoardThatRan(ERROR_PIN_MODE_ENABLE);
    o.world.motorSupplyVolts = c.supplyVolts;
    o.world.encoder = c.encoder;
    App app(o);
    app.board.world().usbHost().setPortOpen(true);
    app.board.powerOn();
    ASSERT_TRUE(app.runUntilLogged("init the stepper controller", 2 * kSec));
    EXPECT_EQ(panelText(*app.board.world().display()), "[Pemberlune][NEMA 17][FW: 0.40]");
    sim::UsbHost& usb = app.board.world().usbHost();
    ASSERT_TRUE(app.runUntil([&] { return usb.received().find(c.usbText) != std::string::npos; }, 10 * kSec));
    app.board.runFor(500 * kMs);
    EXPECT_EQ(panelText(*app.board.world().display()), c.screen);
    app.board.runFor(3 * kSec);
    EXPECT_EQ(app.logged("SETUP DONE!"), nullptr);
    EXPECT_EQ(panelText(*app.board.world().display()), c.screen) << "still waiting";
  }
}

TEST(StartUpScreens, WithoutADisplayTheBoardRunsAndMoves) {
  sim::VirtualBoardOptions o = boardWith("orvik-fw");
  o.flash = enable_input::flashOfABoardThatRan(ERROR_PIN_MODE_ENABLE);
  o.world.display = false;
  App app(o);
  sim::UsbHost& usb = app.board.world().usbHost();
  usb.setPortOpen(true);
  app.board.powerOn();
  ASSERT_TRUE(app.runUntilLogged("SETUP DONE!", 10 * kSec)) << app.logText();
  EXPECT_NE(app.logged("NO display found"), nullptr) << app.logText();
  const double before = app.board.world().shaftAngleRad();
  usb.write("move 90\r");
  app.board.runFor(2 * kSec);
  EXPECT_NEAR((app.board.world().shaftAngleRad() - before) * 180.0 / M_PI, 90.0, 0.5 + 2 * restErrorBoundDeg(200));
}


// The calibrate command is shown in the first-boot session; here the calibration menu's entry.
TEST(StartUpScreens, WithoutACalibrationTheMenuAndTheCommandLineWaitForOne) {
  sim::VirtualBoardOptions o = boardWith("orvik-fw");
  o.flash = enable_input::flashOfABoardThatRan(
      [](uint8_t* nvm) { editStoredCalibration(nvm, [](FlashCalData_t& c) { c.status = 0; }); });
  App app(o);
  sim::UsbHost& usb = app.board.world().usbHost();
  usb.setPortOpen(true);
  app.board.powerOn();
  ASSERT_TRUE(app.runUntil([&] { return usb.received().find("You need to Calibrate") != std::string::npos; },
                           10 * kSec))
      << app.logText();
  app.board.runFor(300 * kMs);
  EXPECT_EQ(panelText(*app.board.world().display()), "[   NOT][Calibrated][]");
  app.board.runFor(1 * kSec);
  EXPECT_EQ(panelText(*app.board.world().display()).substr(0, 12), "[*Calibrate]") << "the calibration menu";
  // The command line is served meanwhile.
  const size_t from = usb.received().size();
  usb.write("microsteps\r");
  app.board.runFor(300 * kMs);
  EXPECT_NE(usb.received().find("microsteps 16", from), std::string::npos) << usb.received().substr(from);
  EXPECT_EQ(app.logged("SETUP DONE!"), nullptr);

  app.board.world().setButton(sim::wiring::SW3, true);  // select: "Calibrate"
  app.board.runFor(50 * kMs);
  app.board.world().setButton(sim::wiring::SW3, false);
  ASSERT_TRUE(app.runUntilLogged("SETUP DONE!", 120 * kSec)) << app.logText();
  const double before = app.board.world().shaftAngleRad();
  app.board.runFor(300 * kMs);
  usb.write("move 90\r");
  app.board.runFor(2 * kSec);
  EXPECT_NEAR((app.board.world().shaftAngleRad() - before) * 180.0 / M_PI, 90.0, 0.5 + 2 * restErrorBoundDeg(200));
}

}  // namespace screens

}  // namespace
