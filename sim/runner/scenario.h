// Scenario files: one command a line, '#' comments, strings in double quotes with C escapes.
// The whole file is parsed and checked before the board runs, so a bad line is reported by
// number before anything happens.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../chip/sim_time.h"

namespace sim {

struct ScenarioArg {
  std::string text;
  bool quoted = false;
};

class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(const std::string& source, int line, const std::string& what)
      : std::runtime_error(source + ":" + std::to_string(line) + ": " + what) {}
};

// Splits one line into words and quoted strings; throws std::invalid_argument with a reason.
std::vector<ScenarioArg> tokenizeScenarioLine(const std::string& line);
// A number written in a scenario (decimal, optional sign, fraction and exponent).
bool parseScenarioNumber(const std::string& s, double& out);
// `bytes` as a scenario string: in double quotes, with the C escapes tokenizeScenarioLine reads
// (so a line made with it reads back as the same bytes).
std::string quoteForDisplay(const std::string& bytes);

class ScenarioRunner;

// What a parsed line does when its turn comes; false when it did not hold (an expect or check
// that failed: the scenario ends with status 3).
using ScenarioAction = std::function<bool(ScenarioRunner&)>;

struct ScenarioLine {
  int number = 0;
  std::string verb;
  std::vector<ScenarioArg> args;
  ScenarioAction action;                // bound by the verb's parse, run by ScenarioRunner
  std::vector<std::string> quantities;  // world quantities the line reads, checked against the board
  std::vector<std::string> marks;       // marks the line sets (`mark NAME`)
};

// A line's arguments as a verb's parse sees them. Every helper throws std::invalid_argument
// with the reason, which the parser reports with the line number and the verb's usage.
class VerbArgs {
 public:
  explicit VerbArgs(ScenarioLine& line) : line_(line) {}

  size_t size() const { return line_.args.size(); }
  bool has(size_t i) const { return i < line_.args.size(); }
  // Between `min` and `max` arguments.
  void count(size_t min, size_t max) const;
  // A string in double quotes.
  const std::string& text(size_t i) const;
  // The argument as written (word or string), for verbs that compare it themselves.
  const std::string& raw(size_t i) const;
  // A plain word that is one of `words`; returns its index. `what` names it in the message:
  // "WHAT is A, B or C".
  size_t choice(size_t i, std::initializer_list<const char*> words, const std::string& what) const;
  double number(size_t i, const std::string& what) const;
  // A number from `lo` to `hi`; `range` is the message when it is outside ("COUNT is ...").
  double number(size_t i, const std::string& what, double lo, double hi, const std::string& range) const;
  // A whole number from `lo` to `hi`.
  uint64_t whole(size_t i, const std::string& what, uint64_t lo, uint64_t hi) const;
  // Seconds of virtual time (0 to 1e7), or `fallback` when the argument is not given.
  Nanos seconds(size_t i) const;
  Nanos seconds(size_t i, Nanos fallback) const { return has(i) ? seconds(i) : fallback; }
  // A 0|1 level.
  bool level(size_t i, const std::string& what) const;
  bool onOff(size_t i, const std::string& what) const;
  // The name of a world quantity (a plain word), or QUANTITY@MARK: its change since `mark MARK`;
  // recorded so that it is checked against the board before the scenario runs.
  const std::string& quantity(size_t i) const;
  // The name of a mark this line sets: letters, digits, '_' and '-'.
  const std::string& markName(size_t i) const;

 private:
  ScenarioLine& line_;
};

// A verb: its usage line and the parse that checks a line and binds what it does.
struct VerbDefinition {
  std::string usage;
  std::function<ScenarioAction(VerbArgs&)> parse;
};

class VerbTable {
 public:
  void add(const std::string& name, VerbDefinition def) { verbs_[name] = std::move(def); }
  const VerbDefinition* find(const std::string& name) const;
  std::string usage() const;

 private:
  std::map<std::string, VerbDefinition> verbs_;
};

struct Scenario {
  std::string source;
  std::vector<ScenarioLine> lines;
};

// Reads a whole scenario, each line parsed once by its verb; throws ScenarioError naming the line.
Scenario parseScenario(std::istream& in, const std::string& source, const VerbTable& verbs);

}  // namespace sim
