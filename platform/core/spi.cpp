// SPI master on a SERCOM, polled, and the board's default port on SERCOM4.
#include "orvik/spi.h"

#include "core_internal.h"
#include "orvik/regs/sercom_spi.h"

// The board's default SPI port: SERCOM4, MISO board pin 22 (PA12, pad 0), SCK 24 (PB11,
// pad 3), MOSI 23 (PB10, pad 2).
SPIClass SPI(&sercom4, 22, 24, 23, SPI_PAD_2_SCK_3, SERCOM_RX_PAD_0);

namespace {
void waitSync(const sam::spi::Regs& r, sam::Bits<uint32_t, sam::spi::SyncTag> bits) {
  while (r.SYNCBUSY().test(bits)) {
  }
}
}  // namespace

void SPIClass::begin() {
  using namespace sam::spi;
  pinPeripheral(misoPin_, g_APinDescription[misoPin_].ulPinType);
  pinPeripheral(sckPin_, g_APinDescription[sckPin_].ulPinType);
  pinPeripheral(mosiPin_, g_APinDescription[mosiPin_].ulPinType);
  sercom_->enableClocksAndReset();
  const Regs r = at(sercom_->index());
  settings_ = SPISettings();
  configure(settings_);  // CTRLA first: it selects the SPI view the other registers belong to
  // Enable-protected, written while the SERCOM is off (no synchronisation then).
  r.CTRLB().write(CTRLB_CHSIZE(0) | CTRLB_RXEN);
  enable();
  begun_ = true;
}

void SPIClass::end() {
  if (!begun_) return;
  disable();
  begun_ = false;
}

void SPIClass::configure(const SPISettings& s) {
  using namespace sam::spi;
  const Regs r = at(sercom_->index());
  auto ctrla = sam::spi::CTRLA_MODE(sam::sercom::MODE_SPI_MASTER) | CTRLA_DOPO(txPad_) | CTRLA_DIPO(rxPad_);
  if (s.dataMode() & 1u) ctrla = ctrla | CTRLA_CPHA;
  if (s.dataMode() & 2u) ctrla = ctrla | CTRLA_CPOL;
  if (s.bitOrder() == LSBFIRST) ctrla = ctrla | CTRLA_DORD;
  r.CTRLA().write(ctrla);
  r.BAUD().writeRaw(syncBaud(s.clockHz(), sercom_->coreClockHz()));
}

void SPIClass::enable() {
  using namespace sam::spi;
  const Regs r = at(sercom_->index());
  r.CTRLA().set(CTRLA_ENABLE);
  waitSync(r, SYNCBUSY_ENABLE);
}

void SPIClass::disable() {
  using namespace sam::spi;
  const Regs r = at(sercom_->index());
  r.CTRLA().clear(CTRLA_ENABLE);
  waitSync(r, SYNCBUSY_ENABLE);
}

void SPIClass::beginTransaction(const SPISettings& settings) {
  if (!begun_ || settings == settings_) return;
  disable();
  configure(settings);
  enable();
  settings_ = settings;
}

uint8_t SPIClass::transfer(uint8_t data) {
  using namespace sam::spi;
  const Regs r = at(sercom_->index());
  while (!r.INTFLAG().test(INT_DRE)) {
  }
  r.DATA().writeRaw(data);
  while (!r.INTFLAG().test(INT_RXC)) {
  }
  return static_cast<uint8_t>(r.DATA().read());
}

// The two characters back to back: the second waits in the transmit buffer while the first
// shifts, and the two-level receive buffer holds both answers. No SCK gap between the bytes.
void SPIClass::startTransfer16(uint16_t data) {
  using namespace sam::spi;
  const uint8_t hi = static_cast<uint8_t>(data >> 8), lo = static_cast<uint8_t>(data);
  const bool lsbFirst = settings_.bitOrder() == LSBFIRST;
  const Regs r = at(sercom_->index());
  while (!r.INTFLAG().test(INT_DRE)) {
  }
  r.DATA().writeRaw(lsbFirst ? lo : hi);
  while (!r.INTFLAG().test(INT_DRE)) {
  }
  r.DATA().writeRaw(lsbFirst ? hi : lo);
}

uint16_t SPIClass::finishTransfer16() {
  using namespace sam::spi;
  const Regs r = at(sercom_->index());
  while (!r.INTFLAG().test(INT_RXC)) {
  }
  const uint8_t first = static_cast<uint8_t>(r.DATA().read());
  while (!r.INTFLAG().test(INT_RXC)) {
  }
  const uint8_t second = static_cast<uint8_t>(r.DATA().read());
  if (settings_.bitOrder() == LSBFIRST) return static_cast<uint16_t>(first | (second << 8));
  return static_cast<uint16_t>((first << 8) | second);
}

uint16_t SPIClass::transfer16(uint16_t data) {
  startTransfer16(data);
  return finishTransfer16();
}

void SPIClass::transfer(void* buf, size_t count) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < count; ++i) p[i] = transfer(p[i]);
}

uint32_t SPIClass::clockHz() const {
  return sam::spi::syncBaudHz(sam::spi::syncBaud(settings_.clockHz(), sercom_->coreClockHz()),
                              sercom_->coreClockHz());
}
