// The status screen (speed and mode, position error, desired angle) and the button menus.
#include "ui/orvik_lcd.h"

#include <stdio.h>
#include <string.h>

#include "board/board.h"
#include "orvik/core.h"
#include "orvik/wire.h"
#include "support/syslog.h"

LCD Lcd;

namespace {
constexpr int32_t kSw1 = 1 << 0, kSw3 = 1 << 1, kSw2 = 1 << 2;
constexpr size_t kLineChars = 10;  // characters in a line at text size 2
constexpr uint32_t PIN_I2C_SDA = 20;  // PA22, Wire's SDA
constexpr uint32_t PIN_I2C_SCL = 21;  // PA23, Wire's SCL

int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// Options in a list, up to its empty terminator.
int32_t optionCount(const options_t* list) {
  int32_t n = 0;
  while (list[n].str[0] != '\0') ++n;
  return n;
}
}  // namespace

void LCD::begin(StepperCtrl* ptrsCtrl) {
  pinMode(PIN_SW1, INPUT_PULLUP);
  pinMode(PIN_SW3, INPUT_PULLUP);
  pinMode(PIN_SW2, INPUT_PULLUP);
  buttonState = 0;
  ptrStepperCtrl = ptrsCtrl;
  ptrMenu = nullptr;
  menuIndex = 0;
  menuActive = false;
  displayEnabled = true;
  optionIndex = 0;
  ptrOptions = nullptr;

  // The display module carries the bus's pull-ups: a line that reads low has none, so no
  // module is fitted.
  pinMode(PIN_I2C_SDA, INPUT);
  pinMode(PIN_I2C_SCL, INPUT);
  if (digitalRead(PIN_I2C_SDA) == LOW || digitalRead(PIN_I2C_SCL) == LOW) displayEnabled = false;

  if (displayEnabled) {
    displayEnabled = display.begin(SSD1306::kSwitchCapVcc, 0x3C, true);
  } else {
    SysLog(LOG_WARNING, "WARNING:  %s %4d: SCL/SDA not pulled up", LOG_AT);
  }
  if (!displayEnabled) SysLog(LOG_WARNING, "WARNING:  %s %4d: NO display found, LCD will not be used", LOG_AT);
  Wire.setClock(800000);
}

void LCD::lcdShow(const char* line1, const char* line2, const char* line3) {
  if (!displayEnabled) return;
  display.clearDisplay();
  display.setTextSize(2);
  display.setTextColor(1);
  display.setCursor(0, 0);
  display.println(line1);
  display.setCursor(0, 20);
  display.println(line2);
  display.setCursor(0, 40);
  display.println(line3);
  display.display();
}

void LCD::setMenu(const menuItem_t* pMenu) {
  if (!displayEnabled) return;
  ptrMenu = pMenu;
  menuIndex = 0;
}

void LCD::forceMenuActive() { menuActive = true; }

void LCD::process() {
  if (!displayEnabled) return;
  if (menuActive && ptrMenu != nullptr) updateMenu();
  else updateLCD();

  if (digitalRead(PIN_SW2) == LOW && (buttonState & kSw2) == 0) {
    buttonState |= kSw2;
    menuActive = !menuActive;
  }
  if (digitalRead(PIN_SW2) == HIGH) buttonState &= ~kSw2;
}

void LCD::showMenu() {
  char str[3][26] = {};
  int32_t i = 0;
  if (ptrMenu[menuIndex].func == nullptr) {
    snprintf(str[0], sizeof str[0], "*Exit");
  } else {
    for (; i < 3; ++i) {
      const menuItem_t& item = ptrMenu[menuIndex + i];
      if (item.func == nullptr) {
        snprintf(str[i], sizeof str[i], " Exit");
        break;
      }
      snprintf(str[i], sizeof str[i], i == 0 ? "*%s" : " %s", item.str);
    }
  }
  lcdShow(str[0], str[1], str[2]);
}

void LCD::showOptions() {
  char str[3][26] = {};
  for (int32_t i = 0; i < 3; ++i) {
    const options_t& option = ptrOptions[optionIndex + i];
    if (option.str[0] == '\0') break;
    snprintf(str[i], sizeof str[i], i == 0 ? "*%s" : " %s", option.str);
  }
  lcdShow(str[0], str[1], str[2]);
}

void LCD::updateMenu() {
  if (!displayEnabled) return;
  if (ptrOptions != nullptr) showOptions();
  else showMenu();

  if (digitalRead(PIN_SW3) == LOW && (buttonState & kSw3) == 0) {
    buttonState |= kSw3;
    SysLog(LOG_DEBUG, "%s %4d: SW3 pressed", LOG_AT);
    const menuItem_t& item = ptrMenu[menuIndex];
    if (item.func == nullptr) {
      menuIndex = 0;
      menuActive = false;
      return;
    }
    SysLog(LOG_DEBUG, "%s %4d: Calling function for %s", LOG_AT, item.str);
    if (ptrOptions != nullptr) {
      char str[12];
      snprintf(str, sizeof str, "%d", static_cast<int>(optionIndex));
      char* argv[1] = {str};
      SysLog(LOG_DEBUG, "%s %4d: Calling function for %s %s", LOG_AT, item.str, str);
      item.func(1, argv);
      ptrOptions = nullptr;
      optionIndex = 0;
      return;
    }
    const int result = item.func(0, nullptr);
    if (item.ptrOptions != nullptr) {
      SysLog(LOG_DEBUG, "%s %4d: displaying options for %s %d", LOG_AT, item.str, result);
      ptrOptions = item.ptrOptions;
      // A stored value with no entry in the list (a current above the last option, an unknown
      // mode) opens the list at its first option rather than beyond its end.
      optionIndex = (result >= 0 && result < optionCount(ptrOptions)) ? result : 0;
    }
    return;
  }

  if (digitalRead(PIN_SW1) == LOW && (buttonState & kSw1) == 0) {
    buttonState |= kSw1;
    SysLog(LOG_DEBUG, "%s %4d: SW1 pressed", LOG_AT);
    if (ptrOptions != nullptr) {
      ++optionIndex;
      if (ptrOptions[optionIndex].str[0] == '\0') optionIndex = 0;
    } else if (ptrMenu[menuIndex].func != nullptr) {
      ++menuIndex;
    } else {
      menuIndex = 0;
    }
  }

  if (digitalRead(PIN_SW1) == HIGH) buttonState &= ~kSw1;
  if (digitalRead(PIN_SW3) == HIGH) buttonState &= ~kSw3;
}

void LCD::updateLCD() {
  if (!displayEnabled || ptrStepperCtrl == nullptr) return;
  if (millis() - t0 <= 500) return;
  if (!rpmDone) {
    lastAngle = ptrStepperCtrl->getCurrentAngle();
    lasttime = static_cast<int32_t>(millis());
    rpmDone = true;
    return;
  }
  if (static_cast<int32_t>(millis()) - lasttime <= dt) return;

  rpmDone = false;
  deg = ptrStepperCtrl->getCurrentAngle();
  const int32_t elapsedMs = static_cast<int32_t>(millis()) - lasttime;
  const int32_t err = ptrStepperCtrl->loopError;
  t0 = millis();

  // Only the angle within a turn or so counts: the low 32 bits of the change.
  int64_t x = abs64(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(lastAngle - deg))));
  if (x != 0) x = (x * 60000) / (static_cast<int64_t>(elapsedMs) * 65536);
  RPM = static_cast<int32_t>(x);
  lastAngle = deg;

  if (RPM > 500) dt = 10;
  if (RPM <= 99) dt = 100;

  char str[3][26] = {};
  const unsigned mode = ptrStepperCtrl->systemParams.controllerMode;
  switch (mode) {
    case CTRL_OFF: snprintf(str[0], sizeof str[0], "%dRPM off", static_cast<int>(RPM)); break;
    case CTRL_OPEN: snprintf(str[0], sizeof str[0], "%dRPM open", static_cast<int>(RPM)); break;
    case CTRL_SIMPLE: snprintf(str[0], sizeof str[0], "%dRPM simp", static_cast<int>(RPM)); break;
    case CTRL_POS_PID: snprintf(str[0], sizeof str[0], "%dRPM pPID", static_cast<int>(RPM)); break;
    case CTRL_POS_VELOCITY_PID: snprintf(str[0], sizeof str[0], "%dRPM vPID", static_cast<int>(RPM)); break;
    case CTRL_TORQUE: snprintf(str[0], sizeof str[0], "%dRPM torque", static_cast<int>(RPM)); break;
    case CTRL_PRECISE: snprintf(str[0], sizeof str[0], "%dRPM prec", static_cast<int>(RPM)); break;
    default: snprintf(str[0], sizeof str[0], "error %u", mode); break;
  }

  // Hundredths of a degree. The product is formed in 64 bits: an error beyond 327 degrees (a
  // stalled shaft) would overflow 32.
  const int32_t c = static_cast<int32_t>((static_cast<int64_t>(err) * 36000) / 65536);
  snprintf(str[1], sizeof str[1], "%01d.%02d err", static_cast<int>(c / 100), static_cast<int>(abs64(c - 100 * (c / 100))));

  // Tenths of a degree; past 999.9 degrees in thousands of degrees.
  int64_t d = (ptrStepperCtrl->getDesiredAngle() * 3600) / 65536;
  if (abs64(d) > 9999) {
    d = d / 1000;
    snprintf(str[2], sizeof str[2], "%03d.%01uKdeg", static_cast<int>(d / 10), static_cast<unsigned>(abs64(d - 10 * (d / 10))));
  } else {
    snprintf(str[2], sizeof str[2], "%03d.%01udeg", static_cast<int>(d / 10), static_cast<unsigned>(abs64(d - 10 * (d / 10))));
  }

  for (auto& line : str) line[kLineChars] = '\0';
  lcdShow(str[0], str[1], str[2]);
}
