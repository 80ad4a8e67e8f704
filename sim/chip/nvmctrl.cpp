#include "nvmctrl.h"

#include <sstream>

#include "chip.h"
#include "cpu.h"

namespace sim {

namespace {
constexpr uint8_t READY = 1u << 0;
constexpr uint16_t PROGE = 1u << 2;
}  // namespace

void Nvmctrl::reset() {
  ctrlb_ = 0x80;
  addr_ = 0;
  status_ = 0;
  inten_ = intflag_ = 0;
}

uint32_t Nvmctrl::read(uint32_t offset, unsigned bytes) {
  uint32_t v = 0;
  switch (offset & ~3u) {
    case 0x00: v = 0; break;
    case 0x04: v = ctrlb_; break;
    case 0x08: v = 4096u | (3u << 16); break;  // 4096 pages of 64 bytes
    case 0x0C: case 0x10: v = inten_; break;
    case 0x14: v = intflag_ | READY; break;
    case 0x18: v = status_; break;
    case 0x1C: v = addr_; break;
    case 0x20: v = 0xFFFF; break;  // every region unlocked
    default: break;
  }
  v >>= 8 * (offset & 3u);
  return bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
}

void Nvmctrl::write(uint32_t offset, uint32_t value, unsigned bytes) {
  switch (offset & ~3u) {
    case 0x00:
      if (offset == 0 && bytes >= 2) command(static_cast<uint16_t>(value));
      return;
    case 0x04: ctrlb_ = value & 0x000703DEu; return;
    case 0x0C: inten_ &= static_cast<uint8_t>(~value); return;
    case 0x10: inten_ |= static_cast<uint8_t>(value) & 3u; return;
    case 0x14: intflag_ &= static_cast<uint8_t>(~value & 2u); return;
    case 0x18: status_ &= static_cast<uint16_t>(~value & 0x1Eu); return;
    case 0x1C: addr_ = value & 0x003FFFFFu; return;
    default: return;
  }
}

void Nvmctrl::command(uint16_t ctrla) {
  if ((ctrla >> 8) != 0xA5) {
    status_ |= PROGE;
    intflag_ |= 2u;
    return;
  }
  const unsigned cmd = ctrla & 0x7Fu;
  const uint32_t byteAddr = addr_ * 2;
  Cpu* cpu = chip().cpu();
  if (cmd == 0x02 && cpu != nullptr && (byteAddr & ~0xFFu) == cpu->imageBase()) {
    applicationErased_ = true;
    return;
  }
  std::ostringstream s;
  s << "command 0x" << std::hex << cmd << " at 0x" << byteAddr << " is not modelled";
  misuse(s.str());
}

}  // namespace sim
