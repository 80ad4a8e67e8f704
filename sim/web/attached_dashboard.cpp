#include "attached_dashboard.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim::web {

using nlohmann::json;

namespace {

constexpr const char* kPrompt = "\n\r:>";
constexpr auto kFramePeriod = std::chrono::milliseconds(33);
constexpr auto kReportCheck = std::chrono::seconds(1);
constexpr auto kReopenPeriod = std::chrono::seconds(1);
constexpr size_t kBacklogBytes = 64 * 1024;
constexpr size_t kMaxFrameTextBytes = 256 * 1024;
constexpr size_t kMaxRecordsPerFrame = 2000;
// The report is the tool's table and its picture; anything far larger is not one.
constexpr size_t kMaxReportBytes = 8 * 1024 * 1024;
// A poll's text that grows past this without its answer is the terminal's after all.
constexpr size_t kMaxPollText = 512;

const char* const kPolls[] = {"readpos", "geterror"};

std::optional<double> parseNumberAfter(const std::string& reply, const std::string& word) {
  const size_t at = reply.find(word);
  if (at == std::string::npos) return std::nullopt;
  const char* p = reply.c_str() + at + word.size();
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  if (end == p) return std::nullopt;
  return v;
}

json error(const std::string& what) { return json{{"type", "error"}, {"message", what}}; }

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream body;
  body << in.rdbuf();
  if (body.str().size() > kMaxReportBytes) return false;
  out = body.str();
  return true;
}

}  // namespace

// ---- the shared command line --------------------------------------------------------------

void PortArbiter::typed(const std::string& keys) {
  if (!inFlight_.empty()) {
    held_ += keys;
    return;
  }
  forward(keys);
}

void PortArbiter::forward(const std::string& keys) {
  outgoing_ += keys;
  for (size_t i = 0; i < keys.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(keys[i]);
    if (c == '\r') {
      lineChars_ = 0;
      awaitingPrompt_ = true;
    } else if (c == 0x08 || c == 0x7F) {
      if (lineChars_ > 0) --lineChars_;
    } else if (c == 0x1B) {
      lineChars_ = -1;  // up-arrow recalls a line the board holds; only CR empties it again
    } else if (c >= 0x20 && c < 0x7F && lineChars_ >= 0) {
      ++lineChars_;
    }
  }
}

void PortArbiter::watchPrompt(const std::string& text) {
  const std::string seen = promptTail_ + text;
  if (awaitingPrompt_ && seen.find(kPrompt) != std::string::npos) awaitingPrompt_ = false;
  const size_t keep = std::min<size_t>(seen.size(), 3);
  promptTail_ = seen.substr(seen.size() - keep);
}

void PortArbiter::received(const std::string& text, double now, std::string& terminal) {
  (void)now;
  if (inFlight_.empty()) {
    terminal += text;
    watchPrompt(text);
    return;
  }
  pollText_ += text;
  const std::string echo = inFlight_ + "\r\n";
  const size_t at = pollText_.find(echo);
  const size_t done = at == std::string::npos ? at : pollText_.find(kPrompt, at + echo.size());
  if (done == std::string::npos) {
    if (pollText_.size() > kMaxPollText) {
      terminal += pollText_;
      pollText_.clear();
      inFlight_.clear();
      forward(held_);
      held_.clear();
    }
    return;
  }
  // What the board printed before the echo is the terminal's; the echo and answer are not.
  terminal += pollText_.substr(0, at);
  const std::string reply = pollText_.substr(at + echo.size(), done - at - echo.size());
  const std::string after = pollText_.substr(done + std::char_traits<char>::length(kPrompt));
  if (inFlight_ == kPolls[0]) {
    building_ = Reading{};
    building_.readposDeg = parseNumberAfter(reply, "encoder ");
  } else {
    building_.geterrorDeg = parseNumberAfter(reply, "error ");
    building_.at = sentAt_;
    if (building_.readposDeg && building_.geterrorDeg) {
      latest_ = building_;
      done_.push_back(building_);
    }
  }
  const bool first = inFlight_ == kPolls[0];
  inFlight_.clear();
  pollText_.clear();
  // The second question of a reading follows at once, unless the user typed meanwhile.
  if (first && held_.empty()) {
    inFlight_ = kPolls[1];
    outgoing_ += inFlight_ + "\r";
    sentAt_ = now;
    pollText_ = after;
    received("", now, terminal);
    return;
  }
  forward(held_);
  held_.clear();
  received(after, now, terminal);
}

void PortArbiter::tick(double now, std::string& terminal) {
  if (!inFlight_.empty()) {
    if (now - sentAt_ > timeout_) {
      terminal += pollText_;
      pollText_.clear();
      inFlight_.clear();
      forward(held_);
      held_.clear();
      nextPoll_ = now + 4 * period_;
    }
    return;
  }
  if (lineChars_ != 0 || awaitingPrompt_ || !held_.empty() || now < nextPoll_) return;
  inFlight_ = kPolls[0];
  outgoing_ += inFlight_ + "\r";
  sentAt_ = now;
  nextPoll_ = now + period_;
}

std::string PortArbiter::takeOutgoing() {
  std::string out;
  out.swap(outgoing_);
  return out;
}

std::vector<PortArbiter::Reading> PortArbiter::takeReadings() {
  std::vector<Reading> out;
  out.swap(done_);
  return out;
}

void PortArbiter::reset() {
  outgoing_.clear();
  held_.clear();
  lineChars_ = 0;
  awaitingPrompt_ = false;
  promptTail_.clear();
  inFlight_.clear();
  pollText_.clear();
  nextPoll_ = 0;
}

// ---- the dashboard ----------------------------------------------------------------------

AttachedDashboard::AttachedDashboard(AttachedOptions options)
    : options_(std::move(options)), start_(std::chrono::steady_clock::now()), arbiter_(options_.pollPeriodS) {
  serial_ = std::make_unique<SerialPort>(options_.serialPath);
  PageFiles files = readDashboardPage(options_.pageDir);
  WebServer::Callbacks cb;
  cb.opened = [this](WebServer::ClientId id) {
    server_->send(id, hello());
    if (!reportText_.empty() || !reportPng_.empty()) server_->send(id, reportMessage());
  };
  cb.message = [this](WebServer::ClientId id, const std::string& m) {
    const std::string reply = handle(m);
    if (!reply.empty()) server_->send(id, reply);
  };
  cb.log = options_.log;
  server_ = std::make_unique<WebServer>(options_.address, options_.port, std::move(files), cb,
                                        options_.token.empty() ? randomToken() : options_.token);
  loadReport(true);
}

AttachedDashboard::~AttachedDashboard() = default;

double AttachedDashboard::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::string AttachedDashboard::hello() const {
  return dump(json{{"type", "hello"},
                   {"attached", true},
                   {"interactive", true},
                   {"port", options_.serialPath},
                   {"display", false},
                   {"usb", latin1ToUtf8(backlog_)}});
}

std::string AttachedDashboard::reportMessage() const {
  return dump(json{{"type", "report"},
                   {"name", options_.tuneReport},
                   {"text", latin1ToUtf8(reportText_)},
                   {"png", reportPng_.empty() ? json(nullptr)
                                              : json(base64(reinterpret_cast<const uint8_t*>(reportPng_.data()),
                                                            reportPng_.size()))}});
}

std::string AttachedDashboard::handle(const std::string& message) {
  json m = json::parse(message, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return dump(error("not a JSON object"));
  if (!m.contains("type") || !m["type"].is_string()) return dump(error("a request needs a \"type\" string"));
  const std::string type = m["type"];
  if (type == "type") {
    if (!m.contains("text") || !m["text"].is_string()) return dump(error("type needs a \"text\" string"));
    const std::string text = m["text"];
    if (text.empty()) return dump(error("type needs some text"));
    if (!serial_) return dump(error("the port is closed: " + portNote_));
    arbiter_.typed(text);
    return "";
  }
  if (type == "line" || type == "pace") {
    return dump(error("an attached board has no virtual world to drive or pace: type on its terminal"));
  }
  return dump(error("unknown request type '" + type + "' (known here: type)"));
}

void AttachedDashboard::pump() {
  const auto wall = std::chrono::steady_clock::now();
  if (!serial_ && wall - lastReopen_ >= kReopenPeriod) {
    lastReopen_ = wall;
    try {
      serial_ = std::make_unique<SerialPort>(options_.serialPath);
      arbiter_.reset();
      portNote_.clear();
      if (options_.log) options_.log("attached again to " + options_.serialPath);
    } catch (const std::exception& e) {
      portNote_ = e.what();
    }
  }
  if (!serial_) return;
  std::string bytes;
  const bool open = serial_->read(bytes);
  const double t = now();
  const Nanos tn = static_cast<Nanos>(t * 1e9);
  std::string text;
  if (!bytes.empty()) {
    std::vector<UsbStreamSplitter::Record> recs;
    splitter_.feed(bytes, tn, text, recs);
    for (const auto& r : recs) {
      if (records_.size() < kMaxRecordsPerFrame) records_.push_back(r);
    }
  }
  splitter_.flushIfQuiet(tn, text);
  arbiter_.received(text, t, terminal_);
  arbiter_.tick(t, terminal_);
  const std::string out = arbiter_.takeOutgoing();
  if (!open || (!out.empty() && !serial_->write(out))) {
    portNote_ = open ? "the board stopped reading its port" : "the port closed (unplugged, or the board reset)";
    if (options_.log) options_.log(options_.serialPath + ": " + portNote_ + "; trying again every second");
    serial_.reset();
    lastReopen_ = wall;
  }
  if (terminal_.size() > kMaxFrameTextBytes) terminal_.erase(0, terminal_.size() - kMaxFrameTextBytes);
}

void AttachedDashboard::loadReport(bool force) {
  if (options_.tuneReport.empty()) return;
  struct stat st {};
  const std::string txt = options_.tuneReport + ".txt", png = options_.tuneReport + ".png";
  std::time_t newest = 0;
  for (const std::string& f : {txt, png}) {
    if (stat(f.c_str(), &st) == 0 && st.st_mtime > newest) newest = st.st_mtime;
  }
  if (newest == 0 || (!force && newest == reportTime_)) return;
  reportTime_ = newest;
  std::string text, picture;
  if (!readFile(txt, text)) text = "(no " + txt + ")";
  if (!readFile(png, picture)) picture.clear();
  reportText_ = text;
  reportPng_ = picture;
  server_->broadcast(reportMessage());
}

void AttachedDashboard::sendState() {
  backlog_ += terminal_;
  if (backlog_.size() > kBacklogBytes) backlog_.erase(0, backlog_.size() - kBacklogBytes);
  if (server_->clients() == 0) {
    terminal_.clear();
    records_.clear();
    arbiter_.takeReadings();
    return;
  }
  json s{{"type", "state"}, {"t", now()}, {"attached", true}, {"port_open", serial_ != nullptr}};
  if (!portNote_.empty()) s["port_note"] = portNote_;
  if (const auto& r = arbiter_.latest()) {
    s["readpos_deg"] = *r->readposDeg;
    s["geterror_deg"] = *r->geterrorDeg;
  }
  json polled = json::array();
  for (const auto& r : arbiter_.takeReadings()) polled.push_back(json::array({r.at, *r.readposDeg, *r.geterrorDeg}));
  s["polled"] = std::move(polled);
  if (!terminal_.empty()) s["usb"] = latin1ToUtf8(terminal_);
  terminal_.clear();
  if (!records_.empty()) {
    json recs = json::array();
    for (const auto& r : records_) recs.push_back(json::array({r.microSecs, r.desiredLoc, r.actualLoc, r.angle, r.ma}));
    s["history"] = std::move(recs);
    records_.clear();
  }
  server_->broadcast(dump(s));
}

void AttachedDashboard::run(const std::function<bool()>& stop) {
  while (!stop()) {
    server_->serveUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    pump();
    const auto wall = std::chrono::steady_clock::now();
    if (wall - lastFrame_ >= kFramePeriod) {
      lastFrame_ = wall;
      sendState();
    }
    if (wall - lastReportCheck_ >= kReportCheck) {
      lastReportCheck_ = wall;
      loadReport(false);
    }
  }
}

}  // namespace sim::web
