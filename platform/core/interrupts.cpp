// External interrupts: attachInterrupt/detachInterrupt over the EIC, and its handler.
#include "core_internal.h"
#include "orvik/regs/eic.h"
#include "orvik/regs/gclk.h"
#include "orvik/regs/pm.h"

namespace {

voidFuncPtr callbacks[sam::eic::kLineCount] = {};
bool eicStarted = false;

void waitEicSync() {
  while (sam::eic::STATUS.test(sam::eic::STATUS_SYNCBUSY)) {
  }
}

void startEic() {
  using namespace sam;
  pm::APBAMASK.set(pm::APBAMASK_EIC);
  core::gclkRoute(gclk::ID_EIC, 0);
  if (!eic::CTRL.test(eic::CTRL_ENABLE)) {
    eic::CTRL.write(eic::CTRL_ENABLE);
    waitEicSync();
  }
  NVIC_EnableIRQ(EIC_IRQn);
  eicStarted = true;
}

}  // namespace

void attachInterrupt(uint32_t pin, voidFuncPtr callback, uint32_t mode) {
  using namespace sam::eic;
  if (pin >= g_APinCount) return;
  const EExt_Interrupts line = g_APinDescription[pin].ulExtInt;
  if (line >= kLineCount) return;
  if (!eicStarted) startEic();

  uint32_t sense;
  switch (mode) {
    case CHANGE: sense = SENSE_BOTH; break;
    case FALLING: sense = SENSE_FALL; break;
    case RISING: sense = SENSE_RISE; break;
    default: return;
  }
  callbacks[line] = callback;
  pinPeripheral(pin, PIO_EXTINT);
  const auto config = CONFIG(line);
  const unsigned shift = configShift(line);
  config.writeRaw((config.read() & ~(CONFIG_SENSE_MASK << shift)) | (sense << shift));
  INTFLAG.write(LINE(line));
  INTENSET.write(LINE(line));
}

void detachInterrupt(uint32_t pin) {
  using namespace sam::eic;
  if (pin >= g_APinCount) return;
  const EExt_Interrupts line = g_APinDescription[pin].ulExtInt;
  if (line >= kLineCount) return;
  INTENCLR.write(LINE(line));
  callbacks[line] = nullptr;
}

extern "C" void EIC_Handler() {
  using namespace sam::eic;
  const uint32_t pending = INTFLAG.read() & INTENSET.read();
  for (unsigned line = 0; line < kLineCount; ++line) {
    if ((pending & (1u << line)) == 0) continue;
    INTFLAG.write(LINE(line));
    if (callbacks[line] != nullptr) callbacks[line]();
  }
}
