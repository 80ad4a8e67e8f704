// A pseudo-terminal for one of the board's serial ports in orvik-sim: a raw line (no echo, no
// line editing, no CR/LF translation) that a client such as picocom, screen or pyserial opens by
// its path. The master end is non-blocking and reports a hang-up while no client has the
// terminal open, which is how client arrival and departure are seen.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

#include "../chip/chip.h"
#include "../chip/scheduler.h"

namespace sim {

class PseudoTerminal {
 public:
  // `what` names the port in the error thrown (std::runtime_error) when none can be made;
  // `speed` is the rate the line starts at, until the client sets its own.
  PseudoTerminal(const std::string& what, speed_t speed);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& path() const { return path_; }
  bool clientPresent() const;
  // Writes what the terminal takes now from the front of `pending`, and erases that.
  void writeSome(std::string& pending);
  // Everything the client has typed since the last call.
  std::string readAll();
  // Drops what the terminal holds either way (the client went away).
  void discard();
  // The client's settings of the line; false when they cannot be read.
  bool settings(termios& t) const;

  // The bit rate a termios speed code stands for; 0 for a code not known here.
  static uint32_t baudOf(speed_t speed);

 private:
  int master_ = -1;
  std::string path_;
};

// A port's far end on a pseudo-terminal, looked at every millisecond of virtual time: whether a
// client has the terminal open, and what waits for the client (backlog_). The port's own terminal
// says at each look what the port does with the client's settings and typing.
class PolledPseudoTerminal {
 public:
  PolledPseudoTerminal(const PolledPseudoTerminal&) = delete;
  PolledPseudoTerminal& operator=(const PolledPseudoTerminal&) = delete;

 protected:
  // As PseudoTerminal; `path` is set to its name.
  PolledPseudoTerminal(Chip& chip, const std::string& what, speed_t speed, std::string& path);
  virtual ~PolledPseudoTerminal();
  // The first look, a period from now: called once the port is wired to this end.
  void startPolling();
  // A look: `present` whether a client has the terminal open, `changed` whether it had not at
  // the look before (or had, and has gone).
  virtual void poll(bool present, bool changed) = 0;
  bool clientOpen() const { return open_; }

  Chip& chip_;
  PseudoTerminal pty_;
  std::string backlog_;

 private:
  void tick(Nanos t);

  bool open_ = false;
  Timer timer_;
};

}  // namespace sim
