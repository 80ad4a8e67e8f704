// The A4954 dual full-bridge as the motor's coils see it, from the Allegro A4954 datasheet
// (A4954-DS Rev. 4): per bridge, IN1 high / IN2 low drives forward, IN1 low / IN2 high drives
// reverse, both high brakes (slow decay, both low-side switches on), both low lets the outputs
// go (coast: the coil's current returns through the body diodes); the current is regulated to
// I_TRIP = VREF / (10 · R_sense) by switching to slow decay for a fixed off time when it reaches
// the trip level; VBB below its undervoltage lockout disables the outputs.
//
// Figures. The A4954 datasheet (A4954-DS Rev. 4) we could read gives the function (page 1:
// "adjustable PWM current limit", VREF/10 into the comparator, synchronous rectification,
// UVLO) but not the table of timings; those come from the electrical characteristics of the
// sister A4952/A4953 (A4952-3-DS, page 3), the same family and current-regulation block:
//   current gain A_V = VREF / (I · R_sense): 9.5–10.5 at VREF 5 V, 9.0–10.0 at 2.5 V,
//   8.0–10.0 at 1 V; blank time 2 / 3 / 4 µs (min / typ / max); constant off-time 16 / 25 /
//   34 µs; RDS(on) source + sink 0.8 typ, 1.0 max at 25 °C, 1.3 / 1.6 at 125 °C; body diode
//   at most 1.5 V; UVLO 7 / 7.5 / 7.95 V rising, 0.5 V hysteresis.
// The typical figures are the default; A4954Params::unkind() sets the end of each tolerance
// that is hardest on the firmware (see there). Nothing in either datasheet says the bridge
// stops switching when VREF is 0 V, so the blank time applies whenever the bridge drives.
//
// The blank time is the regulation's shortest on-time: after each off time the bridge drives
// for at least t_blank before the comparator can trip it again, so in every cycle at least
// t_blank / (t_blank + t_off) of the supply reaches the coil (10.7 % with the typical
// figures). At standstill that holds V_BB · 0.107 / (R + R_DS) however low VREF is, 0 V
// included: 0.56 A at 12 V, 1.1 A at 24 V on the 17HS4401, unless the inputs themselves take
// drive away (TCC0 chopping IN2 into brake, or both inputs low). A coil the firmware sets to
// zero with its bridge driving therefore carries the floor, in the direction the inputs give.
//
// The board: R_sense 0.1 Ω on each LSS pin, so that VREF = 3.3 V stands for 3300 mA; VREF is
// the chip's PWM pin through an RC low-pass (time constant assumed 100 µs: the schematic's
// values were not available).
//
// The model averages over one PWM period of the inputs (10.7 µs at 93.75 kHz): an input that a
// TCC drives counts as high for its duty, and two pulse trains that start together overlap for
// the shorter of the two, which is the brake share when TCC0 chops the low input.
#pragma once

#include <array>
#include <functional>

#include "../chip/chip.h"
#include "../chip/port.h"
#include "motor_supply.h"

namespace sim {

// The chip's TCC waveform outputs as the power stage needs them.
class WaveformOutputs {
 public:
  virtual ~WaveformOutputs() = default;
  // Share of each period that output WO[wo] of TCC `tcc` is high, after any inversion; 0 while
  // the timer is stopped.
  virtual double dutyHigh(unsigned tcc, unsigned wo) const = 0;
  // `fn` runs after any duty may have changed.
  virtual void onChange(std::function<void()> fn) = 0;
};

// The chip's own TCC models as the waveform source.
class ChipWaveforms : public WaveformOutputs {
 public:
  explicit ChipWaveforms(Chip& chip) : chip_(chip) {}
  double dutyHigh(unsigned tcc, unsigned wo) const override;
  void onChange(std::function<void()> fn) override;

 private:
  Chip& chip_;
};

struct A4954Params {
  // Per bridge (bridge 1 drives coil A, bridge 2 coil B): the tolerances are each bridge's own.
  std::array<double, 2> senseOhms{0.1, 0.1};
  std::array<double, 2> currentGain{10.0, 10.0};  // VREF / (I · R_sense)
  double rdsOnOhms = 0.8;       // source + sink, in series with the coil while driving
  double offTimeS = 25e-6;      // slow decay after each trip
  double blankTimeS = 3e-6;     // current sense ignored after the bridge turns on
  double bodyDiodeVolts = 1.0;  // per diode; a coasting current crosses two
  double uvloRiseVolts = 7.5;
  double uvloFallVolts = 7.0;
  double vrefFilterTauS = 100e-6;
  double logicHighVolts = 3.3;  // what the chip's pins swing to (VDD)

  // The datasheet's typical part on the board's 0.1 Ω resistors.
  static A4954Params typical() { return {}; }
  // Each tolerance at its unkind end: the longest blank time and the shortest off time (the
  // highest current floor), the hot RDS(on) (the least voltage left for the coil at speed),
  // and the two bridges at opposite ends of the current gain at 1 V VREF (8.0 and 10.0) and of
  // the sense resistors (±1 %, assumed): bridge 1 then carries 26 % more than bridge 2 for the
  // same reference, which bends every microstep the firmware sets.
  static A4954Params unkind();
};

// Which chip pin feeds which input of one bridge.
struct BridgePins {
  PinId in1, in2, vref;
};

class A4954 : public PinListener {
 public:
  A4954(Chip& chip, MotorSupply& supply, std::array<BridgePins, 2> pins, const A4954Params& params = {});
  ~A4954() override;
  A4954(const A4954&) = delete;
  A4954& operator=(const A4954&) = delete;

  const A4954Params& params() const { return params_; }
  // The TCC outputs, once the chip has a model of them; without one a routed pin counts as low.
  void attachWaveforms(WaveformOutputs* outputs);
  // Runs before the inputs change, so that the coils can finish the interval on the old ones.
  void beforeInputChange(std::function<void()> fn) { before_ = std::move(fn); }

  // The inputs of one bridge, averaged over a PWM period, as they were last sampled.
  struct Drive {
    double forwardShare = 0;  // IN1 high, IN2 low
    double reverseShare = 0;  // IN1 low, IN2 high
    double brakeShare = 0;    // both high
    double coastShare = 1;    // both low
    double vrefTargetVolts = 0;  // the RC filter's input: the VREF pin's mean level
  };
  const Drive& drive(unsigned bridge) const { return drive_.at(bridge); }
  bool outputsEnabled() const { return enabled_; }

  // VREF after `dtS` with the filter's input constant. `slot` names which of the caller's
  // recurring step lengths this is, so that each keeps its exponential remembered.
  double advanceVref(unsigned bridge, double vrefVolts, double dtS, size_t slot = 0) const;
  double tripAmps(unsigned bridge, double vrefVolts) const {
    return vrefVolts / (params_.currentGain.at(bridge) * params_.senseOhms.at(bridge));
  }
  // The bridge's coil current after `dtS`, with the inputs, VREF and back-EMF constant meanwhile.
  // Currents count positive in the forward direction (OUT1 to OUT2); emfVolts is the coil's
  // back-EMF in the same sense; coilOhms and coilHenry are the winding's.
  double advanceCurrent(unsigned bridge, double amps, double vrefVolts, double emfVolts, double coilOhms,
                        double coilHenry, double dtS) const;

  // Reads the pins, the timers and the supply again (after a change of any of them).
  void sample();
  // The chip's 3.3 V: without it no pin drives, and the inputs' pull-downs hold them low.
  void setInputsPowered(bool powered);

 private:
  void pinChanged(PinId pin) override;
  void changed();
  double highShare(PinId pin) const;
  // exp(-x), remembered for the last argument: the motor's fixed step asks for the same ones.
  double decay(double x, size_t slot) const;

  Chip& chip_;
  MotorSupply& supply_;
  std::array<BridgePins, 2> pins_;
  A4954Params params_;
  WaveformOutputs* waveforms_ = nullptr;
  std::function<void()> before_;
  std::array<Drive, 2> drive_{};
  double vbb_ = 0;
  bool enabled_ = false;
  bool inputsPowered_ = true;
  mutable std::array<std::pair<double, double>, 3> decayMemo_{{{0.0, 1.0}, {0.0, 1.0}, {0.0, 1.0}}};
};

}  // namespace sim
