// A two-phase hybrid stepper motor on the A4954's two bridges.
//
// Electrical angle x = N_r·θ, with N_r rotor teeth (50 for 200 full steps, 100 for 400). Coil A
// is on bridge 1, coil B on bridge 2; with the currents i_a, i_b as the bridges drive them:
//   torque   T = g·(K_t·(w·i_a·cos x − i_b·sin x) − T_detent·sin 4x)
//   back-EMF e_a = g·w·K_t·ω·cos x,  e_b = −g·K_t·ω·sin x,   L·di/dt = v − (R + R_DS)·i − e
//   J·dω/dt = T − B_eddy·ω − (T_hyst + T_bearing)·sgn ω − T_load
// where w = +1 for normal wiring and −1 when coil A's leads are swapped. So the currents
// (sin α, cos α) hold the rotor at x = α (at −α when reversed): a full step per quarter period,
// with the shaft at 0 on the phase-0 full step, which is where the rotor is at power-up.
// The holding torque is rated with both phases at rated current: T_hold = √2·K_t·I_rated.
//
// A real motor's full steps are not equally spaced: tooth pitch and magnetic asymmetry put the
// rotor's rest position on each full step a few percent of a step off the ideal, differently
// per step and without accumulating over a turn (MinebeaMitsumi quote ±5 % of a step at most,
// Oriental Motor ±3 arc minutes, 2.8 % of 1.8°). The model bends the electrical angle for it:
// x = N_r·θ − (π/2)·e(s), where s = θ·steps/2π counts full steps and e(s) goes smoothly
// (3f² − 2f³ between neighbours, flat on each step) through the step errors e_k, fractions of a
// step. The rotor then rests on full step k at θ = 2π·(k + e_k)/steps. The same bend scales
// torque and back-EMF by g = (dx/dθ)/N_r = 1 − de/ds, so energy is conserved.
//
// Defaults: the 17HS4401 (1.8°, 40 mm) from its MotionKing datasheet: 1.7 A, 1.5 Ω, 2.8 mH,
// 40 N·cm holding, 2.2 N·cm detent, 54 g·cm². No citable 0.9° datasheet was found; the 400-step
// variant is the same frame and winding with 100 rotor teeth.
//
// Losses, which set how a step rings down and what the motor gives at speed; neither is in the
// motor's datasheet and no public measurement of this motor's was found, so they are estimated:
// - Iron (the rotor magnet's bias flux swept through the stator teeth at the electrical
//   frequency, 50 or 100 times the shaft's): by Steinmetz's separation a hysteresis loss per
//   cycle (a torque independent of speed, T_hyst) and an eddy-current loss growing with the
//   square of the frequency (a torque growing with speed, B_eddy·ω). The estimate: about
//   0.1 kg of stator laminations of a common 0.5 mm grade (8 W/kg at 1.5 T, 50 Hz, three
//   fifths of it hysteresis loss at 50 Hz), with the teeth's flux swinging ±0.3 T as the rotor
//   teeth pass (loss ∝ B², so 0.04 of the grade's figure); all three inputs are assumed. At
//   50 Hz electrical (60 rpm) that is 19 mW of hysteresis and 13 mW of eddy loss: 3 mN·m of
//   hysteresis torque and 3.2e-4 N·m·s/rad of eddy drag (3.5 W at 1000 rpm). The bias flux
//   dominates the tooth flux in a hybrid motor, so the losses are taken as independent of the
//   coil currents; the 400-step motor sweeps its teeth twice as often, so its hysteresis torque
//   is doubled and its eddy drag quadrupled.
// - Bearings: two 5 mm deep-groove ball bearings by SKF's simplified friction moment
//   M = μ·P·d/2 with μ = 0.0015, under an assumed 20 N of preload and magnetic pull: 0.15 mN·m.
// Both torques that do not depend on speed also hold the rotor still (static friction).
//
// The state is integrated in fixed steps (10 µs of virtual time by default) on a grid that starts anew at
// every change of the inputs (pins, timers, supply, load). It is advanced lazily: a change of
// the inputs completes the interval up to that instant on the old inputs; a reading in between
// (the encoder, a trace) is computed from the last grid point without altering the trajectory,
// so what is observed never changes what happens. A motor at rest with settled currents is a
// fixed point of the step, so idle time costs nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "../chip/chip.h"
#include "a4954.h"

namespace sim {

struct StepperMotorParams {
  unsigned fullSteps = 200;
  double ratedAmps = 1.7;
  double holdingTorqueNm = 0.40;  // both phases at rated current
  double coilOhms = 1.5;
  double coilHenry = 2.8e-3;
  double detentTorqueNm = 0.022;
  double rotorInertiaKgM2 = 54e-7;
  double hysteresisNm = 3e-3;     // iron: hysteresis loss per electrical cycle, as a torque
  double eddyNmPerRadS = 3.2e-4;  // iron: eddy-current loss, as a drag proportional to speed
  double bearingNm = 1.5e-4;      // two ball bearings
  // Iron and bearing losses as friction: the part independent of speed, and the viscous part.
  double coulombNm() const { return hysteresisNm + bearingNm; }
  double viscousNmPerRadS() const { return eddyNmPerRadS; }
  // Rest position error of each full step, fractions of a step (empty: exact steps).
  std::vector<double> fullStepError;

  unsigned rotorTeeth() const { return fullSteps / 4; }
  double torqueConstant() const { return holdingTorqueNm / (std::sqrt(2.0) * ratedAmps); }  // N·m/A = V·s/rad
  double largestStepError() const;  // fraction of a step

  // The board's motor. The 200-step one is the unit the built-in calibration table was measured
  // on (motor_default_steps.h); the 400-step one has step errors of the same spread drawn from
  // a fixed seed. stepErrorScale multiplies the unit's step errors (0: exact steps).
  static StepperMotorParams nema17(unsigned fullSteps, double stepErrorScale = 1.0);
};

// What the board's motor model is beyond the motor's type: its own step errors and the
// integration step.
struct MotorUnitOptions {
  double stepErrorScale = 1.0;  // 1 = the unit's own step errors, 0 = exact full steps
  Nanos integrationStepNs = 10 * kUs;
};

enum class MotorWiring { Normal, Reversed };

class StepperMotor {
 public:
  static constexpr Nanos kDefaultStep = 10 * kUs;

  StepperMotor(Chip& chip, A4954& bridges, const StepperMotorParams& params, MotorWiring wiring,
               Nanos integrationStepNs = kDefaultStep);
  StepperMotor(const StepperMotor&) = delete;
  StepperMotor& operator=(const StepperMotor&) = delete;

  const StepperMotorParams& params() const { return params_; }
  MotorWiring wiring() const { return wiring_; }
  Nanos integrationStepNs() const { return step_; }
  // Where the rotor rests on full step k (any integer) with nothing but the coils on it.
  double fullStepRestRad(long k) const;

  // Ground truth at the chip's present time.
  double shaftAngleRad() const { return at(chip_.now()).theta; }  // multi-turn, continuous
  double shaftDegrees() const { return shaftAngleRad() * 180.0 / M_PI; }
  double speedRadS() const { return at(chip_.now()).omega; }
  double speedRpm() const { return speedRadS() * 60.0 / (2 * M_PI); }
  double coilAAmps() const { return at(chip_.now()).ia; }  // the sign bridge 1 drives
  double coilBAmps() const { return at(chip_.now()).ib; }
  double torqueNm() const;  // electromagnetic plus detent

  // A constant torque on the shaft against its positive direction.
  void setLoadTorque(double nm);
  double loadTorque() const { return loadNm_; }
  // End stops the shaft cannot pass (radians); without them it turns freely.
  void setHardStops(double minRad, double maxRad);
  void clearHardStops();
  // Puts the rotor somewhere, at rest (for tests and tools).
  void place(double thetaRad);
  // Couples the shaft to a speed-holding dynamometer: from now on it turns at omegaRadS from
  // thetaRad whatever the motor's torque (torqueNm() is what the dynamometer measures), until
  // releaseShaftDrive().
  void driveShaft(double thetaRad, double omegaRadS);
  void releaseShaftDrive();

  // Completes the interval up to now on the inputs that held during it.
  void commit();

  struct State {
    double ia = 0, ib = 0;        // A
    double theta = 0, omega = 0;  // rad, rad/s
    double alpha = 0;             // rad/s², the mean over the last step: the next one's predictor
    double vref[2] = {0, 0};      // V, after the board's RC filters
    bool stuck = true;            // held by static friction
    bool operator==(const State& o) const;
  };

 private:
  State at(Nanos t) const;
  // Steps of whole grid intervals up to t are kept; what lies past the last grid point is not.
  void advanceGrid(Nanos t) const;
  // One step of the integration. `onGrid` steps are the trajectory itself and move the
  // remembered trigonometry's anchor; a reading between grid points may use the anchor but never
  // moves it, so it leaves no trace.
  State step(const State& s, double dtS, bool onGrid) const;
  // sin and cos of the electrical angle: exactly where they were last anchored, and from there
  // by the angle-addition formulas with short series for the small difference, which is exact
  // to double precision within kSeriesRad of the anchor.
  void sinCos(double x, bool onGrid, double& s, double& c) const;
  double torqueAt(const State& s) const;
  // The electrical angle x and the factor g at a shaft angle (see above).
  struct Bend {
    double x, g;
  };
  Bend bend(double theta) const;
  double motorTorque(const Bend& b, double sinX, double cosX, double ia, double ib) const;  // electromagnetic plus detent
  State clampToStops(State n) const;

  Chip& chip_;
  A4954& bridges_;
  StepperMotorParams params_;
  MotorWiring wiring_;
  double kt_;
  Nanos step_;
  double loadNm_ = 0;
  bool stops_ = false;
  bool shaftDriven_ = false;
  double stopMin_ = 0, stopMax_ = 0;
  // The integration: state at stateTime_, on the grid stateTime_ + k·step_.
  mutable State state_;
  mutable Nanos stateTime_ = 0;
  mutable bool fixedPoint_ = false;
  mutable double anchorX_ = 0, anchorSin_ = 0, anchorCos_ = 1;
  mutable bool anchored_ = false;
};

}  // namespace sim
