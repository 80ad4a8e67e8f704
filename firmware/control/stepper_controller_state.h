// The private state the feedback tick and the control laws keep between ticks. Only the
// tick (feedback_tick.cpp) and the laws (law_*.cpp) change it; it is gathered here, in records of its own, so that
// the laws' tests can start every case from a known state and read the counters back.
#pragma once
#include <stdint.h>

struct TickState {
  int64_t lastSteps;  // step count seen by the previous tick
  int64_t mean;       // running mean of the measured location [angle units]
};

struct SimpleLawState {
  int32_t iTerm;        // integral accumulator, gain x error (1024 x the integral term)
  int32_t lastError;    // position error of the previous tick [angle units]
  int32_t errorCount;   // leaky count of ticks with the error over the limit
  int32_t maxError;     // largest error in the home input's measuring window [angle units]
  bool lastProbeState;  // the home input was active on the previous tick
  int32_t probeCount;   // ticks since the home input became active (saturates)
  int64_t maxMa;        // sum of the currents applied in the measuring window [mA]
};

struct PidLawState {
  int32_t Iterm;      // 1024 x the integral term
  int32_t lastError;  // [angle units]
};

struct VelocityLawState {
  bool started;       // lastY has been set by the law's first call
  int64_t lastY;      // location at the previous tick [angle units]
  int64_t Iterm;      // 2^20 x the integral term
  int32_t lastError;  // velocity error of the previous tick [angle units/s]
};

// CTRL_PRECISE's own tick state: the running mean in 1/8 units, so it settles on the location
// itself, and the commanded location's rate for the field's advance.
struct PreciseTickState {
  bool started;         // set up by the mode's first tick; cleared by any tick of another mode
  int64_t meanScaled;   // 8 x the running mean [1/8 angle units]
  int64_t lastDesired;  // desired location of the previous tick [angle units]
  int32_t rate;         // 16 x the desired location's change a tick, smoothed [1/16 angle units]
};

struct ControllerState {
  TickState tick;
  SimpleLawState simple;
  PidLawState pid;
  VelocityLawState velocity;
  PreciseTickState precise;
};

// Zero at reset.
extern ControllerState controllerState;
