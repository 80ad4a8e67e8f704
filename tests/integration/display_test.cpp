// The OLED status screen, the button menus, the SSD1306 text layer and Wire on the virtual
// board: what the panel shows (read back from the panel model's glass, and compared with
// reference pictures), how the buttons move through the menus, and what a misbehaving I2C
// target does to the display and the main loop.
//
// Reference pictures are in tests/integration/reference/display/ as pixel text ('#' lit).
// After a deliberate change of what a screen looks like, ORVIK_UPDATE_REFERENCES=1 rewrites
// them (review the diff); ORVIK_DOCS_DIR=DIR also writes the README's pictures there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "display_panel.h"
#include "image_helpers.h"
#include "runner/scenario_runner.h"
#include "runner/verbs.h"
#include "storage/nonvolatile.h"
#include "virtual_board/image_mailbox.h"
#include "world/board_wiring.h"
#include "chip/sercom_i2c.h"
#include "world/ssd1306.h"

namespace {

using sim::kMs;
using sim::kSec;
using sim::Nanos;
using testing_orvik::boardWith;
using testing_orvik::expectPicture;
using testing_orvik::joined;
using testing_orvik::readPanel;

// The test image's commands (tests/integration/images/app/display.cpp).
enum Command : int {
  LCD_BEGIN = 1,
  SHOW = 2,
  CTRL_BEGIN = 3,
  FREEZE = 4,
  SET_STATUS = 5,
  MENU = 6,
  FORCE_MENU = 7,
  WIRE_TX = 8,
  STEP_INPUT = 9,
  STORE = 10,
  WIRE_CLOCK = 11,
  MENU_FUNCTION = 12,
  STORE_PIN_MODE = 13,
};

class DisplayBoard {
 public:
  explicit DisplayBoard(bool displayFitted = true) : board_(options(displayFitted)) {
    board_.powerOn();
    EXPECT_EQ(board_.runFor(5 * kMs), sim::RunStatus::Reached) << board_.faultMessage();
  }
  static sim::VirtualBoardOptions options(bool displayFitted) {
    sim::VirtualBoardOptions o = boardWith("test-image-app_display");
    o.world.display = displayFitted;
    return o;
  }
  sim::VirtualBoard& board() { return board_; }
  sim::Ssd1306& panel() { return *board_.world().display(); }
  bool command(int c, Nanos timeout = 5 * kSec) {
    const bool ok = sim::runImageCommand(board_, c, timeout);
    EXPECT_TRUE(ok) << "command " << c << " " << board_.faultMessage();
    return ok;
  }
  template <typename T>
  volatile T& var(const char* name) {
    return *sim::imageVariable<T>(board_, name);
  }
  const std::string& log() { return board_.world().logPort().received(); }
  std::vector<std::string> lines() { return readPanel(panel()); }

  // The controller started, the display up with the splash, and Lcd.process() on every loop pass.
  void startServing() {
    command(LCD_BEGIN);
    ASSERT_TRUE(command(CTRL_BEGIN, 30 * kSec));
    ASSERT_EQ(var<int>("g_result"), 0) << "the controller did not start";
    var<int>("g_serve") = 1;
  }
  // A scenario on this board; false when a line did not hold.
  bool script(const std::string& text) {
    std::ostringstream report, diag;
    sim::ScenarioRunner runner(board_, report, diag, 0);
    std::istringstream in(text);
    const int status = runner.run(sim::parseScenario(in, "display.scn", sim::standardVerbs()));
    EXPECT_EQ(status, sim::kExitOk) << diag.str();
    return status == sim::kExitOk;
  }
  // The stored records in the image's flash.
  nvmSettings_t stored() {
    return nvmSettingsOf(*reinterpret_cast<const nvm_t*>(const_cast<const uint16_t*>(sim::imageVariable<uint16_t>(board_, "NVM_flash"))));
  }
  void setText(int line, const char* text) {
    char* lines = const_cast<char*>(sim::imageVariable<char>(board_, "g_text"));
    std::snprintf(lines + 32 * line, 32, "%s", text);
  }

 private:
  sim::VirtualBoard board_;
};

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// ---- screens ----------------------------------------------------------------------------------

TEST(DisplayScreens, SplashAfterBegin) {
  DisplayBoard b;
  b.command(LCD_BEGIN);
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"Pemberlune", "NEMA 17", "FW: 0.40"}));
  expectPicture(b.panel(), "splash");
  // begin's two log lines, the display-off command acknowledged.
  EXPECT_NE(b.log().find("ssd1306.cpp   36: Sending LCD display off"), std::string::npos) << b.log();
  EXPECT_NE(b.log().find("Display off returned 0"), std::string::npos) << b.log();
  EXPECT_EQ(b.log().find("WARNING"), std::string::npos) << b.log();
  // The panel runs on its charge pump, at the contrast begin sets.
  EXPECT_TRUE(b.panel().chargePumpOn());
  EXPECT_EQ(b.panel().contrast(), 0xCF);
  EXPECT_EQ(b.panel().protocolErrors(), 0u) << b.panel().lastProtocolError();
}

TEST(DisplayScreens, TextLinesAreCutAtTheRightEdge) {
  DisplayBoard b;
  b.command(LCD_BEGIN);
  b.setText(0, "0123456789AB");
  b.setText(1, "");
  b.setText(2, "~|}");
  b.var<int>("g_arg") = 1;
  b.command(SHOW);
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"0123456789", "", "~|}"}));
}

// The status screen with the feedback tick stopped and the values it shows set by hand.
struct StatusCase {
  int mode;
  int64_t numSteps;  // microsteps, 16 per full step: 3200 a turn
  int32_t loopError; // angle units
  std::vector<std::string> shown;
  const char* picture;
};

TEST(DisplayScreens, StatusScreenInEachMode) {
  const StatusCase cases[] = {
      // -92 units is -0.505 degrees: no minus sign while the whole degrees are 0.
      {0, 1097, -92, {"0RPM off", "0.50 err", "123.4deg"}, "status_off"},
      {1, 1097, -92, {"0RPM open", "0.50 err", "123.4deg"}, "status_open"},
      // 109738 microsteps are 12345.5 degrees: thousands of degrees.
      {2, 109738, 547, {"0RPM simp", "3.00 err", "012.3Kdeg"}, "status_simp"},
      {3, -1097, -273, {"0RPM pPID", "-1.49 err", "-123.4deg"}, "status_ppid"},
      {4, 0, 0, {"0RPM vPID", "0.00 err", "000.0deg"}, "status_vpid"},
      // "0RPM torque" is eleven characters; a line keeps ten.
      {5, 1097, 91, {"0RPM torqu", "0.49 err", "123.4deg"}, "status_torque"},
      {7, 1097, 0, {"error 7", "0.00 err", "123.4deg"}, "status_unknown_mode"},
      // Below zero: thousands of degrees keep their sign; under a degree the text has none.
      {2, -109738, -65536, {"0RPM simp", "-360.00 er", "-12.3Kdeg"}, nullptr},
      {2, -5, -1, {"0RPM simp", "0.00 err", "000.5deg"}, nullptr},
  };
  DisplayBoard b;
  b.startServing();
  b.command(FREEZE);
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.picture);
    b.var<int64_t>("g_arg64") = c.numSteps;
    b.var<int>("g_arg") = c.loopError;
    b.var<int>("g_arg2") = c.mode;
    b.command(SET_STATUS);
    // An update comes more than 0.5 s plus the sampling interval after the one before.
    b.board().runFor(700 * kMs);
    EXPECT_EQ(b.lines(), c.shown) << joined(b.lines());
    if (c.picture != nullptr) expectPicture(b.panel(), c.picture);
  }
}

// ---- menus through the buttons ------------------------------------------------------------------

// The main menu on the status screen's SW2. Tests that need the controller behind the menu (the
// status screen, calibration) start it; the others only need the stored settings.
class DisplayMenus : public ::testing::Test {
 protected:
  virtual bool withController() const { return false; }
  void SetUp() override {
    if (withController()) {
      b.startServing();
    } else {
      b.command(LCD_BEGIN);
      b.var<int>("g_arg") = -1;
      b.var<int>("g_arg2") = 800;  // the first start's motor record
      b.command(STORE);
      b.var<int>("g_serve") = 1;
    }
    b.var<int>("g_arg") = 1;
    b.command(MENU);
    ASSERT_TRUE(b.script("press SW2\nwait 0.1\n"));
  }
  // Presses a button `times` times, each press followed by a pause the loop sees it released in.
  void press(const char* button, int times = 1) {
    std::string s;
    for (int i = 0; i < times; ++i) s += std::string("press ") + button + "\nwait 0.1\n";
    ASSERT_TRUE(b.script(s));
  }
  DisplayBoard b;
};

class DisplayMenusWithController : public DisplayMenus {
 protected:
  bool withController() const override { return true; }
};

TEST_F(DisplayMenusWithController, HighlightIsFirstAndExitEndsTheMenu) {
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"*Calibrate", " Test Cal", " Motor mA"}));
  expectPicture(b.panel(), "menu_main");
  press("SW1", 5);
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"*EnablePin", " Dir Pin", " Exit"}));
  press("SW1");
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"*Dir Pin", " Exit", ""}));
  expectPicture(b.panel(), "menu_exit_line");
  press("SW1");
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"*Exit", "", ""}));
  // SW1 on Exit wraps to the first entry.
  press("SW1");
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"*Calibrate", " Test Cal", " Motor mA"}));
  // Selecting Exit goes back to the status screen.
  press("SW1", 7);
  press("SW3");
  b.board().runFor(1300 * kMs);
  ASSERT_EQ(b.lines().size(), 3u);
  EXPECT_NE(b.lines()[0].find("RPM simp"), std::string::npos) << joined(b.lines());
  // SW2 brings the menu back at its first entry.
  press("SW2");
  EXPECT_EQ(b.lines()[0], "*Calibrate");
}

TEST_F(DisplayMenus, HeldButtonActsOnce) {
  ASSERT_TRUE(b.script("press SW1 2\nwait 0.1\n"));
  EXPECT_EQ(b.lines()[0], "*Test Cal");
  EXPECT_EQ(countOf(b.log(), "SW1 pressed"), 1u);
  press("SW1");
  EXPECT_EQ(b.lines()[0], "*Motor mA");
}

TEST_F(DisplayMenus, MotorCurrentOpensAtTheStoredValueAndStoresTheChoice) {
  ASSERT_EQ(b.stored().motorParams.currentMa, 800);
  press("SW1", 2);
  press("SW3");
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"*800", " 900", " 1000"}));
  expectPicture(b.panel(), "options_current");
  EXPECT_NE(b.log().find("called motorCurrent 0"), std::string::npos);
  EXPECT_NE(b.log().find(" motorCurrent return 8"), std::string::npos);
  EXPECT_NE(b.log().find("displaying options for Motor mA 8"), std::string::npos);
  press("SW1", 4);
  EXPECT_EQ(b.lines()[0], "*1200");
  press("SW3");
  EXPECT_EQ(b.stored().motorParams.currentMa, 1200);
  EXPECT_TRUE(nvmFlagValid(b.stored().motorParams.parametersVaild));
  EXPECT_NE(b.log().find("Calling function for Motor mA 12"), std::string::npos) << b.log();
  EXPECT_NE(b.log().find("called motorCurrent 1"), std::string::npos);
  EXPECT_NE(b.log().find("called 12"), std::string::npos);
  // Back in the menu, on the same entry.
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"*Motor mA", " Hold mA", " Microstep"}));
}

TEST_F(DisplayMenus, LastOptionWrapsToTheFirst) {
  press("SW1", 5);
  press("SW3");
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"*Enable", " !Enable", ""}));
  press("SW1");
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"*!Enable", "", ""}));
  press("SW1");
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"*Enable", " !Enable", ""}));
}

// Stored values that have no option open the list at its first option: a microstep count that
// is no power of two, the enable-pin mode 2 (the error output), which would be the option one
// past the last of two; and a current beyond the board's limit is no usable record at all, so
// the menu takes the controller's working copy (0 mA here, the controller not started).
TEST_F(DisplayMenus, StoredValueWithoutAnOptionOpensAtTheFirst) {
  b.var<int>("g_arg") = 12;  // microsteps
  b.var<int>("g_arg2") = 2100;  // mA, beyond 2000
  b.command(STORE);
  b.var<int>("g_arg") = ERROR_PIN_MODE_ERROR;
  b.command(STORE_PIN_MODE);
  ASSERT_EQ(b.stored().SystemParams.errorPinMode, ERROR_PIN_MODE_ERROR);
  press("SW1", 4);
  press("SW3");
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"*1", " 2", " 4"}));
  press("SW3");
  EXPECT_EQ(b.stored().SystemParams.microsteps, 1);
  press("SW1");  // EnablePin
  press("SW3");
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"*Enable", " !Enable", ""}));
  press("SW3");
  press("SW1", 5);  // round to Motor mA
  press("SW3");
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"*0", " 100", " 200"}));
}

TEST_F(DisplayMenus, SelectingAnOptionStoresEachSetting) {
  press("SW1", 3);  // Hold mA, stored 500
  press("SW3");
  EXPECT_EQ(b.lines()[0], "*500");
  press("SW1");
  press("SW3");
  EXPECT_EQ(b.stored().motorParams.currentHoldMa, 600);
  press("SW1");  // Microstep, stored 16
  press("SW3");
  EXPECT_EQ(b.lines()[0], "*16");
  press("SW1", 4);  // 32, 64, 128, 256
  press("SW3");
  EXPECT_EQ(b.stored().SystemParams.microsteps, 256);
  press("SW1", 2);  // Dir Pin
  press("SW3");
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"*High CW", " High CCW", ""}));
  press("SW1");
  press("SW3");
  EXPECT_EQ(b.stored().SystemParams.dirPinRotation, CCW_ROTATION);
}

// SW2 with an options list open goes to the status screen; the list is still open on return.
TEST_F(DisplayMenusWithController, StatusScreenWhileAnOptionsListIsOpen) {
  press("SW1", 2);
  press("SW3");
  press("SW2");
  b.board().runFor(1300 * kMs);
  EXPECT_NE(b.lines()[0].find("RPM simp"), std::string::npos) << joined(b.lines());
  press("SW2");
  EXPECT_EQ(b.lines()[0], "*800");
}

TEST_F(DisplayMenusWithController, TestCalShowsTheErrorUntilSw3IsPressedAndReleased) {
  press("SW1");
  ASSERT_TRUE(b.script("press SW3\n"));
  // The test walks the whole turn: about a quarter second a full step.
  ASSERT_TRUE(b.script("expect-log \"Calibration error\" 120\nwait 0.02\n"));
  const std::vector<std::string> shown = b.lines();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], "Cal Error");
  double degrees = 0;
  ASSERT_EQ(std::sscanf(shown[1].c_str(), "%lf deg", &degrees), 1) << shown[1];
  // The default encoder carries 1.9 degrees of magnet error that the built-in table removes.
  EXPECT_LT(degrees, 0.5);
  EXPECT_NE(b.log().find("Calibration error " + shown[1]), std::string::npos);
  // The main loop waits for SW3: nothing is served meanwhile.
  const uint32_t passes = b.var<uint32_t>("g_passes");
  b.board().runFor(2 * kSec);
  EXPECT_EQ(b.var<uint32_t>("g_passes"), passes);
  EXPECT_EQ(b.lines()[0], "Cal Error");
  ASSERT_TRUE(b.script("press SW3\nwait 0.1\n"));
  EXPECT_GT(b.var<uint32_t>("g_passes"), passes);
  EXPECT_EQ(b.lines()[0], "*Test Cal");
}

TEST_F(DisplayMenusWithController, CalibrateRunsACalibration) {
  ASSERT_TRUE(b.script("press SW3\n"));
  ASSERT_TRUE(b.script("expect-log \"Starting calibration\" 2\n"));
  EXPECT_NE(b.log().find("Calling function for Calibrate"), std::string::npos);
  // A calibration visits every full step of the turn.
  const double start = b.board().world().shaftAngleRad();
  b.board().runFor(5 * kSec);
  EXPECT_GT(std::fabs(b.board().world().shaftAngleRad() - start), 10 * 2 * M_PI / 200);
}

// The settings functions as the menu calls them, and with arguments the menu never passes:
// those store nothing and answer with the stored value's option.
TEST(DisplayMenuFunctions, StoreOnlyAnOptionOfTheirList) {
  struct Case {
    int entry;          // in MenuMain
    const char* arg;    // nullptr: called with argc 0
    int result;
    int32_t currentMa, holdMa, microsteps;
    int errorPinMode, dirPin;
  } cases[] = {
      {2, nullptr, 8, 800, 500, 16, 0, 0},
      {2, "12", 12, 1200, 500, 16, 0, 0},
      {2, "21", 12, 1200, 500, 16, 0, 0},   // one past 2000 mA, the board's limit
      {2, "33", 12, 1200, 500, 16, 0, 0},   // 3300 mA, which the sense resistors could regulate
      {2, "-1", 12, 1200, 500, 16, 0, 0},
      {2, "7x", 12, 1200, 500, 16, 0, 0},
      {2, "", 12, 1200, 500, 16, 0, 0},
      {2, "99999999999", 12, 1200, 500, 16, 0, 0},
      {3, "21", 5, 1200, 500, 16, 0, 0},
      {3, "20", 20, 1200, 2000, 16, 0, 0},
      {4, nullptr, 4, 1200, 2000, 16, 0, 0},
      {4, "8", 8, 1200, 2000, 256, 0, 0},
      {4, "9", 8, 1200, 2000, 256, 0, 0},  // 512 microsteps is not an option
      {5, "1", 1, 1200, 2000, 256, 1, 0},
      {5, "2", 1, 1200, 2000, 256, 1, 0},
      {6, "1", 1, 1200, 2000, 256, 1, 1},
      {6, nullptr, 1, 1200, 2000, 256, 1, 1},
  };
  DisplayBoard b;
  b.command(LCD_BEGIN);
  b.var<int>("g_arg") = -1;
  b.var<int>("g_arg2") = 800;
  b.command(STORE);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "entry " << c.entry << " arg " << (c.arg ? c.arg : "(none)"));
    b.setText(0, c.arg ? c.arg : "");
    b.var<int>("g_arg") = c.entry;
    b.var<int>("g_arg2") = c.arg ? 1 : 0;
    b.command(MENU_FUNCTION);
    EXPECT_EQ(b.var<int>("g_result"), c.result);
    EXPECT_EQ(b.stored().motorParams.currentMa, c.currentMa);
    EXPECT_EQ(b.stored().motorParams.currentHoldMa, c.holdMa);
    EXPECT_EQ(b.stored().SystemParams.microsteps, c.microsteps);
    EXPECT_EQ(b.stored().SystemParams.errorPinMode, c.errorPinMode);
    EXPECT_EQ(b.stored().SystemParams.dirPinRotation, c.dirPin);
  }
}

// ---- the status screen against the shaft --------------------------------------------------------

TEST(DisplayStatus, ShowsTheSpeedOfTheShaftAndTheDesiredAngle) {
  DisplayBoard b;
  b.startServing();
  b.command(STEP_INPUT);
  b.board().runFor(1300 * kMs);
  // The start-up re-synchronisation can leave the desired angle a little below zero, which the
  // screen shows without its minus sign (StatusScreenInEachMode): a few degrees on first.
  ASSERT_TRUE(b.script("steps 32 3200 1\nwait 0.7\n"));
  const std::vector<std::string> before = b.lines();
  double d0 = 0;
  ASSERT_EQ(std::sscanf(before[2].c_str(), "%lfdeg", &d0), 1) << joined(before);
  const double shaft0 = b.board().world().shaftAngleRad();
  // 60 rpm: 3200 microsteps a turn, 3200 pulses a second; two and a half turns (900 degrees,
  // short of the thousands form).
  ASSERT_TRUE(b.script("steps 4800 3200 1\n"));
  int rpm = -1;
  ASSERT_EQ(std::sscanf(b.lines()[0].c_str(), "%dRPM simp", &rpm), 1) << joined(b.lines());
  EXPECT_NEAR(rpm, 60, 2) << joined(b.lines());
  ASSERT_TRUE(b.script("steps 3200 3200 1\nwait 1.5\n"));
  double d1 = 0;
  ASSERT_EQ(std::sscanf(b.lines()[2].c_str(), "%lfdeg", &d1), 1) << joined(b.lines());
  EXPECT_NEAR(d1 - d0, 900.0, 0.11) << joined(before) << " then " << joined(b.lines());
  EXPECT_NEAR((b.board().world().shaftAngleRad() - shaft0) * 180 / M_PI, 900.0, 1.8);
  // At rest again.
  EXPECT_EQ(b.lines()[0], "0RPM simp");
}

// The status screen at rest, with its bus set to 800 kHz when the display started: a refresh
// takes 1024 bytes of frame plus its window (about 14.5 ms), and starts 500 ms after the one
// before plus the 100 ms the speed is sampled over (dt at under 100 RPM), and the 1 ms ticks.
TEST(DisplayStatus, TheBusRunsAt800KilohertzAndTheScreenRefreshesEvery602Milliseconds) {
  DisplayBoard b;
  b.startServing();
  const double sclHz = 48e6 / (10 + 2 * 21 + 9.6);
  EXPECT_NEAR(sim::SercomI2cMaster::of(b.board().chip(), 3).sclHz(), sclHz, sclHz * 1e-3);
  // A refresh starts where frame bytes come after 100 ms without any.
  std::vector<sim::Nanos> starts;
  uint64_t bytes = b.panel().dataBytesTaken();
  sim::Nanos lastByte = b.board().now();
  const sim::Nanos deadline = b.board().now() + 10 * kSec;
  while (starts.size() < 6) {
    ASSERT_EQ(b.board().runFor(100 * sim::kUs), sim::RunStatus::Reached);
    ASSERT_LT(b.board().now(), deadline) << "no refresh";
    const uint64_t now = b.panel().dataBytesTaken();
    if (now != bytes) {
      if (b.board().now() - lastByte > 100 * kMs) starts.push_back(b.board().now());
      lastByte = b.board().now();
    }
    bytes = now;
  }
  for (size_t i = 2; i < starts.size(); ++i) {
    const double ms = static_cast<double>(starts[i] - starts[i - 1]) / 1e6;
    EXPECT_GT(ms, 601.5) << i;
    EXPECT_LT(ms, 604.0) << i;
  }
}

// ---- no display ------------------------------------------------------------------------------

TEST(DisplayAbsent, WithoutTheModuleNothingIsDrawnAndTheButtonsAreNotRead) {
  DisplayBoard b(false);
  b.command(LCD_BEGIN);
  EXPECT_NE(b.log().find("WARNING:  orvik_lcd.cpp"), std::string::npos) << b.log();
  EXPECT_NE(b.log().find("SCL/SDA not pulled up"), std::string::npos) << b.log();
  EXPECT_NE(b.log().find("NO display found, LCD will not be used"), std::string::npos) << b.log();
  EXPECT_EQ(b.log().find("Sending LCD display off"), std::string::npos) << "no transfer without pull-ups";
  // Wire was never started: its SERCOM is not even enabled by the clock change.
  EXPECT_FALSE(b.board().chip().sercom(sim::wiring::kDisplaySercom).enabled());
  ASSERT_TRUE(b.command(CTRL_BEGIN, 30 * kSec));
  b.var<int>("g_arg") = 1;
  b.command(MENU);
  b.command(FORCE_MENU);
  b.var<int>("g_serve") = 1;
  ASSERT_TRUE(b.script("press SW3\nwait 0.1\npress SW1\nwait 0.1\npress SW2\nwait 0.5\n"));
  EXPECT_EQ(b.log().find("pressed"), std::string::npos) << b.log();
  EXPECT_EQ(b.log().find("Calling function"), std::string::npos) << b.log();
  EXPECT_GT(b.var<uint32_t>("g_passes"), 100u) << "the loop goes on";
}

TEST(DisplayAbsent, ModuleThatDoesNotAnswerIsSwitchedOff) {
  DisplayBoard b;
  b.panel().nackAfter(0);
  b.command(LCD_BEGIN);
  EXPECT_NE(b.log().find("Display off returned 2"), std::string::npos) << b.log();
  EXPECT_NE(b.log().find("NO display found, LCD will not be used"), std::string::npos);
  EXPECT_EQ(b.log().find("SCL/SDA not pulled up"), std::string::npos);
  // begin gave up after the display-off command: nothing else was sent.
  EXPECT_EQ(b.panel().commandsTaken(), 0u);
  EXPECT_FALSE(b.panel().displayOn());
}

// A module that did not answer at start-up is not tried again: the display, its menus and the
// buttons stay unused for the rest of the run, even once the module answers, and the firmware
// runs on without them. The next reset starts it like any other.
TEST(DisplayAbsent, AModuleThatFailedAtStartUpStaysUnusedUntilTheNextReset) {
  DisplayBoard b;
  b.panel().nackAfter(0);
  b.command(LCD_BEGIN);
  ASSERT_NE(b.log().find("NO display found, LCD will not be used"), std::string::npos) << b.log();
  b.panel().clearFaults();
  b.setText(0, "shown");
  b.command(SHOW);
  EXPECT_EQ(b.panel().commandsTaken(), 0u) << "nothing is sent to a module switched off at start-up";
  EXPECT_FALSE(b.panel().displayOn());

  b.board().resetLine();
  ASSERT_EQ(b.board().runFor(10 * kMs), sim::RunStatus::Reached) << b.board().faultMessage();
  b.command(LCD_BEGIN);
  EXPECT_TRUE(b.panel().displayOn());
  EXPECT_EQ(b.lines()[0], "Pemberlune");
}

// The module has no reset line: a reset of the chip leaves the panel as it was; only losing
// power resets the controller.
TEST(DisplayPower, PanelKeepsItsPictureThroughAResetButNotAPowerCycle) {
  DisplayBoard b;
  b.command(LCD_BEGIN);
  b.board().resetLine();
  ASSERT_EQ(b.board().runFor(10 * kMs), sim::RunStatus::Reached);
  EXPECT_EQ(b.lines()[0], "Pemberlune");
  b.board().powerOff();
  b.board().powerOn();
  ASSERT_EQ(b.board().runFor(10 * kMs), sim::RunStatus::Reached);
  EXPECT_FALSE(b.panel().displayOn());
  EXPECT_EQ(b.lines(), (std::vector<std::string>{"", "", ""}));
}

// ---- Wire and a misbehaving target --------------------------------------------------------------

struct BusFault {
  const char* what;
  bool hold;        // hold SDA low (else stop acknowledging)
  uint64_t after;   // bytes the module still takes
  int status;       // endTransmission's result
};

TEST(DisplayBus, MisbehavingTargetGivesTheErrorStatusInBoundedTime) {
  const BusFault cases[] = {
      {"no acknowledge of the address", false, 0, 2},
      {"stops acknowledging mid-frame", false, 20, 3},
      {"holds SDA low mid-frame", true, 20, 4},
      {"holds SDA low on an idle bus", true, 0, 5},
  };
  for (const BusFault& c : cases) {
    SCOPED_TRACE(c.what);
    DisplayBoard b;
    b.command(LCD_BEGIN);
    if (c.hold) b.panel().holdSdaAfter(c.after);
    else b.panel().nackAfter(c.after);
    b.var<int>("g_arg") = 200;
    b.command(WIRE_TX);
    EXPECT_EQ(b.var<int>("g_result"), c.status);
    // The SMBus time-out bounds the longest wait.
    EXPECT_LT(b.var<uint32_t>("g_elapsedUs"), 30000u);
    // Again, from whatever state the first attempt left.
    b.command(WIRE_TX);
    EXPECT_NE(b.var<int>("g_result"), 0);
    EXPECT_LT(b.var<uint32_t>("g_elapsedUs"), 30000u);
    // Once the target behaves, the next transfer goes through.
    b.panel().clearFaults();
    b.command(WIRE_TX);
    EXPECT_EQ(b.var<int>("g_result"), 0);
  }
}

TEST(DisplayBus, MainLoopGoesOnWhileSdaIsHeldAndTheDisplayRecovers) {
  DisplayBoard b;
  b.startServing();
  b.var<int>("g_arg") = 1;
  b.command(MENU);
  ASSERT_TRUE(b.script("press SW2\nwait 0.1\ndisplay-fault hold-sda 30\nwait 1\n"));
  const uint32_t passes = b.var<uint32_t>("g_passes");
  b.board().runFor(1 * kSec);
  // Each pass redraws the menu; a held bus costs one time-out a pass, never a hang.
  EXPECT_GT(b.var<uint32_t>("g_passes") - passes, 20u);
  EXPECT_FALSE(b.board().faulted()) << b.board().faultMessage();
  // The buttons still work: SW1 moves on while nothing reaches the panel.
  ASSERT_TRUE(b.script("press SW1\nwait 0.1\ndisplay-fault off\nwait 0.2\n"));
  EXPECT_EQ(b.lines()[0], "*Test Cal");
}

struct ClockCase {
  uint32_t askedHz;
  double sclHz;  // what BAUD gives with the bus's 200 ns rise time: 48 MHz / (10 + 2 BAUD + 9.6)
};

TEST(DisplayBus, BytesTakeNineClocksAtTheSetRate) {
  const ClockCase cases[] = {
      {100000, 48e6 / (10 + 2 * 231 + 9.6)},
      {400000, 48e6 / (10 + 2 * 51 + 9.6)},
      {800000, 48e6 / (10 + 2 * 21 + 9.6)},
  };
  DisplayBoard b;
  b.command(LCD_BEGIN);
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.askedHz);
    b.var<int>("g_arg") = static_cast<int>(c.askedHz);
    b.command(WIRE_CLOCK);
    EXPECT_NEAR(sim::SercomI2cMaster::of(b.board().chip(), 3).sclHz(), c.sclHz, c.sclHz * 1e-3);
    EXPECT_LE(c.sclHz, c.askedHz);
    b.var<int>("g_arg") = 250;
    b.command(WIRE_TX);
    ASSERT_EQ(b.var<int>("g_result"), 0);
    // START and the address byte, the control byte and 250 data bytes, nine clocks each.
    const double expectedUs = (10 + 251 * 9) / c.sclHz * 1e6;
    // Never faster than the clock; between bytes the polling, SYSOP and register accesses add
    // about a microsecond.
    EXPECT_GE(b.var<uint32_t>("g_elapsedUs"), expectedUs);
    EXPECT_LE(b.var<uint32_t>("g_elapsedUs"), expectedUs + 252 * 1.5);
  }
}

}  // namespace
