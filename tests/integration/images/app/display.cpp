// Test sketch: the display, the menus and the status screen with the real controller behind
// them, and Wire on its own, driven through the command mailbox (g_command / g_done). With
// g_serve set every loop pass is a main-loop pass of the display: Lcd.process().
#include <string.h>

#include "app/menus.h"
#include "board/board.h"
#include "board/variant.h"
#include "control/stepper_controller.h"
#include "drivers/steppin.h"
#include "orvik/core.h"
#include "orvik/wire.h"
#include "storage/nonvolatile.h"
#include "support/syslog.h"
#include "ui/orvik_lcd.h"

enum DisplayCommand : int {
  CMD_LCD_BEGIN = 1,    // Lcd.begin(&stepperCtrl), then the splash screen
  CMD_SHOW = 2,         // Lcd.lcdShow(g_text[0], g_text[1], g_text[2]), g_arg times (at least once): g_elapsedUs
  CMD_CTRL_BEGIN = 3,   // g_result = stepperCtrl.begin()
  CMD_FREEZE = 4,       // the feedback tick stops; angle 0 is location 0
  CMD_SET_STATUS = 5,   // numSteps = g_arg64, loopError = g_arg, controller mode = g_arg2
  CMD_MENU = 6,         // setMenu: g_arg 0 none, 1 MenuMain, 2 MenuCal
  CMD_FORCE_MENU = 7,   // forceMenuActive()
  CMD_WIRE_TX = 8,      // a data transfer of g_arg bytes to 0x3C: g_result status, g_elapsedUs
  CMD_STEP_INPUT = 9,   // the hardware step counter, as start-up sets it up once the controller runs
  CMD_STORE = 10,       // stored settings: microsteps g_arg, run current g_arg2 mA (-1 leaves one)
  CMD_WIRE_CLOCK = 11,  // Wire.setClock(g_arg)
  CMD_MENU_FUNCTION = 12,  // MenuMain[g_arg].func with g_text[0] as its one argument (g_arg2 = 1) or none
  CMD_STORE_PIN_MODE = 13,  // stored enable-pin mode g_arg (a stored record may hold modes no menu option has)
};

extern "C" {
volatile int g_command = 0;
volatile int g_done = 0;
volatile int g_arg = 0, g_arg2 = 0;
volatile int64_t g_arg64 = 0;
volatile int g_result = 0;
volatile uint32_t g_elapsedUs = 0;
volatile int g_serve = 0;
volatile uint32_t g_passes = 0;  // loop passes that served the display
char g_text[3][32];
}

void setup() {
  boardSetupPins();
  Serial5.begin(115200);
  SysLogInit(&Serial5, LOG_DEBUG);
  pinPeripheral(PIN_LOG_TX, PIO_SERCOM_ALT);
  pinPeripheral(PIN_LOG_RX, PIO_SERCOM_ALT);
  validateAndInitNVMParams();
}

namespace {
void run(int command) {
  switch (command) {
    case CMD_LCD_BEGIN:
      Lcd.begin(&stepperCtrl);
      Lcd.lcdShow("Pemberlune", "NEMA 17", "FW: 0.40");
      break;
    case CMD_SHOW: {
      const uint32_t start = micros();
      for (int i = 0; i < (g_arg > 0 ? g_arg : 1); ++i) Lcd.lcdShow(g_text[0], g_text[1], g_text[2]);
      g_elapsedUs = micros() - start;
      break;
    }
    case CMD_CTRL_BEGIN: g_result = stepperCtrl.begin(); break;
    case CMD_FREEZE:
      disableTCInterrupts();
      stepperCtrl.zeroAngleOffset = 0;
      break;
    case CMD_SET_STATUS:
      stepperCtrl.numSteps = g_arg64;
      stepperCtrl.loopError = g_arg;
      stepperCtrl.systemParams.controllerMode = static_cast<feedbackCtrl_t>(g_arg2);
      break;
    case CMD_MENU: Lcd.setMenu(g_arg == 1 ? MenuMain : g_arg == 2 ? MenuCal : nullptr); break;
    case CMD_FORCE_MENU: Lcd.forceMenuActive(); break;
    case CMD_WIRE_TX: {
      const uint32_t start = micros();
      Wire.beginTransmission(0x3C);
      Wire.write(0x40);
      for (int i = 0; i < g_arg; ++i) Wire.write(0x55);
      g_result = Wire.endTransmission();
      g_elapsedUs = micros() - start;
      break;
    }
    case CMD_STEP_INPUT: stepPinSetup(); break;
    case CMD_STORE: {
      if (g_arg >= 0) {
        SystemParams_t sys = nvmSettings()->SystemParams;
        sys.microsteps = g_arg;
        nvmWriteSystemParms(sys);
      }
      if (g_arg2 >= 0) {
        // Without a stored motor record (the self-test writes the first) start from the defaults.
        MotorParams_t motor = nvmMotorParamsValid(nvmSettings()->motorParams) ? nvmSettings()->motorParams : nvmDefaultMotorParams();
        motor.currentMa = g_arg2;
        nvmWriteMotorParms(motor);
      }
      break;
    }
    case CMD_STORE_PIN_MODE: {
      SystemParams_t sys = nvmSettings()->SystemParams;
      sys.errorPinMode = static_cast<ErrorPinMode_t>(g_arg);
      nvmWriteSystemParms(sys);
      break;
    }
    case CMD_WIRE_CLOCK: Wire.setClock(static_cast<uint32_t>(g_arg)); break;
    case CMD_MENU_FUNCTION: {
      char* argv[1] = {g_text[0]};
      g_result = MenuMain[g_arg].func(g_arg2, g_arg2 == 1 ? argv : nullptr);
      break;
    }
    default: g_result = -1000; break;
  }
}
}  // namespace

void loop() {
  const int command = g_command;
  if (command != 0) {
    g_command = 0;
    run(command);
    g_done = command;
  }
  if (g_serve) {
    Lcd.process();
    g_passes = g_passes + 1;
  }
}
