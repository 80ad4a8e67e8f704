// The register seam for firmware unit tests: a flat register file that remembers what was
// written, with the set/clear/toggle registers of PORT folded into DIR and OUT as the chip
// does, a log of every access in order, and read hooks for registers that must change on
// their own (a sync flag that stays busy for a few polls, a counter).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

struct BusAccess {
  bool write;
  uint32_t addr;
  uint32_t value;
  unsigned bytes;
};

class FakeBus {
 public:
  // Forgets every register, hook and logged access.
  void reset();
  uint32_t read(uint32_t addr, unsigned bytes);
  void write(uint32_t addr, uint32_t value, unsigned bytes);
  // The stored value, without logging an access.
  uint32_t peek(uint32_t addr, unsigned bytes) const;
  void poke(uint32_t addr, uint32_t value, unsigned bytes);
  // Replaces reads of the 32-bit word at addr (any width inside it) with the hook's value.
  void onRead(uint32_t addr, std::function<uint32_t()> hook) { readHooks_[addr & ~3u] = std::move(hook); }
  // Called after every write has been stored.
  void afterWrite(std::function<void(const BusAccess&)> hook) { afterWrite_ = std::move(hook); }

  const std::vector<BusAccess>& log() const { return log_; }
  void clearLog() { log_.clear(); }
  // Writes to exactly this address, in order.
  std::vector<uint32_t> writesTo(uint32_t addr) const;

 private:
  uint8_t byteAt(uint32_t addr) const;
  std::map<uint32_t, uint8_t> bytes_;
  std::map<uint32_t, std::function<uint32_t()>> readHooks_;
  std::vector<BusAccess> log_;
  std::function<void(const BusAccess&)> afterWrite_;
};

extern FakeBus g_bus;
