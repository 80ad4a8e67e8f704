// The simple law (CTRL_SIMPLE): the field a share of a full step ahead of the shaft, from P, I and D
// of the position error, its current between the hold and run currents by that share; with a home
// input, the current measured in a window and then held to 90 % of its mean. Its error evaluation
// counts ticks over the limit and reports only a lasting error.
#include <stdint.h>

#include "control/law_math.h"
#include "control/stepper_controller.h"
#include "control/stepper_controller_state.h"
#include "orvik/core.h"

using namespace law;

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

  driveField(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(currentLoc)) + static_cast<uint32_t>(lead)),
             ma, ptrCtrl);

  s.lastError = keptError(error);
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
