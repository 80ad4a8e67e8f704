#include "usb_terminal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "control_console.h"
#include "pseudo_terminal.h"

namespace sim {

namespace {

// How often the stdio terminal looks at its input, in virtual time (the pseudo-terminal looks
// as often); a script's stdout is handed on less often.
constexpr Nanos kPollPeriod = 1 * kMs;
constexpr Nanos kScriptFlushPeriod = 10 * kMs;
// Output the client has not read yet, beyond which the PC stops asking the device for more.
constexpr size_t kBacklogLimit = 4096;
// Input the device has not taken yet, beyond which the PC reads no more from the client: as a
// tty's buffer fills, the writer blocks instead of the PC queueing a flood it then echoes for
// minutes.
constexpr size_t kTypedLimit = 4096;
// The longest stretch of typed text whose echo is awaited (its end).
constexpr size_t kEchoText = 64;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

class StdioTerminal : public UsbTerminal {
 public:
  StdioTerminal(Chip& chip, UsbHost& host, std::ostream& out, StdioInput input)
      : chip_(chip),
        host_(host),
        out_(out),
        input_(input),
        period_(input.fd >= 0 ? kPollPeriod : kScriptFlushPeriod),
        timer_([this](Nanos t) { tick(t); }) {
    host_.setPortOpen(true);
    host_.onReceive([this](const char* data, size_t size) {
      out_.write(data, static_cast<std::streamsize>(size));
      dirty_ = true;
      lastOutput_ = chip_.now();
      if (!answered_) lookForAnswer(data, size);
    });
    chip_.scheduler().arm(timer_, chip_.now() + period_);
  }
  ~StdioTerminal() override {
    chip_.scheduler().cancel(timer_);
    host_.onReceive(nullptr);
  }
  void flush() override {
    out_.flush();
    dirty_ = false;
  }
  bool inputDrained() const override { return drained_; }

 private:
  void tick(Nanos t) {
    if (dirty_) flush();
    while (input_.fd >= 0 && host_.unsent() < kTypedLimit && readable(input_.fd)) {
      char buf[4096];
      const ssize_t n = ::read(input_.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        input_.fd = -1;  // nothing more to read; the board runs on
        // A console line the input left open runs as if Enter had ended it.
        if (input_.console != nullptr && input_.console->lineOpen()) input_.console->key('\r');
        if (input_.canEnd) {
          ended_ = true;
          endedAt_ = t;
        }
        break;
      }
      toPort(buf, static_cast<size_t>(n));
    }
    if (ended_ && !drained_) watchDrain(t);
    chip_.scheduler().arm(timer_, t + period_);
  }

  // Typed bytes to the port, less what the console takes.
  void toPort(const char* data, size_t size) {
    std::string bytes;
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      ControlConsole* console = input_.console;
      if (console != nullptr && console->key(c)) continue;
      if (console != nullptr && c == ControlConsole::kEscape) {
        console->begin();
        continue;
      }
      bytes.push_back(c);
      // The last stretch of text typed, for its echo.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        if (!segment_.empty()) lastText_.swap(segment_);
        segment_.clear();
      } else if (segment_.size() < kEchoText) {
        segment_.push_back(c);
      } else {
        segment_ = segment_.substr(1) + c;
      }
    }
    if (!bytes.empty()) {
      host_.write(bytes);
      answered_ = false;
      seen_.clear();
    }
  }

  // The board has answered what was typed last once it has echoed it: the last stretch of text
  // typed (after any control character in it) comes back. With nothing but control characters
  // typed, any output once the device has taken them.
  void lookForAnswer(const char* data, size_t size) {
    const std::string& text = segment_.empty() ? lastText_ : segment_;
    if (text.empty()) {
      answered_ = host_.unsent() == 0;
      return;
    }
    seen_.append(data, size);
    if (seen_.find(text) != std::string::npos) {
      answered_ = true;
      seen_.clear();
    } else if (seen_.size() >= text.size()) {
      seen_.erase(0, seen_.size() - (text.size() - 1));
    }
  }

  void watchDrain(Nanos t) {
    drained_ = (answered_ && t - lastOutput_ >= kDrainQuiet) || t - endedAt_ >= kDrainLimit;
  }

  Chip& chip_;
  UsbHost& host_;
  std::ostream& out_;
  StdioInput input_;
  Nanos period_;
  bool dirty_ = false;
  Nanos lastOutput_ = 0;
  bool ended_ = false;      // the input ended (it can)
  Nanos endedAt_ = 0;
  bool answered_ = true;    // the board has echoed the last text typed
  std::string segment_;     // text typed since the last control character
  std::string lastText_;    // the stretch of text before that
  std::string seen_;        // output since the last bytes typed, as far as the echo may reach
  bool drained_ = false;
  Timer timer_;
};

class PtyTerminal : public UsbTerminal, private PolledPseudoTerminal {
 public:
  PtyTerminal(Chip& chip, UsbHost& host, std::string& path)
      : PolledPseudoTerminal(chip, "the USB serial port", B115200, path), host_(host) {
    host_.setPortOpen(false);
    host_.onReceive([this](const char* data, size_t size) {
      backlog_.append(data, size);
      drain();
    });
    startPolling();
  }
  ~PtyTerminal() override { host_.onReceive(nullptr); }
  void flush() override { drain(); }

 private:
  void drain() {
    pty_.writeSome(backlog_);
    host_.setReading(backlog_.size() < kBacklogLimit);
  }

  // The client's line settings become the PC's SET_LINE_CODING, as a terminal's do.
  void followTermios() {
    termios t{};
    if (!pty_.settings(t)) return;
    UsbHost::LineCoding c;
    c.baud = PseudoTerminal::baudOf(cfgetospeed(&t));
    if (c.baud == 0) c.baud = host_.lineCoding().baud;
    c.stopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
    c.parity = !(t.c_cflag & PARENB) ? 0 : (t.c_cflag & PARODD) ? 1 : 2;
    switch (t.c_cflag & CSIZE) {
      case CS5: c.dataBits = 5; break;
      case CS6: c.dataBits = 6; break;
      case CS7: c.dataBits = 7; break;
      default: c.dataBits = 8; break;
    }
    host_.setLineCoding(c);
  }

  void poll(bool present, bool changed) override {
    if (changed) {
      if (!present) {
        backlog_.clear();
        pty_.discard();
      }
      host_.setReading(true);
    }
    if (present) {
      followTermios();
      if (host_.unsent() < kTypedLimit) {
        const std::string typed = pty_.readAll();
        if (!typed.empty()) host_.write(typed);
      }
      drain();
    }
    // Line coding first: the PC sends it before it raises DTR.
    host_.setPortOpen(present);
  }

  UsbHost& host_;
};

}  // namespace

std::unique_ptr<UsbTerminal> makeStdioUsbTerminal(Chip& chip, UsbHost& host, std::ostream& out, StdioInput input) {
  return std::make_unique<StdioTerminal>(chip, host, out, input);
}

std::unique_ptr<UsbTerminal> makePtyUsbTerminal(Chip& chip, UsbHost& host, std::string& path) {
  return std::make_unique<PtyTerminal>(chip, host, path);
}

}  // namespace sim
