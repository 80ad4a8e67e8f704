// Scenario verbs of the motion controller: pulse trains (`steps`) and recorded motions
// (`stepfile`), each running until its last pulse has ended.
#include <cmath>
#include <fstream>

#include "scenario_runner.h"

namespace sim {

namespace {

constexpr double kMaxRateHz = 5e6;  // above this the 2 us pulse and the EIC could not follow anyway

uint64_t argCountOfSteps(const ScenarioLine& l) {
  const double c = argNumber(l, 0, "COUNT");
  if (c < 0 || c != std::floor(c) || c > 1e12) throw std::invalid_argument("COUNT is a whole number from 0 to 1e12");
  return static_cast<uint64_t>(c);
}

double argRate(const ScenarioLine& l) {
  const double r = argNumber(l, 1, "RATE_HZ");
  if (!(r > 0) || r > kMaxRateHz) throw std::invalid_argument("RATE_HZ is above 0 and at most 5000000");
  return r;
}

std::vector<StepSource::Edge> loadStepFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("cannot open the step file '" + path + "'");
  return readStepFile(in, path);
}

// Runs the board until the source has sent its last pulse.
bool runSource(ScenarioRunner& r) {
  StepSource& src = r.board().world().stepSource();
  while (src.busy()) {
    const Nanos end = src.finishTime();
    if (!r.advance(end > r.board().now() ? end - r.board().now() : 1)) return false;
  }
  return true;
}

}  // namespace

void addStepsVerbs(VerbTable& verbs) {
  verbs.add("steps", {"steps COUNT RATE_HZ [DIR [RAMP_SECONDS]]",
                      [](const ScenarioLine& l) {
                        if (l.args.size() < 2 || l.args.size() > 4) throw std::invalid_argument("takes 2 to 4 arguments");
                        argCountOfSteps(l);
                        argRate(l);
                        if (l.args.size() >= 3 && l.args[2].text != "0" && l.args[2].text != "1") {
                          throw std::invalid_argument("DIR is 0 or 1");
                        }
                        if (l.args.size() == 4) {
                          const double ramp = argNumber(l, 3, "RAMP_SECONDS");
                          if (ramp < 0 || ramp > 1e5) throw std::invalid_argument("RAMP_SECONDS is from 0 to 100000");
                        }
                      },
                      [](ScenarioRunner& r, const ScenarioLine& l) {
                        const bool dir = l.args.size() < 3 || l.args[2].text == "1";
                        const double ramp = l.args.size() == 4 ? argNumber(l, 3, "RAMP_SECONDS") : 0.0;
                        r.board().world().stepSource().startTrain(argCountOfSteps(l), argRate(l), dir, ramp);
                        return runSource(r);
                      }});

  verbs.add("stepfile", {"stepfile FILE   (one line per STEP rising edge: MICROSECONDS DIR)",
                         [](const ScenarioLine& l) {
                           if (l.args.size() != 1) throw std::invalid_argument("takes 1 argument");
                           loadStepFile(l.args[0].text);
                         },
                         [](ScenarioRunner& r, const ScenarioLine& l) {
                           std::vector<StepSource::Edge> edges;
                           try {
                             edges = loadStepFile(l.args[0].text);
                           } catch (const std::invalid_argument& e) {
                             r.failure(l, e.what());
                             return false;
                           }
                           r.board().world().stepSource().startProfile(std::move(edges));
                           return runSource(r);
                         }});
}

}  // namespace sim
