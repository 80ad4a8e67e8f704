// The live dashboard of a running virtual board (--web): what every open tab is sent (the OLED
// panel, LEDs, ERROR pin, shaft, coil currents, the USB serial port's text and the firmware's
// binary history stream) and what a tab may ask (scenario lines from a fixed set of verbs,
// typed text for the USB port, the pace). Every request becomes a scenario line, so what a
// user did in the browser can be replayed as a script.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../chip/sim_time.h"
#include "../runner/history_stream.h"
#include "firmware_view.h"
#include "web_server.h"

namespace sim {
class VirtualBoard;
class ScenarioRunner;
class VerbTable;
}  // namespace sim

namespace sim::web {

// The page's files from the built page directory (index.html, app.js, style.css and the
// libraries); throws std::runtime_error naming a missing one. Both dashboards serve them.
PageFiles readDashboardPage(const std::string& dir);
// Bytes as JSON text: each byte one code point (Latin-1), so nothing is lost or rejected.
std::string latin1ToUtf8(const std::string& bytes);
std::string base64(const uint8_t* data, size_t n);

struct DashboardOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  // True when the board runs interactively (no --script): tabs may then drive it. While a
  // script runs, tabs only watch.
  bool interactive = true;
  // The OLED panel, 128 x 64 pixels as 1024 bytes (bit 7 of byte 0 is the top-left pixel, rows
  // of 16 bytes), or nullopt when the board has no display fitted.
  std::function<std::optional<std::array<uint8_t, 1024>>()> panel;
  // Directory of the built page (index.html, app.js, style.css and the libraries).
  std::string pageDir;
  // What the page and its WebSocket must carry; empty: a random one for this run.
  std::string token;
  // Where refused requests and the server's troubles are reported, a line each.
  std::function<void(const std::string&)> log;
};

class Dashboard {
 public:
  // Throws std::runtime_error when the page cannot be read or the address cannot be bound.
  Dashboard(VirtualBoard& board, ScenarioRunner& runner, const VerbTable& verbs, DashboardOptions options);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  uint16_t port() const { return server_->port(); }
  // The address to open, with the run's token.
  std::string url() const { return server_->url(); }

  // Hooks the scenario runner calls (see ScenarioRunner::FrontEnd).
  void poll();
  void waitUntil(std::chrono::steady_clock::time_point deadline);
  bool paused() const { return paused_; }
  // Runs the lines tabs have asked for, in order (between slices of an interactive run).
  void runQueued();

  // The verbs a tab may use. Everything else (waiting, expecting, files) is refused.
  static bool allowedVerb(const std::string& verb);
  // A JSON request from a tab: the reply to send back to it (an error names what was wrong),
  // or empty when accepted. Public for tests.
  std::string handle(uint64_t client, const std::string& message);

 private:
  struct Queued {
    std::string line;
    std::function<bool(ScenarioRunner&)> action;
    bool sends = false;  // bytes for the USB port: waits while the PC still holds many unsent
  };
  // A record of the history stream as it came, its stamp unwrapped.
  struct HeldRecord {
    int64_t stampUs;
    UsbStreamSplitter::Record record;
  };
  void sample();
  // New history records seen at the poll at `now`: the clock and the frame learn from them, and
  // the newest fresh one is the firmware's set-point from here on.
  void takeHistory(const std::vector<UsbStreamSplitter::Record>& records, Nanos now);
  void sendState(bool full);
  std::string hello() const;

  VirtualBoard& board_;
  ScenarioRunner& runner_;
  const VerbTable& verbs_;
  DashboardOptions options_;
  std::unique_ptr<WebServer> server_;
  std::deque<Queued> queue_;
  std::string running_;      // the line being run, empty between lines
  std::string preemptedBy_;  // the line that cut the running one short
  bool paused_ = false;
  std::string paceName_;
  size_t usbSeen_ = 0;
  UsbStreamSplitter splitter_;
  std::string text_;     // terminal text not yet sent
  std::string backlog_;  // the terminal's recent text, for a tab that opens later
  std::deque<HeldRecord> records_;  // not yet sent
  // time, shaft, step count, coil A, coil B, speed, the firmware's set-point on the shaft's
  // scale (NaN without the history stream)
  std::vector<std::array<double, 7>> samples_;
  HistoryClock clock_;
  FirmwareFrame frame_;
  Nanos streamSince_ = 0;
  unsigned boots_ = 0;
  double previousRpm_ = 0;
  // The set-point of the newest fresh record: when its tick ran, and where it was.
  struct SetPoint {
    int64_t at;
    double deg;
  };
  std::optional<SetPoint> setPoint_;
  Nanos lastSample_ = 0;
  bool sampled_ = false;
  std::chrono::steady_clock::time_point lastFrame_{};
  std::optional<std::array<uint8_t, 1024>> lastPanel_;
  bool panelSent_ = false;
};

}  // namespace sim::web
