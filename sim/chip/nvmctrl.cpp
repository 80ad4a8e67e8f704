#include "nvmctrl.h"

#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "chip.h"
#include "hex.h"
#include "cpu.h"
#include "image_sections.h"
#include "nvic.h"

namespace sim {

namespace {

constexpr uint8_t READY = 1u << 0, ERROR = 1u << 1;
constexpr uint16_t LOAD = 1u << 1;
constexpr uint32_t MANW = 1u << 7;
constexpr uint32_t kAddrMask = 0x003FFFFF;  // 22 bits of half-word address

// Deterministic per-bit draw for a command cut short: whether bit `bit` of byte `addr` had
// changed when power failed, with probability `fraction`.
bool bitChanged(uint32_t addr, unsigned bit, Nanos started, double fraction) {
  uint64_t x = (static_cast<uint64_t>(addr) << 3 | bit) ^ (started * 0x9E3779B97F4A7C15ull);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return static_cast<double>(x >> 11) / 9007199254740992.0 < fraction;
}

// The registers by name, for the bus trace.
constexpr RegisterInfo kRegisters[] = {
    {0x00, 2, "CTRLA"},    {0x04, 4, "CTRLB"},   {0x08, 4, "PARAM"}, {0x0C, 1, "INTENCLR"}, {0x10, 1, "INTENSET"},
    {0x14, 1, "INTFLAG"},  {0x18, 2, "STATUS"},  {0x1C, 4, "ADDR"},  {0x20, 2, "LOCK"},
};
}  // namespace

Nvmctrl::Nvmctrl(Chip& chip)
    : WordPeripheral(chip, instances::NVMCTRL, kRegisters),
      done_([this](Nanos) { finishCommand(); }),
      insideTimer_([this](Nanos) {
        std::function<void()> cut = std::move(insideCut_);
        cut();
      }) {
  clearPageBuffer();
}

void Nvmctrl::reset() {
  // A reset in the middle of a command cuts it short like a power failure does.
  if (busy_) powerLost();
  ctrlb_ = 0x80;
  addr_ = 0;
  status_ = 0;
  inten_ = intflag_ = 0;
  clearPageBuffer();
  updateIrq();
}

void Nvmctrl::updateIrq() {
  const uint8_t flags = static_cast<uint8_t>(intflag_ | (busy_ ? 0 : READY));
  setIrqLine((flags & inten_) != 0);
}

void Nvmctrl::clearPageBuffer() {
  std::memset(pageBuffer_, 0xFF, sizeof(pageBuffer_));
  std::memset(pageLoaded_, 0, sizeof(pageLoaded_));
  fillPage_ = -1;
}

uint32_t Nvmctrl::readWord(uint32_t word, uint32_t) {
  uint32_t v = 0;
  switch (word) {
    case 0x00: v = 0; break;
    case 0x04: v = ctrlb_; break;
    case 0x08: v = 4096u | (3u << 16); break;  // 4096 pages of 64 bytes
    case 0x0C: case 0x10: v = inten_; break;
    case 0x14: v = intflag_ | (busy_ ? 0u : READY); break;
    case 0x18: v = status_ | (fillPage_ >= 0 ? LOAD : 0u); break;
    case 0x1C: v = addr_; break;
    case 0x20: v = 0xFFFF; break;  // every region unlocked
    default: break;
  }
  return v;
}

void Nvmctrl::writeWord(uint32_t word, uint32_t v, uint32_t lanes) {
  switch (word) {
    case 0x00:
      if ((lanes & 0xFFFF) != 0xFFFF) misuse("CTRLA written a byte at a time: CMD and the key 0xA5 go in one 16-bit write");
      command(static_cast<uint16_t>(v));
      return;
    case 0x04: ctrlb_ = mergeLanes(ctrlb_, v, lanes) & 0x000703DEu; return;
    case 0x0C: inten_ &= static_cast<uint8_t>(~v); updateIrq(); return;
    case 0x10: inten_ |= static_cast<uint8_t>(v) & (READY | ERROR); updateIrq(); return;
    case 0x14: intflag_ &= static_cast<uint8_t>(~(v & ERROR)); updateIrq(); return;
    case 0x18: status_ &= static_cast<uint16_t>(~(v & 0x1Cu)); return;  // PROGE, LOCKE, NVME
    case 0x1C: addr_ = mergeLanes(addr_, v, lanes) & kAddrMask; return;
    default: return;
  }
}

void Nvmctrl::command(uint16_t ctrla) {
  if ((ctrla >> 8) != 0xA5) {
    misuse("CTRLA written without the key 0xA5 in CMDEX (" + hex(ctrla) + "): the chip ignores the command");
  }
  const uint8_t cmd = ctrla & 0x7Fu;
  if (busy_) {
    misuse("command " + hex(cmd) + " issued while command " + hex(busyCmd_) +
           " is still running (INTFLAG.READY is 0; the chip ignores it and sets PROGE)");
  }
  if (cutArmed_ && completed_ == cutBoundary_) checkCut();  // boundary 0: before the first command
  const uint32_t byteAddr = addr_ * 2;
  const Processor* cpu = chip().cpu();
  switch (cmd) {
    case CMD_ER: {
      const uint32_t row = byteAddr & ~(kRowBytes - 1);
      const bool bootRow = cpu != nullptr && row == cpu->imageBase();
      if (!bootRow && !inArea(row, kRowBytes)) {
        misuse("erase of the row at " + hex(row) + ", outside the flash areas (" + hex(base_) + " to " +
               hex(base_ + areaSize()) + ")");
      }
      busyAddr_ = row;
      busyUntil_ = chip().now() + kRowEraseNs;
      break;
    }
    case CMD_WP: {
      const uint32_t page = byteAddr & ~(kPageBytes - 1);
      if (!inArea(page, kPageBytes)) misuse("write of the page at " + hex(page) + ", outside the flash areas");
      if (fillPage_ < 0) misuse("write page with an empty page buffer (no store since the last clear or write)");
      busyAddr_ = page;
      busyUntil_ = chip().now() + kPageWriteNs;
      break;
    }
    case CMD_PBC:
      clearPageBuffer();
      ++completed_;
      if (onCommandDone) onCommandDone(CMD_PBC, byteAddr);
      checkCut();
      return;
    default:
      misuse("command " + hex(cmd) + " at " + hex(byteAddr) + " is not modelled");
  }
  busy_ = true;
  busyCmd_ = cmd;
  busyFrom_ = chip().now();
  chip().scheduler().arm(done_, busyUntil_);
  if (insideArmed_ && completed_ >= insideBoundary_) {
    insideArmed_ = false;
    const Nanos into = static_cast<Nanos>(insideFraction_ * static_cast<double>(busyUntil_ - busyFrom_));
    chip().scheduler().arm(insideTimer_, busyFrom_ + std::min<Nanos>(into, busyUntil_ - busyFrom_ - 1));
  }
  updateIrq();
  chip().poke();
  // The firmware runs from this flash: a read of the main array while it is erased or
  // programmed stalls the bus until the operation ends, instruction and vector fetches
  // included, so nothing runs (no main loop, no interrupt) until the command completes.
  if (chip().processorRunsFirmware()) chip().holdProcessorUntil(busyUntil_);
}

void Nvmctrl::finishCommand() {
  chip().scheduler().cancel(done_);
  if (!busy_) return;
  busy_ = false;
  if (busyCmd_ == CMD_ER) {
    const Processor* cpu = chip().cpu();
    if (cpu != nullptr && busyAddr_ == cpu->imageBase()) {
      applicationErased_ = true;
    } else {
      eraseRow(busyAddr_);
    }
  } else if (busyCmd_ == CMD_WP) {
    programPage(busyAddr_);
    clearPageBuffer();
  }
  ++completed_;
  updateIrq();
  if (onCommandDone) onCommandDone(busyCmd_, busyAddr_);
  checkCut();
}

void Nvmctrl::checkCut() {
  if (!cutArmed_ || completed_ != cutBoundary_) return;
  cutArmed_ = false;
  std::function<void()> cut = std::move(cut_);
  cut();
}

void Nvmctrl::cutPowerAtBoundary(uint64_t boundary, std::function<void()> cut) {
  cutArmed_ = true;
  cutBoundary_ = boundary;
  cut_ = std::move(cut);
}

void Nvmctrl::cutPowerInsideCommand(uint64_t boundary, double fraction, std::function<void()> cut) {
  insideArmed_ = true;
  insideBoundary_ = boundary;
  insideFraction_ = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
  insideCut_ = std::move(cut);
}

void Nvmctrl::clearPowerCut() {
  cutArmed_ = false;
  insideArmed_ = false;
  chip().scheduler().cancel(insideTimer_);
}

void Nvmctrl::powerLost() {
  chip().scheduler().cancel(insideTimer_);  // the command it was to cut is gone already
  if (busy_) {
    const double fraction = static_cast<double>(chip().now() - busyFrom_) / static_cast<double>(busyUntil_ - busyFrom_);
    applyPartial(fraction < 0 ? 0 : fraction > 1 ? 1 : fraction);
    chip().scheduler().cancel(done_);
    busy_ = false;
  }
  clearPageBuffer();
}

void Nvmctrl::applyPartial(double fraction) {
  if (busyCmd_ == CMD_ER) {
    const Processor* cpu = chip().cpu();
    if (cpu != nullptr && busyAddr_ == cpu->imageBase()) {
      applicationErased_ = true;  // the boot loader finds a damaged first row just as unusable
      return;
    }
    for (uint32_t i = 0; i < kRowBytes; ++i) {
      const uint32_t a = busyAddr_ + i;
      if (a >= base_ + owned_) break;
      uint8_t& b = store_[a - base_];
      for (unsigned bit = 0; bit < 8; ++bit) {
        if (bitChanged(a, bit, busyFrom_, fraction)) b = static_cast<uint8_t>(b | (1u << bit));
      }
    }
    mirrorRange(busyAddr_, kRowBytes);
  } else if (busyCmd_ == CMD_WP) {
    for (uint32_t i = 0; i < kPageBytes; ++i) {
      const uint32_t a = busyAddr_ + i;
      if (!pageLoaded_[i] || a >= base_ + owned_) continue;
      uint8_t& b = store_[a - base_];
      for (unsigned bit = 0; bit < 8; ++bit) {
        if (!(pageBuffer_[i] & (1u << bit)) && bitChanged(a, bit, busyFrom_, fraction)) {
          b = static_cast<uint8_t>(b & ~(1u << bit));
        }
      }
    }
    mirrorRange(busyAddr_, kPageBytes);
  }
}

void Nvmctrl::eraseRow(uint32_t row) {
  for (uint32_t i = 0; i < kRowBytes && row + i < base_ + owned_; ++i) store_[row + i - base_] = 0xFF;
  mirrorRange(row, kRowBytes);
}

void Nvmctrl::programPage(uint32_t page) {
  for (uint32_t i = 0; i < kPageBytes; ++i) {
    if (!pageLoaded_[i]) continue;
    const uint32_t a = page + i;
    uint8_t& b = store_[a - base_];
    const uint8_t programmed = b & pageBuffer_[i];
    if (a >= base_ + owned_) {
      if (programmed != b) misuse("page write changes " + hex(a) + ", past the flash areas (other constant data)");
      continue;
    }
    b = programmed;
  }
  mirrorRange(page, kPageBytes);
}

// The copy goes into the image's own memory, byte by byte, past any bookkeeping a sanitizer
// may keep about the image's globals (the firmware's rows are hardware here, not objects).
__attribute__((no_sanitize("address"))) void Nvmctrl::mirrorRange(uint32_t addr, uint32_t bytes) {
  if (mirror_ == nullptr) return;
  const uint32_t from = addr - base_;
  const uint32_t to = std::min<uint32_t>(from + bytes, owned_);
  volatile uint8_t* m = mirror_;
  for (uint32_t i = from; i < to; ++i) m[i] = store_[i];
}

void Nvmctrl::flashStore(uint32_t addr, uint32_t value, unsigned bytes) {
  if (bytes == 1) {
    misuse("8-bit store to flash at " + hex(addr) + ": the page buffer takes 16- and 32-bit writes only (a bus error on the chip)");
  }
  if (!inArea(addr, bytes)) {
    misuse("store of " + hex(value) + " to flash at " + hex(addr) + ", outside the flash areas (" + hex(base_) + " to " +
           hex(base_ + areaSize()) + ")");
  }
  if (busy_) {
    // The bus waits for the command in progress, then takes the store.
    chip().stallUntil(busyUntil_);
    finishCommand();
  }
  const uint32_t page = addr & ~(kPageBytes - 1);
  if (fillPage_ >= 0 && page != static_cast<uint32_t>(fillPage_)) {
    misuse("page buffer fill runs from the page at " + hex(static_cast<uint64_t>(fillPage_)) + " into the page at " +
           hex(page) + ": a page write must start on a page boundary and stay within its page");
  }
  fillPage_ = page;
  for (unsigned b = 0; b < bytes; ++b) {
    const uint32_t i = (addr & (kPageBytes - 1)) + b;
    pageBuffer_[i] = static_cast<uint8_t>(value >> (8 * b));
    pageLoaded_[i] = true;
  }
  addr_ = (addr / 2) & kAddrMask;
  if (!(ctrlb_ & MANW) && (addr & (kPageBytes - 1)) + bytes == kPageBytes) {
    command(static_cast<uint16_t>(0xA500u | CMD_WP));  // automatic write on the page's last word
  }
}

uint32_t Nvmctrl::flashRead(uint32_t addr, unsigned bytes) const {
  if (!inArea(addr, bytes)) return 0;
  uint32_t v = 0;
  for (unsigned b = 0; b < bytes; ++b) v |= static_cast<uint32_t>(store_[addr - base_ + b]) << (8 * b);
  return v;
}

__attribute__((no_sanitize("address"))) void Nvmctrl::attachArea(uint32_t base, uint32_t size, uint32_t ownedBytes,
                                                                  uint8_t* mirror) {
  if (base % kRowBytes != 0 || size % kRowBytes != 0 || size == 0 || ownedBytes > size ||
      size - ownedBytes >= kRowBytes) {
    throw std::runtime_error("the flash area at " + hex(base) + " (" + std::to_string(size) + " bytes, " +
                             std::to_string(ownedBytes) + " owned) is not whole rows");
  }
  if (!store_.empty() && (store_.size() != size || base != base_)) {
    throw std::runtime_error("the firmware image's flash areas moved: " + std::to_string(size) + " bytes at " +
                             hex(base) + ", the flash holds " + std::to_string(store_.size()) + " at " + hex(base_));
  }
  base_ = base;
  owned_ = ownedBytes;
  mirror_ = mirror;
  if (store_.empty()) {
    store_.assign(size, 0xFF);
    if (mirror != nullptr) {
      for (uint32_t i = 0; i < size; ++i) store_[i] = mirror[i];
    }
    if (!preset_.empty()) {
      if (preset_.size() != size) {
        store_.clear();
        throw std::runtime_error("the saved flash holds " + std::to_string(preset_.size()) +
                                 " bytes, but this image's flash areas are " + std::to_string(size) + " bytes");
      }
      std::copy(preset_.begin(), preset_.begin() + ownedBytes, store_.begin());
      preset_.clear();
    }
  }
  mirrorRange(base_, size);
}

void Nvmctrl::attachImage(const Cpu& cpu) {
  const auto section = findImageSection(cpu.imagePath(), kFlashAreasSection);
  if (!section) {
    throw std::runtime_error("the firmware image " + cpu.imagePath() + " has no " + kFlashAreasSection +
                             " section (its flash areas)");
  }
  const uint64_t start = section->address;
  const uint64_t size = (section->size + kRowBytes - 1) & ~static_cast<uint64_t>(kRowBytes - 1);
  if (start % kRowBytes != 0 || start + size > Cpu::kImageLimit || start < cpu.imageBase()) {
    throw std::runtime_error("the firmware image's flash areas at " + hex(start) +
                             " are not row aligned inside the image's flash range");
  }
  // The loader maps the section read-only; the flash controller writes it. Keep the pages
  // executable if they share a segment with code.
  struct Find {
    uint64_t addr;
    bool exec = false;
  } find{start};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* f = static_cast<Find*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const uint64_t from = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && f->addr >= from && f->addr < from + ph.p_memsz) {
            f->exec = (ph.p_flags & PF_X) != 0;
            return 1;
          }
        }
        return 0;
      },
      &find);
  const uintptr_t pageSize = 4096;
  const uintptr_t from = static_cast<uintptr_t>(start) & ~(pageSize - 1);
  const uintptr_t to = (static_cast<uintptr_t>(start + size) + pageSize - 1) & ~(pageSize - 1);
  if (mprotect(reinterpret_cast<void*>(from), to - from, PROT_READ | PROT_WRITE | (find.exec ? PROT_EXEC : 0)) != 0) {
    throw std::runtime_error("cannot make the firmware image's flash areas writable: " + std::string(std::strerror(errno)));
  }
  attachArea(static_cast<uint32_t>(start), static_cast<uint32_t>(size), static_cast<uint32_t>(section->size),
             reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(start)));
}

}  // namespace sim
