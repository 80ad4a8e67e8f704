// The menu tables and the menu functions. Settings are read from and written to the stored
// records of the parameter image (written only when the value changes); the controller picks
// them up the next time it loads its parameters.
#include "app/menus.h"

#include <stdio.h>

#include "board/board.h"
#include "control/stepper_controller.h"
#include "orvik/core.h"
#include "storage/nonvolatile.h"
#include "support/syslog.h"

// Every 100 mA the board can drive, up to BOARD_MAX_CURRENT_MA.
const options_t currentOptions[] = {
    {"0"},    {"100"},  {"200"},  {"300"},  {"400"},  {"500"},  {"600"},  {"700"},  {"800"},
    {"900"},  {"1000"}, {"1100"}, {"1200"}, {"1300"}, {"1400"}, {"1500"}, {"1600"}, {"1700"},
    {"1800"}, {"1900"}, {"2000"}, {""},
};
const options_t microstepOptions[] = {{"1"}, {"2"}, {"4"}, {"8"}, {"16"}, {"32"}, {"64"}, {"128"}, {"256"}, {""}};
const options_t errorPinOptions[] = {{"Enable"}, {"!Enable"}, {""}};
const options_t dirPinOptions[] = {{"High CW"}, {"High CCW"}, {""}};

const menuItem_t MenuMain[] = {
    {"Calibrate", menuCalibrate, nullptr},
    {"Test Cal", menuTestCal, nullptr},
    {"Motor mA", motorCurrent, currentOptions},
    {"Hold mA", motorHoldCurrent, currentOptions},
    {"Microstep", microsteps, microstepOptions},
    {"EnablePin", enablePin, errorPinOptions},
    {"Dir Pin", dirPin, dirPinOptions},
    {"", nullptr, nullptr},
};

const menuItem_t MenuCal[] = {
    {"Calibrate", menuCalibrate, nullptr},
    {"", nullptr, nullptr},
};

namespace {
constexpr int32_t kCurrentOptions = BOARD_MAX_CURRENT_MA / 100 + 1;  // 0 .. 2000 mA
static_assert(sizeof currentOptions / sizeof currentOptions[0] == kCurrentOptions + 1,
              "one current option every 100 mA up to the board's limit, and the terminator");
constexpr int32_t kMicrostepOptions = 9;   // 1 .. 256
constexpr int32_t kTwoOptions = 2;

// The option index in argv[0], or -1 when it is not a decimal index below `count`: the menu
// only ever passes a position in the list it showed, anything else is not stored.
int32_t parseIndex(char** argv, int32_t count) {
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') return -1;
  int32_t v = 0;
  for (const char* p = argv[0]; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    if (v >= count) return -1;
  }
  return v;
}

// The stored motor record to change: the controller's working copy stands in while the
// stored one is not valid, so that no erased field is ever marked valid.
MotorParams_t storedMotorParams() {
  const MotorParams_t& stored = nvmSettings()->motorParams;
  if (nvmMotorParamsValid(stored)) return stored;
  MotorParams_t p;
  p.currentMa = stepperCtrl.motorParams.currentMa;
  p.currentHoldMa = stepperCtrl.motorParams.currentHoldMa;
  p.homeMa = stepperCtrl.motorParams.homeMa;
  p.homeHoldMa = stepperCtrl.motorParams.homeHoldMa;
  p.motorWiring = stepperCtrl.motorParams.motorWiring;
  p.fullStepsPerRotation = stepperCtrl.motorParams.fullStepsPerRotation;
  p.parametersVaild = stepperCtrl.motorParams.parametersVaild;
  return p;
}

SystemParams_t storedSystemParams() { return nvmSettings()->SystemParams; }
}  // namespace

int menuCalibrate(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return stepperCtrl.calibrateEncoder() ? 1 : 0;
}

int menuTestCal(int argc, char** argv) {
  (void)argc;
  (void)argv;
  const uint16_t e = static_cast<uint16_t>(stepperCtrl.maxCalibrationError());
  const uint32_t h = (static_cast<uint32_t>(e) * 36000u) >> 16;  // hundredths of a degree
  SysLog(LOG_DEBUG, "%s %4d: Error %d %d", LOG_AT, static_cast<int>(e), static_cast<int>(h));
  char str[25];
  snprintf(str, sizeof str, "%d.%02d deg", static_cast<int>(h / 100), static_cast<int>(h - 100 * (h / 100)));
  Lcd.lcdShow("Cal Error", str, "");
  SysLog(LOG_DEBUG, "%s %4d: Calibration error %s", LOG_AT, str);
  // The result stays up until SW3 is pressed and let go; the main loop waits meanwhile.
  while (digitalRead(PIN_SW3) == HIGH) {
  }
  while (digitalRead(PIN_SW3) == LOW) {
  }
  return 0;
}

int motorCurrent(int argc, char** argv) {
  SysLog(LOG_DEBUG, "%s %4d: called motorCurrent %d", LOG_AT, argc);
  MotorParams_t params = storedMotorParams();
  if (argc == 1) {
    SysLog(LOG_DEBUG, "%s %4d: called %s", LOG_AT, argv != nullptr && argv[0] != nullptr ? argv[0] : "");
    const int32_t i = parseIndex(argv, kCurrentOptions);
    if (i < 0) return params.currentMa / 100;
    if (params.currentMa != i * 100) {
      params.currentMa = i * 100;
      nvmWriteMotorParms(params);
    }
    return i;
  }
  const int result = params.currentMa / 100;
  SysLog(LOG_DEBUG, "%s %4d:  motorCurrent return %d", LOG_AT, result);
  return result;
}

int motorHoldCurrent(int argc, char** argv) {
  MotorParams_t params = storedMotorParams();
  if (argc == 1) {
    const int32_t i = parseIndex(argv, kCurrentOptions);
    if (i < 0) return params.currentHoldMa / 100;
    if (params.currentHoldMa != i * 100) {
      params.currentHoldMa = i * 100;
      nvmWriteMotorParms(params);
    }
    return i;
  }
  return params.currentHoldMa / 100;
}

int microsteps(int argc, char** argv) {
  SystemParams_t params = storedSystemParams();
  int32_t stored = 0;
  for (int32_t i = 0; i < kMicrostepOptions; ++i) {
    if (params.microsteps == (1 << i)) stored = i;
  }
  if (argc == 1) {
    const int32_t i = parseIndex(argv, kMicrostepOptions);
    if (i < 0) return stored;
    if (params.microsteps != (1 << i)) {
      params.microsteps = 1 << i;
      nvmWriteSystemParms(params);
    }
    return i;
  }
  return stored;
}

int enablePin(int argc, char** argv) {
  SystemParams_t params = storedSystemParams();
  if (argc == 1) {
    const int32_t i = parseIndex(argv, kTwoOptions);
    if (i < 0) return params.errorPinMode;
    if (params.errorPinMode != i) {
      params.errorPinMode = static_cast<ErrorPinMode_t>(i);
      nvmWriteSystemParms(params);
    }
    return i;
  }
  return params.errorPinMode;
}

int dirPin(int argc, char** argv) {
  SystemParams_t params = storedSystemParams();
  if (argc == 1) {
    const int32_t i = parseIndex(argv, kTwoOptions);
    if (i < 0) return params.dirPinRotation;
    if (params.dirPinRotation != i) {
      params.dirPinRotation = static_cast<RotationDir_t>(i);
      nvmWriteSystemParms(params);
    }
    return i;
  }
  return params.dirPinRotation;
}
