#include "motor_supply.h"

namespace sim {

void MotorSupply::setVolts(double volts) {
  if (volts == volts_) return;
  for (auto& fn : before_) fn();
  volts_ = volts;
  for (auto& fn : after_) fn();
}

}  // namespace sim
