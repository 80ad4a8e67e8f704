// The motor supply: VBB of the A4954, and the board's sense divider that brings it to PB08
// (AIN2). The divider is 1:101, so at 10 bits over 3.3 V one ADC count is 3.3 · 101 / 1024 =
// 0.32548828125 V of supply.
#pragma once

#include <functional>
#include <vector>

namespace sim {

class MotorSupply {
 public:
  static constexpr double kDividerRatio = 101.0;  // supply volts per volt at the ADC pin
  static constexpr double kMaxVolts = 60.0;

  explicit MotorSupply(double volts) : volts_(volts) {}
  MotorSupply(const MotorSupply&) = delete;
  MotorSupply& operator=(const MotorSupply&) = delete;

  double volts() const { return volts_; }
  // Listeners run before the change (to finish what ran on the old voltage) and after it.
  void setVolts(double volts);
  void beforeChange(std::function<void()> fn) { before_.push_back(std::move(fn)); }
  void afterChange(std::function<void()> fn) { after_.push_back(std::move(fn)); }

  // What the ADC pin sees.
  double senseVolts() const { return volts_ / kDividerRatio; }

 private:
  double volts_;
  std::vector<std::function<void()>> before_, after_;
};

}  // namespace sim
