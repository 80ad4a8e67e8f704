#include "stepper_motor.h"

#include <algorithm>
#include <iterator>

#include "encoder_profile.h"
#include "motor_default_steps.h"

namespace sim {

namespace {
double sign(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }
constexpr double kNsToS = 1e-9;

// Step errors of the same spread as the default unit's (0.7 % of a step, within ±2 % before
// step 0 is made the reference), from a fixed seed.
std::vector<double> drawnStepErrors(unsigned steps, uint64_t seed) {
  EncoderNoise g(seed);
  std::vector<double> e(steps);
  for (double& v : e) v = std::clamp(0.007 * g.gaussian(), -0.02, 0.02);
  const double e0 = e[0];
  for (double& v : e) v -= e0;
  return e;
}
}  // namespace

StepperMotorParams StepperMotorParams::nema17(unsigned fullSteps, double stepErrorScale) {
  StepperMotorParams p;
  p.fullSteps = fullSteps;
  // The iron's losses follow the electrical frequency, N_r times the shaft's.
  const double sweeps = fullSteps / 200.0;
  p.hysteresisNm *= sweeps;
  p.eddyNmPerRadS *= sweeps * sweeps;
  if (stepErrorScale != 0) {
    constexpr unsigned kDefaultSteps = std::size(motor_default::kFullStepErrorFraction);
    if (fullSteps == kDefaultSteps) {
      p.fullStepError.assign(std::begin(motor_default::kFullStepErrorFraction),
                             std::end(motor_default::kFullStepErrorFraction));
    } else {
      p.fullStepError = drawnStepErrors(fullSteps, 400);
    }
    for (double& e : p.fullStepError) e *= stepErrorScale;
  }
  return p;
}

double StepperMotorParams::largestStepError() const {
  double m = 0;
  for (double e : fullStepError) m = std::max(m, std::fabs(e));
  return m;
}

bool StepperMotor::State::operator==(const State& o) const {
  return ia == o.ia && ib == o.ib && theta == o.theta && omega == o.omega && alpha == o.alpha && vref[0] == o.vref[0] &&
         vref[1] == o.vref[1] && stuck == o.stuck;
}

StepperMotor::StepperMotor(Chip& chip, A4954& bridges, const StepperMotorParams& params, MotorWiring wiring,
                           Nanos integrationStepNs)
    : chip_(chip),
      bridges_(bridges),
      params_(params),
      wiring_(wiring),
      kt_(params.torqueConstant()),
      step_(std::max<Nanos>(integrationStepNs, 1)) {
  if (!params_.fullStepError.empty() && params_.fullStepError.size() != params_.fullSteps) {
    params_.fullStepError.resize(params_.fullSteps, 0.0);
  }
  stateTime_ = chip_.now();
  bridges_.beforeInputChange([this] { commit(); });
}

void StepperMotor::sinCos(double x, bool onGrid, double& s, double& c) const {
  constexpr double kSeriesRad = 0.2;
  const double d = x - anchorX_;
  if (!anchored_ || std::fabs(d) > kSeriesRad) {
    if (!onGrid) {  // a reading between grid points leaves the anchor to the trajectory
      s = std::sin(x);
      c = std::cos(x);
      return;
    }
    anchorX_ = x;
    anchorSin_ = std::sin(x);
    anchorCos_ = std::cos(x);
    anchored_ = true;
    s = anchorSin_;
    c = anchorCos_;
    return;
  }
  // sin d and cos d to d^9 and d^10: the next terms are below 1e-18 at 0.2 rad.
  const double d2 = d * d;
  const double sd = d * (1 - d2 / 6 * (1 - d2 / 20 * (1 - d2 / 42 * (1 - d2 / 72))));
  const double cd = 1 - d2 / 2 * (1 - d2 / 12 * (1 - d2 / 30 * (1 - d2 / 56 * (1 - d2 / 90))));
  s = anchorSin_ * cd + anchorCos_ * sd;
  c = anchorCos_ * cd - anchorSin_ * sd;
}

void StepperMotor::advanceGrid(Nanos t) const {
  if (t <= stateTime_) return;
  Nanos steps = (t - stateTime_) / step_;
  if (fixedPoint_) {
    stateTime_ += steps * step_;
    return;
  }
  const double h = static_cast<double>(step_) * kNsToS;
  for (; steps > 0; --steps) {
    const State next = step(state_, h, true);
    stateTime_ += step_;
    if (next == state_) {
      fixedPoint_ = true;
      stateTime_ += (steps - 1) * step_;
      return;
    }
    state_ = next;
  }
}

StepperMotor::State StepperMotor::at(Nanos t) const {
  advanceGrid(t);
  if (t <= stateTime_ || fixedPoint_) return state_;
  return step(state_, static_cast<double>(t - stateTime_) * kNsToS, false);
}

void StepperMotor::commit() {
  const Nanos t = chip_.now();
  advanceGrid(t);
  if (t > stateTime_ && !fixedPoint_) state_ = step(state_, static_cast<double>(t - stateTime_) * kNsToS, true);
  if (t > stateTime_) stateTime_ = t;
  fixedPoint_ = false;
}

StepperMotor::Bend StepperMotor::bend(double theta) const {
  const double x = params_.rotorTeeth() * theta;
  const std::vector<double>& e = params_.fullStepError;
  if (e.empty()) return {x, 1.0};
  const double s = theta * params_.fullSteps / (2 * M_PI);
  const double k = std::floor(s);
  const double f = s - k;
  const long n = static_cast<long>(params_.fullSteps);
  long i = static_cast<long>(k) % n;
  if (i < 0) i += n;
  const double e0 = e[static_cast<size_t>(i)], e1 = e[static_cast<size_t>((i + 1) % n)];
  const double err = e0 + (e1 - e0) * f * f * (3 - 2 * f);
  const double slope = (e1 - e0) * 6 * f * (1 - f);
  return {x - M_PI / 2 * err, 1.0 - slope};
}

double StepperMotor::fullStepRestRad(long k) const {
  const long n = static_cast<long>(params_.fullSteps);
  double e = 0;
  if (!params_.fullStepError.empty()) e = params_.fullStepError[static_cast<size_t>(((k % n) + n) % n)];
  return 2 * M_PI * (static_cast<double>(k) + e) / params_.fullSteps;
}

double StepperMotor::torqueAt(const State& s) const {
  const Bend b = bend(s.theta);
  return motorTorque(b, std::sin(b.x), std::cos(b.x), s.ia, s.ib);
}

double StepperMotor::torqueNm() const { return torqueAt(at(chip_.now())); }

double StepperMotor::motorTorque(const Bend& b, double sx, double cx, double ia, double ib) const {
  const double w = wiring_ == MotorWiring::Normal ? 1.0 : -1.0;
  const double sin4x = 4 * sx * cx * (cx * cx - sx * sx);
  return b.g * (kt_ * (w * ia * cx - ib * sx) - params_.detentTorqueNm * sin4x);
}

// One step of the implicit midpoint rule, explicit where it can be: the rotor's angle and speed
// half-way through the step are predicted from the last step's acceleration; the back-EMF of that
// midpoint drives the coils over the whole step (exactly, as a first-order circuit with the
// bridge's voltage); the torque of the mean current at the midpoint angle
// accelerates the rotor, and the angle advances by the mean of the two speeds. Second order in
// the step, so halving it quarters the error.
StepperMotor::State StepperMotor::step(const State& s, double dt, bool onGrid) const {
  const double w = wiring_ == MotorWiring::Normal ? 1.0 : -1.0;
  const double j = params_.rotorInertiaKgM2, tc = params_.coulombNm(), bv = params_.viscousNmPerRadS();
  const double half = dt / 2;

  double thetaMid = s.theta, omegaMid = 0;
  if (shaftDriven_) {
    omegaMid = s.omega;
    thetaMid = s.theta + half * s.omega;
  } else if (!s.stuck) {
    omegaMid = s.omega + half * s.alpha;
    thetaMid = s.theta + half * (s.omega + omegaMid) / 2;
  }
  const Bend b = bend(thetaMid);
  double sx, cx;
  sinCos(b.x, onGrid, sx, cx);
  const double ktg = kt_ * b.g;

  State n = s;
  const double emfA = w * ktg * omegaMid * cx;
  const double emfB = -ktg * omegaMid * sx;
  // Where the regulation holds a current, it holds it at the trip level VREF sets; the step
  // ends there at the trip level of its end.
  n.vref[0] = bridges_.advanceVref(0, s.vref[0], dt);
  n.vref[1] = bridges_.advanceVref(1, s.vref[1], dt);
  n.ia = bridges_.advanceCurrent(0, s.ia, n.vref[0], emfA, params_.coilOhms, params_.coilHenry, dt);
  n.ib = bridges_.advanceCurrent(1, s.ib, n.vref[1], emfB, params_.coilOhms, params_.coilHenry, dt);

  if (shaftDriven_) {
    n.theta = s.theta + dt * s.omega;
    return n;
  }
  const double pushNm = motorTorque(b, sx, cx, (s.ia + n.ia) / 2, (s.ib + n.ib) / 2) - loadNm_;  // all but friction

  n.alpha = 0;
  if (s.stuck) {
    if (std::fabs(pushNm) <= tc) {
      n.omega = 0;
      return n;
    }
    n.stuck = false;
    n.omega = dt * (pushNm - tc * sign(pushNm)) / j;
  } else {
    const double omega = s.omega + dt * (pushNm - bv * omegaMid - tc * sign(omegaMid)) / j;
    if (sign(omega) != sign(s.omega) && std::fabs(pushNm) <= tc) {
      // Coming to rest where static friction can hold it.
      n.omega = 0;
      n.stuck = true;
      return clampToStops(n);
    }
    n.omega = omega;
  }
  n.alpha = (n.omega - s.omega) / dt;
  n.theta = s.theta + dt * (s.omega + n.omega) / 2;
  return clampToStops(n);
}

StepperMotor::State StepperMotor::clampToStops(State n) const {
  if (stops_ && (n.theta <= stopMin_ || n.theta >= stopMax_)) {
    n.theta = std::clamp(n.theta, stopMin_, stopMax_);
    n.omega = 0;
    n.alpha = 0;
    n.stuck = true;
  }
  return n;
}

void StepperMotor::setLoadTorque(double nm) {
  commit();
  loadNm_ = nm;
}

void StepperMotor::setHardStops(double minRad, double maxRad) {
  commit();
  stops_ = true;
  stopMin_ = std::min(minRad, maxRad);
  stopMax_ = std::max(minRad, maxRad);
  if (state_.theta < stopMin_ || state_.theta > stopMax_) {
    state_.theta = std::clamp(state_.theta, stopMin_, stopMax_);
    state_.omega = 0;
    state_.alpha = 0;
    state_.stuck = true;
  }
}

void StepperMotor::clearHardStops() {
  commit();
  stops_ = false;
}

void StepperMotor::driveShaft(double thetaRad, double omegaRadS) {
  commit();
  shaftDriven_ = true;
  state_.theta = thetaRad;
  state_.omega = omegaRadS;
  state_.alpha = 0;
  state_.stuck = false;
}

void StepperMotor::releaseShaftDrive() {
  commit();
  shaftDriven_ = false;
  state_.stuck = state_.omega == 0;
}

void StepperMotor::place(double thetaRad) {
  commit();
  state_.theta = thetaRad;
  state_.omega = 0;
  state_.alpha = 0;
  state_.stuck = true;
}

}  // namespace sim
