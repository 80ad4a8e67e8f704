// The encoder calibration: one turn in full steps, open loop, with the mean encoder reading at
// each step stored as the calibration table; and its test, the largest difference between the
// table and the readings over a turn and a few steps more.
#include <stdint.h>

#include "control/stepper_controller.h"
#include "orvik/core.h"
#include "storage/calibration.h"
#include "support/syslog.h"

namespace {

// Open loop to the next table entry, one full step in two half steps from `phase`: one entry a
// full step, or every two full steps on a 400-step motor (the table spans one turn in 200
// entries). Rests `settleMs` after the step (none for 0). Returns the phase reached.
int32_t nextTableEntry(StepperCtrl& c, int32_t phase, bool fourHundred, uint32_t settleMs) {
  c.updateStep(0, 1);
  c.stepperDriver.move(phase + 128, c.motorParams.currentMa);
  delay(50);
  c.stepperDriver.move(phase + 256, c.motorParams.currentMa);
  if (settleMs != 0) delay(settleMs);
  phase += 256;
  if (fourHundred) {
    delay(100);
    c.updateStep(0, 1);
    c.stepperDriver.move(phase + 128, c.motorParams.currentMa);
    delay(100);
    c.stepperDriver.move(phase + 256, c.motorParams.currentMa);
    phase += 256;
  }
  return phase;
}

}  // namespace

bool StepperCtrl::calibrateEncoder() {
  const bool p = enterCriticalSection();
  const bool feedbackWas = enableFeedback;
  const int32_t microstepsWere = systemParams.microsteps;
  enableFeedback = false;
  systemParams.microsteps = 1;

  SysLog(LOG_DEBUG, "%s %4d: reset motor", LOG_AT);
  motorReset();
  SysLog(LOG_DEBUG, "%s %4d: Starting calibration", LOG_AT);
  delay(200);

  int32_t phase = 0;
  const bool fourHundred = motorParams.fullStepsPerRotation == 400;
  for (int32_t j = 0; j < CALIBRATION_TABLE_SIZE; ++j) {
    const Angle desired(static_cast<int32_t>(getDesiredLocation() & 0xFFFF));
    const Angle cal = calTable.getCal(desired);
    delay(200);
    const Angle m = sampleMeanEncoder(200);
    SysLog(LOG_DEBUG, "%s %4d: Previous cal distance %d, %d, mean %d, cal %d", LOG_AT, static_cast<int>(j),
           static_cast<int>(cal - m), static_cast<int>(m), static_cast<int>(cal));
    calTable.updateTableValue(j, static_cast<int32_t>(m));

    phase = nextTableEntry(*this, phase, fourHundred, 50);
  }
  calTable.saveToFlash();
  calTable.printCalTable();

  systemParams.microsteps = microstepsWere;
  motorReset();
  enableFeedback = feedbackWas;
  exitCriticalSection(p);
  calibrationFits = true;  // measured on this motor, in the wiring it runs with
  return true;
}

Angle StepperCtrl::maxCalibrationError() {
  const bool p = enterCriticalSection();
  const bool feedbackWas = enableFeedback;
  const int32_t microstepsWere = systemParams.microsteps;
  if (!calTable.calValid()) {
    exitCriticalSection(p);
    return Angle(65535);
  }
  enableFeedback = false;
  SysLog(LOG_DEBUG, "%s %4d: Running calibration test", LOG_AT);
  systemParams.microsteps = 1;
  motorReset();

  int32_t phase = 0;
  int32_t maxError = 0;
  const bool fourHundred = motorParams.fullStepsPerRotation == 400;
  for (int32_t i = 0; i < CALIBRATION_TABLE_SIZE + 3; ++i) {
    delay(200);
    const Angle m = sampleMeanEncoder(200);
    const Angle desired(static_cast<int32_t>(getDesiredLocation() & 0xFFFF));
    const Angle cal = calTable.getCal(desired);
    const int32_t err = m - cal;
    SysLog(LOG_DEBUG, "%s %4d: actual %d, cal %d", LOG_AT, static_cast<int>(m), static_cast<int>(cal));
    SysLog(LOG_DEBUG, "%s %4d: desired %d", LOG_AT, static_cast<int>(desired));
    SysLog(LOG_DEBUG, "%s %4d: numSteps %d", LOG_AT, static_cast<int>(numSteps));
    SysLog(LOG_DEBUG, "%s %4d: cal error for step %d is %d", LOG_AT, static_cast<int>(i), static_cast<int>(err));
    SysLog(LOG_DEBUG, "%s %4d: mean %d, cal %d", LOG_AT, static_cast<int>(m), static_cast<int>(cal));

    phase = nextTableEntry(*this, phase, fourHundred, 0);
    const int32_t e = err < 0 ? -err : err;
    if (e > maxError) maxError = e;
  }

  systemParams.microsteps = microstepsWere;
  motorReset();
  enableFeedback = feedbackWas;
  exitCriticalSection(p);
  SysLog(LOG_DEBUG, "%s %4d: max error is %d cnts", LOG_AT, static_cast<int>(maxError));
  return Angle(maxError);
}
