#include "dashboard.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "../runner/scenario.h"
#include "../runner/scenario_runner.h"
#include "../virtual_board/virtual_board.h"

namespace sim::web {

using nlohmann::json;

namespace {

constexpr auto kFramePeriod = std::chrono::milliseconds(33);  // about 30 frames a second
constexpr Nanos kSamplePeriod = 5 * kMs;                      // ground truth for the plots
constexpr size_t kMaxSamplesPerFrame = 2000;
constexpr size_t kMaxRecordsPerFrame = 2000;
// History records held between frames (the newest kMaxRecordsPerFrame of them are sent).
constexpr size_t kMaxHeldRecords = 20000;
// A record counts as fresh (made about when it arrived) within this of the freshest, and only
// once the stream has run long enough to have sent what the ring held before it began.
constexpr int64_t kFreshLagNs = 20 * static_cast<int64_t>(kMs);
constexpr Nanos kStreamSettles = 100 * kMs;
// The set-point is shown while the newest fresh record is at most this old.
constexpr int64_t kSetPointAgeNs = 50 * static_cast<int64_t>(kMs);
constexpr size_t kMaxQueuedLines = 64;
constexpr size_t kBacklogBytes = 64 * 1024;
// Bytes for the USB port the PC may hold unsent before the next `send` line waits its turn: a
// page that types faster than the board reads cannot queue a flood behind the port.
constexpr size_t kMaxUnsentBytes = 64 * 1024;
// Terminal text of one frame (a board printing faster than frames go keeps the newest).
constexpr size_t kMaxFrameTextBytes = 256 * 1024;

json error(const std::string& what) { return json{{"type", "error"}, {"message", what}}; }

}  // namespace

// Bytes as JSON text: each byte one code point (Latin-1), so nothing is lost or rejected.
std::string latin1ToUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string base64(const uint8_t* data, size_t n) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (i + 1 < n ? uint32_t{data[i + 1]} << 8 : 0) |
                       (i + 2 < n ? uint32_t{data[i + 2]} : 0);
    out.push_back(k[(v >> 18) & 63]);
    out.push_back(k[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? k[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? k[v & 63] : '=');
  }
  return out;
}

PageFiles readDashboardPage(const std::string& dir) {
  struct Entry {
    const char* url;
    const char* file;
    const char* type;
  };
  static const Entry kEntries[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
      {"/lib/uPlot.iife.min.js", "lib/uPlot.iife.min.js", "text/javascript; charset=utf-8"},
      {"/lib/uPlot.min.css", "lib/uPlot.min.css", "text/css; charset=utf-8"},
      {"/lib/xterm.js", "lib/xterm.js", "text/javascript; charset=utf-8"},
      {"/lib/xterm.css", "lib/xterm.css", "text/css; charset=utf-8"},
  };
  PageFiles files;
  for (const Entry& e : kEntries) {
    const std::string path = dir + "/" + e.file;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("the dashboard page is missing " + path + " (build the web target)");
    std::ostringstream body;
    body << in.rdbuf();
    files[e.url] = PageFile{e.type, body.str(), std::string(e.url) == "/"};
  }
  return files;
}

bool Dashboard::allowedVerb(const std::string& verb) {
  static const char* kAllowed[] = {"send", "press", "pin", "steps", "load", "supply", "brownout",
                                   "power", "reset", "usb", "stops", "encoder-fault"};
  for (const char* v : kAllowed) {
    if (verb == v) return true;
  }
  return false;
}

Dashboard::Dashboard(VirtualBoard& board, ScenarioRunner& runner, const VerbTable& verbs, DashboardOptions options)
    : board_(board), runner_(runner), verbs_(verbs), options_(std::move(options)) {
  PageFiles files = readDashboardPage(options_.pageDir);
  WebServer::Callbacks cb;
  cb.opened = [this](WebServer::ClientId id) {
    server_->send(id, hello());
    panelSent_ = false;  // the new tab needs the whole panel
    sendState(true);
  };
  cb.message = [this](WebServer::ClientId id, const std::string& m) {
    const std::string reply = handle(id, m);
    if (!reply.empty()) server_->send(id, reply);
  };
  cb.log = options_.log;
  server_ = std::make_unique<WebServer>(options_.address, options_.port, std::move(files), cb,
                                        options_.token.empty() ? randomToken() : options_.token);
  paceName_ = runner_.speed() > 0 ? (runner_.speed() == 1.0 ? "realtime" : "times") : "max";
}

Dashboard::~Dashboard() = default;

std::string Dashboard::hello() const {
  json h{{"type", "hello"},
         {"interactive", options_.interactive},
         {"display", options_.panel && options_.panel().has_value()},
         {"quantities", board_.quantityList()},
         {"pace", paceName_},
         {"speed", runner_.speed()},
         {"usb", latin1ToUtf8(backlog_)}};
  return h.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Dashboard::handle(uint64_t client, const std::string& message) {
  (void)client;
  json m = json::parse(message, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return error("not a JSON object").dump();
  if (!m.contains("type") || !m["type"].is_string()) return error("a request needs a \"type\" string").dump();
  const std::string type = m["type"];
  if (type == "pace") {
    if (!m.contains("mode") || !m["mode"].is_string()) return error("pace needs a \"mode\": realtime, times, max or pause").dump();
    const std::string mode = m["mode"];
    if (mode == "pause") {
      paused_ = true;
    } else if (mode == "realtime") {
      paused_ = false;
      runner_.setSpeed(1.0);
    } else if (mode == "max") {
      paused_ = false;
      runner_.setSpeed(0.0);
    } else if (mode == "times") {
      if (!m.contains("factor") || !m["factor"].is_number()) return error("pace times needs a \"factor\" from 0.01 to 1000").dump();
      const double f = m["factor"];
      if (!(f >= 0.01 && f <= 1000)) return error("the factor is from 0.01 to 1000").dump();
      paused_ = false;
      runner_.setSpeed(f);
    } else {
      return error("pace mode is realtime, times, max or pause").dump();
    }
    paceName_ = mode;
    server_->broadcast(json{{"type", "pace"}, {"pace", mode}, {"speed", runner_.speed()}, {"paused", paused_}}.dump());
    return "";
  }
  std::string line;
  if (type == "type") {
    if (!m.contains("text") || !m["text"].is_string()) return error("type needs a \"text\" string").dump();
    const std::string text = m["text"];
    if (text.empty()) return error("type needs some text").dump();
    line = "send " + quoteForDisplay(text);
  } else if (type == "line") {
    if (!m.contains("line") || !m["line"].is_string()) return error("line needs a \"line\" string").dump();
    line = m["line"];
  } else {
    return error("unknown request type '" + type + "' (known: line, type, pace)").dump();
  }
  if (!options_.interactive) return error("the board is running a script; the dashboard only watches").dump();
  if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) {
    return error("one scenario line at a time").dump();
  }
  std::vector<ScenarioArg> words;
  try {
    words = tokenizeScenarioLine(line);
  } catch (const std::invalid_argument& e) {
    return error(e.what()).dump();
  }
  if (words.empty() || words[0].quoted) return error("a line starts with a verb").dump();
  if (!allowedVerb(words[0].text)) {
    return error("'" + words[0].text +
                 "' is not for the dashboard (it may use: send, press, pin, steps, load, supply, brownout, "
                 "power, reset, usb, stops, encoder-fault)")
        .dump();
  }
  Scenario parsed;
  try {
    std::istringstream in(line);
    parsed = parseScenario(in, "dashboard", verbs_);
  } catch (const ScenarioError& e) {
    std::string what = e.what();
    const std::string prefix = "dashboard:1: ";
    if (what.rfind(prefix, 0) == 0) what = what.substr(prefix.size());
    return error(what).dump();
  }
  if (parsed.lines.size() != 1 || !parsed.lines[0].action) return error("one scenario line at a time").dump();
  try {
    checkScenarioQuantities(parsed, board_);
  } catch (const ScenarioError& e) {
    return error(e.what()).dump();
  }
  // A reset or power off is how a user takes the board back: it goes first, cuts short the
  // line being run (a STEP train stops) and drops the lines still waiting.
  const bool preempts = words[0].text == "reset" || (words[0].text == "power" && words.size() > 1 && words[1].text == "off");
  if (preempts) {
    json dropped = json::array();
    for (const Queued& q : queue_) dropped.push_back(q.line);
    queue_.clear();
    if (!running_.empty()) {
      preemptedBy_ = line;
      runner_.abandonLine();
    }
    if (!dropped.empty() || !running_.empty()) {
      server_->broadcast(json{{"type", "preempted"}, {"by", line}, {"running", running_}, {"dropped", dropped}}.dump(
          -1, ' ', false, json::error_handler_t::replace));
    }
  } else if (queue_.size() >= kMaxQueuedLines) {
    return error("too many requests waiting; try again when the board has caught up").dump();
  }
  queue_.push_back(Queued{line, parsed.lines[0].action, words[0].text == "send"});
  return json{{"type", "queued"}, {"line", line}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

void Dashboard::runQueued() {
  while (!queue_.empty() && !runner_.stopping()) {
    if (queue_.front().sends && board_.world().usbHost().unsent() > kMaxUnsentBytes) return;  // the next pass
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    const double t = static_cast<double>(board_.now()) / 1e9;
    server_->broadcast(json{{"type", "did"}, {"line", q.line}, {"t", t}}.dump(-1, ' ', false, json::error_handler_t::replace));
    running_ = q.line;
    preemptedBy_.clear();
    runner_.startLine();
    const bool ok = q.action(runner_);
    running_.clear();
    if (runner_.lineAbandoned()) {
      server_->broadcast(error("'" + q.line + "' stopped by '" + preemptedBy_ + "'")
                             .dump(-1, ' ', false, json::error_handler_t::replace));
      runner_.startLine();
    } else if (runner_.stopping()) {
      return;
    } else if (!ok || board_.faulted()) {
      server_->broadcast(error("'" + q.line + "' did not complete" +
                               (board_.faulted() ? ": " + board_.faultMessage() : std::string()))
                             .dump(-1, ' ', false, json::error_handler_t::replace));
    }
    if (board_.faulted()) {
      queue_.clear();
      return;
    }
  }
}

void Dashboard::sample() {
  const Nanos now = board_.now();
  if (sampled_ && now - lastSample_ < kSamplePeriod) return;
  sampled_ = true;
  lastSample_ = now;
  auto q = [this](const char* name) { return board_.hasQuantity(name) ? board_.quantity(name) : 0.0; };
  double setPoint = std::nan("");
  if (setPoint_ && static_cast<int64_t>(now) - setPoint_->at <= kSetPointAgeNs) setPoint = setPoint_->deg;
  if (samples_.size() < kMaxSamplesPerFrame) {
    samples_.push_back({static_cast<double>(now) / 1e9, q("shaft_deg"), q("step_count"), q("coil_a_ma"),
                        q("coil_b_ma"), q("speed_rpm"), setPoint});
  }
}

void Dashboard::takeHistory(const std::vector<UsbStreamSplitter::Record>& records, Nanos now) {
  auto q = [this](const char* name) { return board_.hasQuantity(name) ? board_.quantity(name) : 0.0; };
  const double shaft = q("shaft_deg");
  const double rpm = std::max(std::fabs(q("speed_rpm")), std::fabs(previousRpm_));
  // The whole batch first: its freshest record sets the clock for the ring's records before it.
  std::vector<int64_t> stamps;
  stamps.reserve(records.size());
  for (const auto& r : records) stamps.push_back(clock_.observe(static_cast<uint32_t>(r.microSecs), now));
  if (records.empty()) return;
  if (clock_.streamingSince() != streamSince_) {
    streamSince_ = clock_.streamingSince();
    frame_.reset();
  }
  const bool settled = now - clock_.streamingSince() >= kStreamSettles;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (settled && clock_.lag(stamps[i], now) < kFreshLagNs) {
      frame_.observe(r.actualLoc, shaft, rpm);
      const auto offset = frame_.offsetDeg();
      if (offset && (!setPoint_ || clock_.at(stamps[i]) >= setPoint_->at)) {
        setPoint_ = SetPoint{clock_.at(stamps[i]), firmwareDegrees(r.desiredLoc) + *offset};
      }
    }
    if (records_.size() >= kMaxHeldRecords) records_.pop_front();
    records_.push_back(HeldRecord{stamps[i], r});
  }
}

void Dashboard::poll() {
  server_->poll();
  if (board_.boots() != boots_) {
    // micros() and the firmware's zero begin again with the firmware.
    boots_ = board_.boots();
    clock_.reset();
    frame_.reset();
    setPoint_.reset();
    records_.clear();
  }
  // The USB port's new output, split into terminal text and history records.
  const ReceivedText& usb = board_.world().usbHost().receivedText();
  if (usb.end() > usbSeen_) {
    std::vector<UsbStreamSplitter::Record> recs;
    splitter_.feed(usb.since(usbSeen_), board_.now(), text_, recs);
    usbSeen_ = usb.end();
    if (text_.size() > kMaxFrameTextBytes) text_.erase(0, text_.size() - kMaxFrameTextBytes);
    takeHistory(recs, board_.now());
  }
  splitter_.flushIfQuiet(board_.now(), text_);
  sample();
  previousRpm_ = board_.hasQuantity("speed_rpm") ? board_.quantity("speed_rpm") : 0.0;
  const auto wall = std::chrono::steady_clock::now();
  if (wall - lastFrame_ >= kFramePeriod) {
    lastFrame_ = wall;
    sendState(false);
  }
}

void Dashboard::waitUntil(std::chrono::steady_clock::time_point deadline) {
  // Serve the network while the board waits for the wall clock, sending frames on time.
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    server_->serveUntil(std::min(deadline, now + std::chrono::milliseconds(10)));
    poll();
  }
}

void Dashboard::sendState(bool full) {
  backlog_ += text_;
  if (backlog_.size() > kBacklogBytes) backlog_.erase(0, backlog_.size() - kBacklogBytes);
  if (server_->clients() == 0) {
    samples_.clear();
    records_.clear();
    text_.clear();
    return;
  }
  auto q = [this](const char* name) { return board_.hasQuantity(name) ? board_.quantity(name) : 0.0; };
  json s{{"type", "state"},
         {"t", static_cast<double>(board_.now()) / 1e9},
         {"shaft_deg", q("shaft_deg")},
         {"speed_rpm", q("speed_rpm")},
         {"coil_a_ma", q("coil_a_ma")},
         {"coil_b_ma", q("coil_b_ma")},
         {"step_count", q("step_count")},
         {"error_pin", q("error_pin")},
         {"yellow_led", q("yellow_led")},
         {"red_led", q("red_led")},
         {"supply_v", q("supply_v")},
         {"load_nm", q("load_nm")},
         {"powered", board_.powered()},
         {"paused", paused_},
         {"queued", queue_.size()}};
  if (!text_.empty()) s["usb"] = latin1ToUtf8(text_);
  text_.clear();
  json samples = json::array();
  for (const auto& a : samples_) {
    samples.push_back(json::array({a[0], a[1], a[2], a[3], a[4], a[5], std::isnan(a[6]) ? json(nullptr) : json(a[6])}));
  }
  samples_.clear();
  s["samples"] = std::move(samples);
  const auto frame = frame_.offsetDeg();
  s["frame_deg"] = frame ? json(*frame) : json(nullptr);
  if (!records_.empty() && clock_.known()) {
    // Each record at the virtual time its tick ran, then as the firmware sent it.
    json recs = json::array();
    const size_t from = records_.size() > kMaxRecordsPerFrame ? records_.size() - kMaxRecordsPerFrame : 0;
    for (size_t i = from; i < records_.size(); ++i) {
      const HeldRecord& h = records_[i];
      const auto& r = h.record;
      recs.push_back(json::array({static_cast<double>(clock_.at(h.stampUs)) / 1e9, r.microSecs, r.desiredLoc,
                                  r.actualLoc, r.angle, r.ma}));
    }
    s["history"] = std::move(recs);
  }
  records_.clear();
  if (options_.panel) {
    const auto panel = options_.panel();
    if (full || !panelSent_ || panel != lastPanel_) {
      s["oled"] = panel ? json(base64(panel->data(), panel->size())) : json(nullptr);
      lastPanel_ = panel;
      panelSent_ = true;
    }
  }
  server_->broadcast(s.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace sim::web
