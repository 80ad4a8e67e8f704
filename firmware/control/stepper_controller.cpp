// The closed-loop controller: settings, the TC5 feedback tick and the position bookkeeping,
// the four control laws, open-loop moves and enabling, the start-up self-test and the encoder
// calibration.
#include "control/stepper_controller.h"

#include <stdint.h>

#include "board/board.h"
#include "control/stepper_controller_state.h"
#include "drivers/steppin.h"
#include "orvik/core.h"
#include "orvik/cpu.h"
#include "orvik/reg_access.h"
#include "orvik/regs/gclk.h"
#include "orvik/regs/port.h"
#include "support/int_math.h"
#include "orvik/usb_serial.h"
#include "support/syslog.h"

StepperCtrl stepperCtrl;
volatile bool TC5_ISR_Enabled = false;
ControllerState controllerState = {};

namespace {

// TC5 in its 16-bit counter view.
namespace tc5 {
constexpr uint32_t kBase = 0x42003400;
constexpr uint32_t CTRLA = kBase + 0x00;     // 16-bit
constexpr uint32_t INTENCLR = kBase + 0x0C;  // 8-bit
constexpr uint32_t INTENSET = kBase + 0x0D;  // 8-bit
constexpr uint32_t INTFLAG = kBase + 0x0E;   // 8-bit, write one to clear
constexpr uint32_t STATUS = kBase + 0x0F;    // 8-bit
constexpr uint32_t CC0 = kBase + 0x18;       // 16-bit
constexpr uint16_t CTRLA_ENABLE = 1u << 1;
constexpr uint16_t CTRLA_MODE_MASK = 3u << 2;
constexpr uint16_t CTRLA_MODE_COUNT16 = 0u << 2;
constexpr uint16_t CTRLA_WAVEGEN_MASK = 3u << 5;
constexpr uint16_t CTRLA_WAVEGEN_MFRQ = 1u << 5;
constexpr uint16_t CTRLA_PRESCALER_MASK = 7u << 8;
constexpr uint16_t CTRLA_PRESCALER_DIV1 = 0u << 8;
constexpr uint8_t INT_OVF = 1u << 0;
constexpr uint8_t STATUS_SYNCBUSY = 1u << 7;

void waitSync() {
  while (read8(STATUS) & STATUS_SYNCBUSY) {
  }
}
void writeCtrlaField(uint16_t mask, uint16_t value) {
  write16(CTRLA, static_cast<uint16_t>((read16(CTRLA) & ~mask) | value));
  waitSync();
}
}  // namespace tc5

// Ticks per second the laws take the feedback rate to be (the timer gives 5999.25).
constexpr int64_t kTicksPerSecond = 6000;
// Beyond this error [angle units, about 1.38 turns] the simple and position laws shrink
// their output with the error instead of using P, I and D.
constexpr int64_t kLargeError = 90304;
// The running mean is used while the measured location is within this of it.
constexpr int64_t kMeanWindow = 54;

// Main-loop code sharing state with the tick holds one of these for the scope.
// Set while TC5_Handler runs: the tick cannot pre-empt itself, so its own sections need not
// mask it (two register writes and back, every tick, for nothing). Volatile, so that it is set
// for the whole tick wherever the compiler inlines the tick's code.
volatile bool tickRunning = false;

class TickSection {
 public:
  TickSection() : prev_(tickRunning ? false : enterCriticalSection()) {}
  ~TickSection() {
    if (prev_) exitCriticalSection(true);
  }
  TickSection(const TickSection&) = delete;
  TickSection& operator=(const TickSection&) = delete;

 private:
  bool prev_;
};

int64_t magnitude(int64_t x) { return x < 0 ? -x : x; }

// Currents are kept as the user typed them; the laws work with a negative one as 0 and in
// 64 bits, so no setting can turn a current request negative or overflow a product.
int64_t usableMa(int32_t ma) { return ma < 0 ? 0 : ma; }

int32_t clampToInt32(int64_t x) {
  if (x > INT32_MAX) return INT32_MAX;
  if (x < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(x);
}

// Products and sums of 64-bit law terms, held at the range instead of wrapping.
int64_t satMul(int64_t a, int64_t b) {
  // Factors that fit 32 bits (nearly always) cannot overflow 64: the product, no checks.
  if (intmath::fitsInt32(a) && intmath::fitsInt32(b)) {
    return intmath::mulWide(static_cast<int32_t>(a), static_cast<int32_t>(b));
  }
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
}
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return a < 0 ? INT64_MIN : INT64_MAX;
}

// The low 32 bits of a 64-bit product, as two's complement arithmetic gives them: they depend
// only on the low 32 bits of each factor, so a 32-bit multiply gives them.
int32_t low32OfProduct(int64_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a)) *
                              static_cast<uint32_t>(static_cast<uint64_t>(b)));
}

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

// The ERROR output (PA09) as the tick drives it: by single port writes on the IOBUS.
void driveErrorPin(bool level) {
  const IobusPin p = iobusPin(PIN_ERROR);
  p.port.PINCFG(p.bit).clear(sam::port::PINCFG_INEN_BIT);
  p.port.DIRSET().writeRaw(p.mask());
  p.set(level);
}

// Motor supply [V]: 3.3 V x 101 / 1024 per count of the divided input.
float GetMotorVoltage() { return static_cast<float>(analogRead(PIN_MOTOR_VOLTAGE)) * 0.32548828125f; }

}  // namespace

// ---- critical section ---------------------------------------------------------------------

void disableTCInterrupts() {
  TC5_ISR_Enabled = false;
  write8(tc5::INTENCLR, tc5::INT_OVF);
}

void enableTCInterrupts() {
  TC5_ISR_Enabled = true;
  NVIC_EnableIRQ(TC5_IRQn);
  write8(tc5::INTENSET, tc5::INT_OVF);
}

bool enterCriticalSection() {
  const bool prev = TC5_ISR_Enabled;
  disableTCInterrupts();
  return prev;
}

void exitCriticalSection(bool prevState) {
  if (prevState) enableTCInterrupts();
}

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
  const nvm_t* nvm = nvmImage();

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

  stepperDriver.setRotationDirection(motorParams.motorWiring != 0);
}

void StepperCtrl::stealthSwitchMode(feedbackCtrl_t m) {
  TickSection section;
  systemParams.controllerMode = m;
}

void StepperCtrl::setVelocity(int64_t vel) {
  TickSection section;
  velocity = vel;
}

int64_t StepperCtrl::getVelocity() {
  TickSection section;
  return velocity;
}

void StepperCtrl::setTorque(int8_t tor) {
  TickSection section;
  torque = tor;
}

int8_t StepperCtrl::getTorque() {
  TickSection section;
  return torque;
}

// ---- feedback tick ------------------------------------------------------------------------

void setupTCInterrupts() {
  write16(sam::gclk::CLKCTRL.addr, 0x401C);  // clock enable, generator 0 (48 MHz), TC4/TC5
  while (sam::gclk::STATUS.test(sam::gclk::STATUS_SYNCBUSY)) {
  }

  write16(tc5::CTRLA, static_cast<uint16_t>(read16(tc5::CTRLA) & ~tc5::CTRLA_ENABLE));
  tc5::waitSync();
  tc5::writeCtrlaField(tc5::CTRLA_MODE_MASK, tc5::CTRLA_MODE_COUNT16);
  tc5::writeCtrlaField(tc5::CTRLA_WAVEGEN_MASK, tc5::CTRLA_WAVEGEN_MFRQ);
  tc5::writeCtrlaField(tc5::CTRLA_PRESCALER_MASK, tc5::CTRLA_PRESCALER_DIV1);

  // MFRQ restarts after CC0: a period of 8001 cycles, 5999.25 ticks per second at 48 MHz.
  write16(tc5::CC0, 8000);
  tc5::waitSync();

  write8(tc5::INTENSET, tc5::INT_OVF);
  tc5::waitSync();

  NVIC_SetPriority(TC5_IRQn, 2);
  NVIC_EnableIRQ(TC5_IRQn);

  write16(tc5::CTRLA, static_cast<uint16_t>(read16(tc5::CTRLA) | tc5::CTRLA_ENABLE));
  tc5::waitSync();
}

extern "C" void TC5_Handler() {
  // Let the step-input and brown-out interrupts in while the tick runs.
  __enable_irq();
  if ((read8(tc5::INTFLAG) & tc5::INT_OVF) == 0) return;

  tickRunning = true;
  const bool error = stepperCtrl.processFeedback();
  tickRunning = false;
  YELLOW_LED(error);

  // The setting as loaded, not the flash record: a settings write erases the record's row for
  // most of its 16 ms, and the output would flip meanwhile.
  const bool errorLogic = stepperCtrl.systemParams.errorLogic != 0;
  driveErrorPin(error ? !errorLogic : errorLogic);

  write8(tc5::INTFLAG, tc5::INT_OVF);
}

// The tick's reads and writes of the position state take no critical section: the main loop
// cannot run while the tick does, and the tick cannot pre-empt itself.
bool StepperCtrl::processFeedback() {
  TickState& t = controllerState.tick;
  const uint32_t us = micros();

  // The encoder's two frames (sampleAngle) are on the wire while the tick reads the step
  // count and works out the commanded location.
  encoder.startAnglePipeLineRead();
  const int64_t steps = getSteps();
  const int64_t commanded = numSteps + (steps - t.lastSteps);
  numSteps = commanded;
  t.lastSteps = steps;
  encoder.finishAnglePipeLineRead();

  encoder.startAnglePipeLineRead();
  const int64_t desiredLoc = desiredLocationOf(commanded);
  const int64_t currentLoc = trackCurrentLocation(angleOfReading(encoder.finishAnglePipeLineRead()));

  // The running mean over about 32 ticks, 31/32 of the old one and 1/32 of the new.
  const int64_t mean = t.mean;
  int64_t location = currentLoc;
  if (mean > -(1 << 25) && mean < (1 << 25) && currentLoc > -(1 << 25) && currentLoc < (1 << 25)) {
    // Within 512 turns of zero the sum fits 32 bits.
    const int32_t m = intmath::divPow2<5>(static_cast<int32_t>(31 * static_cast<int32_t>(mean) +
                                                               static_cast<int32_t>(currentLoc) + 16));
    t.mean = m;
    const int32_t offMean = static_cast<int32_t>(currentLoc) - m;
    if (offMean >= -kMeanWindow && offMean <= kMeanWindow) location = m;
  } else {
    const int64_t weighted = intmath::fitsInt32(mean) ? intmath::mulWide(31, static_cast<int32_t>(mean)) : 31 * mean;
    t.mean = intmath::divPow2<5>(weighted + currentLoc + 16);
    const int64_t offMean = currentLoc - t.mean;
    if (offMean >= -kMeanWindow && offMean <= kMeanWindow) location = t.mean;
  }

  Control_t ctrl = {0, 0};
  bool result = false;
  switch (systemParams.controllerMode) {
    case CTRL_OFF:
    case CTRL_OPEN:
      enableFeedback = false;
      break;
    case CTRL_POS_PID:
      result = pidFeedback(desiredLoc, location, &ctrl);
      break;
    case CTRL_POS_VELOCITY_PID:
      result = vpidFeedback(desiredLoc, location, &ctrl);
      break;
    case CTRL_TORQUE:
      result = torqueLoop(location, &ctrl);
      break;
    case CTRL_SIMPLE:
    default:
      result = simpleFeedback(desiredLoc, location, &ctrl);
      break;
  }

  // The record carries the time the encoder was read, the start of the tick.
  recordLocation(us, desiredLoc, location, ctrl);
  loopTimeus = static_cast<int32_t>(micros() - us);
  return result;
}

void StepperCtrl::updateSteps(int64_t steps) {
  TickSection section;
  numSteps += steps;
}

int64_t StepperCtrl::getDesiredLocation() {
  TickSection section;
  const int32_t n = motorParams.fullStepsPerRotation * systemParams.microsteps;
  return desiredLocationFor(numSteps, n, shiftFor(n));
}

// k when n is 25 * 2^k (200 or 400 full steps times a power-of-two microstep count), else kNoShift.
unsigned StepperCtrl::shiftFor(int32_t n) {
  if (n <= 0) return kNoShift;
  const unsigned k = static_cast<unsigned>(__builtin_ctz(static_cast<uint32_t>(n)));
  return (static_cast<uint32_t>(n) >> k) == 25u ? k : kNoShift;
}

int64_t StepperCtrl::desiredLocationFor(int64_t steps, int32_t n, unsigned shift) {
  // n/2 whatever the sign: nearest for positive positions, biased toward zero for negative.
  const int64_t x = steps * 65536 + n / 2;
  if (shift == kNoShift) return n > 0 ? intmath::divByPositive(x, n) : x / n;
  if (intmath::fitsInt32(x)) return intmath::divBy25Pow2(static_cast<int32_t>(x), shift);
  return intmath::divBy25Pow2(x, shift);
}

// The tick's form: between step pulses it asks for the same location again. Only the tick
// reads or writes what it remembers, so no other context can find it half updated.
int64_t StepperCtrl::desiredLocationOf(int64_t steps) {
  struct Remembered {
    int32_t n;
    unsigned shift;
    int64_t steps, location;
  };
  static Remembered last = {0, kNoShift, 0, 0};
  const int32_t n = motorParams.fullStepsPerRotation * systemParams.microsteps;
  if (n == last.n && steps == last.steps) return last.location;
  if (n != last.n) {
    last.n = n;
    last.shift = shiftFor(n);
  }
  last.steps = steps;
  last.location = desiredLocationFor(steps, n, last.shift);
  return last.location;
}

// The sensor's 14-bit reading as an angle of 65536 units a turn.
Angle StepperCtrl::angleOfReading(int16_t raw) { return Angle(static_cast<int32_t>(static_cast<uint16_t>(raw << 2))); }

Angle StepperCtrl::sampleAngle() {
  // The sensor answers each read with the angle asked for by the read before.
  encoder.readEncoderAnglePipeLineRead();
  return angleOfReading(encoder.readEncoderAnglePipeLineRead());
}

int64_t StepperCtrl::getCurrentLocation() {
  TickSection section;
  return trackCurrentLocation(sampleAngle());
}

int64_t StepperCtrl::trackCurrentLocation(Angle sampled) {
  const int32_t a = static_cast<int32_t>(calTable.fastReverseLookup(sampled));
  int64_t loc = currentLocation;
  const int32_t x = a - static_cast<int32_t>(static_cast<uint64_t>(loc) & 0xFFFFu);
  if (x > 32768) {
    loc -= 65536;  // crossed angle 0 going backwards
  } else if (x < -32768) {
    loc += 65536;  // crossed going forwards
  }
  loc = static_cast<int64_t>((static_cast<uint64_t>(loc) & ~uint64_t{0xFFFF}) | static_cast<uint64_t>(a));
  currentLocation = loc;
  return loc;
}

Angle StepperCtrl::getEncoderAngle() {
  TickSection section;
  return calTable.fastReverseLookup(sampleAngle());
}

int64_t StepperCtrl::getCurrentAngle() { return getCurrentLocation() - zeroAngleOffset; }

int64_t StepperCtrl::getDesiredAngle() { return getDesiredLocation() - zeroAngleOffset; }

void StepperCtrl::setAngle(int64_t angle) {
  TickSection section;
  zeroAngleOffset = getCurrentLocation() - angle;
}

void StepperCtrl::setZero() {
  TickSection section;
  zeroAngleOffset = getCurrentLocation();
}

void StepperCtrl::updateLocTable(int64_t desiredLoc, int64_t currentLoc, Control_t* ptrCtrl) {
  TickSection section;
  recordLocation(micros(), desiredLoc, currentLoc, *ptrCtrl);
}

void StepperCtrl::recordLocation(uint32_t us, int64_t desiredLoc, int64_t currentLoc, const Control_t& ctrl) {
  const int32_t write = locWriteIndx;
  const int32_t next = write + 1 == N_DATA ? 0 : write + 1;
  if (next == locReadIndx) return;  // full: the oldest records stay
  volatile Location_t& rec = locs[write];
  const uint32_t zero = static_cast<uint32_t>(static_cast<uint64_t>(zeroAngleOffset));
  rec.microSecs = static_cast<int32_t>(us);
  rec.desiredLoc = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(desiredLoc)) - zero);
  rec.actualLoc = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(currentLoc)) - zero);
  rec.angle = static_cast<int32_t>(static_cast<uint32_t>(ctrl.angle) - zero);
  rec.ma = ctrl.ma;
  locWriteIndx = next;
}

int32_t StepperCtrl::getLocation(Location_t* ptrLoc) {
  TickSection section;
  if (locReadIndx == locWriteIndx) return -1;
  const volatile Location_t& rec = locs[locReadIndx];
  ptrLoc->microSecs = rec.microSecs;
  ptrLoc->desiredLoc = rec.desiredLoc;
  ptrLoc->actualLoc = rec.actualLoc;
  ptrLoc->angle = rec.angle;
  ptrLoc->ma = rec.ma;
  locReadIndx = (locReadIndx + 1) % N_DATA;
  return (locWriteIndx + N_DATA - locReadIndx) % N_DATA;
}

// ---- control laws -------------------------------------------------------------------------

void StepperCtrl::moveToAngle(int32_t a, uint32_t ma) {
  // The product may wrap: that drops whole multiples of 65536 phase units, whole cycles.
  const uint32_t phase =
      (static_cast<uint32_t>(static_cast<uint16_t>(a)) * static_cast<uint32_t>(motorParams.fullStepsPerRotation) *
           256u +
       32768u) /
      65536u;
  stepperDriver.move(static_cast<int32_t>(phase), ma > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ma));
}

namespace {

// The simple law's integral term: the accumulator (1024 x the term) held at a full step in its
// own scale. Only the low 32 bits of gain x error enter it.
int32_t simpleIntegral(SimpleLawState& s, int32_t ki, int64_t error, int32_t fullStep) {
  const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(low32OfProduct(ki, error)) +
                                           static_cast<uint32_t>(s.iTerm));
  const int32_t ti = sum / 1024;
  if (ti > fullStep) {
    s.iTerm = fullStep * 1024;
    return fullStep;
  }
  if (ti < -fullStep) {
    s.iTerm = -fullStep * 1024;
    return -fullStep;
  }
  s.iTerm = sum;
  return ti;
}

// fullStep * 90304 / error in double precision, truncated, as the large-error branches of the
// simple and position laws compute it. While |error| is below 2^24 the float conversion of the
// error is exact, and the numerator (below 2^53) and the quotient rounded to double truncate to
// the integer quotient itself: a non-integer N / E lies at least 1 / |E| from an integer,
// farther than its rounding error |N / E| * 2^-53 for any N below 2^53. So a division of
// integers gives the same result without the floating-point library.
int64_t largeErrorShare(int64_t numerator, int64_t error) {
  if (error > -(1 << 24) && error < (1 << 24) && numerator > -(int64_t{1} << 53) && numerator < (int64_t{1} << 53)) {
    if (intmath::fitsInt32(numerator)) return static_cast<int32_t>(numerator) / static_cast<int32_t>(error);
    return numerator / error;
  }
  return static_cast<int64_t>(static_cast<double>(numerator) / static_cast<double>(static_cast<float>(error)));
}

}  // namespace

// The simple law's usual tick, in 32-bit arithmetic: the error within the large-error edge,
// gains below 16, no home input, run and hold currents within 2^21 mA of each other and a full
// step below 1024 units. Under those bounds no product or sum below leaves 32 bits, and each
// step equals its 64-bit form in simpleGeneralTick; anything else returns false before changing
// any state, for the general code.
bool StepperCtrl::simpleUsualTick(int64_t error, int64_t currentLoc, int32_t fullStep, Control_t* ptrCtrl) {
  SimpleLawState& s = controllerState.simple;
  const int32_t kp = sPID.Kp, ki = sPID.Ki, kd = sPID.Kd;
  const int32_t lastError = s.lastError;
  // Currents below 0 count as 0; the span of two such currents fits 32 bits.
  const int32_t runSetting = motorParams.currentMa, holdSetting = motorParams.currentHoldMa;
  const int32_t run = runSetting < 0 ? 0 : runSetting, hold = holdSetting < 0 ? 0 : holdSetting;
  const int32_t span = run - hold;
  // Range checks as unsigned sums: x in [-k, k] when x + k, taken unsigned, is at most 2k.
  if (static_cast<uint64_t>(error) + static_cast<uint64_t>(kLargeError) > static_cast<uint64_t>(2 * kLargeError)) return false;
  if (static_cast<uint32_t>(kp) + 16383u > 32766u || static_cast<uint32_t>(kd) + 16383u > 32766u) return false;
  if (static_cast<uint32_t>(lastError) + ((1u << 30) - 1u) > (1u << 31) - 2u) return false;
  if (static_cast<uint32_t>(span) + ((1u << 21) - 1u) > (1u << 22) - 2u) return false;
  if (systemParams.homePin >= 0 || fullStep <= 0 || fullStep >= 1024) return false;

  const int32_t e = static_cast<int32_t>(error);
  const int32_t ti = simpleIntegral(s, ki, error, fullStep);

  const int32_t de = e - lastError;
  int32_t lead;
  if (de > -131072 && de < 131072) {
    lead = intmath::divPow2<10>(kp * e) + intmath::divPow2<10>(kd * de) + ti;  // each under 2^21
  } else {
    const int64_t d = static_cast<int32_t>(intmath::divPow2<10>(static_cast<int64_t>(kd) * de));
    const int64_t u = intmath::divPow2<10>(kp * e) + d + ti;
    lead = static_cast<int32_t>(u > fullStep ? fullStep : (u < -fullStep ? -fullStep : u));
  }
  if (lead > fullStep) lead = fullStep;
  if (lead < -fullStep) lead = -fullStep;
  const int32_t leadMagnitude = lead < 0 ? -lead : lead;

  // Hold current with no lead, run current at a full step of lead: |span| * leadMagnitude is
  // below 2^31, and hold plus the share stays between the two currents.
  int32_t ma = hold + span * leadMagnitude / fullStep;
  if (ma > run) ma = run;
  s.maxError = 0;
  s.probeCount = 0;

  const int32_t y = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(currentLoc)) + static_cast<uint32_t>(lead));
  ptrCtrl->angle = y;
  ptrCtrl->ma = ma;
  moveToAngle(y, static_cast<uint32_t>(ma));
  s.lastError = e;
  loopError = e;
  return true;
}

// Every other tick of the simple law, in 64-bit arithmetic (see simpleUsualTick); kept out of
// line so the usual tick does not pay for its stack frame.
__attribute__((noinline)) void StepperCtrl::simpleGeneralTick(int64_t error, int64_t currentLoc, int32_t fullStep, Control_t* ptrCtrl) {
  SimpleLawState& s = controllerState.simple;

  const int32_t ti = simpleIntegral(s, sPID.Ki, error, fullStep);

  int64_t u;
  if (magnitude(error) > kLargeError) {
    // Far off: the lead shrinks as the error grows, full step at kLargeError.
    u = largeErrorShare(static_cast<int64_t>(fullStep) * 90304, error);
  } else {
    const int32_t p = static_cast<int32_t>(intmath::divPow2<10>(intmath::mulSmall(sPID.Kp, error)));
    const int32_t d = static_cast<int32_t>(intmath::divPow2<10>(intmath::mulSmall(sPID.Kd, error - s.lastError)));
    u = static_cast<int64_t>(p) + d + ti;
  }
  if (u > fullStep) u = fullStep;
  if (u < -fullStep) u = -fullStep;
  // Held within a full step, the lead fits 32 bits.
  const int32_t lead = static_cast<int32_t>(u);
  const int32_t leadMagnitude = lead < 0 ? -lead : lead;

  // Hold current with no lead, run current at a full step of lead.
  const int64_t runMa = usableMa(motorParams.currentMa);
  const int64_t holdMa = usableMa(motorParams.currentHoldMa);
  const int64_t span = runMa - holdMa;
  int64_t ma;
  if (span > -(1 << 21) && span < (1 << 21)) {
    // The usual currents: the product fits 32 bits, and a 32-bit division is far cheaper
    // on the M0+ than a 64-bit one.
    ma = holdMa + static_cast<int32_t>(span) * leadMagnitude / fullStep;
  } else {
    ma = holdMa + span * leadMagnitude / fullStep;
  }
  if (ma > runMa) ma = runMa;

  const int32_t homePin = systemParams.homePin;
  if (homePin < 0) {
    s.maxError = 0;
    s.probeCount = 0;
  } else if (digitalRead(static_cast<uint32_t>(homePin)) != LOW) {
    s.lastProbeState = false;
  } else if (!s.lastProbeState) {
    s.maxMa = 0;
    s.probeCount = 1;
    s.lastProbeState = true;
  } else {
    if (s.probeCount < INT32_MAX) s.probeCount += 1;
    const int32_t n = s.probeCount;
    if (n > 6000 && n < 12000) {
      s.maxMa += ma;
      if (magnitude(error) > s.maxError) s.maxError = clampToInt32(magnitude(error));
    } else if (n > 12000) {
      ma = ((s.maxMa / 6000) * 9) / 10;  // 90 % of the mean current of the window
    }
  }

  const int32_t y =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(currentLoc)) + static_cast<uint32_t>(lead));
  const int32_t ma32 = clampToInt32(ma);
  ptrCtrl->angle = y;
  ptrCtrl->ma = ma32;
  moveToAngle(y, static_cast<uint32_t>(ma32));

  s.lastError = static_cast<int32_t>(static_cast<uint64_t>(error));
  loopError = s.lastError;
}

bool StepperCtrl::simpleFeedback(int64_t desiredLoc, int64_t currentLoc, Control_t* ptrCtrl) {
  SimpleLawState& s = controllerState.simple;
  if (enableFeedback) {
    const int32_t fullStep = intmath::fullStepAngle(motorParams.fullStepsPerRotation);
    const int64_t error = desiredLoc - currentLoc;
    if (!simpleUsualTick(error, currentLoc, fullStep, ptrCtrl)) simpleGeneralTick(error, currentLoc, fullStep, ptrCtrl);
  }

  // Error evaluation on the stored error, whether or not this tick drove the coils.
  const int32_t e = s.lastError;
  const uint32_t eMagnitude = e < 0 ? 0u - static_cast<uint32_t>(e) : static_cast<uint32_t>(e);
  const bool homing = s.probeCount > 12000;
  const int32_t limit = homing ? s.maxError : systemParams.errorLimit;
  const int32_t threshold = homing ? 10 : 46;
  if (limit < 0 || eMagnitude > static_cast<uint32_t>(limit)) {
    if (s.errorCount < INT32_MAX) s.errorCount += 1;
    return s.errorCount > threshold;
  }
  if (s.errorCount > 0) s.errorCount -= 1;
  stepperDriver.limitCurrent(99);
  return false;
}

bool StepperCtrl::pidFeedback(int64_t desiredLoc, int64_t currentLoc, Control_t* ptrCtrl) {
  PidLawState& s = controllerState.pid;
  if (!enableFeedback) {
    s.Iterm = 0;
    s.lastError = 0;
    return 0 > systemParams.errorLimit;
  }
  const int32_t fullStep = intmath::fullStepAngle(motorParams.fullStepsPerRotation);
  const int64_t error = desiredLoc - currentLoc;

  int64_t iterm = static_cast<int32_t>(static_cast<uint32_t>(low32OfProduct(pPID.Ki, error)) +
                                       static_cast<uint32_t>(s.Iterm));

  // Only pins above 0 count as a home input in this law.
  const int32_t homePin = systemParams.homePin;
  const bool homing = homePin > 0 && digitalRead(static_cast<uint32_t>(homePin)) == LOW;
  const int64_t ma = usableMa(homing ? motorParams.homeMa : motorParams.currentMa);

  if (iterm > ma * 1024) iterm = ma * 1024;
  if (iterm < -ma * 1024) iterm = -ma * 1024;
  s.Iterm = clampToInt32(iterm);

  int64_t U;
  if (magnitude(error) > kLargeError) {
    if (ma < (1 << 24)) {
      // The float product below is exact for such currents.
      U = largeErrorShare(ma * 1024 * 90304, error);
    } else {
      const float scaledMa = static_cast<float>(ma) * 1024.0f;
      U = static_cast<int64_t>(static_cast<double>(scaledMa) * 90304.0 /
                               static_cast<double>(static_cast<float>(error)));
    }
  } else {
    U = satAdd(satAdd(satMul(pPID.Kp, error), s.Iterm), satMul(pPID.Kd, error - s.lastError));
  }

  int64_t cur = (U == INT64_MIN ? INT64_MAX : magnitude(U)) >> 10;
  if (cur > ma) cur = ma;

  const int64_t y = U > 0 ? currentLoc + fullStep : currentLoc - fullStep;
  const int32_t y32 = static_cast<int32_t>(static_cast<uint64_t>(y));
  const int32_t cur32 = clampToInt32(cur);
  ptrCtrl->angle = y32;
  ptrCtrl->ma = cur32;
  moveToAngle(y32, static_cast<uint32_t>(cur32));

  s.lastError = static_cast<int32_t>(static_cast<uint64_t>(error));
  loopError = s.lastError;
  return magnitude(s.lastError) > systemParams.errorLimit;
}

bool StepperCtrl::vpidFeedback(int64_t /*desiredLoc*/, int64_t currentLoc, Control_t* ptrCtrl) {
  VelocityLawState& s = controllerState.velocity;
  if (!s.started) {
    s.lastY = getCurrentLocation();
    s.started = true;
  }
  const int64_t prev = s.lastY;
  s.lastY = currentLoc;

  if (!enableFeedback) {
    s.Iterm = 0;
    s.lastError = 0;
    return 0 > systemParams.errorLimit;
  }
  const int32_t fullStep = intmath::fullStepAngle(motorParams.fullStepsPerRotation);
  const int64_t runMa = usableMa(motorParams.currentMa);

  const int64_t v = satMul(currentLoc - prev, kTicksPerSecond);  // measured speed [angle units/s]
  const int64_t error = satAdd(velocity, v == INT64_MIN ? INT64_MAX : -v);

  int64_t iterm = satAdd(s.Iterm, satMul(vPID.Ki, error));
  const int64_t itermLimit = runMa << 26;
  if (iterm > itermLimit) iterm = itermLimit;
  if (iterm < -itermLimit) iterm = -itermLimit;
  s.Iterm = iterm;

  const int64_t U = satAdd(satAdd(satMul(vPID.Kp, error), s.Iterm), satMul(vPID.Kd, error - s.lastError));

  int64_t cur = (U == INT64_MIN ? INT64_MAX : magnitude(U)) >> 20;
  if (cur > runMa) cur = runMa;

  const int64_t y = U > 0 ? currentLoc + fullStep : currentLoc - fullStep;
  const int32_t y32 = static_cast<int32_t>(static_cast<uint64_t>(y));
  const int32_t cur32 = clampToInt32(cur);
  ptrCtrl->angle = y32;
  ptrCtrl->ma = cur32;
  moveToAngle(y32, static_cast<uint32_t>(cur32));

  s.lastError = static_cast<int32_t>(static_cast<uint64_t>(error));
  loopError = s.lastError;
  return magnitude(s.lastError) > systemParams.errorLimit;
}

bool StepperCtrl::torqueLoop(int64_t currentLoc, Control_t* ptrCtrl) {
  const int32_t fullStep = intmath::fullStepAngle(motorParams.fullStepsPerRotation);
  const int64_t runMa = usableMa(motorParams.currentMa);

  // runMa is an int32 setting made non-negative: the product fits 64 bits.
  int64_t y = intmath::divPow2<7>(intmath::mulWide(torque, static_cast<int32_t>(runMa)));
  if (systemParams.dirPinRotation == CW_ROTATION) y = -y;
  int64_t cur = magnitude(y);
  if (cur > runMa) cur = runMa;

  const int64_t angle = y > 0 ? currentLoc + fullStep : currentLoc - fullStep;
  const int32_t angle32 = static_cast<int32_t>(static_cast<uint64_t>(angle));
  const int32_t cur32 = clampToInt32(cur);
  ptrCtrl->ma = cur32;
  ptrCtrl->angle = angle32;
  moveToAngle(angle32, static_cast<uint32_t>(cur32));
  return false;
}

// ---- open-loop moves, enabling and re-synchronisation ------------------------------------

void StepperCtrl::updateStep(int dir, uint16_t steps) {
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
  if (enable) enableTCInterrupts();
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

Angle StepperCtrl::sampleMeanEncoder(int32_t numSamples) {
  if (numSamples <= 0) return Angle(0);
  int64_t sum = 0;
  int32_t prev = 0, lowest = 0, highest = 0;
  for (int32_t i = 0; i < numSamples; ++i) {
    const int16_t reading = encoder.readEncoderAngle();
    if (encoder.getError()) {
      Serial.println("AS5047 Error");
      delay(1000);
      return Angle(0);
    }
    int32_t x = static_cast<int32_t>(reading) * 4;
    if (i > 0) {
      // Keep a series that crosses zero continuous.
      const int32_t d = x - prev;
      if (d > 32768 || d < -32768) x += (x < prev) ? 65536 : -65536;
    }
    if (i == 0 || x < lowest) lowest = x;
    if (i == 0 || x > highest) highest = x;
    sum += x;
    prev = x;
  }
  const int64_t mean = sum / numSamples;
  SysLog(LOG_DEBUG, "%s %4d: min %d, max %d, mean %d", LOG_AT, static_cast<int>(lowest), static_cast<int>(highest),
         static_cast<int>(mean));
  return Angle(static_cast<int32_t>(mean));
}

// ---- start-up self-test and calibration --------------------------------------------------

stepCtrlError_t StepperCtrl::begin() {
  enableFeedback = false;
  velocity = 0;
  currentLocation = 0;
  numSteps = 0;
  updateParamsFromNVM();

  SysLog(LOG_DEBUG, "%s %4d: start up encoder", LOG_AT);
  if (!encoder.begin(PIN_ENCODER_CS)) return STEPCTRL_NO_ENCODER;

  SysLog(LOG_DEBUG, "%s %4d: cal table init", LOG_AT);
  calTable.init();

  startUpEncoder = static_cast<uint16_t>(getEncoderAngle());
  SysLog(LOG_WARNING, "WARNING:  %s %4d: start up encoder %d", LOG_AT, static_cast<int>(startUpEncoder));

  SysLog(LOG_DEBUG, "%s %4d: start stepper driver", LOG_AT);
  stepperDriver.begin();

  const bool measured = !nvmFlagValid(nvmImage()->motorParams.parametersVaild);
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
  } else {
    SysLog(LOG_DEBUG, "%s %4d: measuring step size", LOG_AT);
    float x = measureStepSize();
    if (x > -0.5f && x < 0.5f) {
      SysLog(LOG_ERROR, "ERROR:    %s %4d: Motor may not have power", LOG_AT);
      return STEPCTRL_NO_POWER;
    }
    SysLog(LOG_DEBUG, "%s %4d: Checking the motor parameters", LOG_AT);
    SysLog(LOG_WARNING, "WARNING:  %s %4d: NVM motor parameters are not set, we will update", LOG_AT);
    if (x > -1.5f && x < 1.5f) x = measureStepSize();

    motorParams.motorWiring = x > 0 ? 1 : 0;
    motorParams.fullStepsPerRotation = (x >= -1.2f && x <= 1.2f) ? 400 : 200;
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

  SysLog(LOG_DEBUG, "%s %4d: Motor params are now good", LOG_AT);
  SysLog(LOG_DEBUG, "%s %4d: fullSteps %d", LOG_AT, static_cast<int>(motorParams.fullStepsPerRotation));
  SysLog(LOG_DEBUG, "%s %4d: motorWiring %d", LOG_AT, static_cast<int>(motorParams.motorWiring));
  SysLog(LOG_DEBUG, "%s %4d: currentMa %d", LOG_AT, static_cast<int>(motorParams.currentMa));
  SysLog(LOG_DEBUG, "%s %4d: holdCurrentMa %d", LOG_AT, static_cast<int>(motorParams.currentHoldMa));
  SysLog(LOG_DEBUG, "%s %4d: homeMa %d", LOG_AT, static_cast<int>(motorParams.homeMa));
  SysLog(LOG_DEBUG, "%s %4d: homeHoldMa %d", LOG_AT, static_cast<int>(motorParams.homeHoldMa));

  updateParamsFromNVM();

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

    updateStep(0, 1);
    stepperDriver.move(phase + 128, motorParams.currentMa);
    delay(50);
    stepperDriver.move(phase + 256, motorParams.currentMa);
    delay(50);
    phase += 256;
    if (fourHundred) {
      // One entry every two full steps: the table spans one turn in 200 entries.
      delay(100);
      updateStep(0, 1);
      stepperDriver.move(phase + 128, motorParams.currentMa);
      delay(100);
      stepperDriver.move(phase + 256, motorParams.currentMa);
      phase += 256;
    }
  }
  calTable.saveToFlash();
  calTable.printCalTable();

  systemParams.microsteps = microstepsWere;
  motorReset();
  enableFeedback = feedbackWas;
  exitCriticalSection(p);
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

    updateStep(0, 1);
    stepperDriver.move(phase + 128, motorParams.currentMa);
    delay(50);
    stepperDriver.move(phase + 256, motorParams.currentMa);
    phase += 256;
    if (fourHundred) {
      delay(100);
      updateStep(0, 1);
      stepperDriver.move(phase + 128, motorParams.currentMa);
      delay(100);
      stepperDriver.move(phase + 256, motorParams.currentMa);
      phase += 256;
    }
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

void StepperCtrl::encoderDiagnostics(char* ptrStr) {
  TickSection section;
  encoder.diagnostics(ptrStr);
}
