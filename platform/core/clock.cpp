// Clock start-up: DFLL48M in USB clock-recovery mode (no crystal on this board), generator 0
// at 48 MHz for the processor and the peripherals, one flash wait state.
#include "core_internal.h"
#include "orvik/regs/gclk.h"
#include "orvik/regs/nvmctrl.h"
#include "orvik/regs/pm.h"
#include "orvik/regs/sysctrl.h"

namespace {

void waitDfllReady() {
  while (!sam::sysctrl::PCLKSR.test(sam::sysctrl::INT_DFLLRDY)) {
  }
}

void waitGclkSync() {
  while (sam::gclk::STATUS.test(sam::gclk::STATUS_SYNCBUSY)) {
  }
}

}  // namespace

namespace core {

void clockInit() {
  using namespace sam;
  // 48 MHz needs one wait state at 3.3 V.
  nvmctrl::CTRLB.writeRaw((nvmctrl::CTRLB.read() & ~nvmctrl::CTRLB_RWS_MASK.value) | nvmctrl::CTRLB_RWS(1).value);
  pm::APBAMASK.set(pm::APBAMASK_GCLK);

  // The DFLL must not run on demand while it is configured (errata), and each write waits
  // for the previous one to synchronise.
  waitDfllReady();
  sysctrl::DFLLCTRL.write(sysctrl::DFLLCTRL_ENABLE);
  waitDfllReady();
  uint32_t coarse = nvmcal::dfllCoarse(read32(nvmcal::kWord1));
  if (coarse == 0x3F) coarse = 0x1F;  // unprogrammed calibration
  sysctrl::DFLLVAL.write(sysctrl::DFLLVAL_COARSE(coarse) | sysctrl::DFLLVAL_FINE(512));
  waitDfllReady();
  // 48 MHz against the 1 kHz USB start-of-frame once a host sends them; open loop until then.
  sysctrl::DFLLMUL.write(sysctrl::DFLLMUL_MUL(48000) | sysctrl::DFLLMUL_FSTEP(1) | sysctrl::DFLLMUL_CSTEP(1));
  waitDfllReady();
  sysctrl::DFLLCTRL.write(sysctrl::DFLLCTRL_ENABLE | sysctrl::DFLLCTRL_MODE | sysctrl::DFLLCTRL_USBCRM |
                          sysctrl::DFLLCTRL_CCDIS | sysctrl::DFLLCTRL_BPLCKC);
  waitDfllReady();

  // Generator 0 (the processor clock) from the DFLL, undivided.
  gclk::GENDIV.write(gclk::GENDIV_ID(0) | gclk::GENDIV_DIV(1));
  waitGclkSync();
  gclk::GENCTRL.write(gclk::GENCTRL_ID(0) | gclk::GENCTRL_SRC(gclk::SRC_DFLL48M) | gclk::GENCTRL_GENEN |
                      gclk::GENCTRL_IDC);
  waitGclkSync();
  pm::CPUSEL.writeRaw(0);
  pm::APBASEL.writeRaw(0);
  pm::APBBSEL.writeRaw(0);
  pm::APBCSEL.writeRaw(0);

  // Bus clocks of the peripherals the firmware programs directly (serial units, timers, ADC);
  // their generic clocks stay off until each driver routes one.
  pm::APBCMASK.set(pm::APBCMASK_SERCOM(0) | pm::APBCMASK_SERCOM(1) | pm::APBCMASK_SERCOM(2) |
                   pm::APBCMASK_SERCOM(3) | pm::APBCMASK_SERCOM(4) | pm::APBCMASK_SERCOM(5) |
                   pm::APBCMASK_TCC0 | pm::APBCMASK_TCC1 | pm::APBCMASK_TCC2 | pm::APBCMASK_TC3 |
                   pm::APBCMASK_TC4 | pm::APBCMASK_TC5 | pm::APBCMASK_ADC);
}

void gclkRoute(uint32_t channel, uint32_t generator) {
  using namespace sam::gclk;
  CLKCTRL.write(CLKCTRL_ID(channel) | CLKCTRL_GEN(generator) | CLKCTRL_CLKEN);
  waitGclkSync();
}

}  // namespace core
