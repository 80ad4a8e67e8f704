#include "motor_rig.h"

#include <algorithm>
#include <cmath>


namespace sim {

namespace {
// PORT registers (datasheet: PORT register summary).
constexpr uint32_t kPortBase = 0x41004400;
constexpr uint32_t OUTCLR = 0x14, OUTSET = 0x18, DIRSET = 0x08, PMUX0 = 0x30, PINCFG0 = 0x40;
constexpr uint8_t PINCFG_PMUXEN = 1;
constexpr uint8_t kFunctionE = 4, kFunctionF = 5;

struct BridgeWiring {
  PinId in1, in2, vref;
  unsigned vrefWo;     // TCC1 output on the VREF pin
  uint8_t vrefFunction;
  unsigned chopWo;     // TCC0 output on IN2
  uint8_t chopFunction;
};
// As World wires them: IN1 = input B, IN2 = input A (see world.cpp).
const BridgeWiring kBridges[2] = {
    {wiring::BRIDGE1_B, wiring::BRIDGE1_A, wiring::VREF1, 1, kFunctionE, 1, kFunctionE},  // PA05 E = TCC0 WO[1]
    {wiring::BRIDGE2_B, wiring::BRIDGE2_A, wiring::VREF2, 2, kFunctionF, 5, kFunctionF},  // PA15 F = TCC0 WO[5]
};
}  // namespace

void FunctionGenerator::set(unsigned tcc, unsigned wo, double duty) {
  if (duty_.at(tcc).at(wo) == duty) return;
  duty_[tcc][wo] = duty;
  for (auto& fn : listeners_) fn();
}

MotorRig::MotorRig(const WorldOptions& options) {
  world_ = std::make_unique<World>(chip_, options, 1);
  world_->bridges().attachWaveforms(&tcc_);
  for (const BridgeWiring& b : kBridges) {
    for (PinId p : {b.in1, b.in2}) {
      writePort(p, OUTCLR);
      writePort(p, DIRSET);
    }
    route(b.vref, b.vrefFunction);
  }
}

void MotorRig::writePort(PinId pin, uint32_t offset) {
  chip_.write(kPortBase + 0x80 * (pin / 32) + offset, 1u << (pin % 32), 4);
}

void MotorRig::route(PinId pin, uint8_t function) {
  const uint32_t group = kPortBase + 0x80 * (pin / 32);
  const unsigned bit = pin % 32;
  const uint32_t pmux = group + PMUX0 + bit / 2;
  const uint32_t old = chip_.read(pmux, 1);
  chip_.write(pmux, (bit & 1) ? (old & 0x0F) | (function << 4) : (old & 0xF0) | function, 1);
  chip_.write(group + PINCFG0 + bit, function == 0xFF ? 0 : PINCFG_PMUXEN, 1);
}

void MotorRig::setInputs(unsigned bridge, int in1, int in2) {
  const BridgeWiring& b = kBridges[bridge];
  const PinId pins[2] = {b.in1, b.in2};
  const int levels[2] = {in1, in2};
  for (int i = 0; i < 2; ++i) {
    if (chip_.port().function(pins[i]) >= 0) chip_.write(kPortBase + 0x80 * (pins[i] / 32) + PINCFG0 + pins[i] % 32, 0, 1);
    const bool high = levels[i] != 0;
    if (chip_.port().outLatch(pins[i]) != high) writePort(pins[i], high ? OUTSET : OUTCLR);
  }
}

void MotorRig::setVrefDuty(unsigned bridge, double duty) { tcc_.set(1, kBridges[bridge].vrefWo, std::clamp(duty, 0.0, 1.0)); }

void MotorRig::chopIn2(unsigned bridge, double duty) {
  const BridgeWiring& b = kBridges[bridge];
  tcc_.set(0, b.chopWo, duty);
  route(b.in2, b.chopFunction);
}

void MotorRig::drivePhase(double electricalRad, double peakAmps) {
  const double wave[2] = {std::sin(electricalRad), std::cos(electricalRad)};
  for (unsigned b = 0; b < 2; ++b) {
    // Zero counts as not positive, as in the coil driver.
    setInputs(b, wave[b] > 0 ? 1 : 0, wave[b] > 0 ? 0 : 1);
    setVrefDuty(b, peakAmps * std::fabs(wave[b]) / kFullScaleAmps);
  }
}

void MotorRig::run(double seconds) {
  chip_.advanceIdle(chip_.now() + static_cast<Nanos>(std::llround(seconds * 1e9)));
}

namespace {

// An open-loop run: the field turns at a commanded speed and the load follows a schedule, both
// functions of time; the run ends when the rotor has fallen a whole electrical period (four full
// steps) behind the field, which is further than any stable load angle.
struct OpenLoopRun {
  const WorldOptions& options;
  double peakAmps, updateS;

  // Returns the time the rotor fell out of step, or a negative value if it kept up for `seconds`.
  double run(const std::function<double(double)>& rpmAt, const std::function<double(double)>& loadAt,
             double seconds) const {
    MotorRig rig(options);
    const double teeth = rig.motor().params().rotorTeeth();
    rig.drivePhase(0, peakAmps);
    rig.run(0.05);
    double phase = 0;
    for (double t = 0; t < seconds; t += updateS) {
      phase += rpmAt(t) / 60.0 * 2 * M_PI * teeth * updateS;
      rig.motor().setLoadTorque(loadAt(t));
      rig.drivePhase(phase, peakAmps);
      rig.run(updateS);
      if (std::fabs(phase - teeth * rig.motor().shaftAngleRad()) > 2 * M_PI) return t;
    }
    return -1;
  }
};

// Accelerating the rotor takes about 1 % of the torque the current gives at standstill.
double gentleAccelRpmPerS(const WorldOptions& options, double peakAmps) {
  const StepperMotorParams p = StepperMotorParams::nema17(options.motorFullSteps);
  return 0.01 * p.torqueConstant() * peakAmps / p.rotorInertiaKgM2 * 60 / (2 * M_PI);
}

}  // namespace

double pullOutTorqueNm(const WorldOptions& options, double peakAmps, double rpm, double updateS) {
  // As on a speed-holding dynamometer: the shaft turns at exactly the field's speed, a load angle
  // behind it, and the motor's mean torque is measured there once the coils have settled; the
  // pull-out torque is the largest of these over the load angle, less the motor's own friction
  // at that speed. (A brake that tightens until the motor falls out of step would measure where
  // on its own oscillation the rotor happened to be, which in the mid-band, where the open-loop
  // motion is not stable, is no property of the motor; openLoopRunsSteadily() tells where.)
  MotorRig rig(options);
  const StepperMotorParams& p = rig.motor().params();
  const double teeth = p.rotorTeeth();
  const double omega = rpm / 60 * 2 * M_PI;
  const double omegaE = omega * teeth;
  const double periodS = 2 * M_PI / omegaE;
  const double settleS = 0.01;
  const double meanS = std::ceil(settleS / periodS) * periodS;
  // The field's phase follows the rig's clock (driving the inputs costs bus time too), so that
  // it and the shaft keep exactly in step.
  const double t0 = rig.now();
  const auto phaseAt = [&](double t) { return omegaE * (t - t0); };
  const auto advance = [&](double seconds, double* torqueSum) {
    const double end = rig.now() + seconds;
    while (rig.now() < end - 1e-9) {
      const double before = rig.now();
      const double dt = std::max(1e-9, std::min(updateS, end - before));
      rig.drivePhase(phaseAt(before + dt), peakAmps);
      rig.run(dt);
      if (torqueSum) *torqueSum += rig.motor().torqueNm() * (rig.now() - before);
    }
  };
  const auto meanTorque = [&](double loadAngle) {
    rig.motor().driveShaft((phaseAt(rig.now()) - loadAngle) / teeth, omega);
    advance(settleS, nullptr);
    double sum = 0;
    const double from = rig.now();
    advance(meanS, &sum);
    return sum / (rig.now() - from);
  };
  // The torque against the load angle has one maximum over the electrical period (beyond a
  // quarter period at speed, where the currents lag their drive): a scan, then a golden-section
  // search around the best point of it.
  constexpr int kScan = 24;
  double best = 0, bestNm = -1e9;
  for (int i = 0; i < kScan; ++i) {
    const double a = 2 * M_PI * i / kScan;
    const double nm = meanTorque(a);
    if (nm > bestNm) bestNm = nm, best = a;
  }
  const double g = (std::sqrt(5.0) - 1) / 2;
  double lo = best - 2 * M_PI / kScan, hi = best + 2 * M_PI / kScan;
  double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
  double f1 = meanTorque(x1), f2 = meanTorque(x2);
  for (int i = 0; i < 10; ++i) {
    if (f1 > f2) {
      hi = x2, x2 = x1, f2 = f1;
      x1 = hi - g * (hi - lo), f1 = meanTorque(x1);
    } else {
      lo = x1, x1 = x2, f1 = f2;
      x2 = lo + g * (hi - lo), f2 = meanTorque(x2);
    }
  }
  bestNm = std::max({bestNm, f1, f2});
  return std::max(0.0, bestNm - p.coulombNm() - p.viscousNmPerRadS() * omega);
}

bool openLoopRunsSteadily(const WorldOptions& options, double peakAmps, double rpm, double updateS) {
  const double rampS = rpm / gentleAccelRpmPerS(options, peakAmps);
  OpenLoopRun r{options, peakAmps, updateS};
  return r.run([&](double t) { return t < rampS ? rpm * t / rampS : rpm; }, [](double) { return 0.0; },
               rampS + 0.5) < 0;
}

double stallSpeedRpm(const WorldOptions& options, double peakAmps, double loadNm, double rpmPerS, double maxRpm,
                     double updateS) {
  // The load comes on slowly at standstill: a sudden one would swing the rotor past twice its
  // static lag.
  const double loadS = 0.1;
  OpenLoopRun r{options, peakAmps, updateS};
  const auto rpmAt = [&](double t) { return t < loadS ? 0.0 : std::min(maxRpm, (t - loadS) * rpmPerS); };
  const double lost = r.run(rpmAt, [&](double t) { return loadNm * std::min(1.0, t / loadS); },
                            loadS + maxRpm / rpmPerS);
  return lost < 0 ? maxRpm : rpmAt(lost);
}

}  // namespace sim
