// The board's 3.3 V rail, as the chip's brown-out detector and its supply minimum see it.
//
// The rail comes from a regulator fed by the motor supply (or USB). When the input is cut it
// holds while the bulk capacitance behind the regulator drains into the board's load; the model
// lets it fall at a constant rate, by default 30 V/s: from the BOD33 level 48 threshold (3.06 V)
// to the SAMD21's minimum supply of 1.62 V (datasheet operating conditions) that is 48 ms of
// hold-up, an assumption for a board of this kind (a property of the board, not of the chip).
// Below 1.62 V the chip stops: power is lost.
#pragma once

#include <functional>
#include <vector>

#include "../chip/chip.h"
#include "../chip/sysctrl.h"

namespace sim {

class PowerRail {
 public:
  static constexpr double kNominalVolts = 3.3;
  static constexpr double kMinOperatingVolts = Sysctrl::kMinOperatingVolts;
  static constexpr double kDefaultFallVoltsPerSecond = 30.0;
  static constexpr Nanos kStepNs = 10 * kUs;  // resolution of a fall

  explicit PowerRail(Chip& chip);
  PowerRail(const PowerRail&) = delete;
  PowerRail& operator=(const PowerRail&) = delete;

  double volts() const { return volts_; }
  bool falling() const { return falling_; }
  // At once to 3.3 V, or to 0 V.
  void on();
  void off();
  // The supply behind the regulator is cut: the rail falls from where it is at `voltsPerSecond`.
  void startFall(double voltsPerSecond = kDefaultFallVoltsPerSecond);
  // Called once when a fall takes the rail below the chip's minimum supply.
  std::function<void()> onCollapse;
  // `fn` runs whenever the rail's voltage changes (the devices it feeds look at it again).
  void onChange(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }

 private:
  void set(double volts);
  void step(Nanos now);

  Chip& chip_;
  double volts_ = 0.0;
  double fallFrom_ = 0.0, slope_ = 0.0;
  Nanos fallStart_ = 0;
  bool falling_ = false;
  std::vector<std::function<void()>> listeners_;
  Timer timer_;
};

}  // namespace sim
