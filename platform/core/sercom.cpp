// SERCOM units: clocks, reset and the USART mode.
#include "core_internal.h"
#include "orvik/regs/gclk.h"
#include "orvik/regs/pm.h"
#include "orvik/regs/sercom.h"
#include "orvik/uart.h"


namespace {
void waitSync(uint32_t base, uint32_t mask) {
  while (read32(base + sam::sercom::SYNCBUSY_OFF) & mask) {
  }
}
}  // namespace

void SERCOM::enableClocksAndReset() const {
  using namespace sam;
  pm::APBCMASK.set(pm::APBCMASK_SERCOM(index_));
  core::gclkRoute(gclk::ID_SERCOM0_CORE + index_, 0);
  write32(base() + sercom::CTRLA_OFF, sercom::CTRLA_SWRST);
  while (read32(base() + sercom::CTRLA_OFF) & sercom::CTRLA_SWRST) {
  }
  waitSync(base(), sercom::SYNCBUSY_SWRST);
}

uint32_t SERCOM::coreClockHz() const { return core::kCpuHz; }

void SERCOM::initUART(SercomRXPad rxPad, SercomUartTXPad txPad, uint32_t baud) const {
  using namespace sam::usart;
  enableClocksAndReset();
  const Regs r = at(index_);
  r.CTRLA().write(sam::usart::CTRLA_MODE(sam::sercom::MODE_USART_INT) | CTRLA_SAMPR(0) | CTRLA_TXPO(txPad) |
                  CTRLA_RXPO(rxPad) | CTRLA_DORD);
  r.CTRLB().write(CTRLB_CHSIZE(0) | CTRLB_TXEN | CTRLB_RXEN);
  waitSync(base(), sam::sercom::SYNCBUSY_CTRLB);
  r.BAUD().writeRaw(arithmeticBaud(baud, coreClockHz()));
}

void SERCOM::enableUART() const {
  using namespace sam::usart;
  const Regs r = at(index_);
  r.CTRLA().set(CTRLA_ENABLE);
  waitSync(base(), sam::sercom::SYNCBUSY_ENABLE);
}

void SERCOM::disableUART() const {
  using namespace sam::usart;
  const Regs r = at(index_);
  r.CTRLA().clear(CTRLA_ENABLE);
  waitSync(base(), sam::sercom::SYNCBUSY_ENABLE);
}

bool SERCOM::isDataRegisterEmptyUART() const { return sam::usart::at(index_).INTFLAG().test(sam::usart::INT_DRE); }

bool SERCOM::availableDataUART() const { return sam::usart::at(index_).INTFLAG().test(sam::usart::INT_RXC); }

uint8_t SERCOM::readDataUART() const { return static_cast<uint8_t>(sam::usart::at(index_).DATA().read()); }

void SERCOM::writeDataUART(uint8_t data) const { sam::usart::at(index_).DATA().writeRaw(data); }

bool SERCOM::clearErrorsUART() const {
  using namespace sam::usart;
  const Regs r = at(index_);
  const uint16_t status = r.STATUS().read();
  const uint16_t errors = status & (STATUS_PERR.value | STATUS_FERR.value | STATUS_BUFOVF.value);
  if (errors) r.STATUS().writeRaw(errors);
  if (r.INTFLAG().test(INT_ERROR)) r.INTFLAG().write(INT_ERROR);
  return errors != 0;
}

void SERCOM::enableRxInterruptUART() const {
  using namespace sam::usart;
  at(index_).INTENSET().write(INT_RXC | INT_ERROR);
}
