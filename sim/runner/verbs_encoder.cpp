// Scenario verbs for the angle sensor: faults injected into its answers and its supply.
#include <cmath>

#include "scenario_runner.h"

namespace sim {

namespace {

const char* const kUsage = "encoder-fault error-flag N | parity N | stuck-lf on|off | unpowered on|off";

bool onOff(const std::string& s, bool& v) {
  if (s == "on") v = true;
  else if (s == "off") v = false;
  else return false;
  return true;
}

unsigned frameCount(const ScenarioLine& l) {
  double n = 0;
  if (!parseScenarioNumber(l.args[1].text, n) || n < 0 || n > 1e6 || std::floor(n) != n) {
    throw std::invalid_argument("the number of frames is a whole number from 0 to 1000000");
  }
  return static_cast<unsigned>(n);
}

void checkFault(const ScenarioLine& l) {
  if (l.args.size() != 2) throw std::invalid_argument(std::string("takes 2 arguments: ") + kUsage);
  const std::string& kind = l.args[0].text;
  bool b = false;
  if (kind == "error-flag" || kind == "parity") {
    frameCount(l);
  } else if (kind == "stuck-lf" || kind == "unpowered") {
    if (!onOff(l.args[1].text, b)) throw std::invalid_argument(kind + " takes on or off");
  } else {
    throw std::invalid_argument("the fault is error-flag, parity, stuck-lf or unpowered");
  }
}

}  // namespace

void addEncoderVerbs(VerbTable& verbs) {
  verbs.add("encoder-fault", {kUsage, checkFault, [](ScenarioRunner& r, const ScenarioLine& l) {
                                AmsEncoder* e = r.board().world().encoder();
                                if (e == nullptr) {
                                  r.failure(l, "encoder-fault: no encoder is fitted (--encoder none)");
                                  return false;
                                }
                                const std::string& kind = l.args[0].text;
                                bool on = false;
                                onOff(l.args[1].text, on);
                                if (kind == "error-flag") e->injectErrorFlag(frameCount(l));
                                else if (kind == "parity") e->injectParityError(frameCount(l));
                                else if (kind == "stuck-lf") e->setOffsetLoopStuck(on);
                                else e->setSupplyOpen(on);
                                return true;
                              }});
}

}  // namespace sim
