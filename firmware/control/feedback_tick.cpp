// The feedback tick: TC5 at about 6000 overflows a second, its handler with the ERROR output and
// the yellow LED, the tick itself (step count, encoder, running mean, the active law, the
// history record), and the critical sections that mask it.
#include <stdint.h>

#include "board/board.h"
#include "control/stepper_controller.h"
#include "control/stepper_controller_state.h"
#include "control/tick_section.h"
#include "drivers/steppin.h"
#include "orvik/core.h"
#include "orvik/cpu.h"
#include "orvik/regs/gclk.h"
#include "orvik/regs/port.h"
#include "orvik/regs/tc.h"
#include "support/int_math.h"

volatile bool TC5_ISR_Enabled = false;
volatile bool tickRunning = false;
ControllerState controllerState = {};

namespace {

// The feedback tick's timer, in its 16-bit counter view.
constexpr unsigned kTc5 = 5;

// The running mean is used while the measured location is within this of it.
constexpr int64_t kMeanWindow = 54;

// CTRL_PRECISE's field advance: 256ths of an angle unit of lead per 1/16 angle unit a tick of
// the commanded rate, i.e. two ticks of the rate (at 24 kHz STEP, 80 units a tick, 160 units or
// half a full step); measured on the default board with the following-error bench.
constexpr int32_t kAdvancePer256 = 32;

// The ERROR output (PA09) as the tick drives it: by single port writes on the IOBUS.
void driveErrorPin(bool level) {
  const IobusPin p = iobusPin(PIN_ERROR);
  p.port.PINCFG(p.bit).clear(sam::port::PINCFG_INEN_BIT);
  p.port.DIRSET().writeRaw(p.mask());
  p.set(level);
}

}  // namespace

// ---- critical section ---------------------------------------------------------------------

void disableTCInterrupts() {
  TC5_ISR_Enabled = false;
  sam::tc::INTENCLR(kTc5).write(sam::tc::INT_OVF);
}

void enableTCInterrupts() {
  TC5_ISR_Enabled = true;
  NVIC_EnableIRQ(TC5_IRQn);
  sam::tc::INTENSET(kTc5).write(sam::tc::INT_OVF);
}

bool enterCriticalSection() {
  const bool prev = TC5_ISR_Enabled;
  disableTCInterrupts();
  return prev;
}

void exitCriticalSection(bool prevState) {
  if (prevState) enableTCInterrupts();
}

// ---- feedback tick ------------------------------------------------------------------------

void setupTCInterrupts() {
  using namespace sam::tc;
  static_assert((sam::gclk::CLKCTRL_ID(kGclkIdTc4Tc5) | sam::gclk::CLKCTRL_GEN(0) | sam::gclk::CLKCTRL_CLKEN) == 0x401C);
  sam::gclk::CLKCTRL.writeRaw(0x401C);  // clock enable, generator 0 (48 MHz), TC4/TC5
  sam::waitWhile(sam::gclk::STATUS, sam::gclk::STATUS_SYNCBUSY);

  CTRLA(kTc5).clear(CTRLA_ENABLE);
  waitSync(kTc5);
  CTRLA(kTc5).set(CTRLA_MODE(MODE_COUNT16));
  waitSync(kTc5);
  CTRLA(kTc5).set(CTRLA_WAVEGEN(WAVEGEN_MFRQ));
  waitSync(kTc5);
  CTRLA(kTc5).set(CTRLA_PRESCALER(PRESCALER_DIV1));
  waitSync(kTc5);

  // MFRQ restarts after CC0: a period of 8001 cycles, 5999.25 ticks per second at 48 MHz.
  CC(kTc5, 0).writeRaw(8000);
  waitSync(kTc5);

  INTENSET(kTc5).write(INT_OVF);
  waitSync(kTc5);

  NVIC_SetPriority(TC5_IRQn, 2);
  NVIC_EnableIRQ(TC5_IRQn);

  CTRLA(kTc5).set(CTRLA_ENABLE);
  waitSync(kTc5);
}

extern "C" void TC5_Handler() {
  // Let the step-input and brown-out interrupts in while the tick runs.
  __enable_irq();
  if (!sam::tc::INTFLAG(kTc5).test(sam::tc::INT_OVF)) return;

  tickRunning = true;
  const bool error = stepperCtrl.processFeedback();
  tickRunning = false;
  YELLOW_LED(error);

  // The setting as loaded, not the flash record: a settings write erases the record's row for
  // most of its 16 ms, and the output would flip meanwhile.
  const bool errorLogic = stepperCtrl.systemParams.errorLogic != 0;
  driveErrorPin(error ? !errorLogic : errorLogic);

  sam::tc::INTFLAG(kTc5).write(sam::tc::INT_OVF);
}

void StepperCtrl::forgetCountedSteps() { controllerState.tick.lastSteps = getSteps(); }

// The running mean over about 32 ticks, 31/32 of the old one and 1/32 of the new; the location
// the law gets is the mean while the measured one is within kMeanWindow of it.
inline int64_t StepperCtrl::meanLocation(int64_t currentLoc) {
  TickState& t = controllerState.tick;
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
  return location;
}

// CTRL_PRECISE: a running mean over about 8 ticks kept in 1/8 units (M += x - floor(M / 8)),
// which settles where floor(M / 8) is the location itself, where the truncated mean above stops
// up to 47 units short of it; the shorter mean also lags the shaft less, and with the integral
// term on a shaft that sticks the longer one's lag keeps a hunt going (a tenth of a degree and
// more at a few rest positions on the default board). And the field advanced by the commanded
// rate: a current lags its reference more the faster the field turns, and the advance puts the
// torque back ahead of the rotor.
__attribute__((noinline)) int64_t StepperCtrl::preciseLocation(int64_t desiredLoc, int64_t currentLoc, int32_t* advanceOut) {
  PreciseTickState& p = controllerState.precise;
  if (!stepperDriver.mixedDecayOn()) stepperDriver.setMixedDecay(true);
  if (!p.started) {
    p.started = true;
    p.meanScaled = currentLoc * 8;
    p.lastDesired = desiredLoc;
    p.rate = 0;
  }
  int64_t location = currentLoc;
  const int64_t scaled = p.meanScaled;
  if (scaled > -(1 << 29) && scaled < (1 << 29) && currentLoc > -(1 << 25) && currentLoc < (1 << 25)) {
    // Within 512 turns of zero 8 x the mean and the sum fit 32 bits; the M0+ shifts 64-bit
    // values in a library call.
    const int32_t x = static_cast<int32_t>(currentLoc);
    const int32_t m = static_cast<int32_t>(scaled) + x - (static_cast<int32_t>(scaled) >> 3);
    p.meanScaled = m;
    const int32_t mean = m >> 3;
    if (x - mean >= -kMeanWindow && x - mean <= kMeanWindow) location = mean;
  } else {
    p.meanScaled = scaled + currentLoc - (scaled >> 3);
    const int64_t mean = p.meanScaled >> 3;
    if (currentLoc - mean >= -kMeanWindow && currentLoc - mean <= kMeanWindow) location = mean;
  }

  // The desired location's change a tick, held to a half turn a tick and smoothed over 8.
  const int64_t change64 = desiredLoc - p.lastDesired;
  p.lastDesired = desiredLoc;
  const int32_t change = change64 > 32767 ? 32767 : (change64 < -32767 ? -32767 : static_cast<int32_t>(change64));
  p.rate += (change * 16 - p.rate) >> 3;
  int32_t advance = intmath::divPow2<8>(p.rate * kAdvancePer256);
  const int32_t fullStep = intmath::fullStepAngle(motorParams.fullStepsPerRotation);
  if (advance > fullStep) advance = fullStep;
  if (advance < -fullStep) advance = -fullStep;
  *advanceOut = advance;
  return location;
}

// The first tick of another mode after CTRL_PRECISE (whose ticks keep the driver in mixed
// decay): the usual drive again, and the precise mode's mean started afresh when it comes back.
__attribute__((noinline)) void StepperCtrl::leavePrecise() {
  controllerState.precise.started = false;
  stepperDriver.setMixedDecay(false);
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

  int64_t location, lawDesired, lawLocation;
  if (systemParams.controllerMode == CTRL_PRECISE) {
    int32_t advance;
    location = preciseLocation(desiredLoc, currentLoc, &advance);
    // The field leads by the advance: both locations the law is handed move by it, so its
    // error (and all it derives from it) stays what it was and its field moves with them.
    lawDesired = desiredLoc + advance;
    lawLocation = location + advance;
  } else {
    if (stepperDriver.mixedDecayOn()) leavePrecise();
    location = meanLocation(currentLoc);
    lawDesired = desiredLoc;
    lawLocation = location;
  }

  Control_t ctrl = {0, 0};
  const bool result = applyControlLaw(lawDesired, lawLocation, &ctrl);

  // The record carries the time the encoder was read, the start of the tick.
  recordLocation(us, desiredLoc, location, ctrl);
  loopTimeus = static_cast<int32_t>(micros() - us);
  return result;
}
