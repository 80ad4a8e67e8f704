#include "adc.h"

#include <cmath>

#include "chip.h"
#include "gclk.h"
#include "nvic.h"

namespace sim {

namespace {
// The registers by name, for the bus trace.
constexpr RegisterInfo kRegisters[] = {
    {0x00, 1, "CTRLA"},    {0x01, 1, "REFCTRL"},   {0x02, 1, "AVGCTRL"},   {0x03, 1, "SAMPCTRL"},
    {0x04, 2, "CTRLB"},    {0x08, 1, "WINCTRL"},   {0x0C, 1, "SWTRIG"},    {0x10, 4, "INPUTCTRL"},
    {0x14, 1, "EVCTRL"},   {0x16, 1, "INTENCLR"},  {0x17, 1, "INTENSET"},  {0x18, 1, "INTFLAG"},
    {0x19, 1, "STATUS"},   {0x1A, 2, "RESULT"},    {0x1C, 2, "WINLT"},     {0x20, 2, "WINUT"},
    {0x24, 2, "GAINCORR"}, {0x26, 2, "OFFSETCORR"}, {0x28, 2, "CALIB"},    {0x2A, 1, "DBGCTRL"},
};
}  // namespace

Adc::Adc(Chip& chip)
    : Peripheral(chip, instances::ADC, kRegisters), done_([this](Nanos t) { finish(t); }) {}

void Adc::reset() {
  ctrla_ = refctrl_ = avgctrl_ = sampctrl_ = winctrl_ = evctrl_ = inten_ = intflag_ = dbgctrl_ = 0;
  ctrlb_ = result_ = winlt_ = winut_ = gaincorr_ = offsetcorr_ = calib_ = 0;
  inputctrl_ = 0;
  syncUntil_ = 0;
  converting_ = false;
  chip().scheduler().cancel(done_);
  updateIrq();
}

void Adc::startSync() {
  const uint64_t hz = gclkHz();
  if (hz == 0) misuse("register written while its generic clock (GCLK_ADC) is off: it would never synchronise");
  syncUntil_ = chip().now() + cyclesToNanos(4, hz) + cyclesToNanos(3, chip().cpuHz());
}

double Adc::referenceVolts() const {
  switch (refctrl_ & 0xF) {
    case 0: return 1.0;
    case 1: return vddana_ / 1.48;
    case 2: return vddana_ / 2.0;
    default: return vddana_;  // AREFA/AREFB are tied to the analog supply on this board
  }
}

double Adc::gain() const {
  const unsigned g = (inputctrl_ >> 24) & 0xF;
  return g == 0xF ? 0.5 : static_cast<double>(1u << std::min(g, 4u));
}

unsigned Adc::resolutionBits() const {
  switch ((ctrlb_ >> 4) & 3u) {
    case 2: return 10;
    case 3: return 8;
    default: return 12;
  }
}

void Adc::startConversion() {
  if (!(ctrla_ & 2u)) return;
  const uint64_t adcHz = gclkHz() >> (2 + ((ctrlb_ >> 8) & 7u));
  if (adcHz == 0) misuse("conversion started without a clock");
  // Sampling takes (SAMPLEN + 1) half clock cycles, then one cycle per two result bits.
  const uint64_t halfCycles = (sampctrl_ & 0x3Fu) + 1 + resolutionBits() + 2;
  converting_ = true;
  chip().scheduler().arm(done_, chip().now() + cyclesToNanos(halfCycles, 2 * adcHz));
}

void Adc::finish(Nanos) {
  converting_ = false;
  const unsigned muxpos = inputctrl_ & 0x1F;
  double vin = 0.0;
  if (muxpos <= 0x13) {
    vin = source_ ? source_(muxpos) : 0.0;
  } else if (muxpos == 0x19) {
    vin = 1.1;  // bandgap
  } else if (muxpos == 0x1A || muxpos == 0x1B) {
    vin = (muxpos == 0x1A ? 1.2 : vddana_) / 4.0;
  }
  const unsigned bits = resolutionBits();
  const double full = static_cast<double>(1u << bits);
  double code = std::floor(vin * gain() / referenceVolts() * full);
  if (code < 0) code = 0;
  if (code > full - 1) code = full - 1;
  result_ = static_cast<uint16_t>(code);
  if (intflag_ & 1u) intflag_ |= 2u;  // the previous result was never read: overrun
  intflag_ |= 1u;
  updateIrq();
  if (ctrlb_ & 4u) startConversion();  // free-running
}

void Adc::updateIrq() { setIrqLine((intflag_ & inten_) != 0); }

uint32_t Adc::read(uint32_t offset, unsigned bytes) {
  uint32_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    const uint32_t o = offset + i;
    uint8_t b = 0;
    switch (o) {
      case 0x00: b = ctrla_; break;
      case 0x01: b = refctrl_; break;
      case 0x02: b = avgctrl_; break;
      case 0x03: b = sampctrl_; break;
      case 0x04: b = static_cast<uint8_t>(ctrlb_); break;
      case 0x05: b = static_cast<uint8_t>(ctrlb_ >> 8); break;
      case 0x08: b = winctrl_; break;
      case 0x10: case 0x11: case 0x12: case 0x13: b = static_cast<uint8_t>(inputctrl_ >> (8 * (o - 0x10))); break;
      case 0x14: b = evctrl_; break;
      case 0x16: case 0x17: b = inten_; break;
      case 0x18: b = intflag_; break;
      case 0x19: b = chip().now() < syncUntil_ ? 0x80 : 0; break;
      case 0x1A: b = static_cast<uint8_t>(result_); break;
      case 0x1B: b = static_cast<uint8_t>(result_ >> 8); break;
      case 0x28: b = static_cast<uint8_t>(calib_); break;
      case 0x29: b = static_cast<uint8_t>(calib_ >> 8); break;
      default: break;
    }
    v |= static_cast<uint32_t>(b) << (8 * i);
  }
  if (offset <= 0x1A && offset + bytes > 0x1A) {
    intflag_ &= static_cast<uint8_t>(~1u);  // reading RESULT clears RESRDY
    updateIrq();
  }
  return v;
}

void Adc::write(uint32_t offset, uint32_t value, unsigned bytes) {
  chip().stallUntil(syncUntil_);
  bool sync = false;
  for (unsigned i = 0; i < bytes; ++i) {
    const uint32_t o = offset + i;
    const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    switch (o) {
      case 0x00:
        if (b & 1u) {
          reset();
        } else {
          ctrla_ = b & 0x06;
        }
        sync = true;
        break;
      case 0x01: refctrl_ = b & 0x8F; break;
      case 0x02: avgctrl_ = b & 0x7F; break;
      case 0x03: sampctrl_ = b & 0x3F; break;
      case 0x04: ctrlb_ = static_cast<uint16_t>((ctrlb_ & 0xFF00) | (b & 0x3F)); sync = true; break;
      case 0x05: ctrlb_ = static_cast<uint16_t>((ctrlb_ & 0x00FF) | ((b & 0x07) << 8)); sync = true; break;
      case 0x08: winctrl_ = b & 7; sync = true; break;
      case 0x0C:
        sync = true;
        if (b & 2u) startConversion();
        break;
      case 0x10: case 0x11: case 0x12: case 0x13: {
        const unsigned sh = 8 * (o - 0x10);
        inputctrl_ = (inputctrl_ & ~(0xFFu << sh)) | (static_cast<uint32_t>(b) << sh);
        sync = true;
        break;
      }
      case 0x14: evctrl_ = b & 0x33; break;
      case 0x16: inten_ &= static_cast<uint8_t>(~b); break;
      case 0x17: inten_ |= b & 0x0F; break;
      case 0x18: intflag_ &= static_cast<uint8_t>(~b); break;
      case 0x28: calib_ = static_cast<uint16_t>((calib_ & 0xFF00) | b); break;
      case 0x29: calib_ = static_cast<uint16_t>((calib_ & 0x00FF) | ((b & 7) << 8)); break;
      default: break;
    }
  }
  if (sync) startSync();
  updateIrq();
}

}  // namespace sim
