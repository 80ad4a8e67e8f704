// SYSCTRL: the oscillators (OSC8M, OSC32K, OSCULP32K, DFLL48M; no crystal is fitted on this
// board), their ready flags, and the 3.3 V brown-out detector BOD33.
//
// BOD33 (SAM D21 datasheet 17.6.x/17.8.14, continuous mode): with ENABLE set it compares the
// supply with its LEVEL threshold; on falling below it sets PCLKSR.BOD33DET (which stays set
// while the supply is below), raises INTFLAG.BOD33DET (the SYSCTRL interrupt where enabled) and,
// with ACTION 1, resets the chip. The level: VBOD = 1.43 V + LEVEL x 34 mV, hysteresis off,
// the SAM D2x/C2x family's BOD33 characteristics (level 48: 3.06 V; the D21's own table was not
// found); with HYST set the rising threshold is 50 mV higher. Sampling mode is not modelled.
#pragma once

#include "peripheral.h"
#include "scheduler.h"
#include "sim_time.h"

namespace sim {

class Sysctrl : public WordPeripheral {
 public:
  explicit Sysctrl(Chip& chip);
  void reset() override;

  // Rate of an oscillator by GCLK source number; 0 when off or not fitted.
  uint64_t oscillatorHz(uint32_t src) const;
  // Until when every oscillator's rate stays as it is with no register written: the DFLL's
  // start-up end while it is starting, else never (everything else changes by a write).
  Nanos sourcesSteadyUntil() const;
  uint64_t dfllHz() const;
  // USB start-of-frame packets arrive (1 kHz): the DFLL's reference in clock-recovery mode.
  void setUsbSofPresent(bool present);
  uint32_t bod33() const { return bod33_; }
  // The SAMD21's minimum supply (datasheet operating conditions, 1.62 V): below it nothing runs.
  static constexpr double kMinOperatingVolts = 1.62;
  // The 3.3 V rail the brown-out detector watches (the world's power model sets it).
  void setSupplyVolts(double volts);
  double supplyVolts() const { return supplyVolts_; }
  // The falling threshold of the present LEVEL setting.
  double bod33ThresholdVolts() const;
  bool bod33Detecting() const { return bodBelow_; }
  // With the reset action, the detector holds the chip in reset while the supply is below.
  bool bod33HoldsReset() const { return bodBelow_ && (bod33_ & 2u) && ((bod33_ >> 3) & 3u) == 1; }
  // Raises or clears status/interrupt flags (the brown-out model sets BOD33DET).
  void setFlag(uint32_t mask);
  void clearStatus(uint32_t mask);
  void setStatus(uint32_t mask);

 protected:
  uint32_t readWord(uint32_t word, uint32_t mask) override;
  void writeWord(uint32_t word, uint32_t value, uint32_t mask) override;

 private:
  uint32_t pclksr() const;
  void updateIrq();
  void dfllWrite(uint32_t word, uint32_t value);
  void evaluateBod33();

  uint32_t inten_ = 0, intflag_ = 0, status_ = 0;
  uint32_t osc8m_ = 0, osc32k_ = 0, dfllval_ = 0, dfllmul_ = 0, bod33_ = 0, vreg_ = 0, vref_ = 0;
  uint16_t xosc_ = 0, xosc32k_ = 0, dfllctrl_ = 0;
  uint8_t osculp32k_ = 0;
  Nanos dfllBusyUntil_ = 0;
  Nanos dfllOnAt_ = kNever;  // output valid from here after enabling
  bool sofPresent_ = false;
  double supplyVolts_ = 3.3;
  bool bodBelow_ = false;
  Timer dfllReady_;
};

}  // namespace sim
