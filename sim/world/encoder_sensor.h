// The ams 14-bit magnetic angle sensors on the board's SPI port (AS5047D datasheet v1-04,
// AS5048A/B datasheet v1-06, AS5048 SPI application note): what they share.
//
// Frame protocol (SPI mode 1, MSB first, 16-bit frames). Command: bit 15 even parity over the
// frame, bit 14 read (1) / write (0), bits 13..0 address. Response: bit 15 even parity, bit 14
// EF (the previous command frame had an error), bits 13..0 data. Inside the sensor the SPI port
// is a 16-bit shift register between MOSI and MISO: at the falling edge of CSn it is loaded with
// the answer to the previous command; every clock shifts one bit out on MISO and one in from
// MOSI; at the rising edge of CSn the last 16 bits shifted in are the command, which the sensor
// decodes and whose answer it latches for the next frame (the register is sampled at that
// edge). Clocking more than 16 bits in one CSn period therefore returns the sender's own bits
// (the daisy-chain behaviour the AS5048A datasheet draws); a bit count that is not a multiple
// of 16 is a framing error. Errors (framing, invalid command, parity) set bits of the error
// register, which a read of address 0x0001 returns and clears; the frame after an erroneous
// command carries EF and no data. NOP is the write frame 0x0000; other writes take a data frame
// next, answered with the register's old content and then its new one.
//
// Power. The supply is switched by the board (PIN_ENCODER_POWER high = off). The SPI answers
// from an interface start-up time after power-on; the offset loop (AS5047D LF, AS5048A OCF)
// finishes some time later. A CSn, MOSI or SCK line driven high while the supply is off feeds
// the sensor through its input protection diodes: it keeps its state instead of resetting, but
// does not answer. With every line low it is off, and answers nothing (MISO undriven).
//
// Timing figures not found in the datasheets are marked as the model's choice where they are set.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../chip/chip.h"
#include "../chip/port.h"
#include "../chip/bus/spi.h"
#include "encoder_profile.h"

namespace sim {

enum class EncoderKind { None, As5047d, As5048a };
// "as5047d", "as5048a", "none"
bool parseEncoderKind(const std::string& name, EncoderKind& kind);
const char* encoderKindName(EncoderKind kind);

// The sensor's pins on the board. `power` is the supply switch (high = off); the chip select
// decides whether the sensor answers on its SPI bus.
struct EncoderPins {
  PinId cs = 0, power = 0, miso = 0, mosi = 0, sck = 0;
  std::array<PinId, 5> all() const { return {cs, power, mosi, sck, miso}; }
};

// How the magnet sits on the shaft beyond what the profile already holds: off the sensor's
// centre (a once-a-turn error growing with the distance) and tilted (the field's circle seen
// as an ellipse: an error twice a turn).
struct MagnetMisalignment {
  double offsetMm = 0;       // lateral distance of the magnet's axis from the sensor's centre
  double offsetDirRad = 0;   // shaft angle at which the once-a-turn error peaks
  double tiltRad = 0;        // magnet face against the sensor face
  double tiltDirRad = 0;     // shaft angle of the tilt's axis
  // The angle error (radians) at a shaft angle. The offset's slope, 1° per mm, is a fit to the
  // ams AS5050 datasheet's displacement figure (rev. 1.12, page 17: better than 0.5° centred,
  // about 1.0° within 0.5 mm); the tilt's is the exact projection of a circle tilted by the
  // angle, atan(cos t · tan φ) − φ, peak (1 − cos t)/(1 + cos t) for small t.
  double errorRad(double shaftRad) const;
  static constexpr double kOffsetRadPerMm = 1.0 * 3.14159265358979323846 / 180.0;
};

struct EncoderConfig {
  EncoderProfile profile = EncoderProfile::standard();
  MagnetMisalignment misalignment;
  // From supply on until the SPI answers. Model's choice: the datasheets give no figure that
  // could be confirmed.
  Nanos interfaceStartNs = 10 * kMs;
  // From supply on until LF (AS5047D) or OCF (AS5048A) is set. Model's choice.
  Nanos offsetLoopNs = 30 * kMs;
  // The output's update period: the front end takes a sample every period and the registers
  // hold it (its noise included) until the next one. Unset: the sensor's own figure (see the
  // sensors); 0: a fresh sample at every read, an idealised sensor for isolating a fault.
  std::optional<Nanos> samplePeriodNs;
  // Age of a sample when it reaches the registers: the signal path delay, which the AS5047D's
  // dynamic angle error compensation (DAEC) predicts away in ANGLECOM. 96 µs is the figure of
  // the ams AS5045/AS5145 family in fast mode (AS5145 datasheet v2-00, "Propagation Delays");
  // the AS5047D's and AS5048A's own could not be confirmed (assumed the same front end).
  Nanos propagationNs = 96 * kUs;
  // The share of the motion over the propagation delay that DAEC leaves in ANGLECOM (its
  // speed estimate's error). Unset: the sensor's own figure.
  std::optional<double> daecResidual;
  double maxSckHz = 10e6;  // datasheet maximum SPI clock
  uint8_t agc = 0x80;       // automatic gain control with the standard magnet and air gap
  uint16_t magnitude = 0x0FC8;  // CORDIC magnitude with the standard magnet
};

class AmsEncoder : private PinListener, private SpiTarget {
 public:
  AmsEncoder(Chip& chip, SpiBus& bus, const EncoderPins& pins, const EncoderConfig& config, uint64_t seed);
  ~AmsEncoder() override;
  AmsEncoder(const AmsEncoder&) = delete;
  AmsEncoder& operator=(const AmsEncoder&) = delete;

  virtual EncoderKind kind() const = 0;
  // The shaft angle in radians, multi-turn (0 = where calibration starts), now.
  void setShaftAngleSource(std::function<double()> shaftRad) { shaftRad_ = std::move(shaftRad); }
  // The output update period and the DAEC residual this sensor runs with.
  Nanos samplePeriodNs() const;
  double daecResidual() const;
  EncoderConfig& config() { return config_; }
  const EncoderConfig& config() const { return config_; }

  // ---- injectable faults -----------------------------------------------------------------
  // The next `frames` answers carry the error flag (with correct parity).
  void injectErrorFlag(unsigned frames) { forcedErrorFrames_ = frames; }
  // The next `frames` answers arrive with their parity bit inverted.
  void injectParityError(unsigned frames) { forcedParityFrames_ = frames; }
  // LF / OCF never sets.
  void setOffsetLoopStuck(bool stuck) { offsetLoopStuck_ = stuck; }
  // The sensor's supply is broken: it never powers, whatever the switch does.
  void setSupplyOpen(bool open);
  // Whether the board's 3.3 V rail, which the switch feeds the sensor from, is up (always,
  // when not set). Looked at on every pin change and whenever boardSupplyChanged() says so.
  void setBoardSupply(std::function<bool()> up);
  void boardSupplyChanged() { updateSupply(); }

  // ---- what a logic analyser on the bus and a probe on the supply would show -------------
  struct Frame {
    uint16_t command = 0;   // the last 16 bits shifted in while CSn was low
    uint16_t response = 0;  // the word loaded at the falling edge of CSn
    unsigned bits = 0;      // clocks while CSn was low
    Nanos start = 0;        // falling edge of CSn
    Nanos end = 0;          // rising edge of CSn
  };
  // The most recent frames (up to kFrameHistory), oldest first.
  const std::deque<Frame>& frames() const { return frames_; }
  uint64_t frameCount() const { return frameCount_; }
  void clearFrames() { frames_.clear(); }
  static constexpr size_t kFrameHistory = 4096;
  bool supplied() const;
  bool answering() const;
  unsigned powerOnResets() const { return powerOnResets_; }
  uint16_t errorRegister() const { return errors_; }
  // The 14-bit angle the sensor would latch now, without noise (for comparisons).
  uint16_t noiselessAngle() const;
  // When the sample its registers showed at time t (now or lately) was taken.
  Nanos sampleTakenAt(Nanos t) const;

  static constexpr uint16_t FRERR = 1u << 0, INVCOMM = 1u << 1, PARERR = 1u << 2;

 protected:
  Chip& chip() { return chip_; }
  // The derived sensor's constructor ends with this: from here on the supply is followed.
  void start();
  bool offsetLoopDone() const;
  // A read of `addr` at the end of the command frame; false when there is no such register.
  virtual bool readRegister(uint16_t addr, uint16_t& value) = 0;
  virtual bool writable(uint16_t addr) const = 0;
  virtual void writeRegister(uint16_t addr, uint16_t value) = 0;
  // Volatile state back to its power-on values.
  virtual void powerOnReset() = 0;
  // The error register, cleared by the read.
  uint16_t takeErrors();
  // The 14-bit angle in the registers now: the latest sample old enough to have come through
  // the signal path, read through the profile and the magnet's misalignment, with the sample's
  // own noise, quantised. `compensated` adds DAEC's prediction over the propagation delay.
  uint16_t sampleAngle(bool compensated);
  // The sensor's datasheet figures (constructor arguments of the derived sensors).
  struct Timing {
    Nanos samplePeriodNs;
    double daecResidual;
  };
  void setTiming(const Timing& timing) { timing_ = timing; }

 private:
  void pinChanged(PinId pin) override;
  std::optional<uint32_t> exchange(const SpiCharacter& c) override;
  void updateSupply();
  void chipSelectFell();
  void endFrame();
  bool lineDrivenHigh(PinId pin) const;
  double shaftNow() const { return shaftRad_ ? shaftRad_() : 0.0; }
  double readingCounts(double shaftRad) const;  // 14-bit counts before noise and quantisation
  // The front end takes a sample (on its timer, every update period while powered).
  void takeSample(Nanos when);
  static uint16_t withParity(uint16_t word);
  void respondData(uint16_t value) { next_ = withParity(static_cast<uint16_t>(value & 0x3FFF)); }
  void respondError(uint16_t errorBit);

  Chip& chip_;
  SpiBus& bus_;
  EncoderPins pins_;
  EncoderConfig config_;
  EncoderNoise noise_;
  std::function<double()> shaftRad_;
  bool alive_ = false;       // the logic has power (from the supply or through its inputs)
  bool supplyOpen_ = false;
  std::function<bool()> boardSupply_;
  bool boardUp() const { return !boardSupply_ || boardSupply_(); }
  Nanos poweredAt_ = 0;
  unsigned powerOnResets_ = 0;
  bool csLow_ = false;
  bool selected_ = false;
  Nanos csFellAt_ = 0;
  uint16_t shift_ = 0;
  uint16_t loaded_ = 0;
  uint64_t bitCount_ = 0;
  bool corrupt_ = false;
  bool lastMisoBit_ = false;
  uint16_t next_ = 0;
  int pendingWrite_ = -1;  // address awaiting its data frame
  uint16_t errors_ = 0;
  bool offsetLoopStuck_ = false;
  unsigned forcedErrorFrames_ = 0, forcedParityFrames_ = 0;
  std::deque<Frame> frames_;
  uint64_t frameCount_ = 0;
  Timing timing_{0, 0};
  // The samples on their way through the signal path, oldest first: when each was taken, what
  // it reads without and with DAEC (counts before noise and quantisation), and its noise.
  struct Sample {
    Nanos takenAt;
    double uncompensated, compensated, noise;
    uint16_t angleUnc, angleCom;  // what the registers show of it, quantised once
  };
  static constexpr size_t kSamplesInFlight = 8;
  std::deque<Sample> samples_;
  double lastSampleRad_ = 0;
  Timer sampleTimer_;
  const Sample* sampleShown(Nanos t) const;  // null before the first sample
};

// The sensor of the given kind on `bus` with `pins`, or null for None.
std::unique_ptr<AmsEncoder> makeEncoder(EncoderKind kind, Chip& chip, SpiBus& bus, const EncoderPins& pins,
                                        const EncoderConfig& config, uint64_t seed);

}  // namespace sim
