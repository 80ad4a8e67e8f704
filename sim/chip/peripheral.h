// A register block on the chip's bus: the base every peripheral model derives from.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

class Chip;

// Which APB gate of the power manager clocks a peripheral's registers.
enum class ApbBridge : uint8_t { A = 0, B = 1, C = 2, None = 3 };

class Peripheral {
 public:
  Peripheral(Chip& chip, const char* name, uint32_t base, uint32_t size, ApbBridge bridge, unsigned apbBit)
      : chip_(chip), name_(name), base_(base), size_(size), bridge_(bridge), apbBit_(apbBit) {}
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  // offset from the base; bytes is 1, 2 or 4 and the access is naturally aligned.
  virtual uint32_t read(uint32_t offset, unsigned bytes) = 0;
  virtual void write(uint32_t offset, uint32_t value, unsigned bytes) = 0;
  // Power-on and system reset: registers back to their reset values.
  virtual void reset() = 0;

  const char* name() const { return name_; }
  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }
  ApbBridge bridge() const { return bridge_; }
  uint32_t apbMask() const { return bridge_ == ApbBridge::None ? 0 : 1u << apbBit_; }

 protected:
  Chip& chip() const { return chip_; }
  // The firmware did something this chip would not do: stop with a message naming the register.
  [[noreturn]] void misuse(const std::string& what);

 private:
  Chip& chip_;
  const char* name_;
  uint32_t base_;
  uint32_t size_;
  ApbBridge bridge_;
  unsigned apbBit_;
};

// For blocks of byte-wide registers (or registers read and written a byte at a time): splits
// wider accesses into little-endian bytes.
class BytePeripheral : public Peripheral {
 public:
  using Peripheral::Peripheral;
  uint32_t read(uint32_t offset, unsigned bytes) override {
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(readByte(offset + i)) << (8 * i);
    return v;
  }
  void write(uint32_t offset, uint32_t value, unsigned bytes) override {
    for (unsigned i = 0; i < bytes; ++i) writeByte(offset + i, static_cast<uint8_t>(value >> (8 * i)));
  }

 protected:
  virtual uint8_t readByte(uint32_t offset) = 0;
  virtual void writeByte(uint32_t offset, uint8_t value) = 0;
};

// Splits an access of `bytes` at `offset` into the part that falls in a register of `regBytes`
// at `regOffset`: returns the shift of the access within the register, or -1 if it misses it.
inline int laneShift(uint32_t offset, unsigned bytes, uint32_t regOffset, unsigned regBytes) {
  if (offset < regOffset || offset + bytes > regOffset + regBytes) return -1;
  return static_cast<int>(8 * (offset - regOffset));
}

}  // namespace sim
