// What the default (faithful) board's power stage does to positioning, for the tests that
// measure the shaft at rest. The A4954 drives every cycle of its current regulation for at least
// its blank time, so a driven coil carries at least V_BB · t_blank / (t_blank + t_off) over its
// resistance however small a current the firmware asks of it: the field of every microstep near
// a full step is bent away from the full step, by up to atan(floor / I) electrical for a coil
// current I. The default law's proportional lead (0.9 of the error) then cannot pull the rotor
// onto a commanded position within that band of a full step: it rests where the bent field
// holds it, off by as much as the bend. The figures come from the models' own parameters.
#pragma once

#include <cmath>

#include "virtual_board/virtual_board.h"
#include "world/a4954.h"
#include "world/stepper_motor.h"

namespace testing_orvik {

// The bridge's least current at standstill [A].
inline double floorAmps(double supplyVolts) {
  const sim::A4954Params b = sim::A4954Params::typical();
  const sim::StepperMotorParams m = sim::StepperMotorParams::nema17(200);
  return supplyVolts * b.blankTimeS / (b.blankTimeS + b.offTimeS) / (m.coilOhms + b.rdsOnOhms);
}

// The same board with the floor taken away (an ideal comparator, as --blank-time 0): for tests
// of what the firmware asks of the power stage, where the floor would hide it.
inline sim::VirtualBoardOptions withoutCurrentFloor(sim::VirtualBoardOptions o) {
  o.world.bridgeParams.blankTimeS = 0;
  return o;
}

// The largest rest error [degrees] near a full step with the other coil at `amps` (the default
// hold current is 0.5 A): the bend of the field, as a share of a full step.
inline double restErrorBoundDeg(unsigned fullSteps, double supplyVolts = 12, double amps = 0.5) {
  const double bendFullSteps = std::atan(floorAmps(supplyVolts) / amps) / (M_PI / 2);
  return bendFullSteps * 360.0 / fullSteps;
}

}  // namespace testing_orvik
