// The modelled motor's pull-out torque against speed: the NEMA 17 model on the A4954 model,
// driven open loop with sinusoidal currents, measured as a dynamometer would (up to speed
// unloaded, then a slowly tightening brake), at two supply voltages; beside each curve the
// textbook estimate for a voltage-limited drive. Writes CSV for tools/plot_torque_speed.py.
//   build/host/tools/torque-speed [FILE.csv] [PEAK_AMPS] [MAX_RPM] [STEP_RPM]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "world/motor_rig.h"

namespace {

// Per phase: the bridge's square wave of ±VBB has a fundamental of 4/π·VBB; against it the
// back-EMF K_t·ω and the impedance R + jω_e·L. The largest current in phase with the EMF is
// (V1 − E·cos ψ)/|Z| (ψ the impedance angle); the current reference caps it. Friction is taken off.
double estimateNm(const sim::StepperMotorParams& p, double supplyVolts, double peakAmps, double rpm) {
  const double omega = rpm / 60 * 2 * M_PI;
  const double omegaE = omega * p.rotorTeeth();
  const double r = p.coilOhms + sim::A4954Params{}.rdsOnOhms;
  const double x = omegaE * p.coilHenry;
  const double z = std::hypot(r, x);
  const double v1 = 4 / M_PI * supplyVolts;
  const double e = p.torqueConstant() * omega;
  const double amps = std::min(peakAmps, std::max(0.0, (v1 - e * r / z) / z));
  return std::max(0.0, p.torqueConstant() * amps - p.coulombNm - p.viscousNmPerRadS * omega);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "torque_speed.csv";
  const double amps = argc > 2 ? std::atof(argv[2]) : 1.7;
  const double maxRpm = argc > 3 ? std::atof(argv[3]) : 2000;
  const double stepRpm = argc > 4 ? std::atof(argv[4]) : 25;
  if (!(amps > 0 && amps <= 3.3) || !(maxRpm > 0 && maxRpm <= 10000) || !(stepRpm > 0 && stepRpm <= maxRpm)) {
    std::cerr << "torque-speed: PEAK_AMPS from 0 to 3.3, MAX_RPM from 0 to 10000, STEP_RPM from 0 to MAX_RPM\n";
    return 2;
  }
  std::ofstream out(path);
  if (!out) {
    std::cerr << "torque-speed: cannot write '" << path << "'\n";
    return 2;
  }
  const double supplies[] = {12.0, 24.0};
  const sim::StepperMotorParams p = sim::StepperMotorParams::nema17(200);
  out << "rpm";
  for (double v : supplies) out << ",model_" << v << "v_nm,estimate_" << v << "v_nm";
  out << "\n";
  for (double rpm = stepRpm; rpm <= maxRpm + 1e-9; rpm += stepRpm) {
    out << rpm;
    for (double v : supplies) {
      sim::WorldOptions o;
      o.motorSupplyVolts = v;
      out << "," << sim::pullOutTorqueNm(o, amps, rpm) << "," << estimateNm(p, v, amps, rpm);
    }
    out << "\n";
  }
  std::printf("holding torque, both phases at %.2f A: %.3f N·m (datasheet 0.40 N·m at 1.7 A)\n", amps,
              std::sqrt(2.0) * p.torqueConstant() * amps);
  std::printf("wrote %s\n", path.c_str());
  return 0;
}
