#include "a4954.h"

#include <algorithm>
#include <cmath>

#include "../chip/pinmux.h"
#include "../chip/tcc.h"

namespace sim {

namespace {
constexpr int kFunctionE = 4, kFunctionF = 5;
constexpr int kTccCount = 3;  // TCC0..TCC2; the timers after them on function E are TCs

double sign(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }
}  // namespace

A4954Params A4954Params::unkind() {
  A4954Params p;
  p.blankTimeS = 4e-6;
  p.offTimeS = 16e-6;
  p.rdsOnOhms = 1.6;
  p.currentGain = {8.0, 10.0};
  p.senseOhms = {0.099, 0.101};
  return p;
}

double ChipWaveforms::dutyHigh(unsigned tcc, unsigned wo) const {
  Tcc& t = chip_.tcc(tcc);
  return wo < t.woCount() ? t.dutyHigh(wo) : 0.0;
}

void ChipWaveforms::onChange(std::function<void()> fn) {
  for (unsigned n = 0; n < kTccCount; ++n) chip_.tcc(n).onChange(fn);
}

A4954::A4954(Chip& chip, MotorSupply& supply, std::array<BridgePins, 2> pins, const A4954Params& params)
    : chip_(chip), supply_(supply), pins_(pins), params_(params) {
  for (const BridgePins& b : pins_) {
    for (PinId p : {b.in1, b.in2, b.vref}) chip_.port().addListener(p, this);
  }
  supply_.beforeChange([this] {
    if (before_) before_();
  });
  supply_.afterChange([this] { sample(); });
  sample();
}

A4954::~A4954() {
  for (const BridgePins& b : pins_) {
    for (PinId p : {b.in1, b.in2, b.vref}) chip_.port().removeListener(p, this);
  }
}

void A4954::attachWaveforms(WaveformOutputs* outputs) {
  changed();
  waveforms_ = outputs;
  if (waveforms_ != nullptr) waveforms_->onChange([this] { changed(); });
  sample();
}

void A4954::pinChanged(PinId) { changed(); }

void A4954::changed() {
  if (before_) before_();
  sample();
}

void A4954::setInputsPowered(bool powered) {
  if (powered == inputsPowered_) return;
  if (before_) before_();
  inputsPowered_ = powered;
  sample();
}

double A4954::highShare(PinId pin) const {
  if (!inputsPowered_) return 0.0;
  const int fn = chip_.port().function(pin);
  if (fn == kFunctionE || fn == kFunctionF) {
    const PinFunctions& f = pinFunctions(pin);
    const int timer = fn == kFunctionE ? f.timerE : f.timerF;
    const int wo = fn == kFunctionE ? f.woE : f.woF;
    if (timer >= 0 && timer < kTccCount && wo >= 0) {
      if (waveforms_ == nullptr) return 0.0;
      return std::clamp(waveforms_->dutyHigh(static_cast<unsigned>(timer), static_cast<unsigned>(wo)), 0.0, 1.0);
    }
  }
  return chip_.port().level(pin) ? 1.0 : 0.0;
}

void A4954::sample() {
  for (size_t b = 0; b < pins_.size(); ++b) {
    const double p = highShare(pins_[b].in1), q = highShare(pins_[b].in2);
    Drive& d = drive_[b];
    d.brakeShare = std::min(p, q);
    d.forwardShare = std::max(0.0, p - q);
    d.reverseShare = std::max(0.0, q - p);
    d.coastShare = 1.0 - std::max(p, q);
    d.vrefTargetVolts = highShare(pins_[b].vref) * params_.logicHighVolts;
  }
  vbb_ = supply_.volts();
  if (vbb_ < params_.uvloFallVolts) enabled_ = false;
  if (vbb_ >= params_.uvloRiseVolts) enabled_ = true;
}

double A4954::decay(double x, size_t slot) const {
  auto& memo = decayMemo_[slot];
  if (memo.first != x) memo = {x, std::exp(-x)};
  return memo.second;
}

double A4954::advanceVref(unsigned bridge, double vrefVolts, double dtS, size_t slot) const {
  const double target = drive_.at(bridge).vrefTargetVolts;
  const double v = target + (vrefVolts - target) * decay(dtS / params_.vrefFilterTauS, slot == 0 ? 0 : 2);
  // Settled to within a nanovolt is settled: the motor may then skip steps that change nothing.
  return std::fabs(v - target) < 1e-9 ? target : v;
}

double A4954::advanceCurrent(unsigned bridge, double amps, double vrefVolts, double emfVolts, double coilOhms,
                             double coilHenry, double dtS) const {
  const double r = coilOhms + params_.rdsOnOhms;
  const double fall = decay(dtS * r / coilHenry, 1);
  const auto evolve = [&](double volts) {
    const double settled = (volts - emfVolts) / r;
    const double i = settled + (amps - settled) * fall;
    return std::fabs(i - settled) < 1e-12 ? settled : i;
  };
  // While coasting the current flows back to VBB through two body diodes, so the coil sees
  // the supply plus two diode drops against it, until the current has fallen to zero.
  const double clampVolts = std::max(vbb_, 0.0) + 2 * params_.bodyDiodeVolts;
  const auto coastVolts = [&](double i) {
    if (i != 0) return -sign(i) * clampVolts;
    return std::clamp(emfVolts, -clampVolts, clampVolts);  // no current until the EMF beats the diodes
  };

  Drive d = drive_.at(bridge);
  if (!enabled_) d = Drive{0, 0, 0, 1, 0};
  const double driveShare = d.forwardShare - d.reverseShare;
  const double undriven = evolve(d.coastShare * coastVolts(amps));
  if (driveShare == 0) {
    // Braking and coasting only: a coasting current stops at zero rather than reversing.
    if (d.coastShare > 0 && amps != 0 && sign(undriven) != sign(amps)) return 0.0;
    return undriven;
  }

  const double dir = sign(driveShare);
  const double driven = evolve(driveShare * vbb_ + d.coastShare * coastVolts(amps));
  const double trip = tripAmps(bridge, vrefVolts);
  // At the trip level the bridge sits in slow decay for the off time, so the mean current is
  // half that dip below the trip.
  const double dipAmps = params_.offTimeS * std::max(0.0, r * trip + dir * emfVolts) / coilHenry;
  const double regulated = std::max(0.0, trip - dipAmps / 2);
  if (dir * driven <= regulated) return driven;
  // The comparator is blind for the blank time after the bridge turns on, so every cycle of
  // the regulation drives for at least that long before its off time: at least that share of
  // the drive is left above the trip, whatever the reference (0 V included). Below the current
  // it holds (the supply's share over the coil's resistance at standstill) the bridge cannot
  // regulate; a generating motor can push the current higher still.
  const double minShare = params_.blankTimeS / (params_.blankTimeS + params_.offTimeS);
  const double leastDriven =
      minShare > 0 ? evolve(minShare * driveShare * vbb_ + d.coastShare * coastVolts(amps)) : undriven;
  if (dir * leastDriven > regulated) return leastDriven;
  return dir * regulated;
}

}  // namespace sim
