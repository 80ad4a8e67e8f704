// The SPI master view of a SERCOM (CTRLA.MODE 3), from the SAMD21 datasheet's SERCOM SPI
// chapter: the synchronous baud generator (f_SCK = f_ref / (2 * (BAUD + 1))), clock polarity and
// phase, bit order, 8- or 9-bit characters, a one-character transmit buffer in front of the
// shift register, a two-level receive buffer with BUFOVF, the DRE/TXC/RXC/ERROR flags, and
// hardware slave select (MSSEN) on the pad DOPO names.
//
// The master's end of the SPI bus contract (bus/spi.h). Only pads routed to a pin reach the
// world: without SCK on a pin nobody is clocked and the master samples the idle MISO line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "bus/spi.h"
#include "scheduler.h"
#include "sercom.h"

namespace sim {

class SercomSpi : public SercomRegisters, public SpiBus {
 public:
  explicit SercomSpi(Sercom& s);
  ~SercomSpi() override;
  // The engine of SERCOM n.
  static SercomSpi& of(Chip& chip, unsigned sercom);

  const char* modeName() const override { return "SPI master"; }
  void enableChanged(bool enabled) override;

  void attach(SpiTarget& target) override;
  void detach(SpiTarget& target) override;
  // The clock the baud generator gives now (0 when the core clock is off).
  double sckHz() const;
  unsigned characterBits() const { return (ctrlb_ & 7u) == 1 ? 9 : 8; }
  // Characters shifted since the last reset (for tests and benchmarks).
  uint64_t charactersShifted() const { return shifted_; }

 private:
  struct DrivenPad {
    int pin = -1;
    uint8_t function = 0;
    int8_t level = -1;       // what it drives on the pin
    unsigned pad = 0;        // the pad it drives from, as of
    uint64_t routing = 0;    // this PORT routing version
  };
  void resetMode() override;
  uint8_t intflag() const override;
  uint8_t interruptBits() const override;
  void clearFlags(uint8_t written) override;
  uint32_t readRegisters(uint32_t word, uint32_t mask) override;
  void writeRegisters(uint32_t word, uint32_t value, uint32_t mask) override;
  unsigned doPad() const;
  unsigned sckPad() const;
  int ssPad() const;  // -1 when MSSEN is off
  unsigned diPad() const;
  void drivePad(DrivenPad& slot, unsigned pad, int level);
  void releasePads();
  // A character starts shifting at `from`: now for a DATA write, the end of the one before when
  // the buffer was waiting (the character done event's own time, whenever the chip looked).
  void startShift(Nanos from);
  void shiftDone(Nanos when);
  uint32_t dataMask() const { return (1u << characterBits()) - 1; }

  uint32_t ctrlb_ = 0;
  uint8_t baud_ = 0;
  uint32_t addr_ = 0;
  uint16_t status_ = 0;
  bool txc_ = false, error_ = false;
  bool txFull_ = false, shifting_ = false;
  uint32_t txBuffer_ = 0, shiftChar_ = 0;
  Nanos shiftStart_ = 0;
  uint32_t lastRead_ = 0;
  // The two-level receive buffer, oldest first.
  std::array<uint32_t, 2> rxFifo_{};
  unsigned rxCount_ = 0;
  DrivenPad doOut_, sckOut_, ssOut_;
  uint64_t shifted_ = 0;
  // A character's time on the wire, for the core clock and clocks per character it was worked
  // out for (every character of a transfer takes the same: no division per character).
  struct ShiftTime {
    uint64_t coreHz = 0, coreCycles = 0;
    Nanos ns = 0;
  };
  ShiftTime shiftTime_;
  // sckHz() as last worked out, for the core clock and BAUD it was worked out for.
  struct SckRate {
    uint64_t coreHz = 0;
    int baud = -1;
    double hz = 0;
  };
  SckRate sck_;
  std::vector<SpiTarget*> targets_;
  Timer shiftTimer_;
};

}  // namespace sim
