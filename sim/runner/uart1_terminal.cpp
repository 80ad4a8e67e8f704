#include "uart1_terminal.h"

#include "pseudo_terminal.h"

namespace sim {

namespace {

// What the client has not read yet, beyond which the oldest bytes are dropped (a UART line
// does not wait for its reader).
constexpr size_t kBacklogLimit = 1 << 16;

class PtyUart1Terminal : public Uart1Terminal, private PolledPseudoTerminal {
 public:
  PtyUart1Terminal(Chip& chip, SerialEndpoint& line, std::string& path)
      : PolledPseudoTerminal(chip, "the STEP/DIR UART", B19200, path), line_(line) {
    line_.onByte([this](uint8_t b) {
      if (!clientOpen()) return;
      if (backlog_.size() >= kBacklogLimit) backlog_.erase(0, 1);
      backlog_.push_back(static_cast<char>(b));
      pty_.writeSome(backlog_);
    });
    startPolling();
  }
  ~PtyUart1Terminal() override { line_.onByte(nullptr); }
  void flush() override { pty_.writeSome(backlog_); }

 private:
  void poll(bool present, bool changed) override {
    if (changed) {
      backlog_.clear();
      if (!present) pty_.discard();
    }
    if (!present) return;
    termios tio{};
    if (pty_.settings(tio)) {
      const double baud = PseudoTerminal::baudOf(cfgetospeed(&tio));
      if (baud > 0) line_.setBaud(baud);
    }
    const std::string typed = pty_.readAll();
    if (!typed.empty()) line_.send(typed);
    pty_.writeSome(backlog_);
  }

  SerialEndpoint& line_;
};

}  // namespace

std::unique_ptr<Uart1Terminal> makePtyUart1Terminal(Chip& chip, SerialEndpoint& line, std::string& path) {
  return std::make_unique<PtyUart1Terminal>(chip, line, path);
}

}  // namespace sim
