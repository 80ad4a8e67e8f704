// The I2C master view of a SERCOM (CTRLA.MODE 5), from the SAMD21 datasheet's SERCOM I2C
// chapter: the SCL generator (f_SCL = f_ref / (10 + BAUD + BAUDLOW + f_ref * T_rise), BAUD for
// both halves when BAUDLOW is 0), the bus state machine (unknown after enable, idle, owner,
// busy), address and data phases with ACK/NACK, the ACKACT/CMD acknowledge and STOP commands,
// smart mode, the MB/SB/ERROR flags, arbitration loss, SYSOP synchronisation and the SCL-low
// time-out.
//
// Bytes travel whole: a byte's nine clocks pass as time at the SCL rate, then the targets on the
// bus (bus/i2c.h) see it. SDA and SCL are open drain: the master only ever pulls a pin low (it
// holds SCL low between bytes); the pull-ups and a target holding SDA low are the world's drive
// on the pins, which the master reads back. Without pull-ups SCL never rises and a transfer
// never ends. While it does not own the bus the master watches the pins for other traffic: SDA
// falling while SCL is high makes the bus busy, SDA rising while SCL is high idle again.
#pragma once

#include <cstdint>

#include "bus/i2c.h"
#include "port.h"
#include "scheduler.h"
#include "sercom.h"

namespace sim {

class SercomI2cMaster : public SercomEngine, private PinListener {
 public:
  explicit SercomI2cMaster(Sercom& s);
  ~SercomI2cMaster() override;
  // Installs an I2C master engine on every SERCOM of the chip.
  static void installOn(Chip& chip);
  static SercomI2cMaster& of(Chip& chip, unsigned sercom);

  const char* modeName() const override { return "I2C master"; }
  uint32_t read(uint32_t offset, unsigned bytes) override;
  void write(uint32_t offset, uint32_t value, unsigned bytes) override;
  void reset() override;
  void enableChanged(bool enabled) override;
  bool irqPending() const override { return (intflag() & inten_) != 0; }

  I2cBus& bus() { return bus_; }
  enum BusState : unsigned { Unknown = 0, Idle = 1, Owner = 2, Busy = 3 };
  BusState busState() const { return busState_; }
  // The SCL clock as set now [Hz] (0 when the core clock is off).
  double sclHz() const;
  // Bytes (address bytes included) that completed on the bus since the last reset.
  uint64_t bytesOnBus() const { return bytes_; }

 private:
  enum class Phase { None, Address, Write, Read, Stop };
  uint8_t intflag() const;
  void pinChanged(PinId pin) override;
  bool pinFor(unsigned pad, PinId& pin) const;
  bool lineHigh(unsigned pad) const;
  bool pulledUp(unsigned pad) const;
  void holdScl(bool low);
  void releasePads();
  Nanos bitTime() const;
  void checkClock();
  void requireSysopDone(const char* what);
  void requireByteDone(const char* what);
  // A phase begins at `from`: now for a register write, the end of the phase before when one
  // follows another by itself (that phase's own time, whenever the chip looked).
  void beginAddress(Nanos from);
  void beginPhase(Phase p, unsigned bits, Nanos from);
  void phaseDone(Nanos when);
  void lowTimeout(Nanos when);
  void command(uint32_t cmd);
  void abandonTransfer(uint16_t why, BusState after);
  void loseArbitration();

  I2cBus bus_;
  uint32_t ctrlb_ = 0;   // SMEN, QCEN, ACKACT
  uint32_t baud_ = 0;
  uint32_t addr_ = 0;
  uint8_t inten_ = 0, dbgctrl_ = 0;
  uint16_t status_ = 0;  // error and RXNACK bits; BUSSTATE and CLKHOLD are computed
  bool mb_ = false, sb_ = false, error_ = false;
  uint8_t data_ = 0;     // the byte last received
  uint8_t outByte_ = 0;  // the byte being sent
  BusState busState_ = Unknown;
  bool reading_ = false;     // the transfer in progress reads from the target
  bool startWaiting_ = false;  // ADDR written while the bus was busy: START once it is idle
  Phase phase_ = Phase::None;
  uint8_t sclFunction_ = 0;
  int heldSclPin_ = -1;
  uint64_t bytes_ = 0;
  Timer phaseTimer_;
  Timer lowTimer_;
};

}  // namespace sim
