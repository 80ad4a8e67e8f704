// The scenario verbs every board has: time, the log, input pins, buttons, reset, and reading
// world quantities.
#include <cmath>
#include <sstream>

#include "scenario_runner.h"

namespace sim {

namespace {

void argCount(const ScenarioLine& line, size_t min, size_t max) {
  if (line.args.size() < min || line.args.size() > max) {
    throw std::invalid_argument(min == max ? "takes " + std::to_string(min) + " argument(s)"
                                           : "takes " + std::to_string(min) + " to " + std::to_string(max) + " arguments");
  }
}

void needString(const ScenarioLine& line, size_t i) {
  if (!line.args.at(i).quoted) throw std::invalid_argument("the text must be a string in double quotes");
}

bool inputPin(const std::string& name, PinId& pin) {
  if (name == "STEP") pin = wiring::STEP;
  else if (name == "DIR") pin = wiring::DIR;
  else if (name == "ENABLE") pin = wiring::ENABLE;
  else if (name == "A3") pin = wiring::A3;
  else return false;
  return true;
}

bool buttonPin(const std::string& name, PinId& pin) {
  if (name == "SW1") pin = wiring::SW1;
  else if (name == "SW2") pin = wiring::SW2;
  else if (name == "SW3") pin = wiring::SW3;
  else return false;
  return true;
}

enum class Op { Lt, Le, Eq, Ge, Gt, Near };

bool parseOp(const std::string& s, Op& op) {
  if (s == "<") op = Op::Lt;
  else if (s == "<=") op = Op::Le;
  else if (s == "==") op = Op::Eq;
  else if (s == ">=") op = Op::Ge;
  else if (s == ">") op = Op::Gt;
  else if (s == "~") op = Op::Near;
  else return false;
  return true;
}

bool holds(Op op, double seen, double want) {
  switch (op) {
    case Op::Lt: return seen < want;
    case Op::Le: return seen <= want;
    case Op::Eq: return seen == want;
    case Op::Ge: return seen >= want;
    case Op::Gt: return seen > want;
    case Op::Near: return std::fabs(seen - want) <= std::max(0.05, 0.005 * std::fabs(want));
  }
  return false;
}

std::string formatValue(double v) {
  std::ostringstream s;
  s.precision(10);
  s << v;
  return s.str();
}

// A quantity name must be checked when the board exists; the parse step only checks its shape.
void checkName(const ScenarioLine& line, size_t i) {
  const std::string& n = line.args.at(i).text;
  if (line.args[i].quoted || n.empty()) throw std::invalid_argument("a quantity name is a plain word");
}

bool quantityKnown(ScenarioRunner& r, const ScenarioLine& line, const std::string& name) {
  if (r.board().hasQuantity(name)) return true;
  r.diagnostics() << "orvik-sim: line " << line.number << ": unknown quantity '" << name
                  << "' (known: " << r.board().quantityNames() << ")\n";
  return false;
}

}  // namespace

void addCoreVerbs(VerbTable& verbs) {
  verbs.add("wait", {"wait SECONDS",
                     [](const ScenarioLine& l) {
                       argCount(l, 1, 1);
                       argSeconds(l, 0);
                     },
                     [](ScenarioRunner& r, const ScenarioLine& l) { return r.advance(argSeconds(l, 0)); }});

  verbs.add("expect-log", {"expect-log \"TEXT\" [SECONDS]",
                           [](const ScenarioLine& l) {
                             argCount(l, 1, 2);
                             needString(l, 0);
                             if (l.args.size() == 2) argSeconds(l, 1);
                           },
                           [](ScenarioRunner& r, const ScenarioLine& l) {
                             const Nanos timeout = l.args.size() == 2 ? argSeconds(l, 1) : 10 * kSec;
                             World& w = r.board().world();
                             return expectOnStream(
                                 r, l, "the log UART", [&w]() -> const std::string& { return w.logPort().received(); },
                                 l.args[0].text, timeout);
                           }});

  verbs.add("uart1", {"uart1 \"TEXT\"",
                      [](const ScenarioLine& l) {
                        argCount(l, 1, 1);
                        needString(l, 0);
                      },
                      [](ScenarioRunner& r, const ScenarioLine& l) {
                        r.board().world().stepDirPort().send(l.args[0].text);
                        return true;
                      }});

  verbs.add("expect-uart1", {"expect-uart1 \"TEXT\" [SECONDS]",
                             [](const ScenarioLine& l) {
                               argCount(l, 1, 2);
                               needString(l, 0);
                               if (l.args.size() == 2) argSeconds(l, 1);
                             },
                             [](ScenarioRunner& r, const ScenarioLine& l) {
                               const Nanos timeout = l.args.size() == 2 ? argSeconds(l, 1) : 10 * kSec;
                               World& w = r.board().world();
                               return expectOnStream(
                                   r, l, "the STEP/DIR UART",
                                   [&w]() -> const std::string& { return w.stepDirPort().received(); }, l.args[0].text,
                                   timeout);
                             }});

  verbs.add("pin", {"pin STEP|DIR|ENABLE|A3 0|1",
                    [](const ScenarioLine& l) {
                      argCount(l, 2, 2);
                      PinId p;
                      if (!inputPin(l.args[0].text, p)) throw std::invalid_argument("the pin is STEP, DIR, ENABLE or A3");
                      if (l.args[1].text != "0" && l.args[1].text != "1") throw std::invalid_argument("the level is 0 or 1");
                    },
                    [](ScenarioRunner& r, const ScenarioLine& l) {
                      PinId p = 0;
                      inputPin(l.args[0].text, p);
                      r.board().world().driveInput(p, l.args[1].text == "1");
                      return true;
                    }});

  verbs.add("press", {"press SW1|SW2|SW3 [SECONDS]",
                      [](const ScenarioLine& l) {
                        argCount(l, 1, 2);
                        PinId p;
                        if (!buttonPin(l.args[0].text, p)) throw std::invalid_argument("the button is SW1, SW2 or SW3");
                        if (l.args.size() == 2) argSeconds(l, 1);
                      },
                      [](ScenarioRunner& r, const ScenarioLine& l) {
                        PinId p = 0;
                        buttonPin(l.args[0].text, p);
                        const Nanos hold = l.args.size() == 2 ? argSeconds(l, 1) : 50 * kMs;
                        r.board().world().setButton(p, true);
                        const bool ok = r.advance(hold);
                        r.board().world().setButton(p, false);
                        return ok;
                      }});

  verbs.add("reset", {"reset",
                      [](const ScenarioLine& l) { argCount(l, 0, 0); },
                      [](ScenarioRunner& r, const ScenarioLine&) {
                        r.board().resetLine();
                        return !r.board().faulted();
                      }});

  verbs.add("print", {"print NAME",
                      [](const ScenarioLine& l) {
                        argCount(l, 1, 1);
                        checkName(l, 0);
                      },
                      [](ScenarioRunner& r, const ScenarioLine& l) {
                        const std::string& name = l.args[0].text;
                        if (!quantityKnown(r, l, name)) return false;
                        r.report() << name << " " << formatValue(r.board().quantity(name)) << "\n";
                        return true;
                      }});

  verbs.add("check", {"check NAME OP VALUE   (OP: < <= == >= > ~)",
                      [](const ScenarioLine& l) {
                        argCount(l, 3, 3);
                        checkName(l, 0);
                        Op op;
                        if (!parseOp(l.args[1].text, op)) throw std::invalid_argument("OP is one of < <= == >= > ~");
                        argNumber(l, 2, "VALUE");
                      },
                      [](ScenarioRunner& r, const ScenarioLine& l) {
                        const std::string& name = l.args[0].text;
                        if (!quantityKnown(r, l, name)) return false;
                        Op op = Op::Eq;
                        parseOp(l.args[1].text, op);
                        const double want = argNumber(l, 2, "VALUE");
                        const double seen = r.board().quantity(name);
                        if (holds(op, seen, want)) return true;
                        r.failure(l, "check " + name + " " + l.args[1].text + " " + l.args[2].text + " failed: " + name +
                                         " is " + formatValue(seen));
                        return false;
                      }});
}

const VerbTable& standardVerbs() {
  static const VerbTable table = [] {
    VerbTable t;
    addCoreVerbs(t);
    addEncoderVerbs(t);
    addPowerVerbs(t);
    addStepsVerbs(t);
    addMotorVerbs(t);
    return t;
  }();
  return table;
}

}  // namespace sim
