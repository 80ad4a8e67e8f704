#include "evsys.h"

#include <string>

#include "chip.h"
#include "hex.h"
#include "gclk.h"
#include "nvic.h"

namespace sim {

namespace {
// INTFLAG/INTENSET bit of channel n's overrun and event-detected flags.
uint32_t evdBit(unsigned ch) { return ch < 8 ? 1u << (8 + ch) : 1u << (24 + ch - 8); }
uint32_t validIntBits() { return 0x0F0FFFFFu; }
std::string hex2(unsigned v) { return hex(v & 0xFF, 2); }

// The registers by name, for the bus trace.
constexpr RegisterInfo kRegisters[] = {
    {0x00, 1, "CTRL"},     {0x04, 4, "CHANNEL"},  {0x08, 2, "USER"},    {0x0C, 4, "CHSTATUS"},
    {0x10, 4, "INTENCLR"}, {0x14, 4, "INTENSET"}, {0x18, 4, "INTFLAG"},
};
}  // namespace

Evsys::Evsys(Chip& chip) : WordPeripheral(chip, instances::EVSYS, kRegisters) {}

void Evsys::reset() {
  channels_.fill(Channel{});
  for (User& u : users_) {
    u.channel = 0;
    u.level = false;
  }
  genLevel_.fill(false);
  inten_ = intflag_ = 0;
  channelSel_ = userSel_ = 0;
  updateIrq();
}

void Evsys::attachUser(unsigned user, std::function<void(EventEdge)> sink) { users_.at(user).sink = std::move(sink); }

void Evsys::generate(unsigned gen, EventEdge e) {
  if (gen == 0 || gen >= kGenerators) return;
  if (e != EventEdge::Pulse) genLevel_[gen] = e == EventEdge::Rise;
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    if (channels_[ch].evgen == gen) carry(ch, e);
  }
}

void Evsys::carry(unsigned ch, EventEdge e) {
  const Channel& c = channels_[ch];
  if (c.path == 2) {
    deliver(ch, e);
    return;
  }
  if (!chip().gclk().channelEnabled(0x07 + ch)) {
    misuse("channel " + std::to_string(ch) + " uses the " + (c.path == 0 ? "synchronous" : "resynchronised") +
           " path but its generic clock (GCLK channel " + hex2(0x07 + ch) + ") is off: the event is lost");
  }
  const bool rising = c.edgsel == 1 || c.edgsel == 3;
  const bool falling = c.edgsel == 2 || c.edgsel == 3;
  const bool detected = (e == EventEdge::Pulse && c.edgsel != 0) || (e == EventEdge::Rise && rising) ||
                        (e == EventEdge::Fall && falling);
  if (!detected) return;
  intflag_ |= evdBit(ch);
  updateIrq();
  deliver(ch, EventEdge::Pulse);
}

void Evsys::deliver(unsigned ch, EventEdge e) {
  for (User& u : users_) {
    if (u.channel != ch + 1 || !u.sink) continue;
    if (e != EventEdge::Pulse) {
      const bool level = e == EventEdge::Rise;
      if (level == u.level) continue;
      u.level = level;
    }
    u.sink(e);
  }
}

// After a connection changed, every user on an asynchronous channel sees its generator's level.
void Evsys::refreshLevels() {
  for (User& u : users_) {
    if (!u.sink) continue;
    bool level = false;
    if (u.channel != 0) {
      const Channel& c = channels_[u.channel - 1];
      level = c.path == 2 && c.evgen != 0 && genLevel_[c.evgen];
    }
    if (level == u.level) continue;
    u.level = level;
    u.sink(level ? EventEdge::Rise : EventEdge::Fall);
  }
}

void Evsys::configureChannel(uint32_t v) {
  const unsigned ch = v & 0xF;
  if (ch >= kChannels) misuse("CHANNEL write names channel " + std::to_string(ch) + ": there are 12 (0..11)");
  const unsigned evgen = (v >> 16) & 0x7F, path = (v >> 24) & 3, edgsel = (v >> 26) & 3;
  if (evgen >= kGenerators) misuse("CHANNEL.EVGEN " + hex2(evgen) + " is not a generator of this chip");
  if (path == 3) misuse("CHANNEL.PATH 3 is reserved");
  channelSel_ = ch;
  channels_[ch] = Channel{evgen, path, edgsel};
  refreshLevels();
  if (v & (1u << 8)) carry(ch, EventEdge::Pulse);  // software event
}

void Evsys::configureUser(uint32_t v) {
  const unsigned user = v & 0x1F, chField = (v >> 8) & 0x1F;
  if (user >= kUsers) misuse("USER.USER " + hex2(user) + " is not an event user of this chip");
  if (chField > kChannels) misuse("USER.CHANNEL " + std::to_string(chField) + " names no channel (1..12, 0 = none)");
  if (chField != 0 && !users_[user].sink) {
    misuse("event user " + hex2(user) + " takes channel " + std::to_string(chField - 1) +
           ", but no model of that user takes events here");
  }
  userSel_ = user;
  users_[user].channel = chField;
  refreshLevels();
}

void Evsys::updateIrq() { setIrqLine((intflag_ & inten_) != 0); }

uint32_t Evsys::readWord(uint32_t word, uint32_t) {
  uint32_t v = 0;
  switch (word) {
    case 0x04: {
      const Channel& c = channels_[channelSel_];
      v = channelSel_ | (c.evgen << 16) | (c.path << 24) | (c.edgsel << 26);
      break;
    }
    case 0x08: v = userSel_ | (users_[userSel_].channel << 8); break;
    case 0x0C: v = 0x000F00FFu; break;  // every user ready, no channel busy
    case 0x10: case 0x14: v = inten_; break;
    case 0x18: v = intflag_; break;
    default: break;
  }
  return v;
}

void Evsys::writeWord(uint32_t word, uint32_t v, uint32_t lanes) {
  switch (word) {
    case 0x00:
      if ((lanes & 0xFF) && (v & 1u)) {
        // Software reset: the configuration goes; the generators' levels are theirs.
        const auto levels = genLevel_;
        for (User& u : users_) u.channel = 0;
        channels_.fill(Channel{});
        inten_ = intflag_ = 0;
        channelSel_ = userSel_ = 0;
        genLevel_ = levels;
        refreshLevels();
        updateIrq();
      }
      return;
    case 0x04:
      // An 8-bit write of the channel number selects it for reading; a wider one configures it.
      if (lanes & 0xFFFF0000u) {
        configureChannel(v);
      } else if (lanes & 0xFF) {
        if ((v & 0xF) >= kChannels) misuse("CHANNEL select names channel " + std::to_string(v & 0xF));
        channelSel_ = v & 0xF;
        if (v & (1u << 8)) carry(channelSel_, EventEdge::Pulse);
      }
      return;
    case 0x08:
      if (!(lanes & 0xFF)) return;  // USER is written from its low byte, the user number
      if (lanes & 0xFF00) {
        configureUser(v);
      } else {
        if ((v & 0x1F) >= kUsers) misuse("USER select names user " + hex2(v & 0x1F));
        userSel_ = v & 0x1F;
      }
      return;
    case 0x10: inten_ &= ~v; updateIrq(); return;
    case 0x14: inten_ |= v & validIntBits(); updateIrq(); return;
    case 0x18: intflag_ &= ~v; updateIrq(); return;
    default: return;
  }
}

}  // namespace sim
