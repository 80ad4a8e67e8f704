// Scenario verbs of the motor's world: the load on the shaft, the motor supply, end stops.
#include <cmath>

#include "scenario_runner.h"

namespace sim {

namespace {

constexpr double kMaxLoadNm = 10.0;     // far beyond what a NEMA 17 can hold
constexpr double kMaxStopDeg = 1e7;

void argCount(const ScenarioLine& l, size_t min, size_t max) {
  if (l.args.size() < min || l.args.size() > max) {
    throw std::invalid_argument(min == max ? "takes " + std::to_string(min) + " argument(s)"
                                           : "takes " + std::to_string(min) + " to " + std::to_string(max) + " arguments");
  }
}

double loadArg(const ScenarioLine& l) {
  const double nm = argNumber(l, 0, "NEWTON_METRES");
  if (!(std::fabs(nm) <= kMaxLoadNm)) throw std::invalid_argument("NEWTON_METRES is from -10 to 10");
  return nm;
}

double supplyArg(const ScenarioLine& l) {
  const double v = argNumber(l, 0, "VOLTS");
  if (!(v >= 0 && v <= MotorSupply::kMaxVolts)) throw std::invalid_argument("VOLTS is from 0 to 60");
  return v;
}

void stopArgs(const ScenarioLine& l, double& minDeg, double& maxDeg) {
  minDeg = argNumber(l, 0, "MIN_DEG");
  maxDeg = argNumber(l, 1, "MAX_DEG");
  if (!(std::fabs(minDeg) <= kMaxStopDeg && std::fabs(maxDeg) <= kMaxStopDeg)) {
    throw std::invalid_argument("the stops are within 10000000 degrees of zero");
  }
  if (!(minDeg < maxDeg)) throw std::invalid_argument("MIN_DEG must be below MAX_DEG");
}

}  // namespace

void addMotorVerbs(VerbTable& verbs) {
  verbs.add("load", {"load NEWTON_METRES   (constant torque on the shaft, against its positive direction)",
                     [](const ScenarioLine& l) {
                       argCount(l, 1, 1);
                       loadArg(l);
                     },
                     [](ScenarioRunner& r, const ScenarioLine& l) {
                       r.board().world().motor().setLoadTorque(loadArg(l));
                       return true;
                     }});

  verbs.add("supply", {"supply VOLTS   (motor supply; 0 = none)",
                       [](const ScenarioLine& l) {
                         argCount(l, 1, 1);
                         supplyArg(l);
                       },
                       [](ScenarioRunner& r, const ScenarioLine& l) {
                         r.board().world().setMotorSupplyVolts(supplyArg(l));
                         return true;
                       }});

  verbs.add("stops", {"stops MIN_DEG MAX_DEG | stops off   (hard end stops of the shaft)",
                      [](const ScenarioLine& l) {
                        argCount(l, 1, 2);
                        if (l.args.size() == 1) {
                          if (l.args[0].text != "off" || l.args[0].quoted) {
                            throw std::invalid_argument("give MIN_DEG MAX_DEG, or off");
                          }
                          return;
                        }
                        double lo, hi;
                        stopArgs(l, lo, hi);
                      },
                      [](ScenarioRunner& r, const ScenarioLine& l) {
                        StepperMotor& m = r.board().world().motor();
                        if (l.args.size() == 1) {
                          m.clearHardStops();
                          return true;
                        }
                        double lo, hi;
                        stopArgs(l, lo, hi);
                        m.setHardStops(lo * M_PI / 180, hi * M_PI / 180);
                        return true;
                      }});
}

}  // namespace sim
