// The commands that tune the drive: the encoder calibration and its test, and the stored
// settings (microsteps, pins and their logic, the error limit, the control mode, the currents,
// the motor's wiring and steps, the three laws' gains). A setting is written to the parameter
// image and then loaded by the controller.
#include <math.h>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "control/planner.h"
#include "control/stepper_controller.h"
#include "storage/angle.h"
#include "storage/nonvolatile.h"

using namespace cli;

namespace {

void storeSystemParams(SystemParams_t& p) {
  nvmWriteSystemParms(p);
  stepperCtrl.updateParamsFromNVM();
}

void storeMotorParams(MotorParams_t& p) {
  nvmWriteMotorParms(p);
  stepperCtrl.updateParamsFromNVM();
}

// A current in mA the board can drive, or the refusal that names the limit.
bool argCurrent(sCmdUart* ptrUart, const char* s, int32_t* ma) {
  if (argInt(s, 0, BOARD_MAX_CURRENT_MA, ma)) return true;
  CommandPrintf(ptrUart, "current must be a whole number of mA from 0 to %d\n\r", static_cast<int>(BOARD_MAX_CURRENT_MA));
  return false;
}

// A 0 or 1 setting given as a number whose magnitude is 0 or 1 (dirpin -1 is CCW).
bool argZeroOrOne(const char* s, int32_t* v) {
  if (!argInt(s, -1, 1, v)) return false;
  if (*v < 0) *v = -*v;
  return true;
}

void printGains(sCmdUart* ptrUart, const PIDparams_t& pid) {
  const char* const names[3] = {"Kp", "Ki", "Kd"};
  const float gains[3] = {pid.Kp, pid.Ki, pid.Kd};
  for (int i = 0; i < 3; ++i) {
    const int32_t whole = floatToInt32(gains[i]);
    const float fraction = gains[i] * 1000.0f - static_cast<float>(static_cast<int64_t>(whole) * 1000);
    const int32_t digits = floatToInt32(fabsf(fraction));
    const char* sign = (gains[i] < 0.0f && whole == 0) ? "-" : "";
    CommandPrintf(ptrUart, "%s %s%d.%03d\n\r", names[i], sign, static_cast<int>(whole), static_cast<int>(digits));
  }
}

int pidCommand(sCmdUart* ptrUart, const char* command, int argc, char** argv, bool (*write)(float, float, float),
               const PIDparams_t nvmSettings_t::*stored) {
  if (argc == 3) {
    const GainRange& range = gainRangeOf(command);
    float kp = 0, ki = 0, kd = 0;
    if (!argFloat(argv[0], 0.0f, range.maxKp, &kp) || !argFloat(argv[1], 0.0f, range.maxKi, &ki) ||
        !argFloat(argv[2], 0.0f, range.maxKd, &kd)) {
      const Degrees maxKp(range.maxKp), maxKi(range.maxKi), maxKd(range.maxKd);
      CommandPrintf(ptrUart, "use '%s Kp Ki Kd' with Kp from 0 to %s, Ki from 0 to %s, Kd from 0 to %s\n\r", command,
                    maxKp.text, maxKi.text, maxKd.text);
      return 1;
    }
    write(kp, ki, kd);
    stepperCtrl.updateParamsFromNVM();
  }
  if (argc == 0 || argc == 3) printGains(ptrUart, storedGains(stored));
  return 0;
}

}  // namespace

// ---- calibration -------------------------------------------------------------------------

int calibrate_cmd(sCmdUart* ptrUart, int, char**) {
  stepperCtrl.calibrateEncoder();
  CommandPrintf(ptrUart, "Calibration DONE!\n\r");
  return 0;
}

int getcal_cmd(sCmdUart*, int, char**) {
  stepperCtrl.calTable.printCalTable();
  return 0;
}

int testcal_cmd(sCmdUart* ptrUart, int, char**) {
  const uint16_t a = static_cast<uint16_t>(stepperCtrl.maxCalibrationError());
  const int64_t x = calErrorThousandths(a);
  CommandPrintf(ptrUart, "Max error is %d.%03d degrees\n\r", static_cast<int>(x / 1000), static_cast<int>(x % 1000));
  return 0;
}

// ---- stored settings ---------------------------------------------------------------------

int microsteps_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc == 1) {
    int32_t x = 0;
    if (!argInt(argv[0], 1, 256, &x) || (x & (x - 1)) != 0) {
      CommandPrintf(ptrUart, "number of microsteps must be a power of 2 between 1 and 256");
      return 1;
    }
    SystemParams_t p = storedSystemParams();
    p.microsteps = x;
    storeSystemParams(p);
  }
  CommandPrintf(ptrUart, "microsteps %d\n\r", static_cast<int>(storedSystemParams().microsteps));
  return 0;
}

int dirpin_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  int32_t v = 0;
  if (argc >= 2 || (argc == 1 && !argZeroOrOne(argv[0], &v))) {
    CommandPrintf(ptrUart, "used 'dirpin 0' for CW rotation and 'dirpin 1' for CCW");
    return 1;
  }
  if (argc == 1) {
    SystemParams_t p = storedSystemParams();
    p.dirPinRotation = v == 0 ? CW_ROTATION : CCW_ROTATION;
    storeSystemParams(p);
  }
  const int stored = storedSystemParams().dirPinRotation;
  if (stored == CW_ROTATION) {
    CommandPrintf(ptrUart, "dirpin CW(%d)\n\r", stored);
  } else {
    CommandPrintf(ptrUart, "dirpin CCW(%d)\n\r", stored);
  }
  return 0;
}

int errorlimit_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  float deg = 0;
  // A negative limit would assert the error output at any error at all.
  if (argc >= 2 || (argc == 1 && !argFloat(argv[0], 0.0f, kMaxAngleDeg, &deg))) {
    CommandPrintf(ptrUart, "use 'errorlimit 1.8' to set error limit to 1.8 degrees");
    return 1;
  }
  if (argc == 1) {
    SystemParams_t p = storedSystemParams();
    p.errorLimit = degreesToAngleUnits(deg);
    storeSystemParams(p);
  }
  const Degrees limit(angleUnitsToDegrees(storedSystemParams().errorLimit));
  CommandPrintf(ptrUart, "errorLimit %s deg\n\r", limit.text);
  return 0;
}

int enablepinmode_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  int32_t v = 0;
  if (argc >= 2 || (argc == 1 && !argZeroOrOne(argv[0], &v))) {
    CommandPrintf(ptrUart, "use 'enablepinmode 0' for enable active high, 'enablepinmode 1' for enable active low ");
    return 1;
  }
  if (argc == 1) {
    SystemParams_t p = storedSystemParams();
    p.errorPinMode = v == 0 ? ERROR_PIN_MODE_ENABLE : ERROR_PIN_MODE_ACTIVE_LOW_ENABLE;
    storeSystemParams(p);
  }
  const int mode = storedSystemParams().errorPinMode;
  switch (mode) {
    case ERROR_PIN_MODE_ENABLE: CommandPrintf(ptrUart, "Enable pin -  Enable Active High(%d)\n\r", mode); break;
    case ERROR_PIN_MODE_ACTIVE_LOW_ENABLE: CommandPrintf(ptrUart, "Enable pin -  Enable active low(%d)\n\r", mode); break;
    case ERROR_PIN_MODE_BIDIR: CommandPrintf(ptrUart, "Enable pin -  Bidi error(%d)\n\r", mode); break;
    default:
      if (argc == 0) CommandPrintf(ptrUart, "UNDEFINED  Pin Mode error(%d)\n\r", mode);
      break;
  }
  return 0;
}

int ctrlmode_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  int32_t mode = 0;
  if (argc >= 2 || (argc == 1 && !argInt(argv[0], CTRL_OFF, CTRL_PRECISE, &mode))) {
    CommandPrintf(ptrUart, "use 'ctrlmode [0 .. 6]' to set control mode");
    return 1;
  }
  if (argc == 1) {
    SystemParams_t p = storedSystemParams();
    p.controllerMode = static_cast<feedbackCtrl_t>(mode);
    storeSystemParams(p);
  }
  switch (storedSystemParams().controllerMode) {
    case CTRL_OFF: CommandPrintf(ptrUart, "controller Off(0)"); break;
    case CTRL_OPEN: CommandPrintf(ptrUart, "controller Open-loop(1)"); break;
    case CTRL_SIMPLE: CommandPrintf(ptrUart, "controller Simple-Position-PID(2)"); break;
    case CTRL_POS_PID: CommandPrintf(ptrUart, "controller Current-Position-PID(3)"); break;
    case CTRL_POS_VELOCITY_PID: CommandPrintf(ptrUart, "controller Velocity-PID(4)"); break;
    case CTRL_TORQUE: CommandPrintf(ptrUart, "controller Torque(5)"); break;
    case CTRL_PRECISE: CommandPrintf(ptrUart, "controller Precise-Position-PID(6)"); break;
    default: return 1;
  }
  return 0;
}

int homepin_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  int32_t pin = 0;
  if (argc >= 2 || (argc == 1 && !argInt(argv[0], INT32_MIN, INT32_MAX, &pin))) {
    CommandPrintf(ptrUart, "use 'sethomepin 17' to set maximum home pin to A3");
    return 1;
  }
  if (argc == 1) {
    SystemParams_t p = storedSystemParams();
    p.homePin = pin;
    storeSystemParams(p);
  }
  CommandPrintf(ptrUart, "home pin %d\n\r", static_cast<int>(storedSystemParams().homePin));
  return 0;
}

int errorpin_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc == 1) {
    int32_t level = 0;
    if (!argInt(argv[0], INT32_MIN, INT32_MAX, &level)) {
      CommandPrintf(ptrUart, "use 'errorpin 1' to assert the error pin high, 'errorpin 0' low\n\r");
      return 1;
    }
    SystemParams_t p = storedSystemParams();
    p.errorLogic = level != 0 ? 1 : 0;
    storeSystemParams(p);
  }
  CommandPrintf(ptrUart, "error pin assert level is %d\n\r", static_cast<int>(storedSystemParams().errorLogic));
  return 0;
}

int homeangledelay_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc == 1) {
    float deg = 0;
    if (!argDegrees(argv[0], &deg)) {
      CommandPrintf(ptrUart, "use 'homeangledelay 10' to set the home angle delay to 10 degrees\n\r");
      return 1;
    }
    SystemParams_t p = storedSystemParams();
    p.homeAngleDelay = degreesToAngleUnits(deg);
    storeSystemParams(p);
  }
  const Degrees delay(angleUnitsToDegrees(storedSystemParams().homeAngleDelay));
  CommandPrintf(ptrUart, "home angle delay %s\n\r", delay.text);
  return 0;
}

int maxcurrent_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc >= 2) {
    CommandPrintf(ptrUart, "use 'maxcurrent 2000' to set maximum current to 2.0A");
    return 1;
  }
  if (argc == 1) {
    int32_t ma = 0;
    if (!argCurrent(ptrUart, argv[0], &ma)) return 1;
    MotorParams_t p = storedMotorParams();
    p.currentMa = ma;
    storeMotorParams(p);
  }
  CommandPrintf(ptrUart, "max current %u mA\n\r", static_cast<unsigned>(storedMotorParams().currentMa));
  return 0;
}

int holdcurrent_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc >= 2) {
    CommandPrintf(ptrUart, "use 'holdcurrent 1000' to set maximum current to 1.0A");
    return 1;
  }
  if (argc == 1) {
    int32_t ma = 0;
    if (!argCurrent(ptrUart, argv[0], &ma)) return 1;
    MotorParams_t p = storedMotorParams();
    p.currentHoldMa = ma;
    storeMotorParams(p);
  }
  CommandPrintf(ptrUart, "hold current %u mA\n\r", static_cast<unsigned>(storedMotorParams().currentHoldMa));
  return 0;
}

int homecurrent_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc >= 3) {
    CommandPrintf(ptrUart, "use 'homecurrent 1000 500' to set maximum home current to 1.0A and hold to 500ma");
    return 1;
  }
  if (argc >= 1) {
    int32_t ma = 0, holdMa = 0;
    if (!argCurrent(ptrUart, argv[0], &ma) || (argc == 2 && !argCurrent(ptrUart, argv[1], &holdMa))) return 1;
    MotorParams_t p = storedMotorParams();
    p.homeMa = ma;
    if (argc == 2) p.homeHoldMa = holdMa;
    storeMotorParams(p);
  }
  CommandPrintf(ptrUart, "current %umA, %umA\n\r", static_cast<unsigned>(storedMotorParams().homeMa),
                static_cast<unsigned>(storedMotorParams().homeHoldMa));
  return 0;
}

int motorwiring_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  int32_t wiring = 0;
  if (argc >= 2 || (argc == 1 && !argInt(argv[0], 0, 1, &wiring))) {
    CommandPrintf(ptrUart, "usage 'motorwiring 0' or 'motorwiring 1'\n\r");
    return 1;
  }
  if (argc == 1) {
    MotorParams_t p = storedMotorParams();
    p.motorWiring = static_cast<uint8_t>(wiring);
    storeMotorParams(p);
  }
  CommandPrintf(ptrUart, "motor wiring %u\n\r", static_cast<unsigned>(storedMotorParams().motorWiring));
  if (argc == 1) CommandPrintf(ptrUart, "please power cycle board\n\r");
  return 0;
}

int stepsperrotation_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  int32_t steps = 0;
  if (argc >= 2 || (argc == 1 && (!argInt(argv[0], 200, 400, &steps) || (steps != 200 && steps != 400)))) {
    CommandPrintf(ptrUart, "usage 'stepsperrotation 200' or 'stepsperrotation 400'\n\r");
    return 1;
  }
  if (argc == 1) {
    MotorParams_t p = storedMotorParams();
    p.fullStepsPerRotation = steps;
    storeMotorParams(p);
  }
  CommandPrintf(ptrUart, "full steps per rotation %u\n\r", static_cast<unsigned>(storedMotorParams().fullStepsPerRotation));
  if (argc == 1) CommandPrintf(ptrUart, "please power cycle board\n\r");
  return 0;
}

int spid_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  return pidCommand(ptrUart, "spid", argc, argv, nvmWrite_sPID, &nvmSettings_t::sPID);
}

int vpid_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  CommandPrintf(ptrUart, "args %d\n\r", argc);
  return pidCommand(ptrUart, "vpid", argc, argv, nvmWrite_vPID, &nvmSettings_t::vPID);
}

int ppid_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  return pidCommand(ptrUart, "ppid", argc, argv, nvmWrite_pPID, &nvmSettings_t::pPID);
}

