// A printer axis's moves as STEP edges: belt-driven, 40 mm a turn, a 200-step motor at 16
// microsteps (80 steps/mm), each move a trapezoid of 300 mm/s and 3000 mm/s^2 (a triangle when
// it is too short to reach the speed), starting and ending at rest, as a motion controller
// times its steps: the k-th step of a move when its position reaches k steps. Long travels,
// medium moves, short zig-zags and small infill steps, some back to back, some after a pause.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "world/step_source.h"

namespace bench {

struct AxisMove {
  double mm;       // signed distance
  double dwellMs;  // pause after it
};

struct PrinterAxis {
  double stepsPerMm = 80;       // 3200 microsteps a turn over 40 mm
  double speedMmS = 300;        // top speed: 24 kHz of STEP
  double accelMmS2 = 3000;      // 240000 steps/s^2
  std::vector<AxisMove> moves = {
      {100, 50},  {-100, 20}, {2, 0},   {-2, 0},  {2, 0},  {-2, 10}, {0.5, 10}, {0.5, 10},
      {0.5, 10},  {0.5, 30},  {30, 0},  {-10, 0}, {5, 20}, {-27, 40}, {60, 0},  {-60, 0},
      {0.2, 5},   {-0.2, 5},  {15, 15}, {-15, 50},
  };
};

// Times [s, from the profile's start] of the steps of one move of `steps` at rest-to-rest.
inline void appendMoveTimes(const PrinterAxis& axis, double start, uint64_t steps, std::vector<double>& out) {
  const double a = axis.accelMmS2 * axis.stepsPerMm, v = axis.speedMmS * axis.stepsPerMm;
  const double n = static_cast<double>(steps);
  // Steps spent accelerating: to full speed, or half the move when it cannot get there.
  const double accelSteps = std::fmin(v * v / (2 * a), n / 2);
  const double peak = std::sqrt(2 * a * accelSteps);
  const double ta = peak / a;
  const double cruise = (n - 2 * accelSteps) / v;
  for (uint64_t k = 1; k <= steps; ++k) {
    const double x = static_cast<double>(k);
    double t;
    if (x <= accelSteps) {
      t = std::sqrt(2 * x / a);
    } else if (x <= n - accelSteps) {
      t = ta + (x - accelSteps) / peak;
    } else {
      // Decelerating: the time left to the end mirrors the acceleration.
      t = 2 * ta + cruise - std::sqrt(2 * (n - x) / a);
    }
    out.push_back(start + t);
  }
}

// The whole profile as STEP edges; DIR high for positive moves.
inline std::vector<sim::StepSource::Edge> printerAxisEdges(const PrinterAxis& axis) {
  std::vector<sim::StepSource::Edge> edges;
  double t = 0;
  for (const AxisMove& m : axis.moves) {
    const uint64_t steps = static_cast<uint64_t>(std::llround(std::fabs(m.mm) * axis.stepsPerMm));
    std::vector<double> times;
    appendMoveTimes(axis, t, steps, times);
    for (double s : times) edges.push_back({static_cast<sim::Nanos>(std::llround(s * 1e9)), m.mm > 0});
    if (!times.empty()) t = times.back();
    // A motion controller sets DIR for the next move at least 5 us before its first step.
    t += 20e-6 + m.dwellMs / 1000;
  }
  return edges;
}

}  // namespace bench
