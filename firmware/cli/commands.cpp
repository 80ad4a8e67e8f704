// The two command ports, the command table with its help texts, and the command handlers.
//
// Units: controller positions in angle units of 1/65536 turn (signed 64-bit, multi-turn);
// single-turn shaft angles as Angle; velocities in angle units per second; currents in mA.
// Numbers in arguments are read as atol/atof read them; integers are then held to the 32 bits
// a long has on the chip, so that the host build reads them the same way.
#include "cli/commands.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>

#include "app/orvik.h"
#include "board/board.h"
#include "board/variant.h"
#include "control/planner.h"
#include "control/stepper_controller.h"
#include "drivers/steppin.h"
#include "orvik/core.h"
#include "orvik/cpu.h"
#include "orvik/usb_serial.h"
#include "storage/angle.h"
#include "storage/eeprom.h"
#include "storage/nonvolatile.h"
#include "support/decimal.h"
#include "support/ftoa.h"
#include "support/syslog.h"

sCmdUart UsbUart;
sCmdUart HostUart;

namespace {

constexpr char kPrompt[] = ":>";
constexpr char kDelimiter = ' ';
constexpr uint8_t kPinMuxSercom = 2;  // peripheral function C: pins 0 and 1 serve Serial1
constexpr unsigned kDegreesText = 24;  // ftoa of a float with two decimals fits

uint8_t kbhit() { return Serial.available() > 0 ? 1 : 0; }
uint8_t getChar() { return static_cast<uint8_t>(Serial.read()); }
uint8_t putch(char data) { return static_cast<uint8_t>(Serial.write(static_cast<uint8_t>(data))); }
uint8_t kbhit_step_dir() { return Serial1.available() > 0 ? 1 : 0; }
uint8_t getChar_step_dir() { return static_cast<uint8_t>(Serial1.read()); }
uint8_t putch_step_dir(char data) { return static_cast<uint8_t>(Serial1.write(static_cast<uint8_t>(data))); }

// ---- argument and number conversions ----------------------------------------------------

int32_t argInt(const char* s) {
  const long v = atol(s);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

uint32_t argAbs(const char* s) {
  const int64_t v = argInt(s);
  return static_cast<uint32_t>(v < 0 ? -v : v);
}

float argFloat(const char* s) { return static_cast<float>(parseDecimal(s)); }

int32_t argDegreesToAngle(const char* s) { return degreesToAngleUnits(argFloat(s)); }

// value x mul / 65536, truncated toward zero, without the overflow of the plain product.
int64_t scaleBy65536th(int64_t value, int64_t mul) {
  return value / 65536 * mul + value % 65536 * mul / 65536;
}

// Float to integer toward zero; the chip's conversion saturates, C++'s is undefined outside.
int32_t floatToInt32(float v) {
  if (v != v) return 0;
  if (v >= 2147483647.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int32_t doubleToInt32(double v) {
  if (v != v) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int64_t floatToInt64(float v) {
  if (v != v) return 0;
  if (v >= 9.2233720368547758e18f) return INT64_MAX;
  if (v <= -9.2233720368547758e18f) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// rpm to angle units per second.
int64_t rpmToVelocity(float rpm) { return floatToInt64((rpm * 65536.0f + 30.0f) / 60.0f); }

// A fixed-point value printed as whole part, point and fraction digits: the whole part with
// its own sign, so a negative value under 1 needs the '-' put in front.
const char* signOf(int64_t value, int64_t whole) { return (value < 0 && whole == 0) ? "-" : ""; }

struct Degrees {
  char text[kDegreesText];
  explicit Degrees(float deg) { ftoa(deg, text, 2, 'f'); }
};

const SystemParams_t& storedSystemParams() { return nvmImage()->SystemParams; }
const MotorParams_t& storedMotorParams() { return nvmImage()->motorParams; }

void storeSystemParams(SystemParams_t& p) {
  nvmWriteSystemParms(p);
  stepperCtrl.updateParamsFromNVM();
}

void storeMotorParams(MotorParams_t& p) {
  nvmWriteMotorParms(p);
  stepperCtrl.updateParamsFromNVM();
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

// ---- names and help texts ----------------------------------------------------------------

const char help_str[] = "help";
const char help_help[] = "Displays this message";
const char calibrate_str[] = "calibrate";
const char calibrate_help[] = "Calbirates the encoder, should be done with motor disconnected from machine";
const char getcal_str[] = "getcal";
const char getcal_help[] = "Prints the calibration table";
const char testcal_str[] = "testcal";
const char testcal_help[] = "tests the calibaration of the encoder";
const char microsteps_str[] = "microsteps";
const char microsteps_help[] = "gets/sets the microstep size, example 'microsteps 16'";
const char step_str[] = "step";
const char step_help[] = "Steps motor one step, optionally direction can be set is 'step 1' for reverse";
const char feedback_str[] = "feedback";
const char feedback_help[] = "enable or disable feedback controller, 'feedback 0' - disables, 'feedback 1' - enables";
const char readpos_str[] = "readpos";
const char readpos_help[] = "reads the current angle, applies calibration if valid";
const char encoderdiag_str[] = "encoderdiag";
const char encoderdiag_help[] = "Prints encoder diagnostic";
const char spid_str[] = "spid";
const char spid_help[] =
    "with no arguments prints SIMPLE PID parameters, with arguments sets PID 'sPID Kp Ki Kd' Where Kp,Ki,Kd are "
    "floating point numbers";
const char vpid_str[] = "vpid";
const char vpid_help[] =
    "with no arguments prints VELOCITY PID parameters, with arguments sets PID 'sPID Kp Ki Kd' Where Kp,Ki,Kd are "
    "floating point numbers";
const char ppid_str[] = "ppid";
const char ppid_help[] =
    "with no arguments prints POSITIONAL PID parameters, with arguments sets PID 'sPID Kp Ki Kd' Where Kp,Ki,Kd are "
    "floating point numbers";
const char dirpin_str[] = "dirpin";
const char dirpin_help[] =
    "with no arguments read dirpin setting, with argument sets direction pin rotation. Changing this also inverts "
    "torque mode direction.";
const char enablepinmode_str[] = "enablepinmode";
const char enablepinmode_help[] = "gets/sets the functionality of the enable pin";
const char errorlimit_str[] = "errorlimit";
const char errorlimit_help[] = "gets/set the error limit which will assert error pin (when error pin is set for error output)";
const char ctrlmode_str[] = "ctrlmode";
const char ctrlmode_help[] = "gets/set the feedback controller mode of operation";
const char maxcurrent_str[] = "maxcurrent";
const char maxcurrent_help[] = "gets/set the maximum motor current allowed in milliAmps";
const char holdcurrent_str[] = "holdcurrent";
const char holdcurrent_help[] = "gets/set the motor holding current in milliAmps, only used in the simple positional PID mode";
const char homecurrent_str[] = "homecurrent";
const char homecurrent_help[] = "gets/set the motor moving and holding currents that will be used when pin A3 is low";
const char motorwiring_str[] = "motorwiring";
const char motorwiring_help[] = "gets/set the motor wiring direction, should only be used by experts";
const char stepsperrotation_str[] = "stepsperrotation";
const char stepsperrotation_help[] = "gets/set the motor steps per rotation, should only be used by experts";
const char boot_str[] = "boot";
const char boot_help[] = "Enters the bootloader";
const char move_str[] = "move";
const char move_help[] = "moves encoder to absolute angle in degrees 'move 400.1'";
const char velocity_str[] = "velocity";
const char velocity_help[] = "gets/set velocity in RPMs";
const char torque_str[] = "torque";
const char torque_help[] =
    "prints torque parameter, with argument sets 'torque t' Where torque is an integer between -128 and 127. The "
    "special value 0 disables torque mode and enables position mode.";
const char factoryreset_str[] = "factoryreset";
const char factoryreset_help[] = "resets board to factory defaults";
const char stop_str[] = "stop";
const char stop_help[] = "stops the motion planner";
const char setzero_str[] = "setzero";
const char setzero_help[] = "set the reference angle to zero";
const char data_str[] = "data";
const char data_help[] = "enables/disables binary data output";
const char looptime_str[] = "looptime";
const char looptime_help[] = "returns the control loop processing time";
const char eepromerror_str[] = "eepromerror";
const char eepromerror_help[] = "returns error in degreees from eeprom at power up realtive to current encoder";
const char eepromloc_str[] = "eepromloc";
const char eepromloc_help[] = "returns location in degreees eeprom on power up";
const char eepromwrite_str[] = "eepromwrite";
const char eepromwrite_help[] = "forces write of location to eeprom";
const char setpos_str[] = "setpos";
const char setpos_help[] = "sets the current angle in degrees";
const char reboot_str[] = "reboot";
const char reboot_help[] = "reboots the unit";
const char eepromsetloc_str[] = "eepromsetloc";
const char eepromsetloc_help[] = "sets the device angle based on EEPROM last reading, compenstates for error";
const char homepin_str[] = "homepin";
const char homepin_help[] = "sets the pin used to drop to homing current";
const char homeangledelay_str[] = "homeangledelay";
const char homeangledelay_help[] = "sets the angle delay in dropping to homing current";
const char home_str[] = "home";
const char home_help[] =
    "moves the motor until home switch (enable pin) is pulled low. example 'home 360 0.5' move up to 360 degrees at "
    "0.5 RPM ";
const char pinread_str[] = "pinread";
const char pinread_help[] =
    "reads pins as binary (bit 0-step, bit 1 - Dir, bit 2 - Enable, bit 3 - Error, bit 4 - A3, bit 5- TX, bit 6 - RX";
const char errorpin_str[] = "errorpin";
const char errorpin_help[] = "Sets the logic level of error pin";
const char geterror_str[] = "geterror";
const char geterror_help[] = "gets current error";
const char getsteps_str[] = "getsteps";
const char getsteps_help[] = "returns number of steps seen";
const char debug_str[] = "debug";
const char debug_help[] = "enables debug commands out USB";

}  // namespace

const sCommand Cmds[] = {
    {help_str, help_cmd, help_help},
    {calibrate_str, calibrate_cmd, calibrate_help},
    {getcal_str, getcal_cmd, getcal_help},
    {testcal_str, testcal_cmd, testcal_help},
    {microsteps_str, microsteps_cmd, microsteps_help},
    {step_str, step_cmd, step_help},
    {feedback_str, feedback_cmd, feedback_help},
    {readpos_str, readpos_cmd, readpos_help},
    {encoderdiag_str, encoderdiag_cmd, encoderdiag_help},
    {spid_str, spid_cmd, spid_help},
    {vpid_str, vpid_cmd, vpid_help},
    {ppid_str, ppid_cmd, ppid_help},
    {dirpin_str, dirpin_cmd, dirpin_help},
    {enablepinmode_str, enablepinmode_cmd, enablepinmode_help},
    {errorlimit_str, errorlimit_cmd, errorlimit_help},
    {ctrlmode_str, ctrlmode_cmd, ctrlmode_help},
    {maxcurrent_str, maxcurrent_cmd, maxcurrent_help},
    {holdcurrent_str, holdcurrent_cmd, holdcurrent_help},
    {homecurrent_str, homecurrent_cmd, homecurrent_help},
    {motorwiring_str, motorwiring_cmd, motorwiring_help},
    {stepsperrotation_str, stepsperrotation_cmd, stepsperrotation_help},
    {boot_str, boot_cmd, boot_help},
    {move_str, move_cmd, move_help},
    {velocity_str, velocity_cmd, velocity_help},
    {torque_str, torque_cmd, torque_help},
    {factoryreset_str, factoryreset_cmd, factoryreset_help},
    {stop_str, stop_cmd, stop_help},
    {setzero_str, setzero_cmd, setzero_help},
    {data_str, data_cmd, data_help},
    {looptime_str, looptime_cmd, looptime_help},
    {eepromerror_str, eepromerror_cmd, eepromerror_help},
    {eepromloc_str, eepromloc_cmd, eepromloc_help},
    {eepromwrite_str, eepromwrite_cmd, eepromwrite_help},
    {setpos_str, setpos_cmd, setpos_help},
    {reboot_str, reboot_cmd, reboot_help},
    {eepromsetloc_str, eepromsetloc_cmd, eepromsetloc_help},
    {homepin_str, homepin_cmd, homepin_help},
    {homeangledelay_str, homeangledelay_cmd, homeangledelay_help},
    {home_str, home_cmd, home_help},
    {pinread_str, pinread_cmd, pinread_help},
    {errorpin_str, errorpin_cmd, errorpin_help},
    {geterror_str, geterror_cmd, geterror_help},
    {getsteps_str, getsteps_cmd, getsteps_help},
    {debug_str, debug_cmd, debug_help},
    {"", nullptr, ""},
};

// ---- ports -------------------------------------------------------------------------------

void commandsInit() {
  CommandInit(&UsbUart, kbhit, getChar, putch, nullptr);
  Serial.write("\n\rPower Up\n\r");
  Serial.write(kPrompt);
  CommandInit(&HostUart, kbhit_step_dir, getChar_step_dir, putch_step_dir, nullptr);
}

int commandsProcess() {
  if (getPinMux(PIN_STEP_INPUT) == kPinMuxSercom) CommandProcess(&HostUart, Cmds, kDelimiter, kPrompt);
  if (Serial.dtr()) CommandProcess(&UsbUart, Cmds, kDelimiter, kPrompt);
  return 0;
}

int help_cmd(sCmdUart* ptrUart, int, char**) {
  for (const sCommand* cmd = Cmds; cmd->function != nullptr; ++cmd) {
    CommandPrintf(ptrUart, "%s - %s\n\r", cmd->name, cmd->help);
  }
  return 0;
}

// ---- motion and position -----------------------------------------------------------------

int step_cmd(sCmdUart*, int argc, char** argv) {
  if (argc == 0) {
    stepperCtrl.move(0, 1);
    return 0;
  }
  const int32_t dir = argInt(argv[0]);
  const int32_t steps = argc > 1 ? argInt(argv[1]) : 1;
  stepperCtrl.move(dir == 1 ? 1 : 0, static_cast<uint16_t>(steps));
  return 0;
}

int move_cmd(sCmdUart*, int argc, char** argv) {
  if (argc == 1) {
    const int32_t x = argDegreesToAngle(argv[0]);
    SysLog(LOG_DEBUG, "%s %4d: moving %d", LOG_AT, static_cast<int>(x));
    stepperCtrl.moveToAbsAngle(x);
  } else if (argc == 2) {
    planner.moveConstantVelocity(argFloat(argv[0]), argFloat(argv[1]));
  }
  return 0;
}

int velocity_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc == 1) stepperCtrl.setVelocity(rpmToVelocity(argFloat(argv[0])));
  const int64_t v = stepperCtrl.getVelocity();
  const int64_t h = scaleBy65536th(v, 6000);  // hundredths of rpm
  const int64_t whole = h / 100;
  const int64_t digits = h % 100 < 0 ? -(h % 100) : h % 100;
  CommandPrintf(ptrUart, "Velocity is %s%d.%02d - %d\n\r", signOf(h, whole), static_cast<int>(whole),
                static_cast<int>(digits), static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(v))));
  return 0;
}

void torqueSetToZeroSpecialBehaviour() {
  if (stepperCtrl.getControlMode() == CTRL_TORQUE) {
    stepperCtrl.acceptPositionAndStealthSwitchMode(storedSystemParams().controllerMode);
  }
}

int torque_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc == 0) {
    CommandPrintf(ptrUart, "torque %d\n\r", static_cast<int>(stepperCtrl.getTorque()));
  } else if (argc == 1) {
    const int32_t t = argInt(argv[0]);
    if (t < -128 || t > 127) {
      CommandPrintf(ptrUart, "Error setting torque %d: not in valid range [-128, 127].", static_cast<int>(t));
    } else if (t == 0) {
      torqueSetToZeroSpecialBehaviour();
      stepperCtrl.setTorque(0);
      const feedbackCtrl_t mode = stepperCtrl.getControlMode();
      if (mode == CTRL_POS_PID) {
        CommandPrintf(ptrUart, "controller Current-Position-PID(3)");
      } else if (mode == CTRL_SIMPLE) {
        CommandPrintf(ptrUart, "controller Simple-Position-PID(2)");
      }
    } else {
      stepperCtrl.setTorque(static_cast<int8_t>(t));
      CommandPrintf(ptrUart, "torque set to %d", static_cast<int>(t));
      stepperCtrl.stealthSwitchMode(CTRL_TORQUE);
    }
  }
  return 0;
}

int stop_cmd(sCmdUart*, int, char**) {
  planner.stop();
  return 0;
}

void errorPinISR() { planner.stop(); }

// The homing move holds both ports until it ends, so it must be one that ends by itself: a
// speed of 0 or a number that is not finite is refused, and the wait is bounded by the time
// the planner needs at that speed (its set-point can stall where a float no longer resolves
// one increment, far from zero), after which the move is stopped and no zero is set.
int home_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  const float start = angleUnitsToDegrees(stepperCtrl.getCurrentAngle());
  float target = static_cast<float>(static_cast<double>(start) + 360.0);
  float rpm = 1.0f;
  if (argc >= 1) {
    target = static_cast<float>(static_cast<double>(start) + parseDecimal(argv[0]));
    if (argc >= 2) rpm = argFloat(argv[1]);
  }
  if (!(rpm != 0.0f) || !isfinite(rpm) || !isfinite(target)) {
    CommandPrintf(ptrUart, "home needs a finite distance and a speed other than 0, 'home 360 0.5'\n\r");
    return 1;
  }

  attachInterrupt(PIN_ENABLE_INPUT, errorPinISR, FALLING);
  if (!planner.moveConstantVelocity(target, rpm)) {
    detachInterrupt(PIN_ENABLE_INPUT);
    return 1;
  }
  // Ticks come a little slower than the 3000 a second the increment assumes.
  const double ticks = fabs(static_cast<double>(planner.endAngle) - planner.startAngle) / fabs(planner.tickIncrement);
  const double limitMs = (ticks + 1.0) / 2999.0 * 1000.0 * 1.01 + 500.0;
  const uint32_t started = millis();
  bool ended = true;
  // Only interrupts end the wait (the planner's tick, the ENABLE edge): sleep between looks.
  while (planner.currentMode != PLANNER_NONE) {
    if (static_cast<double>(millis() - started) > limitMs) {
      planner.stop();
      ended = false;
    } else {
      cpuWaitForInterrupt();
    }
  }
  detachInterrupt(PIN_ENABLE_INPUT);

  const Degrees at(angleUnitsToDegrees(stepperCtrl.getCurrentAngle()));
  if (!ended) {
    CommandPrintf(ptrUart, "home stopped: the move did not end in time, at %s deg\n\r", at.text);
    return 1;
  }
  CommandPrintf(ptrUart, "home is %s deg\n\r", at.text);
  stepperCtrl.setZero();
  return 0;
}

int setzero_cmd(sCmdUart*, int, char**) {
  stepperCtrl.setZero();
  return 0;
}

int setpos_cmd(sCmdUart*, int argc, char** argv) {
  if (argc < 1) return 1;
  const float deg = static_cast<float>(fabs(parseDecimal(argv[0])));
  stepperCtrl.setAngle(static_cast<int64_t>(degreesToAngleUnits(deg)));
  return 0;
}

int feedback_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc == 0) {
    CommandPrintf(ptrUart, "must pass argument, 'feedback 0' - disables, 'feedback 1' - enables");
    return 1;
  }
  stepperCtrl.feedback(argInt(argv[0]) != 0);
  return 0;
}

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
  const int64_t x = static_cast<int64_t>(a) * 360000 / 65535;  // thousandths of a degree
  CommandPrintf(ptrUart, "Max error is %d.%03d degrees\n\r", static_cast<int>(x / 1000), static_cast<int>(x % 1000));
  return 0;
}

// ---- diagnostics -------------------------------------------------------------------------

int readpos_cmd(sCmdUart* ptrUart, int, char**) {
  const float pos = angleUnitsToDegrees(stepperCtrl.getCurrentAngle());
  const int32_t whole = floatToInt32(pos);
  const double hundredths = fabsf(pos - static_cast<float>(whole)) * 100.0;  // 0 to under 100
  const char* sign = (pos < 0.0f && whole == 0) ? "-" : "";
  CommandPrintf(ptrUart, "encoder %s%d.%02d", sign, static_cast<int>(whole), static_cast<int>(doubleToInt32(hundredths)));
  return 0;
}

int geterror_cmd(sCmdUart* ptrUart, int, char**) {
  const Degrees e(angleUnitsToDegrees(stepperCtrl.getLoopError()));
  CommandPrintf(ptrUart, "error %s deg", e.text);
  return 0;
}

int getsteps_cmd(sCmdUart* ptrUart, int, char**) {
  // The tick advances the same total from the same counter read: interleaved, both would add
  // the pulses since the tick's last read, and the tick would take them twice.
  const bool tick = enterCriticalSection();
  const int64_t steps = getSteps();
  exitCriticalSection(tick);
  CommandPrintf(ptrUart, "steps %li\n\r", static_cast<long>(static_cast<int32_t>(static_cast<uint64_t>(steps))));
  return 0;
}

int looptime_cmd(sCmdUart* ptrUart, int, char**) {
  CommandPrintf(ptrUart, "%dus", static_cast<int>(stepperCtrl.getLoopTime()));
  return 0;
}

int encoderdiag_cmd(sCmdUart* ptrUart, int, char**) {
  char text[512];
  text[0] = '\0';
  stepperCtrl.encoderDiagnostics(text);
  text[sizeof text - 1] = '\0';
  CommandPrintf(ptrUart, "%s", text);
  return 0;
}

int pinread_cmd(sCmdUart* ptrUart, int, char**) {
  static const uint32_t pins[7] = {PIN_STEP_INPUT, PIN_DIR_INPUT, PIN_ENABLE_INPUT, PIN_ERROR, PIN_A3, PIN_LOG_TX,
                                   PIN_LOG_RX};
  unsigned bits = 0;
  for (unsigned i = 0; i < 7; ++i) {
    if (digitalRead(pins[i]) == HIGH) bits |= 1u << i;
  }
  CommandPrintf(ptrUart, "0x%02X\n\r", bits);
  return 0;
}

int data_cmd(sCmdUart*, int argc, char** argv) {
  if (argc != 1) return 1;
  dataEnabled = argInt(argv[0]);
  return 0;
}

int debug_cmd(sCmdUart*, int argc, char** argv) {
  if (argc >= 1) SysLogDebug(argInt(argv[0]) != 0);
  return 0;
}

// ---- the position saved before the last power loss ---------------------------------------

int eepromloc_cmd(sCmdUart* ptrUart, int, char**) {
  const int64_t h = scaleBy65536th(PowerupEEPROM.angle, 36000);  // hundredths of a degree
  const int64_t whole = h / 100;
  const int64_t digits = h % 100 < 0 ? -(h % 100) : h % 100;
  CommandPrintf(ptrUart, "%s%d.%.2d deg\n\r", signOf(h, whole), static_cast<int>(whole), static_cast<int>(digits));
  return 0;
}

int eepromerror_cmd(sCmdUart* ptrUart, int, char**) {
  const Angle stored(PowerupEEPROM.encoderAngle);
  const Angle startup(stepperCtrl.getStartupEncoder());
  const Angle current = stepperCtrl.getEncoderAngle();
  SysLog(LOG_DEBUG, "%s %4d: EEPROM encoder %d", LOG_AT, static_cast<int>(stored));
  SysLog(LOG_DEBUG, "%s %4d: start encoder %d", LOG_AT, static_cast<int>(startup));
  SysLog(LOG_DEBUG, "%s %4d: current encoder %d", LOG_AT, static_cast<int>(current));
  const Degrees atStartup(angleUnitsToDegrees(static_cast<uint16_t>(stored - startup)));
  CommandPrintf(ptrUart, "startup error(+/-) %s deg\n\r", atStartup.text);
  const Degrees now(angleUnitsToDegrees(static_cast<uint16_t>(stored - current)));
  CommandPrintf(ptrUart, "current error(+/-) %s deg\n\r", now.text);
  return 0;
}

// The shaft's motion since the save is the wrapped difference of the two single-turn angles,
// so a shaft that crossed the encoder's zero in between is not restored a turn off.
int eepromsetloc_cmd(sCmdUart*, int, char**) {
  const int16_t d = Angle(PowerupEEPROM.encoderAngle) - stepperCtrl.getEncoderAngle();
  stepperCtrl.setAngle(PowerupEEPROM.angle - d);
  return 0;
}

int eepromwrite_cmd(sCmdUart*, int, char**) {
  eepromFlush();
  return 0;
}

// ---- restarts ----------------------------------------------------------------------------

int reboot_cmd(sCmdUart*, int, char**) { NVIC_SystemReset(); }

int boot_cmd(sCmdUart*, int, char**) {
  initiateReset(250);
  return 0;
}

// ---- stored settings ---------------------------------------------------------------------

int microsteps_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc == 1) {
    const uint32_t x = static_cast<uint32_t>(argInt(argv[0]));
    if (x == 0 || x > 256 || (x & (x - 1)) != 0) {
      CommandPrintf(ptrUart, "number of microsteps must be a power of 2 between 1 and 256");
      return 1;
    }
    SystemParams_t p = storedSystemParams();
    p.microsteps = static_cast<int32_t>(x);
    storeSystemParams(p);
  }
  CommandPrintf(ptrUart, "microsteps %d\n\r", static_cast<int>(storedSystemParams().microsteps));
  return 0;
}

int dirpin_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc >= 2 || (argc == 1 && argAbs(argv[0]) > 1)) {
    CommandPrintf(ptrUart, "used 'dirpin 0' for CW rotation and 'dirpin 1' for CCW");
    return 1;
  }
  if (argc == 1) {
    SystemParams_t p = storedSystemParams();
    p.dirPinRotation = argAbs(argv[0]) == 0 ? CW_ROTATION : CCW_ROTATION;
    storeSystemParams(p);
  }
  const int v = storedSystemParams().dirPinRotation;
  if (v == CW_ROTATION) {
    CommandPrintf(ptrUart, "dirpin CW(%d)\n\r", v);
  } else {
    CommandPrintf(ptrUart, "dirpin CCW(%d)\n\r", v);
  }
  return 0;
}

int errorlimit_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc >= 2) {
    CommandPrintf(ptrUart, "use 'errorlimit 1.8' to set error limit to 1.8 degrees");
    return 1;
  }
  if (argc == 1) {
    SystemParams_t p = storedSystemParams();
    p.errorLimit = degreesToAngleUnits(static_cast<float>(fabs(parseDecimal(argv[0]))));
    storeSystemParams(p);
  }
  const Degrees limit(angleUnitsToDegrees(storedSystemParams().errorLimit));
  CommandPrintf(ptrUart, "errorLimit %s deg\n\r", limit.text);
  return 0;
}

int enablepinmode_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc >= 2 || (argc == 1 && argAbs(argv[0]) > 1)) {
    CommandPrintf(ptrUart, "use 'enablepinmode 0' for enable active high, 'enablepinmode 1' for enable active low ");
    return 1;
  }
  if (argc == 1) {
    SystemParams_t p = storedSystemParams();
    p.errorPinMode = argAbs(argv[0]) == 0 ? ERROR_PIN_MODE_ENABLE : ERROR_PIN_MODE_ACTIVE_LOW_ENABLE;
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
  if (argc >= 2 || (argc == 1 && static_cast<uint32_t>(argInt(argv[0])) > CTRL_TORQUE)) {
    CommandPrintf(ptrUart, "use 'ctrlmode [0 .. 5]' to set control mode");
    return 1;
  }
  if (argc == 1) {
    SystemParams_t p = storedSystemParams();
    p.controllerMode = static_cast<feedbackCtrl_t>(argInt(argv[0]));
    storeSystemParams(p);
  }
  switch (storedSystemParams().controllerMode) {
    case CTRL_OFF: CommandPrintf(ptrUart, "controller Off(0)"); break;
    case CTRL_OPEN: CommandPrintf(ptrUart, "controller Open-loop(1)"); break;
    case CTRL_SIMPLE: CommandPrintf(ptrUart, "controller Simple-Position-PID(2)"); break;
    case CTRL_POS_PID: CommandPrintf(ptrUart, "controller Current-Position-PID(3)"); break;
    case CTRL_POS_VELOCITY_PID: CommandPrintf(ptrUart, "controller Velocity-PID(4)"); break;
    case CTRL_TORQUE: CommandPrintf(ptrUart, "controller Torque(5)"); break;
    default: return 1;
  }
  return 0;
}

int homepin_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc >= 2) {
    CommandPrintf(ptrUart, "use 'sethomepin 17' to set maximum home pin to A3");
    return 1;
  }
  if (argc == 1) {
    SystemParams_t p = storedSystemParams();
    p.homePin = argInt(argv[0]);
    storeSystemParams(p);
  }
  CommandPrintf(ptrUart, "home pin %d\n\r", static_cast<int>(storedSystemParams().homePin));
  return 0;
}

int errorpin_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc == 1) {
    SystemParams_t p = storedSystemParams();
    p.errorLogic = argInt(argv[0]) != 0 ? 1 : 0;
    storeSystemParams(p);
  }
  CommandPrintf(ptrUart, "error pin assert level is %d\n\r", static_cast<int>(storedSystemParams().errorLogic));
  return 0;
}

int homeangledelay_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc == 1) {
    SystemParams_t p = storedSystemParams();
    p.homeAngleDelay = argDegreesToAngle(argv[0]);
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
    MotorParams_t p = storedMotorParams();
    p.currentMa = argInt(argv[0]);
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
    MotorParams_t p = storedMotorParams();
    p.currentHoldMa = argInt(argv[0]);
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
    MotorParams_t p = storedMotorParams();
    p.homeMa = argInt(argv[0]);
    if (argc == 2) p.homeHoldMa = argInt(argv[1]);
    storeMotorParams(p);
  }
  CommandPrintf(ptrUart, "current %umA, %umA\n\r", static_cast<unsigned>(storedMotorParams().homeMa),
                static_cast<unsigned>(storedMotorParams().homeHoldMa));
  return 0;
}

int motorwiring_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc >= 2 || (argc == 1 && static_cast<uint32_t>(argInt(argv[0])) > 1)) {
    CommandPrintf(ptrUart, "usage 'motorwiring 0' or 'motorwiring 1'\n\r");
    return 1;
  }
  if (argc == 1) {
    MotorParams_t p = storedMotorParams();
    p.motorWiring = static_cast<uint8_t>(argInt(argv[0]));
    storeMotorParams(p);
  }
  CommandPrintf(ptrUart, "motor wiring %u\n\r", static_cast<unsigned>(storedMotorParams().motorWiring));
  if (argc == 1) CommandPrintf(ptrUart, "please power cycle board\n\r");
  return 0;
}

int stepsperrotation_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  if (argc >= 2 || (argc == 1 && argInt(argv[0]) != 200 && argInt(argv[0]) != 400)) {
    CommandPrintf(ptrUart, "usage 'stepsperrotation 200' or 'stepsperrotation 400'\n\r");
    return 1;
  }
  if (argc == 1) {
    MotorParams_t p = storedMotorParams();
    p.fullStepsPerRotation = argInt(argv[0]);
    storeMotorParams(p);
  }
  CommandPrintf(ptrUart, "full steps per rotation %u\n\r", static_cast<unsigned>(storedMotorParams().fullStepsPerRotation));
  if (argc == 1) CommandPrintf(ptrUart, "please power cycle board\n\r");
  return 0;
}

// Kp, Ki and Kd of one law: three numbers store them, none (or three) prints what is stored.
int pidCommand(sCmdUart* ptrUart, int argc, char** argv, bool (*write)(float, float, float),
               const PIDparams_t nvm_t::*stored) {
  if (argc == 3) {
    write(argFloat(argv[0]), argFloat(argv[1]), argFloat(argv[2]));
    stepperCtrl.updateParamsFromNVM();
  }
  if (argc == 0 || argc == 3) printGains(ptrUart, nvmImage()->*stored);
  return 0;
}

int spid_cmd(sCmdUart* ptrUart, int argc, char** argv) { return pidCommand(ptrUart, argc, argv, nvmWrite_sPID, &nvm_t::sPID); }

int vpid_cmd(sCmdUart* ptrUart, int argc, char** argv) {
  CommandPrintf(ptrUart, "args %d\n\r", argc);
  return pidCommand(ptrUart, argc, argv, nvmWrite_vPID, &nvm_t::vPID);
}

int ppid_cmd(sCmdUart* ptrUart, int argc, char** argv) { return pidCommand(ptrUart, argc, argv, nvmWrite_pPID, &nvm_t::pPID); }

int factoryreset_cmd(sCmdUart*, int, char**) {
  nvmErase();
  NVIC_SystemReset();
}
