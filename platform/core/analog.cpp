// Analog input: the ADC at 10 bits over 0..VDDANA (reference VDDANA/2 with gain 1/2).
#include "core_internal.h"
#include "orvik/regs/adc.h"
#include "orvik/regs/gclk.h"
#include "orvik/regs/pm.h"
#include "orvik/regs/sysctrl.h"

namespace {

void waitAdcSync() {
  while (sam::adc::STATUS.test(sam::adc::STATUS_SYNCBUSY)) {
  }
}

uint16_t convertOnce() {
  using namespace sam::adc;
  SWTRIG.write(SWTRIG_START);
  waitAdcSync();
  while (!INTFLAG.test(INT_RESRDY)) {
  }
  INTFLAG.write(INT_RESRDY);
  return RESULT.read();
}

}  // namespace

namespace core {

void analogInit() {
  using namespace sam;
  pm::APBCMASK.set(pm::APBCMASK_ADC);
  gclkRoute(gclk::ID_ADC, 0);
  const uint32_t w0 = read32(nvmcal::kWord0);
  const uint32_t w1 = read32(nvmcal::kWord1);
  adc::CALIB.write(adc::CALIB_LINEARITY(nvmcal::adcLinearity(w0, w1)) | adc::CALIB_BIAS(nvmcal::adcBias(w1)));
  // 48 MHz / 512 = 93.75 kHz ADC clock, longest sampling time: the sources are high impedance.
  adc::CTRLB.write(adc::CTRLB_PRESCALER(7) | adc::CTRLB_RESSEL(adc::RES_10BIT));
  waitAdcSync();
  adc::SAMPCTRL.write(adc::SAMPCTRL_SAMPLEN(0x3F));
  waitAdcSync();
  adc::INPUTCTRL.write(adc::INPUTCTRL_MUXNEG(adc::MUXNEG_GND) | adc::INPUTCTRL_GAIN(adc::GAIN_DIV2));
  waitAdcSync();
  adc::AVGCTRL.write(adc::AVGCTRL_SAMPLENUM(0) | adc::AVGCTRL_ADJRES(0));
  waitAdcSync();
  adc::REFCTRL.write(adc::REFCTRL_REFSEL(adc::REF_INTVCC1));
  waitAdcSync();
}

}  // namespace core

int analogRead(uint32_t pin) {
  using namespace sam;
  if (pin >= g_APinCount) return 0;
  const EAnalogChannel channel = g_APinDescription[pin].ulADCChannelNumber;
  if (channel == No_ADC_Channel || channel == DAC_Channel0) return 0;
  pinPeripheral(pin, PIO_ANALOG);
  adc::INPUTCTRL.write(adc::INPUTCTRL_MUXPOS(channel) | adc::INPUTCTRL_MUXNEG(adc::MUXNEG_GND) |
                       adc::INPUTCTRL_GAIN(adc::GAIN_DIV2));
  waitAdcSync();
  adc::CTRLA.write(adc::CTRLA_ENABLE);
  waitAdcSync();
  // The first conversion after enabling or switching the input is discarded.
  convertOnce();
  const uint16_t value = convertOnce();
  adc::CTRLA.writeRaw(0);
  waitAdcSync();
  return value;
}
