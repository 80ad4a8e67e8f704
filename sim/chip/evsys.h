// EVSYS, the event system (SAM D21/DA1 family datasheet, chapter 24 "EVSYS"; generator and user
// numbers from the device family pack's EVSYS instance definitions).
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "peripheral.h"

namespace sim {

// An event as it travels from a generator through a channel to a user: a single detection
// (an edge the EIC saw, a timer overflow) or a change of a level signal (an EIC line sensing a
// level, seen through an asynchronous channel).
enum class EventEdge : uint8_t { Pulse, Rise, Fall };


// Twelve channels. A generator (the EIC's lines, the timers' overflows) hands its events to
// every channel that selects it; a channel hands them on to every user that selects it.
// On the asynchronous path a channel is a wire: pulses stay pulses and a level stays a level
// (how a DIR level reaches a TCC's direction input). On the synchronous and resynchronised
// paths the channel needs its generic clock (0x07 + n), detects the edges EDGSEL selects and
// sends one pulse for each, raising EVDn. Events travel without delay here, so a channel is
// never busy and never overruns.
class Evsys : public WordPeripheral {
 public:
  static constexpr unsigned kChannels = 12;
  static constexpr unsigned kGenerators = 0x4A;
  static constexpr unsigned kUsers = 0x1D;

  explicit Evsys(Chip& chip);
  void reset() override;

  // Generator side: `gen` is the EVGEN number.
  void generate(unsigned gen, EventEdge e);
  // User side: the model behind event user `user` (USER.USER number).
  void attachUser(unsigned user, std::function<void(EventEdge)> sink);

  // For tests: a channel's configuration, and which channel a user takes (-1 none).
  unsigned channelGenerator(unsigned ch) const { return channels_.at(ch).evgen; }
  unsigned channelPath(unsigned ch) const { return channels_.at(ch).path; }
  unsigned channelEdge(unsigned ch) const { return channels_.at(ch).edgsel; }
  int userChannel(unsigned user) const { return static_cast<int>(users_.at(user).channel) - 1; }

 protected:
  uint32_t readWord(uint32_t word, uint32_t mask) override;
  void writeWord(uint32_t word, uint32_t value, uint32_t mask) override;

 private:
  struct Channel {
    unsigned evgen = 0, path = 0, edgsel = 0;
  };
  struct User {
    unsigned channel = 0;  // n + 1, 0 = none
    bool level = false;    // the level last handed to the user
    std::function<void(EventEdge)> sink;
  };
  void configureChannel(uint32_t v);
  void configureUser(uint32_t v);
  void carry(unsigned ch, EventEdge e);
  void deliver(unsigned ch, EventEdge e);
  void refreshLevels();
  void updateIrq();

  std::array<Channel, kChannels> channels_{};
  std::array<User, kUsers> users_{};
  std::array<bool, kGenerators> genLevel_{};
  uint32_t inten_ = 0, intflag_ = 0;
  unsigned channelSel_ = 0, userSel_ = 0;
};

}  // namespace sim
