// The modelled motor's pull-out torque against speed: the NEMA 17 model on the A4954 model,
// driven with sinusoidal currents, measured as a speed-holding dynamometer would (the largest
// mean torque in step with the field over all load angles, less the motor's own friction), at
// two supply voltages; beside each curve the textbook estimate for a voltage-limited drive, and
// whether the unloaded motor, ramped up open loop, keeps in step there by itself (it does not
// in the mid-band). Writes CSV for tools/plot_torque_speed.py, and prints how much halving the
// model's integration step changes the figures up to 1500 rpm.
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
  return std::max(0.0, p.torqueConstant() * amps - p.coulombNm() - p.viscousNmPerRadS() * omega);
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
  for (double v : supplies) out << ",model_" << v << "v_nm,estimate_" << v << "v_nm,steady_" << v << "v";
  out << "\n";
  double worstChange = 0, worstAtRpm = 0, worstAtVolts = 0;
  for (double rpm = stepRpm; rpm <= maxRpm + 1e-9; rpm += stepRpm) {
    out << rpm;
    for (double v : supplies) {
      sim::WorldOptions o;
      o.motorSupplyVolts = v;
      const double nm = sim::pullOutTorqueNm(o, amps, rpm);
      out << "," << nm << "," << estimateNm(p, v, amps, rpm) << "," << (sim::openLoopRunsSteadily(o, amps, rpm) ? 1 : 0);
      if (rpm <= 1500 + 1e-9 && nm > 0.01) {
        sim::WorldOptions half = o;
        half.motorUnit.integrationStepNs = o.motorUnit.integrationStepNs / 2;
        const double change = std::fabs(nm - sim::pullOutTorqueNm(half, amps, rpm)) / nm;
        if (change > worstChange) worstChange = change, worstAtRpm = rpm, worstAtVolts = v;
      }
    }
    out << "\n";
  }
  std::printf("halving the integration step (%.0f to %.1f us) changes the pull-out torque by at most %.3f %% up to "
              "1500 rpm (at %.0f rpm, %.0f V)\n",
              sim::MotorUnitOptions{}.integrationStepNs * 1e-3, sim::MotorUnitOptions{}.integrationStepNs * 0.5e-3,
              100 * worstChange, worstAtRpm, worstAtVolts);
  std::printf("holding torque, both phases at %.2f A: %.3f N·m (datasheet 0.40 N·m at 1.7 A)\n", amps,
              std::sqrt(2.0) * p.torqueConstant() * amps);
  std::printf("wrote %s\n", path.c_str());
  return 0;
}
