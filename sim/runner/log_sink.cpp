#include "log_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim {

void LogSink::lineText(char c) {
  if (c == '\n' || c == '\r') {
    // "\n\r", "\r\n" and a lone CR or LF are each one line end.
    const char other = c == '\n' ? '\r' : '\n';
    if (lastEnd_ == other) {
      lastEnd_ = 0;
      return;
    }
    out_.put('\n');
    if (lineByLine_) out_.flush();
    lastEnd_ = c;
    return;
  }
  out_.put(c);
  lastEnd_ = 0;
}

void LogSink::put(uint8_t byte) {
  const char c = static_cast<char>(byte);
  if (!plain_) {
    out_.put(c);
    return;
  }
  // ECMA-48: ESC '[' parameters (0x30-0x3F), intermediates (0x20-0x2F), a final byte
  // (0x40-0x7E); ESC and one byte (0x40-0x5F) otherwise. Escapes are invisible: they leave the
  // line-end state alone.
  bool inEscape = true;
  switch (escape_) {
    case Escape::None:
      if (byte == 0x1b) escape_ = Escape::Esc;
      else inEscape = false;
      break;
    case Escape::Esc:
      if (byte == '[') {
        escape_ = Escape::Csi;
      } else {
        escape_ = Escape::None;
        inEscape = byte >= 0x40 && byte <= 0x5f;  // or not an escape after all: the byte is text
      }
      break;
    case Escape::Csi:
      if (byte < 0x20 || byte > 0x3f) {
        // The final byte, or a broken sequence ended by the first byte that cannot be in one.
        escape_ = Escape::None;
        inEscape = byte >= 0x40 && byte <= 0x7e;
      }
      break;
  }
  if (!inEscape) lineText(c);
  else if (colour_) out_.put(c);
}

namespace {

// Makes `dir` and its parents (mode 0700 for what it creates); true when it is a directory.
bool makeDirectories(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeDirectories(dir.substr(0, slash))) return false;
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::string defaultLogPath(std::string& why) {
  if (const char* p = std::getenv("ORVIK_SIM_LOG"); p != nullptr && *p != '\0') {
    const std::string path = p;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash))) {
      why = "cannot make the directory of " + path + " (ORVIK_SIM_LOG)";
      return "";
    }
    return path;
  }
  std::string state;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && x[0] == '/') {
    state = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    state = std::string(h) + "/.local/state";
  }
  if (!state.empty() && makeDirectories(state + "/orvik-sim")) return state + "/orvik-sim/orvik-sim.log";
  // /tmp is shared: the directory must be this user's own, not one another user made.
  const std::string tmp = "/tmp/orvik-sim-" + std::to_string(getuid());
  if (mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot make " + tmp + ": " + std::strerror(errno);
    return "";
  }
  struct stat st {};
  if (lstat(tmp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    why = tmp + " is not a directory of this user's";
    return "";
  }
  return tmp + "/orvik-sim.log";
}

std::string pathForDisplay(const std::string& path) {
  char buf[4096];
  if (path.empty() || path[0] != '/' || getcwd(buf, sizeof buf) == nullptr) return path;
  std::string cwd = buf;
  if (cwd != "/") cwd += '/';
  return path.compare(0, cwd.size(), cwd) == 0 && path.size() > cwd.size() ? path.substr(cwd.size()) : path;
}

}  // namespace sim
