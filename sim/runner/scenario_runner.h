// Runs a parsed scenario on a board: the verbs' shared machinery (time, pacing, waiting for
// output, reporting, failures) and the exit status contract.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "../virtual_board/virtual_board.h"
#include "scenario.h"

namespace sim {

// Exit statuses of orvik-sim.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFault = 1;    // the firmware faulted, or the simulator could not go on
inline constexpr int kExitUsage = 2;    // a bad option or scenario line
inline constexpr int kExitFailed = 3;   // an expect or check did not hold
// The run was stopped by SIGINT, SIGTERM or SIGHUP; orvik-sim exits with 128 + the signal's number.
inline constexpr int kExitInterrupted = 128;

class ScenarioRunner {
 public:
  // speed: times faster than real time, or 0 for as fast as possible.
  ScenarioRunner(VirtualBoard& board, std::ostream& report, std::ostream& diagnostics, double speed);

  VirtualBoard& board() { return board_; }
  std::ostream& report() { return report_; }
  std::ostream& diagnostics() { return diag_; }

  // Runs the board for `dt` of virtual time; false after a firmware fault, or when the run is
  // being stopped or the line abandoned (see below).
  bool advance(Nanos dt);
  // Runs until `done()` holds or `timeout` passes. `done` is checked at least every millisecond
  // and whenever a model calls board().stopSoon(). Returns whether it held; a fault, a stop or
  // an abandoned line ends it too.
  bool runUntil(const std::function<bool()>& done, Nanos timeout);
  // Reports a failed expect or check at the line being run (what was expected and what was
  // seen); nothing while the run is being stopped, whose lines end unfinished.
  void failure(const std::string& message);

  // Every long action (a wait, an expect, a STEP train, a recorded motion, a line from the
  // console or the dashboard) runs in slices of virtual time and checks between them whether
  // the run is to stop (`stop` reads the flag SIGINT, SIGTERM and SIGHUP set) or the line being run
  // abandoned (a user pre-empting it from the dashboard). Either ends the line at once: the
  // verb returns false and undoes what it was doing (a STEP train stops, a pressed button is
  // let go).
  void setInterrupt(std::function<bool()> stop) { stopCheck_ = std::move(stop); }
  bool stopping() const { return stopCheck_ && stopCheck_(); }
  // Ends the line being run at its next slice; cleared when the next line starts.
  void abandonLine() { abandoned_ = true; }
  bool lineAbandoned() const { return abandoned_; }
  void startLine() { abandoned_ = false; }
  // Whether the line being run is to end now, for either reason.
  bool interrupted() const { return abandoned_ || stopping(); }
  // The number of the line being run, or of the last one run, for messages.
  int lineNumber() const { return lineNumber_; }

  int run(const Scenario& scenario);
  // Interactive use: runs until `stop()` returns true (checked every slice).
  int runForever(const std::function<bool()>& stop);

  // A front end that shares the simulator's thread (the web dashboard): polled after every
  // slice, it waits in place of the pacing sleep, may hold an interactive run paused, and runs
  // the lines it has queued between slices of an interactive run.
  struct FrontEnd {
    std::function<void()> poll;
    std::function<void(std::chrono::steady_clock::time_point)> waitUntil;
    std::function<bool()> paused;
    std::function<void()> between;
  };
  void attach(FrontEnd frontEnd) { frontEnd_ = std::move(frontEnd); }
  // Times faster than real time, or 0 for as fast as possible; pacing restarts from now.
  void setSpeed(double speed) {
    speed_ = speed;
    started_ = false;
  }
  double speed() const { return speed_; }

  // `mark NAME`: every world quantity as it is now, for readings of QUANTITY@NAME.
  void setMark(const std::string& name);
  // A world quantity by name, or QUANTITY@MARK: how much it has changed since the mark. False,
  // with the failure reported, when the mark has not been set.
  bool readQuantity(const std::string& name, double& value);

  // Per-stream bookmarks for expect verbs: the stream position just past the last match.
  size_t& mark(const std::string& stream) { return marks_[stream]; }
  // Waits until `stream` holds `text` after the stream's mark, then moves the mark past it; on
  // a timeout reports what was seen since the mark. Each check reads only the new output.
  bool expectOnStream(const std::string& streamName, const std::function<const ReceivedText&()>& stream,
                      const std::string& text, Nanos timeout);

 private:
  bool pace();
  // Runs the board to `target` in slices; false after a fault or when the line is interrupted.
  bool runSlices(Nanos target);
  VirtualBoard& board_;
  std::ostream& report_;
  std::ostream& diag_;
  double speed_;
  FrontEnd frontEnd_;
  std::chrono::steady_clock::time_point wallStart_;
  Nanos virtStart_ = 0;
  bool started_ = false;
  std::map<std::string, size_t> marks_;
  std::map<std::string, std::map<std::string, double>> quantityMarks_;
  int lineNumber_ = 0;  // of the line being run
  std::function<bool()> stopCheck_;
  bool abandoned_ = false;
};

// The world quantities a scenario reads must be the board's (for QUANTITY@MARK, the quantity):
// throws ScenarioError naming the first line that reads one it does not have.
void checkScenarioQuantities(const Scenario& scenario, const VirtualBoard& board);
// A whole file's QUANTITY@MARK readings each come after a `mark MARK` line: throws ScenarioError
// naming the first that does not. (Lines run one at a time, from the console or the dashboard,
// find their marks when they run.)
void checkScenarioMarks(const Scenario& scenario);

}  // namespace sim
