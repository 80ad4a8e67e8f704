#include "pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

PseudoTerminal::PseudoTerminal(const std::string& what, speed_t speed) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    const std::string why = std::strerror(errno);
    if (master_ >= 0) ::close(master_);
    throw std::runtime_error("cannot create a pseudo-terminal for " + what + ": " + why);
  }
  path_ = ptsname(master_);
  // Opened and closed once, so that the line is raw from the start and the master reports a
  // hang-up until a client opens it.
  const int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
  if (slave >= 0) {
    termios t{};
    if (tcgetattr(slave, &t) == 0) {
      cfmakeraw(&t);
      cfsetispeed(&t, speed);
      cfsetospeed(&t, speed);
      tcsetattr(slave, TCSANOW, &t);
    }
    ::close(slave);
  }
}

PseudoTerminal::~PseudoTerminal() { ::close(master_); }

bool PseudoTerminal::clientPresent() const {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, 0) < 0) return false;
  return (p.revents & POLLHUP) == 0;
}

void PseudoTerminal::writeSome(std::string& pending) {
  while (!pending.empty()) {
    const ssize_t n = ::write(master_, pending.data(), pending.size());
    if (n <= 0) break;
    pending.erase(0, static_cast<size_t>(n));
  }
}

std::string PseudoTerminal::readAll() {
  std::string typed;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    typed.append(buf, static_cast<size_t>(n));
  }
  return typed;
}

void PseudoTerminal::discard() { tcflush(master_, TCIOFLUSH); }

bool PseudoTerminal::settings(termios& t) const { return tcgetattr(master_, &t) == 0; }

uint32_t PseudoTerminal::baudOf(speed_t s) {
  struct Rate {
    speed_t code;
    uint32_t baud;
  };
  static const Rate rates[] = {
      {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
      {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
      {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
      {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
      {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
      {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
  };
  for (const Rate& r : rates) {
    if (r.code == s) return r.baud;
  }
  return 0;
}

namespace {
constexpr Nanos kPollPeriod = 1 * kMs;
}  // namespace

PolledPseudoTerminal::PolledPseudoTerminal(Chip& chip, const std::string& what, speed_t speed, std::string& path)
    : chip_(chip), pty_(what, speed), timer_([this](Nanos t) { tick(t); }) {
  path = pty_.path();
}

PolledPseudoTerminal::~PolledPseudoTerminal() { chip_.scheduler().cancel(timer_); }

void PolledPseudoTerminal::startPolling() { chip_.scheduler().arm(timer_, chip_.now() + kPollPeriod); }

void PolledPseudoTerminal::tick(Nanos t) {
  const bool present = pty_.clientPresent();
  const bool changed = present != open_;
  open_ = present;
  poll(present, changed);
  chip_.scheduler().arm(timer_, t + kPollPeriod);
}

}  // namespace sim
