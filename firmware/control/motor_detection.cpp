// Motor detection on a fresh parameter image: one full step driven open loop and measured on
// the encoder gives the step angle (200 or 400 full steps a turn) and the wiring's direction,
// stored as the motor record; a step that does not move means no motor supply. The steps it
// drives and measures are full steps with the other coil braked, so the A4954's blank-time
// current floor (which a driven coil at VREF 0 still carries) does not bend them.
#include <stdint.h>

#include "control/stepper_controller.h"
#include "orvik/core.h"
#include "storage/nonvolatile.h"
#include "support/syslog.h"

bool StepperCtrl::detectMotor() {
  SysLog(LOG_DEBUG, "%s %4d: measuring step size", LOG_AT);
  float x = measureStepSize();
  if (x > -0.5f && x < 0.5f) {
    SysLog(LOG_ERROR, "ERROR:    %s %4d: Motor may not have power", LOG_AT);
    return false;
  }
  SysLog(LOG_DEBUG, "%s %4d: Checking the motor parameters", LOG_AT);
  SysLog(LOG_WARNING, "WARNING:  %s %4d: NVM motor parameters are not set, we will update", LOG_AT);
  if (x > -1.5f && x < 1.5f) x = measureStepSize();

  motorParams.motorWiring = x > 0 ? 1 : 0;
  motorParams.fullStepsPerRotation = (x >= -1.2f && x <= 1.2f) ? 400 : 200;
  return true;
}

void StepperCtrl::storeMotorRecord() {
  MotorParams_t record;
  record.currentMa = motorParams.currentMa;
  record.currentHoldMa = motorParams.currentHoldMa;
  record.homeMa = motorParams.homeMa;
  record.homeHoldMa = motorParams.homeHoldMa;
  record.motorWiring = motorParams.motorWiring;
  record.fullStepsPerRotation = motorParams.fullStepsPerRotation;
  record.parametersVaild = motorParams.parametersVaild;
  nvmWriteMotorParms(record);
}

bool StepperCtrl::calibrationFitsRotor() {
  // Detection leaves the rotor held at drive phase -256 in the wiring it found. A table made
  // on this motor in this wiring reads the rotor there as an angle whose phase (as the tick
  // computes it) is -256 again, to within the motor's step errors; a table made with the
  // other wiring reads it half an electrical period away. Closing the loop on that table would
  // put the field behind the rotor whenever it means to lead it, and the motor runs away.
  // Within a quarter period of the holding phase the field still pulls the right way.
  const Angle a = calTable.fastReverseLookup(sampleMeanEncoder(200));
  const int64_t phase =
      (static_cast<int64_t>(static_cast<uint16_t>(a)) * motorParams.fullStepsPerRotation * 256 + 32768) / 65536;
  int32_t off = static_cast<int32_t>((phase + 256) % 1024);
  if (off >= 512) off -= 1024;
  SysLog(LOG_DEBUG, "%s %4d: calibration puts the held rotor %d phase units from its phase", LOG_AT,
         static_cast<int>(off));
  return off > -256 && off < 256;
}

float StepperCtrl::measureStepSize() {
  const bool feedbackWas = enableFeedback;
  const int32_t microstepsWere = systemParams.microsteps;
  systemParams.microsteps = 1;
  enableFeedback = false;
  motorParams.motorWiring = 1;
  stepperDriver.setRotationDirection(true);

  SysLog(LOG_DEBUG, "%s %4d: reset motor", LOG_AT);
  motorReset();
  SysLog(LOG_DEBUG, "%s %4d: sample encoder", LOG_AT);
  int32_t a1 = static_cast<int32_t>(sampleMeanEncoder(200));

  SysLog(LOG_DEBUG, "%s %4d: move", LOG_AT);
  stepperDriver.move(128, motorParams.currentMa);
  delay(100);
  stepperDriver.move(256, motorParams.currentMa);
  delay(500);

  SysLog(LOG_DEBUG, "%s %4d: sample encoder", LOG_AT);
  int32_t a2 = static_cast<int32_t>(sampleMeanEncoder(200));
  SysLog(LOG_DEBUG, "%s %4d: Angles %d %d", LOG_AT, static_cast<int>(a1), static_cast<int>(a2));

  int32_t d = a2 - a1;
  if (d > 32768 || d < -32768) {
    if (a1 < a2) {
      a1 += 65536;
    } else {
      a2 += 65536;
    }
    d = a2 - a1;
  }
  SysLog(LOG_DEBUG, "%s %4d: Angles %d %d", LOG_AT, static_cast<int>(a1), static_cast<int>(a2));
  const int64_t x = static_cast<int64_t>(d) * 36000 / 65536;  // hundredths of a degree

  stepperDriver.move(-128, motorParams.currentMa);
  delay(100);
  stepperDriver.move(-256, motorParams.currentMa);

  systemParams.microsteps = microstepsWere;
  enableFeedback = feedbackWas;
  return static_cast<float>(x) * 0.01f;
}
