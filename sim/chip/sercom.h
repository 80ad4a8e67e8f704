// A SERCOM unit: the registers common to its modes (CTRLA's reset, enable and mode fields,
// their synchronisation) and one engine per mode that owns the rest of the register view.
//
// Every SERCOM is built with the same engines, from one table of modes in sercom.cpp (a row
// is CTRLA.MODE and the engine class). The register layout the modes share (CTRLB 0x04, BAUD
// 0x0C, INTENCLR 0x14, INTENSET 0x16, INTFLAG 0x18, STATUS 0x1A, ADDR 0x24, DATA 0x28, DBGCTRL
// 0x30) is SercomRegisters: a mode written on it supplies its flags and its own registers by
// word and lanes, and the base decodes accesses, keeps the interrupt enables and DBGCTRL and
// synchronises CTRLB writes.
// A new mode (the I2C master, an SPI slave) is an engine on SercomRegisters and one row.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "peripheral.h"
#include "pinmux.h"
#include "sim_time.h"

namespace sim {

class Sercom;

class SercomEngine {
 public:
  // `registers` names the mode's registers for the bus trace (by default the shared layout).
  explicit SercomEngine(Sercom& s, RegisterList registers = sharedLayout()) : sercom_(s), registers_(registers) {}
  virtual ~SercomEngine() = default;
  virtual const char* modeName() const = 0;
  // Offsets other than CTRLA's SWRST/ENABLE/MODE handling and SYNCBUSY bits 0..1.
  virtual uint32_t read(uint32_t offset, unsigned bytes) = 0;
  virtual void write(uint32_t offset, uint32_t value, unsigned bytes) = 0;
  virtual void reset() = 0;
  virtual void enableChanged(bool enabled) = 0;
  // SYNCBUSY bit 2, the one every mode the chip models has (CTRLB in the USART and the SPI,
  // SYSOP in the I2C master), and until when it stays as it is (Peripheral::readHoldsUntil).
  uint32_t syncBusy() const;
  Nanos syncBusyHoldsUntil() const;
  // Peripheral::readHoldsUntil for the offsets the engine decodes (not CTRLA or SYNCBUSY). In
  // the modes modelled, reading DATA has an effect (it takes a received character; in I2C smart
  // mode it sends the acknowledge action) and everything else changes only by an access or the
  // mode's own events (a character shifted, a bus phase ended, a line's level).
  virtual Nanos readHoldsUntil(uint32_t offset, unsigned bytes) const;
  // readHoldsUntil() of INTFLAG and, when it holds past now, INTFLAG as read now.
  virtual Nanos intflagNow(uint32_t& value);
  virtual bool irqPending() const = 0;
  // Register names in this mode for the bus trace.
  std::string registerName(uint32_t offset) const { return registerNameIn(registers_, offset); }
  // The register layout the modes share, by name.
  static RegisterList sharedLayout();

 protected:
  Sercom& sercom() { return sercom_; }
  const Sercom& sercom() const { return sercom_; }
  // A write that sets SYNCBUSY bit 2: it reaches the core clock domain as a CTRLA write does.
  void startModeSync();
  // A write to a register bit 2 guards: the bus holds while the one before synchronises.
  void awaitModeSync();
  // Until when bit 2 is set; a write to a register it guards meanwhile holds the bus that long.
  Nanos modeSyncUntil() const { return modeSyncUntil_; }
  void resetModeSync() { modeSyncUntil_ = 0; }

 private:
  Sercom& sercom_;
  const RegisterList registers_;
  Nanos modeSyncUntil_ = 0;
};

// The register layout the three modes share, decoded once: a mode supplies INTFLAG as it
// computes it, which INTENSET bits it has, what writing INTFLAG clears, and its own registers
// (CTRLB, BAUD with what follows it in the word, STATUS as the upper half of the word at 0x18,
// ADDR, DATA) as whole words with the lanes of the access.
class SercomRegisters : public SercomEngine {
 public:
  using SercomEngine::SercomEngine;
  uint32_t read(uint32_t offset, unsigned bytes) final;
  void write(uint32_t offset, uint32_t value, unsigned bytes) final;
  void reset() final;
  bool irqPending() const final { return inten_ != 0 && (intflag() & inten_) != 0; }  // a polled unit: no flags to work out
  Nanos intflagNow(uint32_t& value) final;

 protected:
  virtual void resetMode() = 0;
  virtual uint8_t intflag() const = 0;
  virtual uint8_t interruptBits() const = 0;
  // INTFLAG written with `written`: clears what the mode clears by writing one.
  virtual void clearFlags(uint8_t written) = 0;
  virtual uint32_t readRegisters(uint32_t word, uint32_t mask) = 0;
  virtual void writeRegisters(uint32_t word, uint32_t value, uint32_t mask) = 0;
  uint8_t inten() const { return inten_; }

 private:
  uint8_t inten_ = 0, dbgctrl_ = 0;
};

class SercomUsart;

class Sercom : public Peripheral {
 public:
  Sercom(Chip& chip, unsigned index);
  ~Sercom() override;
  uint32_t read(uint32_t offset, unsigned bytes) override;
  void write(uint32_t offset, uint32_t value, unsigned bytes) override;
  void reset() override;
  std::string registerName(uint32_t offset) const override;
  Nanos readHoldsUntil(uint32_t offset, unsigned bytes) const override;
  uint32_t readHolding(uint32_t offset, unsigned bytes, Nanos& holds) override;
  // INTFLAG, in every mode the chip models.
  Nanos statusRegister(uint32_t& offset, unsigned& bytes) const override {
    offset = 0x18;
    bytes = 1;
    return Sercom::readHoldsUntil(offset, bytes);
  }
  Nanos statusNow(uint32_t& offset, unsigned& bytes, uint32_t& value) override;

  unsigned index() const { return index_; }
  uint32_t ctrla() const { return ctrla_; }
  unsigned mode() const { return (ctrla_ >> 2) & 7u; }
  bool enabled() const { return (ctrla_ & 2u) != 0; }
  // The core clock this unit runs on (GCLK_SERCOMn_CORE); 0 when off.
  uint64_t coreHz() const { return gclkHz(); }
  // When a write made now has reached the core clock domain: 3 core and 3 bus clock periods.
  Nanos synchronisedAt() const;
  // The pin a pad is routed to, with the function letter that routes it; false when no pin is.
  bool padPin(unsigned pad, PinId& pin, uint8_t& function) const;
  void updateIrq();
  Chip& chipRef() const { return chip(); }
  [[noreturn]] void fail(const std::string& what) { misuse(what); }

  SercomUsart& usart();
  // Replaces the engine of a mode (a test's own engine).
  void setEngine(unsigned mode, std::unique_ptr<SercomEngine> engine);
  SercomEngine* engine(unsigned mode) { return mode < engines_.size() ? engines_[mode].get() : nullptr; }

 private:
  SercomEngine* active();
  unsigned index_;
  uint32_t ctrla_ = 0;
  Nanos syncUntil_ = 0;
  uint32_t syncBits_ = 0;
  std::array<std::unique_ptr<SercomEngine>, 8> engines_;
  // What padPin found for each pad, as of PORT's routing version `version`.
  struct PadRoute {
    uint64_t version = 0;
    bool known = false, routed = false;
    PinId pin = 0;
    uint8_t function = 0;
  };
  mutable std::array<PadRoute, 4> pads_{};
};

}  // namespace sim
