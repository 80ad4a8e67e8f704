// A register block on the chip's bus: the base every peripheral model derives from, and the two
// ways a model sees its accesses (a byte at a time, or whole words with the lanes written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "instances.h"
#include "sim_time.h"

namespace sim {

class Chip;

// A row of a model's register list, for registerName().
struct RegisterInfo {
  uint16_t offset;
  uint8_t bytes;
  const char* name;
};
// A model's register list: a table that outlives the model.
struct RegisterList {
  constexpr RegisterList() = default;
  template <size_t N>
  constexpr RegisterList(const RegisterInfo (&table)[N]) : rows(table), count(N) {}  // implicit: a table is a list
  const RegisterInfo* rows = nullptr;
  size_t count = 0;
};
// The name of the register of `list` that holds `offset` ("CTRLA", or "CTRLA+2" for a byte
// inside it); empty when none does.
inline std::string registerNameIn(RegisterList list, uint32_t offset) {
  for (size_t i = 0; i < list.count; ++i) {
    const RegisterInfo& r = list.rows[i];
    if (offset >= r.offset && offset < r.offset + r.bytes) {
      return offset == r.offset ? std::string(r.name) : std::string(r.name) + "+" + std::to_string(offset - r.offset);
    }
  }
  return {};
}

class Peripheral {
 public:
  // `instance` is the model's row of the instance table (instances.h): it outlives the model.
  // `registers` names the registers for the bus trace.
  Peripheral(Chip& chip, const Instance& instance, RegisterList registers = {})
      : chip_(chip),
        instance_(instance),
        registers_(registers),
        base_(instance.base),
        bridge_(instance.bridge),
        apbMask_(instance.bridge == ApbBridge::None ? 0 : 1u << instance.apbBit) {}
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  // offset from the base; bytes is 1, 2 or 4 and the access is naturally aligned.
  virtual uint32_t read(uint32_t offset, unsigned bytes) = 0;
  virtual void write(uint32_t offset, uint32_t value, unsigned bytes) = 0;
  // Power-on and system reset: registers back to their reset values.
  virtual void reset() = 0;
  // A read of `offset` that has just returned a value, asked at the same instant: until when
  // reading it again gives that value with no effect on the model, as long as nothing accesses
  // the chip and no event fires. kNever where only an access or an event changes it (a status
  // flag), the instant it changes where time alone changes it (a synchronisation that ends),
  // 0 where the read has an effect (a receive buffer) or the value moves with time (a counter).
  // The chip serves a register the firmware polls from it without asking the model again.
  virtual Nanos readHoldsUntil(uint32_t offset, unsigned bytes) const {
    (void)offset;
    (void)bytes;
    return 0;
  }
  // read() and readHoldsUntil() asked right after it: the chip's look at a read in one call (a
  // model may answer both at once).
  virtual uint32_t readHolding(uint32_t offset, unsigned bytes, Nanos& holds) {
    const uint32_t v = read(offset, bytes);
    holds = readHoldsUntil(offset, bytes);
    return v;
  }
  // The status register a driver polls between its accesses to this block (a SERCOM's INTFLAG,
  // waited on after each character it writes or reads), as offset and width, and until when
  // its value holds as readHoldsUntil gives it; 0 when there is none. Reading it must have no
  // effect on the model. After an access the chip has it answered in the host image as a poll.
  // A model that has one says so once, when it is built (declareStatusRegister): the chip asks
  // no other model after each access.
  virtual Nanos statusRegister(uint32_t& offset, unsigned& bytes) const {
    (void)offset;
    (void)bytes;
    return 0;
  }
  bool hasStatusRegister() const { return hasStatusRegister_; }
  // statusRegister() and, when it holds past now, the register's value, in one look (a model
  // may answer both at once).
  virtual Nanos statusNow(uint32_t& offset, unsigned& bytes, uint32_t& value);
  // The name of the register at `offset` as the datasheet gives it ("INTFLAG", "PB.OUTSET",
  // "CC1"), for the bus trace: from the model's register list unless it names them itself;
  // empty where it names none.
  virtual std::string registerName(uint32_t offset) const { return registerNameIn(registers_, offset); }

  const Instance& instance() const { return instance_; }
  const char* name() const { return instance_.name; }
  uint32_t base() const { return base_; }
  uint32_t size() const { return instance_.size; }
  ApbBridge bridge() const { return bridge_; }
  uint32_t apbMask() const { return apbMask_; }

 protected:
  Chip& chip() const { return chip_; }
  // The firmware did something this chip would not do: stop with a message naming the register.
  [[noreturn]] void misuse(const std::string& what) const;
  // Drives this instance's NVIC line.
  void setIrqLine(bool level) const;
  // The rate of this instance's generic clock channel; 0 while the channel is off.
  uint64_t gclkHz() const;
  // This model overrides statusRegister().
  void declareStatusRegister() { hasStatusRegister_ = true; }

 private:
  Chip& chip_;
  const Instance& instance_;
  const RegisterList registers_;
  // Copies of the row's fields every bus access reads, kept beside the object.
  const uint32_t base_;
  const ApbBridge bridge_;
  const uint32_t apbMask_;
  bool hasStatusRegister_ = false;
};

// The lanes of a naturally aligned access within its 32-bit word.
struct Lanes {
  unsigned shift;  // bit position of the access's first byte in the word
  uint32_t mask;   // the bits it covers
};
constexpr Lanes lanesOf(uint32_t offset, unsigned bytes) {
  const unsigned shift = 8 * (offset & 3u);
  return {shift, (bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1) << shift};
}
// The register of `bytes` at byte `at` of a word, out of the word.
constexpr uint32_t subRegister(uint32_t word, unsigned at, unsigned bytes) {
  return (word >> (8 * at)) & (bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1);
}
// `old` with the bits of `mask` replaced by those of `value` (both already in place).
constexpr uint32_t mergeLanes(uint32_t old, uint32_t value, uint32_t mask) { return (old & ~mask) | (value & mask); }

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

// For blocks laid out in 32-bit words (registers of 8, 16 or 32 bits packed into them): the model
// sees each access as its word, with the lanes it covers, so a byte store to one register of a
// word never disturbs its neighbours and a word store reaches every register in the word.
class WordPeripheral : public Peripheral {
 public:
  using Peripheral::Peripheral;
  uint32_t read(uint32_t offset, unsigned bytes) final {
    const Lanes l = lanesOf(offset, bytes);
    return (readWord(offset & ~3u, l.mask) & l.mask) >> l.shift;
  }
  void write(uint32_t offset, uint32_t value, unsigned bytes) final {
    const Lanes l = lanesOf(offset, bytes);
    writeWord(offset & ~3u, (value << l.shift) & l.mask, l.mask);
  }

  // True when the lanes `mask` cover any byte of the register of `bytes` at byte `at`.
  static constexpr bool touches(uint32_t mask, unsigned at, unsigned bytes) {
    return subRegister(mask, at, bytes) != 0;
  }

 protected:
  // `mask` says which lanes the access reads (a model with read side effects looks at it).
  virtual uint32_t readWord(uint32_t word, uint32_t mask) = 0;
  // `value` is in place within the word; only the bits in `mask` were written.
  virtual void writeWord(uint32_t word, uint32_t value, uint32_t mask) = 0;
};

}  // namespace sim
