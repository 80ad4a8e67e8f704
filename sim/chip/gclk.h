// GCLK, the generic clock controller: nine generators fed by the oscillators, and the clock
// channels that route a generator to each peripheral. Models ask it for their clock rate.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "chip.h"
#include "peripheral.h"
#include "sim_time.h"

namespace sim {

class Gclk : public BytePeripheral {
 public:
  explicit Gclk(Chip& chip);
  void reset() override;
  // STATUS changes when synchronisation ends; the rest only by accesses.
  Nanos readHoldsUntil(uint32_t offset, unsigned bytes) const override;
  void write(uint32_t offset, uint32_t value, unsigned bytes) override;

  // Output rate of a generator (0 when disabled or its source is not running).
  uint64_t generatorHz(unsigned gen) const;
  // Rate a peripheral's clock channel delivers (0 when the channel is off): as last worked out
  // while nothing it comes from has changed.
  uint64_t channelHz(unsigned id) const {
    if (id < rates_.size()) {
      const Rate& r = rates_[id];
      if (r.version == version_ && chip().now() < r.until) return r.hz;
    }
    return channelHzSlow(id);
  }
  bool channelEnabled(unsigned id) const { return id < channels_.size() && channels_[id].clken; }
  unsigned channelGenerator(unsigned id) const { return channels_.at(id).gen; }
  // Generator 0 or the CPU divider changed: tell the chip its processor clock.
  void cpuClockChanged();
  // Called back whenever any generator or channel changes (models re-time what they run).
  void onChange(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }
  // An oscillator changed rate or readiness.
  void sourcesChanged() { changed(); }
  // The oscillators went back to their reset state (the whole chip is being reset).
  void sourcesReset() { ++version_; }

 protected:
  uint8_t readByte(uint32_t offset) override;
  void writeByte(uint32_t offset, uint8_t value) override;

 private:
  struct Generator {
    uint32_t src = 0;
    uint32_t div = 0;
    bool genen = false, idc = false, oov = false, oe = false, divsel = false, runstdby = false;
  };
  struct Channel {
    unsigned gen = 0;
    bool clken = false, wrtlock = false;
  };
  uint64_t channelHzSlow(unsigned id) const;
  uint64_t sourceHz(uint32_t src, int depth) const;
  uint64_t generatorHz(unsigned gen, int depth) const;
  void commitClkctrl(uint32_t v);
  void commitGenctrl(uint32_t v);
  void commitGendiv(uint32_t v);
  // A register written a byte at a time through staging_.
  struct Staged {
    uint32_t offset;
    unsigned bytes;
    uint8_t idMask;
    uint8_t Gclk::*select;
    void (Gclk::*commit)(uint32_t);
  };
  static const Staged kStaged[3];
  static int stagedAt(uint32_t offset);
  void startSync(unsigned gen);
  void changed();

  std::array<Generator, 9> gens_{};
  std::array<Channel, 0x25> channels_{};
  uint8_t clkctrlSel_ = 0, genctrlSel_ = 0, gendivSel_ = 0;
  // Write staging, by row of kStaged: multi-byte registers are written a byte at a time by
  // BytePeripheral; the register takes effect when its last byte arrives (a 16- or 32-bit
  // store writes them all, first to last).
  uint32_t staging_[3] = {};
  Nanos syncUntil_ = 0;
  std::vector<std::function<void()>> listeners_;
  // Rates by channel as last computed: good while the configuration and the sources are as
  // they were then (version_ grows with every change) and until a source starting meanwhile
  // comes up (`until`).
  struct Rate {
    uint64_t version = ~0ull;
    Nanos until = 0;
    uint64_t hz = 0;
  };
  uint64_t version_ = 0;
  mutable std::array<Rate, 0x25> rates_{};
};

}  // namespace sim
