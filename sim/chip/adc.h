// ADC: single conversions of an analog input against the selected reference, with the
// conversion time of its clock, prescaler and sampling length.
#pragma once

#include <functional>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Adc : public Peripheral {
 public:
  explicit Adc(Chip& chip);
  uint32_t read(uint32_t offset, unsigned bytes) override;
  void write(uint32_t offset, uint32_t value, unsigned bytes) override;
  void reset() override;

  // The world's voltages: an analog input pin (AIN number) and the analog supply VDDANA.
  void setInputSource(std::function<double(unsigned ain)> source) { source_ = std::move(source); }
  void setVddana(double volts) { vddana_ = volts; }
  double vddana() const { return vddana_; }

 private:
  void startConversion();
  void finish(Nanos when);
  void startSync();
  double referenceVolts() const;
  double gain() const;
  unsigned resolutionBits() const;
  void updateIrq();

  uint8_t ctrla_ = 0, refctrl_ = 0, avgctrl_ = 0, sampctrl_ = 0, winctrl_ = 0, evctrl_ = 0;
  uint8_t inten_ = 0, intflag_ = 0, dbgctrl_ = 0;
  uint16_t ctrlb_ = 0, result_ = 0, winlt_ = 0, winut_ = 0, gaincorr_ = 0, offsetcorr_ = 0, calib_ = 0;
  uint32_t inputctrl_ = 0;
  Nanos syncUntil_ = 0;
  bool converting_ = false;
  double vddana_ = 3.3;
  std::function<double(unsigned)> source_;
  Timer done_;
};

}  // namespace sim
