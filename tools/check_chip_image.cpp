// Checks the chip image before it is flashed: reads orvik.elf, orvik.bin and orvik.uf2 and
// reports every problem a boot loader or the chip would meet.
//   check-chip-image orvik.elf orvik.bin orvik.uf2
// - the vector table at 0x2000: an initial stack pointer inside RAM, a Thumb reset address
//   inside the image;
// - every exception handler the firmware and the board core define sits in its slot of the
//   table (a handler compiled with C++ linkage never would);
// - the flash areas (.nvm) are whole 256-byte rows inside the image's flash;
// - no heap functions are linked (the firmware allocates nothing at run time);
// - the .bin is the ELF's flash content from 0x2000, and the .uf2 is well formed (SAMD21 family,
//   256-byte payloads, addresses from 0x2000 in order) and carries exactly the .bin;
// - the image fits its budget: 128 KB of flash (the flash areas included) and 16 KB of RAM.
// Exit status 0 when all hold, 1 otherwise (each failure on its own line), 2 for bad arguments.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "arm/elf32.h"

namespace {

constexpr uint32_t kImageBase = 0x2000, kFlashEnd = 0x40000, kRamBase = 0x20000000, kRamEnd = 0x20008000;
constexpr uint32_t kFlashBudget = 128 * 1024, kRamBudget = 16 * 1024;
constexpr uint32_t kRow = 256;

// Exception numbers of the handlers the table has slots for (Cortex-M0+ core, then SAMD21 IRQs).
const char* const kSlots[16 + 28] = {
    nullptr, "Reset_Handler", "NMI_Handler", "HardFault_Handler", nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, "SVC_Handler", nullptr, nullptr, "PendSV_Handler", "SysTick_Handler",
    "PM_Handler", "SYSCTRL_Handler", "WDT_Handler", "RTC_Handler", "EIC_Handler", "NVMCTRL_Handler",
    "DMAC_Handler", "USB_Handler", "EVSYS_Handler", "SERCOM0_Handler", "SERCOM1_Handler",
    "SERCOM2_Handler", "SERCOM3_Handler", "SERCOM4_Handler", "SERCOM5_Handler", "TCC0_Handler",
    "TCC1_Handler", "TCC2_Handler", "TC3_Handler", "TC4_Handler", "TC5_Handler", nullptr, nullptr,
    "ADC_Handler", "AC_Handler", "DAC_Handler", "PTC_Handler", "I2S_Handler",
};

const char* const kHeapFunctions[] = {"malloc", "free", "calloc", "realloc", "_malloc_r", "_free_r", "_calloc_r",
                                      "_realloc_r", "_Znwj", "_Znaj", "_ZdlPv", "_ZdaPv", "_ZdlPvj", "_ZdaPvj"};

std::vector<uint8_t> readAll(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t word(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: check-chip-image orvik.elf orvik.bin orvik.uf2\n");
    return 2;
  }
  int failures = 0;
  auto fail = [&](const std::string& what) {
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
  };
  auto hex = [](uint64_t v) {
    char s[24];
    std::snprintf(s, sizeof(s), "0x%llX", static_cast<unsigned long long>(v));
    return std::string(s);
  };

  std::unique_ptr<sim::Elf32Image> elf;
  try {
    elf = std::make_unique<sim::Elf32Image>(argv[1]);
  } catch (const sim::ElfError& e) {
    std::printf("FAIL: %s\n", e.what());
    return 1;
  }
  bool okBin = false, okUf2 = false;
  const std::vector<uint8_t> bin = readAll(argv[2], okBin);
  const std::vector<uint8_t> uf2 = readAll(argv[3], okUf2);
  if (!okBin) fail(std::string("cannot read ") + argv[2]);
  if (!okUf2) fail(std::string("cannot read ") + argv[3]);

  // The flash as the ELF says it is programmed, from 0x2000.
  std::vector<uint8_t> flash;
  uint32_t ramUse = 0;
  for (const sim::ElfSegment& s : elf->segments()) {
    if (s.bytes.empty()) continue;
    if (s.paddr < kImageBase || s.paddr + s.bytes.size() > kFlashEnd) {
      fail("a segment is stored at " + hex(s.paddr) + ", outside the flash above the boot loader");
      continue;
    }
    const size_t end = s.paddr - kImageBase + s.bytes.size();
    if (flash.size() < end) flash.resize(end, 0xFF);
    std::copy(s.bytes.begin(), s.bytes.end(), flash.begin() + (s.paddr - kImageBase));
  }
  ramUse = 0;
  for (const sim::ElfSection& s : elf->sections()) {
    if (s.alloc && s.addr >= kRamBase && s.addr < kRamEnd) ramUse += s.size;
  }

  // Vector table.
  const auto text = elf->section(".text");
  if (!text || text->addr != kImageBase) fail("the image's .text (with the vector table) does not start at 0x2000");
  const uint32_t sp = word(flash, 0), reset = word(flash, 4);
  if (sp <= kRamBase || sp > kRamEnd || (sp & 7u) != 0) fail("initial stack pointer " + hex(sp) + " is not an 8-byte aligned address in RAM");
  if ((reset & 1u) == 0) fail("reset vector " + hex(reset) + " is not a Thumb address (bit 0 clear)");
  if ((reset & ~1u) < kImageBase || (reset & ~1u) >= kImageBase + flash.size()) fail("reset vector " + hex(reset) + " is outside the image");
  if (elf->entry() != reset) fail("the ELF entry " + hex(elf->entry()) + " is not the reset vector " + hex(reset));

  // Handlers: every one defined is in its slot.
  unsigned handlers = 0;
  for (unsigned e = 1; e < 16 + 28; ++e) {
    if (kSlots[e] == nullptr) continue;
    const auto sym = elf->symbol(kSlots[e]);
    if (!sym) continue;
    const uint32_t slot = word(flash, 4 * e);
    if (!sym->function) {
      fail(std::string(kSlots[e]) + " is not a function");
    } else if (slot != (sym->value | 1u)) {
      fail(std::string(kSlots[e]) + " is at " + hex(sym->value) + " but its vector table slot " + std::to_string(e) +
           " holds " + hex(slot));
    } else if (!sym->weak) {
      ++handlers;
    }
  }
  for (const sim::ElfSymbol& s : elf->symbols()) {
    if (s.function && s.name.rfind("_Z", 0) == 0 && s.name.find("_Handler") != std::string::npos) {
      fail("handler " + s.name + " has C++ linkage: the vector table never calls it (declare it extern \"C\")");
    }
  }

  // Flash areas.
  const auto nvm = elf->section(".nvm");
  if (!nvm) {
    fail("the image has no .nvm section (its flash areas)");
  } else {
    if (nvm->addr % kRow != 0 || nvm->size % kRow != 0) {
      fail("the flash areas at " + hex(nvm->addr) + " (" + std::to_string(nvm->size) + " bytes) are not whole 256-byte rows");
    }
    if (nvm->addr < kImageBase || nvm->addr + nvm->size > kImageBase + flash.size()) {
      fail("the flash areas at " + hex(nvm->addr) + " are not inside the image");
    }
    for (const char* name : {"NVM_flash", "NVM_eeprom"}) {
      const auto s = elf->symbol(name);
      if (s && (s->value < nvm->addr || s->value + s->size > nvm->addr + nvm->size)) {
        fail(std::string(name) + " at " + hex(s->value) + " is outside the flash areas");
      }
    }
  }

  // No heap. The C library's reentrant allocator entries may be present as the start-up code's
  // traps (a lone UDF), which take the allocator's place.
  for (const char* f : kHeapFunctions) {
    const auto s = elf->symbol(f);
    if (!s) continue;
    const bool reentrant = f[0] == '_' && f[1] != 'Z';
    const uint32_t off = s->value - kImageBase;
    const bool trap = reentrant && s->function && s->size <= 4 && off + 2 <= flash.size() && flash[off + 1] == 0xDE;
    if (!trap) fail(std::string("the heap function ") + f + " is linked in");
  }

  // .bin and .uf2.
  if (okBin && bin != flash) {
    fail(std::string(argv[2]) + " (" + std::to_string(bin.size()) + " bytes) is not the ELF's flash content from 0x2000 (" +
         std::to_string(flash.size()) + " bytes)");
  }
  if (okUf2) {
    constexpr uint32_t kMagic0 = 0x0A324655, kMagic1 = 0x9E5D5157, kMagicEnd = 0x0AB16F30, kFamily = 0x68ED2B88;
    std::vector<uint8_t> carried;
    const size_t blocks = uf2.size() / 512;
    if (uf2.size() % 512 != 0 || blocks == 0) fail(std::string(argv[3]) + " is not a whole number of 512-byte UF2 blocks");
    for (size_t i = 0; i < blocks; ++i) {
      const size_t b = i * 512;
      const uint32_t flags = word(uf2, b + 8), addr = word(uf2, b + 12), size = word(uf2, b + 16);
      const std::string at = "UF2 block " + std::to_string(i) + ": ";
      if (word(uf2, b) != kMagic0 || word(uf2, b + 4) != kMagic1 || word(uf2, b + 508) != kMagicEnd) {
        fail(at + "bad magic numbers");
        break;
      }
      if (!(flags & 0x2000u) || word(uf2, b + 28) != kFamily) fail(at + "not marked with the SAMD21 family ID 0x68ED2B88");
      if (size != 256 || addr != kImageBase + 256 * i) fail(at + "payload of " + std::to_string(size) + " bytes at " + hex(addr));
      if (word(uf2, b + 20) != i || word(uf2, b + 24) != blocks) fail(at + "numbered out of order");
      carried.insert(carried.end(), uf2.begin() + static_cast<long>(b + 32), uf2.begin() + static_cast<long>(b + 32 + 256));
    }
    if (okBin && (carried.size() < bin.size() || !std::equal(bin.begin(), bin.end(), carried.begin()) ||
                  std::any_of(carried.begin() + static_cast<long>(bin.size()), carried.end(), [](uint8_t c) { return c != 0; }))) {
      fail(std::string(argv[3]) + " does not carry exactly " + argv[2]);
    }
  }

  // Budget.
  if (flash.size() > kFlashBudget) fail("the image takes " + std::to_string(flash.size()) + " bytes of flash, more than 128 KB");
  if (ramUse > kRamBudget) fail("the image takes " + std::to_string(ramUse) + " bytes of static RAM, more than 16 KB");

  std::printf("%s: flash %zu bytes (%.2f %% of 128 KB; flash areas %u bytes), static RAM %u bytes (%.2f %% of 16 KB), "
              "%u handlers in the vector table, initial SP %s, reset %s\n",
              argv[1], flash.size(), 100.0 * static_cast<double>(flash.size()) / kFlashBudget, nvm ? nvm->size : 0u, ramUse,
              100.0 * ramUse / kRamBudget, handlers, hex(sp).c_str(), hex(reset).c_str());
  return failures == 0 ? 0 : 1;
}
