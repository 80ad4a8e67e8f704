#include "model_parameters.h"

#include <cmath>
#include <cstdio>

#include "a4954.h"
#include "board_wiring.h"
#include "encoder_as5047d.h"
#include "encoder_as5048a.h"
#include "encoder_sensor.h"
#include "motor_supply.h"
#include "power_rail.h"
#include "stepper_motor.h"

namespace sim {

namespace {

std::string fmt(double v, const char* unit, int digits = 3) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g %s", digits, v, unit);
  return buf;
}

std::string pair(const std::array<double, 2>& v, const char* unit) {
  if (v[0] == v[1]) return fmt(v[0], unit);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.3g and %.3g %s", v[0], v[1], unit);
  return buf;
}

// The unkind corner's value when it differs from the typical one.
std::string ifDifferent(const std::string& typical, const std::string& unkind) {
  return typical == unkind ? "" : unkind;
}

constexpr const char* kA4952 = "A4952/A4953 datasheet (A4952-3-DS) p. 3, electrical characteristics";

}  // namespace

std::vector<ModelParameter> modelParameters() {
  std::vector<ModelParameter> rows;
  const A4954Params t = A4954Params::typical(), u = A4954Params::unkind();
  const auto bridge = [&](const char* name, const std::string& typical, const std::string& unkind, const char* source) {
    rows.push_back({"A4954 bridges", name, typical, ifDifferent(typical, unkind), source});
  };
  bridge("A4954Params::blankTimeS", fmt(t.blankTimeS * 1e6, "µs"), fmt(u.blankTimeS * 1e6, "µs"),
         "sister part A4952/A4953 (A4952-3-DS p. 3): 2 / 3 / 4 µs; the A4954 text read (A4954-DS Rev. 4) gives no "
         "timing table. Applies whenever the bridge drives, VREF 0 V included");
  bridge("A4954Params::offTimeS", fmt(t.offTimeS * 1e6, "µs"), fmt(u.offTimeS * 1e6, "µs"),
         "A4952-3-DS p. 3: 16 / 25 / 34 µs");
  bridge("A4954Params::currentGain", pair(t.currentGain, "V/V"), pair(u.currentGain, "V/V"),
         "A4952-3-DS p. 3: 8.0 to 10.0 at VREF 1 V (9.0 to 10.0 at 2.5 V); I_TRIP = VREF / (10 R_S) on A4954-DS p. 1");
  bridge("A4954Params::senseOhms", pair(t.senseOhms, "Ω"), pair(u.senseOhms, "Ω"),
         "the board: 0.1 Ω, so that VREF 3.3 V stands for the firmware's 3300 mA; ±1 % assumed (the schematic's part "
         "was not available)");
  bridge("A4954Params::rdsOnOhms", fmt(t.rdsOnOhms, "Ω"), fmt(u.rdsOnOhms, "Ω"),
         "A4952-3-DS p. 3: 0.8 typical, 1.0 at most at 25 °C, 1.6 at most at 125 °C (source + sink)");
  bridge("A4954Params::bodyDiodeVolts", fmt(t.bodyDiodeVolts, "V"), fmt(u.bodyDiodeVolts, "V"),
         "assumed: the datasheet gives only the maximum, 1.5 V");
  bridge("A4954Params::uvloRiseVolts", fmt(t.uvloRiseVolts, "V"), fmt(u.uvloRiseVolts, "V"),
         "A4952-3-DS p. 3: 7 / 7.5 / 7.95 V rising");
  bridge("A4954Params::uvloFallVolts", fmt(t.uvloFallVolts, "V"), fmt(u.uvloFallVolts, "V"),
         "A4952-3-DS p. 3: the rising threshold less 500 mV of hysteresis");
  bridge("A4954Params::vrefFilterTauS", fmt(t.vrefFilterTauS * 1e6, "µs"), fmt(u.vrefFilterTauS * 1e6, "µs"),
         "assumed: the RC between the chip's PWM pin and VREF (the schematic's values were not available)");
  bridge("A4954Params::logicHighVolts", fmt(t.logicHighVolts, "V"), fmt(u.logicHighVolts, "V"),
         "the SAMD21's VDD on this board");

  const StepperMotorParams m = StepperMotorParams::nema17(200);
  const auto motor = [&](const char* name, const std::string& value, const char* source) {
    rows.push_back({"17HS4401 motor", name, value, "", source});
  };
  constexpr const char* kMotionKing = "17HS4401 datasheet (MotionKing), as tabled in shared/hardware-facts.md";
  motor("StepperMotorParams::fullSteps", "200 (or 400)",
        "17HS4401: 1.8°; the 400-step motor: the same frame and winding with 100 rotor teeth (assumed: no citable 0.9° "
        "datasheet found)");
  motor("StepperMotorParams::ratedAmps", fmt(m.ratedAmps, "A"), kMotionKing);
  motor("StepperMotorParams::holdingTorqueNm", fmt(m.holdingTorqueNm, "N·m"), kMotionKing);
  motor("StepperMotorParams::coilOhms", fmt(m.coilOhms, "Ω"), kMotionKing);
  motor("StepperMotorParams::coilHenry", fmt(m.coilHenry * 1e3, "mH"), kMotionKing);
  motor("StepperMotorParams::detentTorqueNm", fmt(m.detentTorqueNm, "N·m"), kMotionKing);
  motor("StepperMotorParams::rotorInertiaKgM2", fmt(m.rotorInertiaKgM2 * 1e7, "g·cm²"), kMotionKing);
  motor("torqueConstant()", fmt(m.torqueConstant(), "N·m/A"),
        "derived: holding torque over √2 · rated current (both phases energised)");
  motor("StepperMotorParams::hysteresisNm", fmt(m.hysteresisNm * 1e3, "mN·m"),
        "estimated (Steinmetz's loss separation), inputs assumed: 0.1 kg of 0.5 mm laminations of 8 W/kg at 1.5 T, "
        "50 Hz, three fifths of it hysteresis, the teeth's flux swinging ±0.3 T; no measurement of this motor found");
  motor("StepperMotorParams::eddyNmPerRadS", fmt(m.eddyNmPerRadS, "N·m·s/rad"),
        "estimated as above: the two fifths of eddy loss at 50 Hz, growing with the frequency squared (the 400-step "
        "motor: hysteresis doubled, eddy drag quadrupled, its teeth swept twice as often)");
  motor("StepperMotorParams::bearingNm", fmt(m.bearingNm * 1e3, "mN·m"),
        "SKF's simplified friction moment μ·P·d/2 for two 5 mm deep-groove ball bearings, μ = 0.0015; the load P = "
        "20 N is assumed");
  motor("StepperMotorParams::fullStepError", fmt(100 * m.largestStepError(), "% of a step, largest"),
        "the default unit's own (tools/gen_calibration_table.py), inside MinebeaMitsumi's ±5 % of a step");
  motor("MotorUnitOptions::integrationStepNs", fmt(static_cast<double>(MotorUnitOptions{}.integrationStepNs) * 1e-3, "µs"),
        "numerical: halving it changes the pull-out torque by under 0.1 % (tools/torque_speed.cpp)");

  const EncoderConfig e;
  const auto encoder = [&](const char* model, const char* name, const std::string& value, const char* source) {
    rows.push_back({model, name, value, "", source});
  };
  encoder("AS5048A", "As5048a::kSamplePeriodNs", fmt(static_cast<double>(As5048a::kSamplePeriodNs) * 1e-3, "µs"),
          "AS5048A/B datasheet v1-06, electrical characteristics: output sampling rate 10.2 to 12.4 kHz; the middle, "
          "11.25 kHz");
  encoder("AS5047D", "As5047d::kSamplePeriodNs", fmt(static_cast<double>(As5047d::kSamplePeriodNs) * 1e-3, "µs"),
          "assumed: the AS5048A's (the same ams 14-bit front end); the AS5047D's own could not be confirmed");
  encoder("AS5047D", "As5047d::kDaecResidual", fmt(100 * As5047d::kDaecResidual, "% of the motion over the delay"),
          "fit: ±0.2° of dynamic angle error at 28 krpm for the sister AS5047P (a user's summary of its datasheet, "
          "blog.csdn.net/mark_md/article/details/119645201), where 96 µs is 16° of motion; assumed for the D");
  encoder("AS5047D and AS5048A", "EncoderConfig::propagationNs", fmt(static_cast<double>(e.propagationNs) * 1e-3, "µs"),
          "the family's figure in fast mode (AS5145 datasheet v2-00, Propagation Delays: 96 µs); assumed for these two");
  encoder("AS5047D and AS5048A", "EncoderProfile::noiseCounts", fmt(e.profile.noiseCounts, "counts rms (14-bit)"),
          "AS5048A/B datasheet v1-06: sensor output noise at most 0.06° rms; assumed the same for the AS5047D");
  encoder("AS5047D and AS5048A", "EncoderProfile::standard()", "offset and harmonics 1 to 8 of the shaft angle, 1.1° peak",
          "the default unit (tools/gen_calibration_table.py); of the order the ams notes give for an off-centre magnet");
  encoder("AS5047D and AS5048A", "MagnetMisalignment::kOffsetRadPerMm", fmt(MagnetMisalignment::kOffsetRadPerMm * 180 / M_PI, "° per mm, once a turn"),
          "fit to the AS5050 datasheet (rev. 1.12, p. 17): better than 0.5° centred, about 1.0° within 0.5 mm");
  encoder("AS5047D and AS5048A", "MagnetMisalignment::tiltRad", "0 (--magnet-tilt)",
          "geometry: a circle tilted by t projects as an ellipse, error atan(cos t · tan φ) − φ, twice a turn");
  encoder("AS5047D and AS5048A", "EncoderConfig::interfaceStartNs", fmt(static_cast<double>(e.interfaceStartNs) * 1e-6, "ms"),
          "assumed: no figure found in the datasheets");
  encoder("AS5047D and AS5048A", "EncoderConfig::offsetLoopNs", fmt(static_cast<double>(e.offsetLoopNs) * 1e-6, "ms"),
          "assumed: no figure found in the datasheets");
  encoder("AS5047D and AS5048A", "EncoderConfig::maxSckHz", fmt(e.maxSckHz * 1e-6, "MHz"), "datasheets: SPI clock at most 10 MHz");
  encoder("AS5047D and AS5048A", "EncoderConfig::agc, magnitude", "0x80, 0x0FC8",
          "assumed: mid-range gain and magnitude for a standard magnet and air gap");

  const auto board = [&](const char* name, const std::string& value, const char* source) {
    rows.push_back({"board", name, value, "", source});
  };
  board("MotorSupply::kDividerRatio", fmt(MotorSupply::kDividerRatio, ": 1"),
        "the firmware's scale of the supply input, 0.32548828125 V a count = 3.3 V · 101 / 1024");
  board("PowerRail::kDefaultFallVoltsPerSecond", fmt(PowerRail::kDefaultFallVoltsPerSecond, "V/s"),
        "assumed: the hold-up of a board of this kind after the supply is cut (48 ms from BOD33 to 1.62 V)");
  board("wiring::kI2cRiseNs", fmt(wiring::kI2cRiseNs, "ns"), "the display module's 4.7 kΩ pull-ups into about 50 pF (assumed)");
  return rows;
}

std::string modelParametersMarkdown() {
  std::string s =
      "# The virtual board's model parameters\n\n"
      "Generated by `build/host/tools/model-params docs/models.md` from the models' own defaults\n"
      "(`sim/world/model_parameters.cpp`); the test `ModelParameters.DocumentIsUpToDate` fails when\n"
      "this file and the code disagree. The default board is the typical column; `--corner unkind`\n"
      "sets the A4954's figures to the last column, and each figure has its own option (`orvik-sim\n"
      "--help`). \"Assumed\" marks a figure no datasheet or measurement we could read gives, with the\n"
      "reason for the value taken.\n\n"
      "| model | parameter | typical (default) | unkind corner | source |\n"
      "|---|---|---|---|---|\n";
  for (const ModelParameter& p : modelParameters()) {
    s += "| " + p.model + " | `" + p.name + "` | " + p.value + " | " + p.unkind + " | " + p.source + " |\n";
  }
  return s;
}

}  // namespace sim
