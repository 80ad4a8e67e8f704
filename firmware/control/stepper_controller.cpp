// The controller's public face: the settings as loaded from the parameter image, the start-up
// self-test, open-loop moves, enabling and re-synchronising the position with the shaft.
#include "control/stepper_controller.h"

#include <stdint.h>

#include "board/board.h"
#include "control/planner_section.h"
#include "control/tick_section.h"
#include "orvik/core.h"
#include "support/syslog.h"

StepperCtrl stepperCtrl;

namespace {

bool isMicrostepSetting(int32_t m) { return m >= 1 && m <= 256 && (m & (m - 1)) == 0; }
bool isFullStepSetting(int32_t n) { return n == 200 || n == 400; }

void copyRecord(volatile SystemParams_t& to, const SystemParams_t& from) {
  to.microsteps = from.microsteps;
  to.dirPinRotation = from.dirPinRotation;
  to.errorLimit = from.errorLimit;
  to.errorPinMode = from.errorPinMode;
  to.controllerMode = from.controllerMode;
  to.homePin = from.homePin;
  to.errorLogic = from.errorLogic;
  to.homeAngleDelay = from.homeAngleDelay;
  to.parametersVaild = from.parametersVaild;
}

void copyRecord(volatile MotorParams_t& to, const MotorParams_t& from) {
  to.currentMa = from.currentMa;
  to.currentHoldMa = from.currentHoldMa;
  to.homeMa = from.homeMa;
  to.homeHoldMa = from.homeHoldMa;
  to.motorWiring = from.motorWiring;
  to.fullStepsPerRotation = from.fullStepsPerRotation;
  to.parametersVaild = from.parametersVaild;
}

// A set-point the tick reads, read or written whole: a 64-bit one takes two accesses.
template <typename T>
T readShared(const volatile T& v) {
  TickSection section;
  return v;
}
template <typename T>
void writeShared(volatile T& v, T value) {
  TickSection section;
  v = value;
}

// The motor's full steps and coil wiring in force: loaded while begin() measures and sets up the
// motor, then kept until the next start. Changing them under a running tick would re-scale the
// commanded position and reverse the field against a table measured the other way, moving the
// shaft; the commands that store them ask for a power cycle.
bool motorGeometryFixed = false;

// A commanded position in microsteps at `from` microsteps per full step, at `to` instead: the
// same location (to the nearest microstep of the coarser setting), so that changing the setting
// leaves the shaft where it is. Both are powers of two.
int64_t rescaleMicrosteps(int64_t steps, int32_t from, int32_t to) {
  if (to >= from) {
    const int64_t factor = to / from;
    int64_t r;
    if (__builtin_mul_overflow(steps, factor, &r)) return steps < 0 ? INT64_MIN : INT64_MAX;
    return r;
  }
  // Nearest, halves away from zero, on the magnitude.
  const uint64_t factor = static_cast<uint64_t>(from / to);
  const uint64_t m = steps < 0 ? 0 - static_cast<uint64_t>(steps) : static_cast<uint64_t>(steps);
  const uint64_t q = m / factor + (m % factor >= factor / 2 ? 1 : 0);
  return steps < 0 ? -static_cast<int64_t>(q) : static_cast<int64_t>(q);
}

// Motor supply [V]: 3.3 V x 101 / 1024 per count of the divided input.
float GetMotorVoltage() { return static_cast<float>(analogRead(PIN_MOTOR_VOLTAGE)) * 0.32548828125f; }

}  // namespace

int32_t gainToFixed(float gain) {
  const float scaled = gain * 1024.0f;
  if (scaled != scaled) return 0;  // NaN
  if (scaled >= 2147483648.0f) return INT32_MAX;
  if (scaled < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(scaled);
}

// ---- settings -----------------------------------------------------------------------------

void StepperCtrl::updateParamsFromNVM() {
  // While the tick runs it drives the ERROR output itself; making the pin a pulled-up input
  // here would only let it float high until the next tick.
  const bool tickDrivesErrorPin = TC5_ISR_Enabled || tickRunning;
  TickSection section;
  const nvmSettings_t* nvm = nvmSettings();
  const int32_t microstepsBefore = systemParams.microsteps;
  const int32_t fullStepsBefore = motorParams.fullStepsPerRotation;
  const uint8_t wiringBefore = motorParams.motorWiring;

  pPID.Kd = gainToFixed(nvm->pPID.Kd);
  pPID.Ki = gainToFixed(nvm->pPID.Ki);
  pPID.Kp = gainToFixed(nvm->pPID.Kp);
  vPID.Kd = gainToFixed(nvm->vPID.Kd);
  vPID.Ki = gainToFixed(nvm->vPID.Ki);
  vPID.Kp = gainToFixed(nvm->vPID.Kp);
  sPID.Kd = gainToFixed(nvm->sPID.Kd);
  sPID.Ki = gainToFixed(nvm->sPID.Ki);
  sPID.Kp = gainToFixed(nvm->sPID.Kp);

  if (nvmFlagValid(nvm->SystemParams.parametersVaild)) {
    copyRecord(systemParams, nvm->SystemParams);
    SysLog(LOG_DEBUG, "%s %4d: Home pin %d", LOG_AT, static_cast<int>(systemParams.homePin));
  } else {
    SysLog(LOG_ERROR, "ERROR:    %s %4d: This should never happen but just in case", LOG_AT);
    systemParams.microsteps = 16;
    systemParams.controllerMode = CTRL_SIMPLE;
    systemParams.dirPinRotation = CW_ROTATION;
    systemParams.errorLimit = 328;  // 1.8 degrees
    systemParams.errorPinMode = ERROR_PIN_MODE_ENABLE;
    systemParams.errorLogic = 0;
    systemParams.homeAngleDelay = 1820;  // 10 degrees
    systemParams.homePin = -1;
  }
  // The tick divides by the microstep count; a record damaged in flash must not stop it.
  if (!isMicrostepSetting(systemParams.microsteps)) {
    SysLog(LOG_WARNING, "WARNING:  %s %4d: stored microsteps %d unusable, using 16", LOG_AT,
           static_cast<int>(systemParams.microsteps));
    systemParams.microsteps = 16;
  }
  if (isMicrostepSetting(microstepsBefore) && systemParams.microsteps != microstepsBefore) {
    numSteps = rescaleMicrosteps(numSteps, microstepsBefore, systemParams.microsteps);
  }

  if (!tickDrivesErrorPin) pinMode(PIN_ERROR, INPUT_PULLUP);

  if (nvmFlagValid(nvm->motorParams.parametersVaild)) {
    copyRecord(motorParams, nvm->motorParams);
  } else {
    motorParams.fullStepsPerRotation = 200;
    motorParams.currentHoldMa = 500;
    motorParams.currentMa = 800;
    motorParams.homeMa = 800;
    motorParams.homeHoldMa = 200;
    motorParams.motorWiring = 1;
  }
  if (!isFullStepSetting(motorParams.fullStepsPerRotation)) {
    SysLog(LOG_WARNING, "WARNING:  %s %4d: stored full steps %d unusable, using 200", LOG_AT,
           static_cast<int>(motorParams.fullStepsPerRotation));
    motorParams.fullStepsPerRotation = 200;
  }
  if (motorGeometryFixed) {
    motorParams.fullStepsPerRotation = fullStepsBefore;
    motorParams.motorWiring = wiringBefore;
  }

  stepperDriver.setRotationDirection(motorParams.motorWiring != 0);
}

void StepperCtrl::stealthSwitchMode(feedbackCtrl_t m) {
  TickSection section;
  systemParams.controllerMode = m;
}

void StepperCtrl::setVelocity(int64_t vel) { writeShared(velocity, vel); }
int64_t StepperCtrl::getVelocity() { return readShared(velocity); }
void StepperCtrl::setTorque(int8_t tor) { writeShared(torque, tor); }
int8_t StepperCtrl::getTorque() { return readShared(torque); }

// ---- open-loop moves, enabling and re-synchronisation ------------------------------------

void StepperCtrl::updateStep(int dir, uint16_t steps) {
  PlannerSection planner;  // a planner tick between the read and the write would be lost
  TickSection section;
  if (dir != 0) {
    numSteps -= steps;
  } else {
    numSteps += steps;
  }
}

void StepperCtrl::move(int dir, uint16_t steps) {
  updateStep(dir, steps);
  if (enableFeedback) return;  // the tick follows the new commanded position

  int64_t commanded;
  int32_t microsteps;
  int32_t fullSteps;
  {
    TickSection section;
    commanded = numSteps;
    microsteps = systemParams.microsteps;
    fullSteps = motorParams.fullStepsPerRotation;
  }
  int64_t a = (commanded * 256 + microsteps / 2) / microsteps;
  // Into -N..N, N a whole number of electrical cycles; the same result as subtracting N
  // while above it, without a loop as long as the position is large.
  const int64_t n = static_cast<int64_t>(fullSteps) * 256;
  if (a > n) a = (a - 1) % n + 1;
  if (a < -n) a = -((-a - 1) % n + 1);

  SysLog(LOG_DEBUG, "%s %4d: s is %d %d", LOG_AT, static_cast<int>(a), static_cast<int>(steps));
  stepperDriver.move(static_cast<int32_t>(a), motorParams.currentMa);
}

void StepperCtrl::moveToAbsAngle(int32_t a) {
  const int64_t n = static_cast<int64_t>(motorParams.fullStepsPerRotation) * systemParams.microsteps;
  PlannerSection planner;  // from the main loop: TC3 writes the same position
  const int64_t x = ((static_cast<int64_t>(a) + zeroAngleOffset) * n + 32768) / 65536;
  TickSection section;
  numSteps = x;
}

void StepperCtrl::motorReset() {
  TickSection section;
  // A rotor resting two full steps from phase 0 feels no torque from it and, held by detent
  // and friction, would stay there. From one full step away phase 0 always pulls it in.
  stepperDriver.move(256, motorParams.currentMa);
  delay(200);
  stepperDriver.move(0, motorParams.currentMa);
  delay(1000);
  setLocationFromEncoder();
}

void StepperCtrl::enable(bool enable) {
  TickSection section;
  bool feedbackOn = enableFeedback;
  stepperDriver.enable(enable);
  if (enabled && !enable) feedbackOn = false;
  if (!enabled && enable) {
    setLocationFromEncoder();
    feedbackOn = true;
  }
  enabled = enable;
  enableFeedback = feedbackOn;
}

void StepperCtrl::feedback(bool enable) {
  disableTCInterrupts();
  motorReset();
  enableFeedback = enable;
  if (enable) {
    // The position was just taken from the encoder: STEP pulses counted while the tick was
    // stopped are not owed to it (the first tick would otherwise jump by all of them at once).
    forgetCountedSteps();
    enableTCInterrupts();
  }
}

void StepperCtrl::acceptPositionAndStealthSwitchMode(feedbackCtrl_t m) {
  TickSection section;
  currentLocationIsDesiredLocation();
  systemParams.controllerMode = m;
}

void StepperCtrl::currentLocationIsDesiredLocation() {
  TickSection section;
  moveToAbsAngle(static_cast<int32_t>(static_cast<uint64_t>(getCurrentLocation() - zeroAngleOffset)));
}

void StepperCtrl::setLocationFromEncoder() {
  PlannerSection planner;
  numSteps = 0;
  currentLocation = 0;
  if (calTable.calValid()) {
    const Angle m = sampleMeanEncoder(200);
    const Angle a = calTable.fastReverseLookup(m);
    SysLog(LOG_DEBUG, "%s %4d: start angle %d, encoder %d", LOG_AT, static_cast<int>(a), static_cast<int>(m));
    const int32_t t = static_cast<int32_t>(static_cast<float>(static_cast<int32_t>(a)) * 5.4931640625f);
    SysLog(LOG_DEBUG, "%s %4d: start angle after rounding %d %d.%03d", LOG_AT, static_cast<int>(a),
           static_cast<int>(t / 1000), static_cast<int>(t % 1000));
    // Up to 33 bits for a 400-step motor at 256 microsteps: in 64.
    numSteps = (static_cast<int64_t>(static_cast<int32_t>(a)) * motorParams.fullStepsPerRotation *
                    systemParams.microsteps +
                32768) >>
               16;
    currentLocation = static_cast<int32_t>(a);
  }
  zeroAngleOffset = getCurrentLocation();
}

// ---- start-up self-test -------------------------------------------------------------------

stepCtrlError_t StepperCtrl::begin() {
  enableFeedback = false;
  velocity = 0;
  currentLocation = 0;
  numSteps = 0;
  motorGeometryFixed = false;
  updateParamsFromNVM();

  SysLog(LOG_DEBUG, "%s %4d: start up encoder", LOG_AT);
  if (!encoder.begin(PIN_ENCODER_CS)) return STEPCTRL_NO_ENCODER;

  SysLog(LOG_DEBUG, "%s %4d: cal table init", LOG_AT);
  calTable.init();

  startUpEncoder = static_cast<uint16_t>(getEncoderAngle());
  SysLog(LOG_WARNING, "WARNING:  %s %4d: start up encoder %d", LOG_AT, static_cast<int>(startUpEncoder));

  SysLog(LOG_DEBUG, "%s %4d: start stepper driver", LOG_AT);
  stepperDriver.begin();

  const bool measured = !nvmFlagValid(nvmSettings()->motorParams.parametersVaild);
  if (!measured) {
    if (GetMotorVoltage() < 5.0f) {
      const float volts = GetMotorVoltage();
      SysLog(LOG_ERROR, "ERROR:    %s %4d: Motor voltage is %ldmV", LOG_AT,
             static_cast<long>(static_cast<uint32_t>(volts * 1000.0f)));
      SysLog(LOG_ERROR, "ERROR:    %s %4d: Motor may not have power", LOG_AT);
      return STEPCTRL_NO_POWER;
    }
    {
      TickSection section;
      setLocationFromEncoder();
    }
    SysLog(LOG_DEBUG, "%s %4d: Checking the motor parameters", LOG_AT);
  } else if (!detectMotor()) {
    return STEPCTRL_NO_POWER;
  } else {
    // A table that does not fit the motor just measured is not used: the user calibrates, and
    // until a start-up finds a fitting table the record stays unstored, so every start measures
    // and checks again rather than closing the loop on it.
    delay(200);
    if (calTable.calValid() && !calibrationFitsRotor()) {
      calibrationFits = false;
      stepperDriver.setRotationDirection(motorParams.motorWiring != 0);
      SysLog(LOG_ERROR, "ERROR:    %s %4d: Calibration does not fit this motor (wiring %d, %d steps)", LOG_AT,
             static_cast<int>(motorParams.motorWiring), static_cast<int>(motorParams.fullStepsPerRotation));
      return STEPCTRL_NO_CAL;
    }
    storeMotorRecord();
  }

  SysLog(LOG_DEBUG, "%s %4d: Motor params are now good", LOG_AT);
  SysLog(LOG_DEBUG, "%s %4d: fullSteps %d", LOG_AT, static_cast<int>(motorParams.fullStepsPerRotation));
  SysLog(LOG_DEBUG, "%s %4d: motorWiring %d", LOG_AT, static_cast<int>(motorParams.motorWiring));
  SysLog(LOG_DEBUG, "%s %4d: currentMa %d", LOG_AT, static_cast<int>(motorParams.currentMa));
  SysLog(LOG_DEBUG, "%s %4d: holdCurrentMa %d", LOG_AT, static_cast<int>(motorParams.currentHoldMa));
  SysLog(LOG_DEBUG, "%s %4d: homeMa %d", LOG_AT, static_cast<int>(motorParams.homeMa));
  SysLog(LOG_DEBUG, "%s %4d: homeHoldMa %d", LOG_AT, static_cast<int>(motorParams.homeHoldMa));

  updateParamsFromNVM();
  motorGeometryFixed = true;

  if (measured) {
    // The step measurement synchronised the position at one microstep per full step and left
    // the rotor moving to a full step behind. Once it rests there, counted again in the
    // settings now in force, the commanded position is where the rotor is, and the tick does
    // not lurch the motor when it starts.
    delay(200);
    TickSection section;
    setLocationFromEncoder();
  }

  if (!calTable.calValid()) return STEPCTRL_NO_CAL;

  enableFeedback = true;
  setupTCInterrupts();
  enableTCInterrupts();
  return STEPCTRL_NO_ERROR;
}

void StepperCtrl::encoderDiagnostics(char* ptrStr) {
  TickSection section;
  encoder.diagnostics(ptrStr);
}
