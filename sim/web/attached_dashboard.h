// The dashboard attached to a board over a serial port (--attach PORT --web ...): the same page
// and server as the virtual board's (the same Host, Origin and token checks), showing what a
// real board tells its port: the terminal, the history stream's plots, the position and error
// polled with `readpos` and `geterror`, and the tuning tool's report. There is no world here:
// no shaft, no inputs to drive, no scenario lines; only the terminal types to the board.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dashboard.h"
#include "serial_port.h"
#include "web_server.h"

namespace sim::web {

// Shares the board's one command line between the user's terminal and the polls: a poll is
// sent only while the user's line is empty and the board has answered the user's last line
// with its prompt; the poll's echo and answer are kept off the terminal, and keys typed while
// a poll is out wait until its answer is in (the board's line editor must not mix the two).
class PortArbiter {
 public:
  struct Reading {
    double at = 0;  // seconds, the caller's clock
    std::optional<double> readposDeg, geterrorDeg;
  };

  explicit PortArbiter(double periodS = 0.25, double timeoutS = 2.0) : period_(periodS), timeout_(timeoutS) {}

  // Keys the user typed on the page's terminal.
  void typed(const std::string& keys);
  // Text the board printed (history packets already taken out); what the terminal is to show
  // is appended to `terminal`.
  void received(const std::string& text, double now, std::string& terminal);
  // Starts the next poll when the line is free and the period has passed; gives up on one
  // that was not answered in time (its text then goes to the terminal).
  void tick(double now, std::string& terminal);
  // Bytes for the port, in order.
  std::string takeOutgoing();

  bool polling() const { return !inFlight_.empty(); }
  // The newest complete reading (both values answered), if any.
  const std::optional<Reading>& latest() const { return latest_; }
  // Readings completed since the last call.
  std::vector<Reading> takeReadings();
  // The port was reopened (or the board restarted): forget what was waiting.
  void reset();

 private:
  void forward(const std::string& keys);
  void watchPrompt(const std::string& text);

  double period_, timeout_;
  std::string outgoing_;
  std::string held_;          // keys typed while a poll was out
  int lineChars_ = 0;         // characters in the board's line buffer (-1: unknown, a recall)
  bool awaitingPrompt_ = false;
  std::string promptTail_;    // the end of the last text, for a prompt split across reads
  std::string inFlight_;      // the poll command out, empty when none
  std::string pollText_;      // text received since it was sent
  double sentAt_ = 0;
  double nextPoll_ = 0;
  Reading building_;
  std::optional<Reading> latest_;
  std::vector<Reading> done_;
};

struct AttachedOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  std::string serialPath;
  std::string pageDir;
  std::string token;          // empty: a random one for this run
  std::string tuneReport;     // PREFIX of orvik-tune's PREFIX.txt and PREFIX.png; empty: none
  double pollPeriodS = 0.25;
  std::function<void(const std::string&)> log;
};

class AttachedDashboard {
 public:
  // Throws std::runtime_error when the page cannot be read, the address cannot be bound or the
  // port cannot be opened.
  explicit AttachedDashboard(AttachedOptions options);
  ~AttachedDashboard();
  AttachedDashboard(const AttachedDashboard&) = delete;
  AttachedDashboard& operator=(const AttachedDashboard&) = delete;

  std::string url() const { return server_->url(); }
  uint16_t port() const { return server_->port(); }
  // Serves the page and the port until `stop` says so.
  void run(const std::function<bool()>& stop);
  // A JSON request from a tab: the reply for it, or empty when accepted. Public for tests.
  std::string handle(const std::string& message);

 private:
  double now() const;
  void pump();
  void sendState();
  void loadReport(bool force);
  std::string hello() const;
  std::string reportMessage() const;

  AttachedOptions options_;
  std::unique_ptr<WebServer> server_;
  std::unique_ptr<SerialPort> serial_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastFrame_{}, lastReportCheck_{}, lastReopen_{};
  PortArbiter arbiter_;
  UsbStreamSplitter splitter_;
  std::string terminal_;   // text for the tabs not yet sent
  std::string backlog_;    // the terminal's recent text, for a tab that opens later
  std::vector<UsbStreamSplitter::Record> records_;
  std::string portNote_;   // why the port is closed, empty while open
  std::string reportText_, reportPng_;
  std::time_t reportTime_ = 0;
};

}  // namespace sim::web
