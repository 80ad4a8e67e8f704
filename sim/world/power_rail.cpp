#include "power_rail.h"

#include <algorithm>

#include "../chip/sysctrl.h"

namespace sim {

PowerRail::PowerRail(Chip& chip) : chip_(chip), timer_([this](Nanos t) { step(t); }) {}

void PowerRail::set(double volts) {
  const bool changed = volts != volts_;
  volts_ = volts;
  // The devices on the rail first: the chip's own reaction may not return here.
  if (changed) {
    for (auto& fn : listeners_) fn();
  }
  chip_.sysctrl().setSupplyVolts(volts);
}

void PowerRail::on() {
  falling_ = false;
  chip_.scheduler().cancel(timer_);
  set(kNominalVolts);
}

void PowerRail::off() {
  falling_ = false;
  chip_.scheduler().cancel(timer_);
  set(0.0);
}

void PowerRail::startFall(double voltsPerSecond) {
  if (falling_ || volts_ < kMinOperatingVolts) return;
  falling_ = true;
  fallFrom_ = volts_;
  slope_ = voltsPerSecond;
  fallStart_ = chip_.now();
  chip_.scheduler().arm(timer_, chip_.now() + kStepNs);
  chip_.poke();
}

void PowerRail::step(Nanos now) {
  const double v = std::max(0.0, fallFrom_ - slope_ * static_cast<double>(now - fallStart_) / 1e9);
  if (v < kMinOperatingVolts) {
    falling_ = false;
    set(0.0);
    if (onCollapse) onCollapse();  // may end the firmware's run right here
    return;
  }
  // Armed first: the new level may reset the chip (a brown-out reset), which does not return here.
  chip_.scheduler().arm(timer_, now + kStepNs);
  set(v);
}

}  // namespace sim
