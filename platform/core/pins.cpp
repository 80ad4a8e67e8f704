// Digital pins: direction, pulls, levels and the peripheral multiplexer, by board pin number.
#include "core_internal.h"
#include "orvik/regs/port.h"

namespace {

bool validPin(uint32_t pin) {
  return pin < g_APinCount && g_APinDescription[pin].ulPort != NOT_A_PORT;
}

struct PortPin {
  unsigned group;
  unsigned bit;
};

PortPin portPin(uint32_t pin) {
  const PinDescription& d = g_APinDescription[pin];
  return PortPin{static_cast<unsigned>(d.ulPort), static_cast<unsigned>(d.ulPin)};
}

}  // namespace

void pinMode(uint32_t pin, uint32_t mode) {
  using namespace sam::port;
  if (!validPin(pin)) return;
  const PortPin p = portPin(pin);
  const uint32_t mask = 1u << p.bit;
  const uint32_t cfg = pincfg(p.group, p.bit);
  switch (mode) {
    case INPUT:
      write8(cfg, PINCFG_INEN);
      write32(reg(p.group, DIRCLR), mask);
      break;
    case INPUT_PULLUP:
      write8(cfg, PINCFG_INEN | PINCFG_PULLEN);
      write32(reg(p.group, DIRCLR), mask);
      write32(reg(p.group, OUTSET), mask);  // with PULLEN, OUT chooses pull-up
      break;
    case INPUT_PULLDOWN:
      write8(cfg, PINCFG_INEN | PINCFG_PULLEN);
      write32(reg(p.group, DIRCLR), mask);
      write32(reg(p.group, OUTCLR), mask);
      break;
    case OUTPUT:
      // Keeps a peripheral routing made by pinPeripheral; input stays readable.
      write8(cfg, static_cast<uint8_t>((read8(cfg) & PINCFG_PMUXEN) | PINCFG_INEN));
      write32(reg(p.group, DIRSET), mask);
      break;
    default:
      break;
  }
}

// On an input with its pull enabled, the level chooses pull-up or pull-down, as OUT does on
// the chip.
void digitalWrite(uint32_t pin, uint32_t level) {
  using namespace sam::port;
  if (!validPin(pin)) return;
  const PortPin p = portPin(pin);
  const uint32_t mask = 1u << p.bit;
  write32(reg(p.group, level ? OUTSET : OUTCLR), mask);
}

int digitalRead(uint32_t pin) {
  using namespace sam::port;
  if (!validPin(pin)) return LOW;
  const PortPin p = portPin(pin);
  return (read32(reg(p.group, IN)) >> p.bit) & 1u ? HIGH : LOW;
}

int pinPeripheral(uint32_t pin, EPioType type) {
  using namespace sam::port;
  if (!validPin(pin)) return -1;
  const PortPin p = portPin(pin);
  switch (type) {
    case PIO_EXTINT:
    case PIO_ANALOG:
    case PIO_SERCOM:
    case PIO_SERCOM_ALT:
    case PIO_TIMER:
    case PIO_TIMER_ALT:
    case PIO_COM:
    case PIO_AC_CLK: {
      // The function letter is the position in EPioType: A for EXTINT .. H for AC/GCLK.
      const uint8_t function = static_cast<uint8_t>(type - PIO_EXTINT);
      const uint32_t mux = pmux(p.group, p.bit);
      uint8_t v = read8(mux);
      v = (p.bit & 1u) ? static_cast<uint8_t>((v & 0x0F) | (function << 4))
                       : static_cast<uint8_t>((v & 0xF0) | function);
      write8(mux, v);
      const uint32_t cfg = pincfg(p.group, p.bit);
      write8(cfg, static_cast<uint8_t>(read8(cfg) | PINCFG_PMUXEN));
      return 0;
    }
    case PIO_DIGITAL:
    case PIO_INPUT: {
      const uint32_t cfg = pincfg(p.group, p.bit);
      write8(cfg, static_cast<uint8_t>(read8(cfg) & ~PINCFG_PMUXEN));
      if (type == PIO_INPUT) pinMode(pin, INPUT);
      return 0;
    }
    case PIO_INPUT_PULLUP:
      pinMode(pin, INPUT_PULLUP);
      return 0;
    case PIO_OUTPUT: {
      const uint32_t cfg = pincfg(p.group, p.bit);
      write8(cfg, static_cast<uint8_t>(read8(cfg) & ~PINCFG_PMUXEN));
      pinMode(pin, OUTPUT);
      return 0;
    }
    default:
      return -1;
  }
}
