#include "sysctrl.h"

#include "chip.h"
#include "cpu.h"
#include "gclk.h"
#include "nvic.h"

namespace sim {

namespace {
constexpr uint32_t OSC8MRDY = 1u << 3, DFLLRDY = 1u << 4, DFLLLCKF = 1u << 6, DFLLLCKC = 1u << 7,
                   DFLLRCS = 1u << 8, BOD33RDY = 1u << 9, B33SRDY = 1u << 11, OSC32KRDY = 1u << 2;
constexpr uint32_t BOD33DET = 1u << 10;
constexpr uint32_t BOD_ENABLE = 1u << 1, BOD_HYST = 1u << 2;
constexpr uint16_t DFLL_ENABLE = 1u << 1, DFLL_MODE = 1u << 2, DFLL_USBCRM = 1u << 5;
// The factory coarse value this virtual chip was trimmed to (the calibration area holds it).
constexpr int kFactoryCoarse = 0x1D;

// The registers by name, for the bus trace.
constexpr RegisterInfo kRegisters[] = {
    {0x00, 4, "INTENCLR"},  {0x04, 4, "INTENSET"},  {0x08, 4, "INTFLAG"},   {0x0C, 4, "PCLKSR"},
    {0x10, 2, "XOSC"},      {0x14, 2, "XOSC32K"},   {0x18, 4, "OSC32K"},    {0x1C, 1, "OSCULP32K"},
    {0x20, 4, "OSC8M"},     {0x24, 2, "DFLLCTRL"},  {0x28, 4, "DFLLVAL"},   {0x2C, 4, "DFLLMUL"},
    {0x30, 1, "DFLLSYNC"},  {0x34, 4, "BOD33"},     {0x3C, 2, "VREG"},      {0x40, 4, "VREF"},
    {0x44, 1, "DPLLCTRLA"}, {0x48, 4, "DPLLRATIO"}, {0x4C, 4, "DPLLCTRLB"}, {0x50, 1, "DPLLSTATUS"},
};
}  // namespace

Sysctrl::Sysctrl(Chip& chip)
    : WordPeripheral(chip, instances::SYSCTRL, kRegisters), dfllReady_([this](Nanos) {
        this->chip().gclk().sourcesChanged();
      }) {}

void Sysctrl::reset() {
  inten_ = intflag_ = 0;
  status_ = OSC8MRDY | B33SRDY;
  osc8m_ = 0x87070382;  // enabled, on demand, prescaler 8: 1 MHz
  osc32k_ = 0x003F0080;
  osculp32k_ = 0x1F;
  xosc_ = 0x0080;
  xosc32k_ = 0x0080;
  dfllctrl_ = 0x0080;
  dfllval_ = 0;
  dfllmul_ = 0;
  // The user row's factory setting: enabled, reset action, level 7.
  bod33_ = (7u << 16) | (1u << 3) | (1u << 1);
  vreg_ = vref_ = 0;
  dfllBusyUntil_ = 0;
  dfllOnAt_ = kNever;
  chip().scheduler().cancel(dfllReady_);
  chip().gclk().sourcesReset();
  bodBelow_ = false;
  evaluateBod33();
  updateIrq();
}

double Sysctrl::bod33ThresholdVolts() const { return 1.43 + 0.034 * static_cast<double>((bod33_ >> 16) & 0x3Fu); }

void Sysctrl::setSupplyVolts(double volts) {
  supplyVolts_ = volts;
  evaluateBod33();
}

void Sysctrl::evaluateBod33() {
  if (!(bod33_ & BOD_ENABLE)) {
    bodBelow_ = false;
    return;
  }
  const double falling = bod33ThresholdVolts();
  const double rising = falling + ((bod33_ & BOD_HYST) ? 0.05 : 0.0);
  if (bodBelow_) {
    if (supplyVolts_ >= rising) bodBelow_ = false;
    return;
  }
  if (supplyVolts_ >= falling) return;
  bodBelow_ = true;
  intflag_ |= BOD33DET;
  updateIrq();
  // With the reset action the chip restarts, unless the supply is below what the chip runs on
  // at all: then there is nothing left to reset (power is being lost).
  const uint32_t action = (bod33_ >> 3) & 3u;
  Processor* cpu = chip().cpu();
  if (action == 1 && supplyVolts_ >= kMinOperatingVolts && cpu != nullptr && cpu->executing()) {
    chip().requestReset(ResetCause::Brownout);
  }
}

uint64_t Sysctrl::dfllHz() const {
  if (!(dfllctrl_ & DFLL_ENABLE) || chip().now() < dfllOnAt_) return 0;
  if ((dfllctrl_ & DFLL_MODE) && (dfllctrl_ & DFLL_USBCRM) && sofPresent_) {
    return static_cast<uint64_t>(dfllmul_ & 0xFFFF) * 1000;  // locked to the 1 kHz frames
  }
  // Open loop: about 48 MHz at the factory coarse value; each coarse step ~3 %, fine step ~0.05 %.
  const int coarse = static_cast<int>((dfllval_ >> 10) & 0x3F);
  const int fine = static_cast<int>(dfllval_ & 0x3FF);
  const double hz = 48e6 * (1.0 + 0.03 * (coarse - kFactoryCoarse)) * (1.0 + 0.0005 * (fine - 512));
  return hz > 0 ? static_cast<uint64_t>(hz) : 0;
}

Nanos Sysctrl::sourcesSteadyUntil() const { return chip().now() < dfllOnAt_ ? dfllOnAt_ : kNever; }

uint64_t Sysctrl::oscillatorHz(uint32_t src) const {
  switch (src) {
    case 0x04: return (osc32k_ & 0x6) == 0x6 ? 32768 : 0;  // ENABLE and EN32K
    case 0x06: return (osc8m_ & 0x2) ? 8000000u >> ((osc8m_ >> 8) & 3u) : 0;
    case 0x07: return dfllHz();
    default: return 0;  // XOSC, XOSC32K, GCLK_IN: not fitted; FDPLL96M: not used on this board
  }
}

void Sysctrl::setUsbSofPresent(bool present) {
  if (present == sofPresent_) return;
  sofPresent_ = present;
  chip().gclk().sourcesChanged();
}

uint32_t Sysctrl::pclksr() const {
  uint32_t v = status_;
  if (bod33_ & BOD_ENABLE) v |= BOD33RDY;
  if (bodBelow_) v |= BOD33DET;
  if (chip().now() >= dfllBusyUntil_) v |= DFLLRDY;
  if ((osc32k_ & 0x2)) v |= OSC32KRDY;
  if ((dfllctrl_ & DFLL_ENABLE) && (dfllctrl_ & DFLL_MODE)) {
    if ((dfllctrl_ & DFLL_USBCRM) && sofPresent_) v |= DFLLLCKC | DFLLLCKF;
    if (!(dfllctrl_ & DFLL_USBCRM)) v |= DFLLRCS;  // no 32 kHz reference on this board
  }
  return v;
}

void Sysctrl::setFlag(uint32_t mask) {
  intflag_ |= mask;
  updateIrq();
}
void Sysctrl::setStatus(uint32_t mask) { status_ |= mask; }
void Sysctrl::clearStatus(uint32_t mask) { status_ &= ~mask; }

void Sysctrl::updateIrq() { setIrqLine((intflag_ & inten_) != 0); }

uint32_t Sysctrl::readWord(uint32_t word, uint32_t) {
  uint32_t v = 0;
  switch (word) {
    case 0x00: case 0x04: v = inten_; break;
    case 0x08: v = intflag_; break;
    case 0x0C: v = pclksr(); break;
    case 0x10: v = xosc_; break;
    case 0x14: v = xosc32k_; break;
    case 0x18: v = osc32k_; break;
    case 0x1C: v = osculp32k_; break;
    case 0x20: v = osc8m_; break;
    case 0x24: v = dfllctrl_; break;
    case 0x28: v = dfllval_; break;
    case 0x2C: v = dfllmul_; break;
    case 0x34: v = bod33_; break;
    case 0x3C: v = vreg_; break;
    case 0x40: v = vref_; break;
    default: break;
  }
  return v;
}

void Sysctrl::writeWord(uint32_t word, uint32_t v, uint32_t laneMask) {
  auto merge = [&](uint32_t old) { return mergeLanes(old, v, laneMask); };
  switch (word) {
    case 0x00: inten_ &= ~(v & laneMask); updateIrq(); return;
    case 0x04: inten_ |= v & laneMask; updateIrq(); return;
    case 0x08: intflag_ &= ~(v & laneMask); updateIrq(); return;
    case 0x10: xosc_ = static_cast<uint16_t>(merge(xosc_)); return;
    case 0x14: xosc32k_ = static_cast<uint16_t>(merge(xosc32k_)); return;
    case 0x18: osc32k_ = merge(osc32k_); chip().gclk().sourcesChanged(); return;
    case 0x1C: osculp32k_ = static_cast<uint8_t>(merge(osculp32k_)); return;
    case 0x20: osc8m_ = merge(osc8m_); chip().gclk().sourcesChanged(); return;
    case 0x24: case 0x28: case 0x2C: dfllWrite(word, merge(word == 0x24 ? dfllctrl_ : word == 0x28 ? dfllval_ : dfllmul_)); return;
    case 0x34:
      // A LEVEL change while enabled takes effect at once: the datasheet's warning is of the
      // detection that then follows if the supply is already below the new level.
      bod33_ = merge(bod33_) & 0x003FF35Eu;
      evaluateBod33();
      return;
    case 0x3C: vreg_ = merge(vreg_); return;
    case 0x40: vref_ = merge(vref_); return;
    default: return;
  }
}

void Sysctrl::dfllWrite(uint32_t word, uint32_t value) {
  // The DFLL ignores writes until it has synchronised the previous one (PCLKSR.DFLLRDY).
  if (chip().now() < dfllBusyUntil_) return;
  if (word == 0x24) {
    const bool wasOn = dfllctrl_ & DFLL_ENABLE;
    dfllctrl_ = static_cast<uint16_t>(value & 0x0FFE);
    if (!(dfllctrl_ & DFLL_ENABLE)) dfllOnAt_ = kNever;
    else if (!wasOn) dfllOnAt_ = chip().now() + 8 * kUs;
  }
  if (word == 0x28) dfllval_ = value & 0xFFFF;
  if (word == 0x2C) dfllmul_ = value;
  // Synchronising into the DFLL domain takes a few microseconds; enabling it, its start-up.
  const Nanos busy = (word == 0x24 && (value & DFLL_ENABLE)) ? 8 * kUs : 2 * kUs;
  dfllBusyUntil_ = chip().now() + busy;
  chip().scheduler().arm(dfllReady_, dfllBusyUntil_);
  chip().gclk().sourcesChanged();
}

}  // namespace sim
