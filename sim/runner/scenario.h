// Scenario files: one command a line, '#' comments, strings in double quotes with C escapes.
// The whole file is parsed and checked before the board runs, so a bad line is reported by
// number before anything happens.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

struct ScenarioArg {
  std::string text;
  bool quoted = false;
};

struct ScenarioLine {
  int number = 0;
  std::string verb;
  std::vector<ScenarioArg> args;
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
std::string quoteForDisplay(const std::string& bytes);

class ScenarioRunner;

// What a verb does. `check` looks at the arguments when the file is read (throw
// std::invalid_argument to reject); `run` executes it and returns false when it failed
// (an expect or check that did not hold: the scenario ends with status 3).
struct VerbSpec {
  std::string usage;
  std::function<void(const ScenarioLine&)> check;
  std::function<bool(ScenarioRunner&, const ScenarioLine&)> run;
};

class VerbTable {
 public:
  void add(const std::string& name, VerbSpec def) { verbs_[name] = std::move(def); }
  const VerbSpec* find(const std::string& name) const;
  std::string usage() const;

 private:
  std::map<std::string, VerbSpec> verbs_;
};

struct Scenario {
  std::string source;
  std::vector<ScenarioLine> lines;
};

// Reads a whole scenario; throws ScenarioError naming the line.
Scenario parseScenario(std::istream& in, const std::string& source, const VerbTable& verbs);

}  // namespace sim
