// The closed-loop controller: the commanded and measured positions, the feedback tick on TC5,
// the four control laws, open-loop moves and enabling, the start-up self-test and the encoder
// calibration. One instance, `stepperCtrl`, shared between the main loop, the feedback tick
// (TC5, priority 2) and the planner tick (TC3, priority 3).
//
// Its sources, one concern each: stepper_controller.cpp (settings, start-up, moves, enabling),
// position.cpp (positions, zero, history ring), feedback_tick.cpp (TC5, the tick, the ERROR
// output, critical sections), control_laws.cpp (the mode table) and one law_*.cpp a law,
// motor_detection.cpp (step angle and wiring), encoder_calibration.cpp (calibration and its test).
//
// Units: angles and locations in angle units of 1/65536 turn (locations are signed 64-bit and
// multi-turn); the commanded position `numSteps` in microsteps; coil phase 256 per full step,
// 1024 per electrical cycle; currents in mA; integer gains are the stored float gain x 1024.
#pragma once
#include <stdint.h>

#include "drivers/A4954.h"
#include "drivers/as5047d.h"
#include "storage/angle.h"
#include "storage/calibration.h"
#include "storage/nonvolatile.h"

// Run-time gains of one control law, each the stored float gain x 1024, truncated toward zero.
struct PID_t {
  int32_t Kp;
  int32_t Ki;
  int32_t Kd;
};

// Result of StepperCtrl::begin, one byte.
enum stepCtrlError_t : uint8_t {
  STEPCTRL_NO_ERROR = 0,    // controller started, feedback running
  STEPCTRL_NO_POWER = 1,    // the motor did not move when driven: no motor supply
  STEPCTRL_NO_CAL = 2,      // the encoder calibration table is not valid
  STEPCTRL_NO_ENCODER = 3,  // the encoder did not answer
};

// One record of the feedback history ring; locations are user angles cut to 32 bits.
struct Location_t {
  int32_t microSecs;   // micros() when the record was written
  int32_t desiredLoc;  // desired location - zeroAngleOffset
  int32_t actualLoc;   // location handed to the law (filtered) - zeroAngleOffset
  int32_t angle;       // where the law put the field - zeroAngleOffset
  int32_t ma;          // current the law applied [mA]
};

// What a control law did on one tick.
struct Control_t {
  int32_t angle;  // location (low 32 bits) at which the field was placed
  int32_t ma;     // coil current applied [mA]
};

// Entries in the history ring; it holds at most one less.
inline constexpr int32_t N_DATA = 64;

class StepperCtrl {
 public:
  // ---- start-up self-test and calibration -------------------------------------------------
  stepCtrlError_t begin();
  bool calibrateEncoder();       // always true
  Angle maxCalibrationError();   // angle units; 65535 without a valid calibration
  void encoderDiagnostics(char* ptrStr);

  // ---- settings ---------------------------------------------------------------------------
  void updateParamsFromNVM();
  bool getEnable() { return enabled; }
  void stealthSwitchMode(feedbackCtrl_t m);
  feedbackCtrl_t getControlMode() { return systemParams.controllerMode; }
  void setVelocity(int64_t vel);
  int64_t getVelocity();
  void setTorque(int8_t tor);
  int8_t getTorque();
  int32_t getLoopError() { return loopError; }
  int32_t getLoopTime() { return loopTimeus; }
  uint16_t getStartupEncoder() { return startUpEncoder; }
  // A stored table that, as start-up found, also fits this motor and its wiring.
  bool calibrationValid() { return calibrationFits && calTable.calValid(); }

  // ---- feedback tick and position bookkeeping --------------------------------------------
  bool processFeedback();  // the tick; true when the active law reports an error
  // With the tick stopped: STEP pulses counted so far are behind it (the next tick follows only
  // the pulses that come after).
  void forgetCountedSteps();
  void updateSteps(int64_t steps);
  int64_t getDesiredLocation();
  int64_t getCurrentLocation();
  Angle sampleAngle();
  Angle getEncoderAngle();
  int64_t getCurrentAngle();
  int64_t getDesiredAngle();
  void setAngle(int64_t angle);
  void setZero();
  void updateLocTable(int64_t desiredLoc, int64_t currentLoc, Control_t* ptrCtrl);
  int32_t getLocation(Location_t* ptrLoc);

  // ---- control laws (from the tick only) --------------------------------------------------
  // The law of the active mode; true when it reports an error.
  bool applyControlLaw(int64_t desiredLoc, int64_t location, Control_t* ptrCtrl);
  bool simpleFeedback(int64_t desiredLoc, int64_t currentLoc, Control_t* ptrCtrl);
  // CTRL_PRECISE's location (a mean without dead band) and its field advance.
  int64_t preciseLocation(int64_t desiredLoc, int64_t currentLoc, int32_t* advance);
  int64_t meanLocation(int64_t currentLoc);
  void leavePrecise();
  bool pidFeedback(int64_t desiredLoc, int64_t currentLoc, Control_t* ptrCtrl);
  bool vpidFeedback(int64_t desiredLoc, int64_t currentLoc, Control_t* ptrCtrl);
  bool torqueLoop(int64_t currentLoc, Control_t* ptrCtrl);
  void moveToAngle(int32_t a, uint32_t ma);
  // A law's last step: the field placed, the current applied, both in the tick's record.
  void driveField(int64_t angle, int64_t ma, Control_t* ptrCtrl);

  // ---- open-loop moves, enabling and re-synchronisation -----------------------------------
  void updateStep(int dir, uint16_t steps);
  void move(int dir, uint16_t steps);
  void moveToAbsAngle(int32_t a);
  void motorReset();
  void enable(bool enable);
  void feedback(bool enable);
  void acceptPositionAndStealthSwitchMode(feedbackCtrl_t m);
  void currentLocationIsDesiredLocation();
  void setLocationFromEncoder();
  Angle sampleMeanEncoder(int32_t numSamples);

 private:
  float measureStepSize();  // signed full step in degrees
  // Measures the motor's step angle and wiring into motorParams; false when the motor did not
  // move. The record is stored by start-up once the calibration is known to fit (or missing).
  bool detectMotor();
  void storeMotorRecord();
  // Whether the calibration puts the rotor, where detection left it, at the drive phase that
  // holds it there (see begin()).
  bool calibrationFitsRotor();
  // The tick's own forms of the position bookkeeping, without critical sections.
  static constexpr unsigned kNoShift = 32;
  int64_t desiredLocationOf(int64_t steps);
  static unsigned shiftFor(int32_t n);
  static int64_t desiredLocationFor(int64_t steps, int32_t n, unsigned shift);
  bool simpleUsualTick(int64_t error, int64_t currentLoc, int32_t fullStep, Control_t* ptrCtrl);
  void simpleGeneralTick(int64_t error, int64_t currentLoc, int32_t fullStep, Control_t* ptrCtrl);
  int64_t trackCurrentLocation(Angle sampled);
  static Angle angleOfReading(int16_t raw);
  void recordLocation(uint32_t us, int64_t desiredLoc, int64_t currentLoc, const Control_t& ctrl);

 public:
  // Fields in declaration order; the volatile ones are shared with the interrupt handlers and
  // touched from the main loop only inside the TC5 critical section (single words excepted).
  volatile bool enableFeedback = false;  // the laws drive the coils only when true
  AS5047D encoder;
  A4954 stepperDriver;
  uint16_t startUpEncoder = 0;           // calibrated angle read at start-up
  // False from a start-up that found the stored table made for another wiring or rotor until
  // a calibration replaces it; kept across begin()'s retries.
  bool calibrationFits = true;
  volatile Location_t locs[N_DATA] = {};
  volatile int32_t locReadIndx = 0;      // 0..63
  volatile int32_t locWriteIndx = 0;     // 0..63
  volatile MotorParams_t motorParams = {};
  volatile SystemParams_t systemParams = {};  // controllerMode is the active mode
  volatile bool enabled = false;         // enable state last applied through enable()
  volatile int32_t loopTimeus = 0;       // duration of the last tick [us]
  volatile PID_t sPID = {};              // CTRL_SIMPLE
  volatile PID_t pPID = {};              // CTRL_POS_PID
  volatile PID_t vPID = {};              // CTRL_POS_VELOCITY_PID
  volatile int64_t numSteps = 0;         // commanded position [microsteps]
  volatile int32_t loopError = 0;        // last error of the active law [angle units or units/s]
  volatile int64_t currentLocation = 0;  // measured multi-turn location [angle units]
  volatile int64_t velocity = 0;         // CTRL_POS_VELOCITY_PID set-point [angle units/s]
  volatile int8_t torque = 0;            // CTRL_TORQUE set-point, 1/128 of the run current
  int64_t zeroAngleOffset = 0;           // the location that reads as user angle 0
  CalibrationTable calTable;
};

extern StepperCtrl stepperCtrl;

// True while this module has the feedback interrupt armed.
extern volatile bool TC5_ISR_Enabled;

// Configures TC5 for about 6000 overflows a second and starts it (the interrupt is armed
// separately by enableTCInterrupts).
void setupTCInterrupts();
void disableTCInterrupts();
void enableTCInterrupts();
// Masks only the TC5 overflow interrupt; returns whether it was armed. Sections nest: an inner
// section sees false and leaves re-arming to the outer one.
bool enterCriticalSection();
void exitCriticalSection(bool prevState);

// Gain as stored (float) to its run-time integer: x 1024 in single precision, truncated toward
// zero, saturated to the int32 range; NaN gives 0.
int32_t gainToFixed(float gain);

extern "C" void TC5_Handler();
