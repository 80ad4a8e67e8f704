// NVMCTRL, the flash controller of the SAMD21G18A, with the flash it erases and programs.
//
// Written from the SAM D21 family datasheet (DS40001882, chapter 22 NVMCTRL: CTRLA with the
// 0xA5 key in CMDEX, CTRLB.MANW, INTFLAG.READY, STATUS.LOAD, ADDR in 16-bit words updated by
// every page-buffer store, ER/WP/PBC; 8-bit page-buffer writes are a bus error; a command
// needs READY) and the sister SAM C2x/D5x chapters for what the D21 text leaves out (the
// page buffer is cleared when a page write completes; a store while a command runs stalls the
// bus until it ends). Timings: the maximum row erase (6 ms) and page write (2.5 ms) of the SAM
// C2x NVM characteristics; the D21 table was not found.
//
// The flash: a row (256 bytes) erases to 0xFF, a page (64 bytes) is programmed from the page
// buffer and can only turn bits from 1 to 0. The flash the firmware may change is one area,
// the program image's section `orvik_nvm` (NVM_flash and NVM_eeprom); on the host that area
// lives in the loaded image, so the model keeps the flash content (the store) itself, copies it
// into each freshly loaded image, and writes every change straight into the image's memory so
// that firmware reads see it at once. An erase of the image's first row is the boot loader
// hand-over (applicationErased). Anything else the firmware does with flash is a misuse.
//
// While a row erase or page write runs, the processor is held (holdProcessorUntil): the
// datasheet's NVM Read section (22.6.4.1 in DS40001882) says "reading the NVM main address
// space while a programming or erase operation is ongoing on the NVM main array results in an
// AHB bus stall until the end of the operation", and the firmware's code and vector table are
// in that array, so instruction fetch waits and no interrupt is taken until the command is
// done (the G18A has no separate read-while-write array). Peripherals, their flags and the
// world go on meanwhile; interrupts raised in that time are taken when it ends. Not modelled:
// a loop already held in the NVM cache lines, which could keep running from the cache.
//
// Power can be cut at any command boundary (cutPowerAtBoundary) or at any instant inside an
// erase or page write (cutPowerInsideCommand); when power is lost while a command runs, the row
// or page is left part-erased or part-programmed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "peripheral.h"
#include "scheduler.h"
#include "sim_time.h"

namespace sim {

class Cpu;

class Nvmctrl : public WordPeripheral {
 public:
  static constexpr uint32_t kPageBytes = 64;
  static constexpr uint32_t kRowBytes = 256;
  static constexpr Nanos kRowEraseNs = 6 * kMs;
  static constexpr Nanos kPageWriteNs = 2500 * kUs;
  static constexpr uint8_t CMD_ER = 0x02, CMD_WP = 0x04, CMD_PBC = 0x44;

  explicit Nvmctrl(Chip& chip);
  void reset() override;

  unsigned waitStates() const { return (ctrlb_ >> 1) & 0xFu; }
  // The first row of the program image was erased: the boot loader keeps control at the next
  // start until a new image is loaded. Survives resets (it is flash).
  bool applicationErased() const { return applicationErased_; }
  void setApplicationErased(bool erased) { applicationErased_ = erased; }

  // ---- the flash area --------------------------------------------------------------------
  // The area at bus addresses [base, base + size), row aligned; `mirror` (may be null) is the
  // memory the firmware reads as that flash. The first attach takes the store from the mirror;
  // later ones (a fresh image at every boot) copy the store into it. Only [base, base +
  // ownedBytes) is the firmware's: bytes after it in the last row belong to other data and are
  // neither erased nor programmed.
  void attachArea(uint32_t base, uint32_t size, uint32_t ownedBytes, uint8_t* mirror);
  // Finds the section orvik_nvm of a loaded image and attaches it (made writable). Throws
  // std::runtime_error if the image has no such section or it is not row aligned.
  void attachImage(const Cpu& cpu);
  void detachMirror() { mirror_ = nullptr; }
  bool hasArea() const { return !store_.empty(); }
  uint32_t areaBase() const { return base_; }
  uint32_t areaSize() const { return static_cast<uint32_t>(store_.size()); }
  uint32_t areaOwnedBytes() const { return owned_; }
  const std::vector<uint8_t>& store() const { return store_; }
  // Flash content given before the first attach (a saved flash file): used instead of the
  // image's initial contents. Its size must match the area's (checked at attach).
  void presetStore(std::vector<uint8_t> content) { preset_ = std::move(content); }

  // ---- the flash on the bus --------------------------------------------------------------
  // A store to a flash address: loads the page buffer.
  void flashStore(uint32_t addr, uint32_t value, unsigned bytes);
  uint32_t flashRead(uint32_t addr, unsigned bytes) const;

  // ---- power -----------------------------------------------------------------------------
  // Power fails now: a command in progress leaves its row or page half done.
  void powerLost();
  // Commands completed since the chip was built (ER, WP, PBC).
  uint64_t commandsCompleted() const { return completed_; }
  bool busy() const { return busy_; }
  // Cut power at a command boundary: when `boundary` commands have completed (0: before the
  // first one is carried out). `cut` is called from inside the firmware's access, as a power
  // failure would come; it must not return into the firmware (the board's power-fail path).
  void cutPowerAtBoundary(uint64_t boundary, std::function<void()> cut);
  // Cut power `fraction` (0 to 1) of the way through the first row erase or page write that
  // starts once `boundary` commands have completed: the row or page is left part done. `cut`
  // is called as for a boundary cut.
  void cutPowerInsideCommand(uint64_t boundary, double fraction, std::function<void()> cut);
  void clearPowerCut();
  // Observes every completed command (its code and its row or page address): benchmarks
  // and tests. May throw out of the firmware's access.
  std::function<void(uint8_t cmd, uint32_t addr)> onCommandDone;

 protected:
  uint32_t readWord(uint32_t word, uint32_t mask) override;
  void writeWord(uint32_t word, uint32_t value, uint32_t mask) override;

 private:
  void command(uint16_t ctrla);
  void finishCommand();
  void applyPartial(double fraction);
  void eraseRow(uint32_t rowAddr);
  void programPage(uint32_t pageAddr);
  void mirrorRange(uint32_t addr, uint32_t bytes);
  bool inArea(uint32_t addr, uint32_t bytes) const { return addr >= base_ && addr + bytes <= base_ + areaSize(); }
  void clearPageBuffer();
  void checkCut();
  void updateIrq();

  uint32_t ctrlb_ = 0x80, addr_ = 0;
  uint16_t status_ = 0;
  uint8_t inten_ = 0, intflag_ = 0;
  bool applicationErased_ = false;

  std::vector<uint8_t> store_, preset_;
  uint32_t base_ = 0, owned_ = 0;
  uint8_t* mirror_ = nullptr;

  uint8_t pageBuffer_[kPageBytes];
  bool pageLoaded_[kPageBytes] = {};
  int64_t fillPage_ = -1;  // page address the current fill began in, -1 none

  bool busy_ = false;
  uint8_t busyCmd_ = 0;
  uint32_t busyAddr_ = 0;
  Nanos busyFrom_ = 0, busyUntil_ = 0;
  Timer done_;

  uint64_t completed_ = 0;
  bool cutArmed_ = false;
  uint64_t cutBoundary_ = 0;
  std::function<void()> cut_;
  bool insideArmed_ = false;
  uint64_t insideBoundary_ = 0;
  double insideFraction_ = 0;
  std::function<void()> insideCut_;
  Timer insideTimer_;
};

// The program image's flash seen on the bus (0 to 8 MiB: the chip's flash and, on the host,
// the loaded image): stores go to the flash controller's page buffer.
class FlashArray : public Peripheral {
 public:
  FlashArray(Chip& chip, Nvmctrl& nvm) : Peripheral(chip, instances::FLASH), nvm_(nvm) {}
  uint32_t read(uint32_t offset, unsigned bytes) override { return nvm_.flashRead(offset, bytes); }
  void write(uint32_t offset, uint32_t value, unsigned bytes) override { nvm_.flashStore(offset, value, bytes); }
  void reset() override {}

 private:
  Nvmctrl& nvm_;
};

}  // namespace sim
