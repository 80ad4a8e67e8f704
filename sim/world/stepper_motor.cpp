#include "stepper_motor.h"

#include <algorithm>

namespace sim {

namespace {
double sign(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }
constexpr double kNsToS = 1e-9;
}  // namespace

StepperMotorParams StepperMotorParams::nema17(unsigned fullSteps) {
  StepperMotorParams p;
  p.fullSteps = fullSteps;
  return p;
}

bool StepperMotor::State::operator==(const State& o) const {
  return ia == o.ia && ib == o.ib && theta == o.theta && omega == o.omega && vref[0] == o.vref[0] &&
         vref[1] == o.vref[1] && stuck == o.stuck;
}

StepperMotor::StepperMotor(Chip& chip, A4954& bridges, const StepperMotorParams& params, MotorWiring wiring)
    : chip_(chip), bridges_(bridges), params_(params), wiring_(wiring), kt_(params.torqueConstant()) {
  stateTime_ = chip_.now();
  bridges_.beforeInputChange([this] { commit(); });
}

void StepperMotor::advanceGrid(Nanos t) const {
  if (t <= stateTime_) return;
  Nanos steps = (t - stateTime_) / kStep;
  if (fixedPoint_) {
    stateTime_ += steps * kStep;
    return;
  }
  const double h = static_cast<double>(kStep) * kNsToS;
  for (; steps > 0; --steps) {
    const State next = step(state_, h);
    stateTime_ += kStep;
    if (next == state_) {
      fixedPoint_ = true;
      stateTime_ += (steps - 1) * kStep;
      return;
    }
    state_ = next;
  }
}

StepperMotor::State StepperMotor::at(Nanos t) const {
  advanceGrid(t);
  if (t <= stateTime_ || fixedPoint_) return state_;
  return step(state_, static_cast<double>(t - stateTime_) * kNsToS);
}

void StepperMotor::commit() {
  const Nanos t = chip_.now();
  advanceGrid(t);
  if (t > stateTime_ && !fixedPoint_) state_ = step(state_, static_cast<double>(t - stateTime_) * kNsToS);
  if (t > stateTime_) stateTime_ = t;
  fixedPoint_ = false;
}

double StepperMotor::torqueAt(const State& s) const {
  const double x = params_.rotorTeeth() * s.theta;
  const double sx = std::sin(x), cx = std::cos(x);
  const double w = wiring_ == MotorWiring::Normal ? 1.0 : -1.0;
  const double sin4x = 4 * sx * cx * (cx * cx - sx * sx);
  return kt_ * (w * s.ia * cx - s.ib * sx) - params_.detentTorqueNm * sin4x;
}

double StepperMotor::torqueNm() const { return torqueAt(at(chip_.now())); }

StepperMotor::State StepperMotor::step(const State& s, double dt) const {
  const double x = params_.rotorTeeth() * s.theta;
  const double sx = std::sin(x), cx = std::cos(x);
  const double w = wiring_ == MotorWiring::Normal ? 1.0 : -1.0;

  State n = s;
  const double emfA = w * kt_ * s.omega * cx;
  const double emfB = -kt_ * s.omega * sx;
  n.ia = bridges_.advanceCurrent(0, s.ia, s.vref[0], emfA, params_.coilOhms, params_.coilHenry, dt);
  n.ib = bridges_.advanceCurrent(1, s.ib, s.vref[1], emfB, params_.coilOhms, params_.coilHenry, dt);
  n.vref[0] = bridges_.advanceVref(0, s.vref[0], dt);
  n.vref[1] = bridges_.advanceVref(1, s.vref[1], dt);

  const double sin4x = 4 * sx * cx * (cx * cx - sx * sx);
  const double motorNm = kt_ * (w * n.ia * cx - n.ib * sx) - params_.detentTorqueNm * sin4x;
  const double pushNm = motorNm - loadNm_;  // everything but friction
  const double j = params_.rotorInertiaKgM2, tc = params_.coulombNm;

  if (s.stuck) {
    if (std::fabs(pushNm) <= tc) {
      n.omega = 0;
      return n;
    }
    n.stuck = false;
    n.omega = dt * (pushNm - tc * sign(pushNm)) / j;
  } else {
    const double omega = s.omega + dt * (pushNm - params_.viscousNmPerRadS * s.omega - tc * sign(s.omega)) / j;
    if (sign(omega) != sign(s.omega) && std::fabs(pushNm) <= tc) {
      // Coming to rest where static friction can hold it.
      n.omega = 0;
      n.stuck = true;
      return n;
    }
    n.omega = omega;
  }
  n.theta = s.theta + dt * n.omega;
  if (stops_ && (n.theta <= stopMin_ || n.theta >= stopMax_)) {
    n.theta = std::clamp(n.theta, stopMin_, stopMax_);
    n.omega = 0;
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
    state_.stuck = true;
  }
}

void StepperMotor::clearHardStops() {
  commit();
  stops_ = false;
}

void StepperMotor::place(double thetaRad) {
  commit();
  state_.theta = thetaRad;
  state_.omega = 0;
  state_.stuck = true;
}

}  // namespace sim
