#include "arm_cpu.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "../chip/nvic.h"
#include "../chip/nvmctrl.h"
#include "arm_profiler.h"
#include "poll_loop.h"

namespace sim {

namespace {

constexpr uint32_t kPage = 1024;  // the emulator's page on this target
constexpr uint8_t kWfi = 1, kPrimask = 2, kLiteral = 4, kStops = 8;
constexpr uint8_t kPollLoad = 16;  // the load of a poll loop (poll_loop.h)
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1, kExcReturnThread = 0xFFFFFFF9;
constexpr uint32_t kRefillOnResume = 1;
constexpr uint32_t kNvmctrlBase = 0x41004000;  // an odd address: no instruction follows there

// Thrown out of the engine's own code and the chip's accesses when the run must end there.
struct RunStop {
  StopReason why;
};

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << v;
  return s.str();
}

// The boot loader stand-in at 0x0000: its own vectors, then what the boot loader does last
// when it finds an application: VTOR = 0x2000, MSP from the image's table, jump to its reset.
const uint16_t kBootStub[] = {
    0x8000, 0x2000,  // initial SP 0x20008000
    0x0009, 0x0000,  // reset: 0x0008, Thumb
    0x4803,          // 0x08 ldr  r0, [pc, #12]   ; 0x2000
    0x4904,          // 0x0A ldr  r1, [pc, #16]   ; VTOR
    0x6008,          // 0x0C str  r0, [r1]
    0x6801,          // 0x0E ldr  r1, [r0]        ; the image's initial SP
    0xF381, 0x8808,  // 0x10 msr  msp, r1
    0x6841,          // 0x14 ldr  r1, [r0, #4]    ; the image's reset vector
    0x4708,          // 0x16 bx   r1
    0x2000, 0x0000,  // 0x18 .word 0x00002000
    0xED08, 0xE000,  // 0x1C .word 0xE000ED08
};

}  // namespace

bool unicornStorePathPatched();  // unicorn_store_path.cpp

uint32_t chipImageFlashAreaBytes(const std::string& path) {
  const Elf32Image elf(path);
  const auto nvm = elf.section(".nvm");
  if (!nvm) throw ElfError("the chip image " + path + " has no .nvm section (its flash areas)");
  return nvm->size;
}

struct ArmCpu::Region {
  ArmCpu* cpu;
  uint32_t base;
  bool flashArea;
};

ArmCpu::ArmCpu(Chip& chip, const std::string& elfPath) : chip_(chip), elf_(std::make_unique<Elf32Image>(elfPath)) {
  // The program image, as it would be flashed, over an erased flash.
  image_.assign(kFlashBytes, 0xFF);
  std::memcpy(image_.data(), kBootStub, sizeof(kBootStub));
  for (const ElfSegment& s : elf_->segments()) {
    if (s.bytes.empty()) continue;
    const uint32_t at = s.paddr;
    if (at < kImageBase || at > kFlashBytes || kFlashBytes - at < s.bytes.size()) {
      throw ElfError("the chip image " + elfPath + " has a segment stored at " + hex(at) + " (" +
                     std::to_string(s.bytes.size()) + " bytes), outside the flash above the boot loader (" +
                     hex(kImageBase) + " to " + hex(kFlashBytes) + ")");
    }
    std::memcpy(image_.data() + at, s.bytes.data(), s.bytes.size());
  }
  const auto nvm = elf_->section(".nvm");
  if (!nvm || nvm->size == 0) throw ElfError("the chip image " + elfPath + " has no .nvm section (its flash areas)");
  nvmBase_ = nvm->addr;
  nvmBytes_ = nvm->size;
  if (nvmBase_ % Nvmctrl::kRowBytes != 0 || nvmBytes_ % Nvmctrl::kRowBytes != 0 || nvmBase_ < kImageBase ||
      nvmBase_ + nvmBytes_ > kFlashBytes) {
    throw ElfError("the chip image's flash areas (" + hex(nvmBase_) + ", " + std::to_string(nvmBytes_) +
                   " bytes) are not whole rows inside the flash");
  }
  nvmPagesBase_ = nvmBase_ & ~(kPage - 1);
  nvmPagesEnd_ = (nvmBase_ + nvmBytes_ + kPage - 1) & ~(kPage - 1);
  for (const ElfSection& s : elf_->sections()) {
    if (s.exec && s.size != 0 && s.addr < nvmPagesEnd_ && s.addr + s.size > nvmPagesBase_) {
      throw ElfError("the chip image's code (" + s.name + ") shares a 1 KB page with its flash areas; align .nvm to 1 KB");
    }
  }

  flash_ = static_cast<uint8_t*>(mmap(nullptr, kFlashBytes + kRamBytes, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (flash_ == MAP_FAILED) throw std::runtime_error("cannot allocate the Arm engine's memory");
  ram_ = flash_ + kFlashBytes;
  slots_.assign(kFlashBytes / 2, Slot{});
  blockAt_.assign(kFlashBytes / 2, -1);

  storePathPatched_ = unicornStorePathPatched();
  // The core is a Cortex-M0+ (ARMv6-M): the emulator's Cortex-M0. Its M-class mode flag would
  // replace the model chosen with its own default, a Cortex-M33 (ARMv8-M with the security
  // extension: it runs ARMv7-M instructions, allows unaligned loads and stores, and checks stack
  // limits and security attributes), so the model alone says M-profile.
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK) {
    throw std::runtime_error("cannot open the CPU emulator (libunicorn)");
  }
  int model = -1;
  if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0) != UC_ERR_OK || uc_ctl_get_cpu_model(uc_, &model) != UC_ERR_OK ||
      model != UC_CPU_ARM_CORTEX_M0) {
    uc_close(uc_);
    uc_ = nullptr;
    throw std::runtime_error("the CPU emulator (libunicorn) offers no Cortex-M0 core");
  }
  auto check = [this](uc_err e, const std::string& what) {
    if (e != UC_ERR_OK) throw std::runtime_error("CPU emulator: " + what + ": " + uc_strerror(e));
  };
  auto mmio = [&](uint32_t base, uint32_t size, bool flashArea) {
    regions_.push_back(std::make_unique<Region>(Region{this, base, flashArea}));
    check(uc_mmio_map(uc_, base, size, &ArmCpu::onMmioRead, regions_.back().get(), &ArmCpu::onMmioWrite,
                      regions_.back().get()),
          "mapping " + hex(base));
  };
  // Flash: plain memory but for the pages of the flash areas, which the flash controller serves.
  check(uc_mem_map_ptr(uc_, 0, nvmPagesBase_, UC_PROT_READ | UC_PROT_EXEC, flash_), "mapping the flash");
  mmio(nvmPagesBase_, nvmPagesEnd_ - nvmPagesBase_, true);
  if (nvmPagesEnd_ < kFlashBytes) {
    check(uc_mem_map_ptr(uc_, nvmPagesEnd_, kFlashBytes - nvmPagesEnd_, UC_PROT_READ | UC_PROT_EXEC, flash_ + nvmPagesEnd_),
          "mapping the flash");
  }
  check(uc_mem_map_ptr(uc_, kRamBase, kRamBytes, UC_PROT_ALL, ram_), "mapping the RAM");
  mmio(0x00804000, 0x3000, false);    // user row, NVM calibration area
  mmio(0x40000000, 0x03000000, false);  // APB bridges A, B, C
  mmio(0x60000000, 0x1000, false);      // IOBUS (single-cycle PORT)
  mmio(0xE000E000, 0x1000, false);      // SysTick, NVIC, SCB
  uc_hook h;
  // The block hook runs before the code hook of the block's first instruction.
  check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&ArmCpu::onBlock), this, 1, 0), "block hook");
  hooks_.push_back(h);
  check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&ArmCpu::onCode), this, 1, 0), "code hook");
  hooks_.push_back(h);
  check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&ArmCpu::onInterrupt), this, 1, 0), "interrupt hook");
  hooks_.push_back(h);
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&ArmCpu::onInvalid), this, 1, 0), "memory hook");
  hooks_.push_back(h);
  chip_.attachCpu(this);
  chip_.reportReadHolds(pollSkipping_);
}

ArmCpu::~ArmCpu() {
  if (chip_.cpu() == this) chip_.attachCpu(nullptr);
  if (uc_ != nullptr) uc_close(uc_);
  if (flash_ != nullptr) munmap(flash_, kFlashBytes + kRamBytes);
}

void ArmCpu::boot() {
  // A fresh start: the image as flashed (the flash areas come back from the flash controller's
  // store in attachFlash), RAM cleared, the core's registers at their reset values.
  std::memcpy(flash_, image_.data(), kFlashBytes);
  std::memset(ram_, 0, kRamBytes);
  const uint32_t appSp = *reinterpret_cast<const uint32_t*>(flash_ + kImageBase);
  const uint32_t appReset = *reinterpret_cast<const uint32_t*>(flash_ + kImageBase + 4);
  if (appSp < kRamBase || appSp > kRamBase + kRamBytes || (appSp & 3) != 0 || (appReset & 1) == 0 ||
      appReset < kImageBase || appReset >= kFlashBytes) {
    throw std::runtime_error("the boot loader finds no application at " + hex(kImageBase) + ": initial SP " + hex(appSp) +
                             ", reset vector " + hex(appReset));
  }
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) setReg(r, 0);
  setReg(UC_ARM_REG_LR, 0xFFFFFFFF);
  setReg(UC_ARM_REG_PRIMASK, 0);
  setReg(UC_ARM_REG_CONTROL, 0);
  setIpsr(0);
  setReg(UC_ARM_REG_SP, *reinterpret_cast<const uint32_t*>(flash_));
  setReg(UC_ARM_REG_PC, *reinterpret_cast<const uint32_t*>(flash_ + 4) | 1u);
  primask_ = primaskDirty_ = false;
  sleeping_ = false;
  stopRequested_ = false;
  refreshSlowPath();
  resumePc_ = 0;
  pendingEntry_ = -1;
  active_.clear();
  synced_ = charged_;
  setBudget(0);
  nextPc_ = 0;
  fetchWord_ = 0xFFFFFFFFu;
  ctrlbSeen_ = 0xFFFFFFFFu;
  cache_.invalidate();
  mode_ = Mode::Stepping;
  cur_ = nullptr;
  curOwn_ = 0;
  chip_.attachCpu(this);
  state_ = State::Ready;
}

void ArmCpu::halt() {
  state_ = State::Halted;
  sleeping_ = false;
}

void ArmCpu::attachFlash(Nvmctrl& nvm) {
  // The flash areas of a fresh image hold what the flash holds; the first time, the image's own.
  nvm.attachArea(nvmBase_, nvmBytes_, nvmBytes_, flash_ + nvmBase_);
}

void ArmCpu::setPollSkipping(bool on) {
  pollSkipping_ = on;
  chip_.reportReadHolds(on);
}

void ArmCpu::setProfiler(ArmProfiler* p) {
  profiler_ = p;
  refreshSlowPath();
  if (p != nullptr) p->setLinkRegister([this] { return reg(UC_ARM_REG_LR); });
}

std::vector<std::string> ArmCpu::handlerNames() const {
  std::vector<std::string> names(16 + 32);
  names[0] = "main loop";
  for (uint32_t e = 1; e < names.size(); ++e) {
    uint32_t v;
    std::memcpy(&v, image_.data() + kImageBase + 4 * e, 4);
    const ElfSymbol* s = v != 0 ? elf_->functionAt(v & ~1u) : nullptr;
    if (s != nullptr) names[e] = s->name;
  }
  return names;
}

void* ArmCpu::symbol(const char* name) const {
  const auto s = elf_->symbol(name);
  if (!s) return nullptr;
  if (s->value >= kRamBase && s->value - kRamBase < kRamBytes) return ram_ + (s->value - kRamBase);
  if (s->value < kFlashBytes) return flash_ + s->value;
  return nullptr;
}

uint8_t* ArmCpu::busMemory(uint32_t addr, size_t bytes) {
  if (addr >= kRamBase && addr - kRamBase <= kRamBytes && bytes <= kRamBytes - (addr - kRamBase)) {
    return ram_ + (addr - kRamBase);
  }
  return nullptr;
}

void ArmCpu::abandon(StopReason why) { throw RunStop{why}; }

uint32_t ArmCpu::reg(int id) const {
  uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void ArmCpu::setReg(int id, uint32_t v) { uc_reg_write(uc_, id, &v); }

// The exception number in IPSR: handler or thread mode. The emulator translates code for one or
// the other (an EXC_RETURN value loaded into PC returns from an exception only in handler mode)
// and, on this core, takes the mode into its translation flags only when the program status is
// written as a whole: so it is written back as it is.
void ArmCpu::setIpsr(uint32_t exception) {
  setReg(UC_ARM_REG_IPSR, exception);
  setReg(UC_ARM_REG_CPSR, reg(UC_ARM_REG_CPSR));
}

uint32_t ArmCpu::ramWord(uint32_t addr, const char* what) {
  if (addr < kRamBase || addr + 4 > kRamBase + kRamBytes || (addr & 3) != 0) {
    fail(std::string(what) + " at " + hex(addr) + " is outside RAM (stack overflow or a corrupted stack pointer) at " +
         where(curPc_));
  }
  uint32_t v;
  std::memcpy(&v, ram_ + (addr - kRamBase), 4);
  return v;
}

void ArmCpu::setRamWord(uint32_t addr, uint32_t v, const char* what) {
  ramWord(addr, what);
  std::memcpy(ram_ + (addr - kRamBase), &v, 4);
}

void ArmCpu::fail(const std::string& message) {
  if (stop_ == StopReason::Fault) throw RunStop{StopReason::Fault};  // the first message stands
  chip_.fault(message);
}

void ArmCpu::stopWith(StopReason why) {
  if (stop_ == StopReason::None || stop_ == StopReason::TargetReached) stop_ = why;
  stopRequested_ = true;
  refreshSlowPath();
  uc_emu_stop(uc_);
}

void ArmCpu::stopForException(const std::exception& e) {
  // A model refused something from outside an access of the firmware: the board stops.
  try {
    if (stop_ != StopReason::Fault) chip_.fault(e.what());
  } catch (const RunStop&) {
  } catch (const std::exception&) {
  }
  stopWith(StopReason::Fault);
}

// ---- time ------------------------------------------------------------------------------------

void ArmCpu::syncTo(uint64_t at) {
  uint64_t pending = at - synced_;
  while (pending != 0) {
    const uint32_t step = pending > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(pending);
    chip_.spendNoService(step);
    pending -= step;
  }
  synced_ = at;
}

uint64_t ArmCpu::cyclesIn(Nanos ns) {
  const uint32_t hz = chip_.cpuHz();
  if (hz != hzSeen_) {
    hzSeen_ = hz;
    cyclesPerNsQ32_ = (static_cast<uint64_t>(hz) << 32) / 1000000000u;
  }
  // Below a second of processor time this cannot overflow (48e6 * 2^32 / 1e9 * 1e9 < 2^64).
  return (std::min<Nanos>(ns, kSec) * cyclesPerNsQ32_) >> 32;
}

void ArmCpu::recomputeBudget() {
  const Nanos now = chip_.now();
  const Nanos nextEvent = chip_.scheduler().nextTime();
  budgetEvent_ = nextEvent;
  budgetTarget_ = chip_.runTarget();
  const Nanos next = std::min(nextEvent, budgetTarget_);
  if (next <= now || chip_.cpuHz() == 0) {
    setBudget(0);
    return;
  }
  const uint64_t cycles = cyclesIn(next - now);
  setBudget(cycles == 0 ? 1 : static_cast<int64_t>(cycles));
}

bool ArmCpu::accessMovedDeadline() const {
  // The access moved time on by the cycles it cost (charged, so taken from the budget); the
  // deadline stands unless the models armed an earlier event, changed the clock or made an
  // interrupt pending: then look again at once.
  return chip_.scheduler().nextTime() != budgetEvent_ || chip_.runTarget() != budgetTarget_ ||
         chip_.cpuHz() != hzSeen_ || chip_.nvic().anyPendingEnabled();
}

void ArmCpu::afterAccess() {
  if (accessMovedDeadline()) setBudget(0);
}

// ---- instructions ----------------------------------------------------------------------------

const ArmCpu::Slot& ArmCpu::decode(uint32_t addr) {
  Slot& s = slots_[addr >> 1];
  uint16_t hw1, hw2 = 0;
  std::memcpy(&hw1, flash_ + addr, 2);
  if (addr + 2 < kFlashBytes) std::memcpy(&hw2, flash_ + addr + 2, 2);
  const ThumbInfo t = decodeThumb(addr, hw1, hw2);
  if (!t.valid) {
    std::ostringstream o;
    o << "instruction outside ARMv6-M at " << where(addr) << ": " << std::hex << std::uppercase << hw1;
    if (t.size == 4) o << " " << hw2;
    o << " (" << t.why << "); the Cortex-M0+ would take a HardFault";
    fail(o.str());
  }
  s.cycles = t.cycles;
  s.size = t.size;
  s.flags = static_cast<uint8_t>((s.flags & kPollLoad) | (t.wfi ? kWfi : 0) | (t.primask ? kPrimask : 0) | (t.literal ? kLiteral : 0) |
                                 (t.stops ? kStops : 0));
  if (t.stops) {
    std::ostringstream o;
    o << t.why << " at " << where(addr);
    fail(o.str());
  }
  return s;
}

// The cycles of the decoded instruction at `addr`: its own, one more when the pipeline refills
// after a branch, and its fetches through the NVM cache: one 32-bit word at a time (a second
// for a 32-bit instruction across words) and the word a literal load reads.
inline uint32_t ArmCpu::instructionCost(uint32_t addr, const Slot& s, bool refill) {
  uint32_t cost = s.cycles;
  if (refill) {
    cost += 1;
    fetchWord_ = 0xFFFFFFFFu;
  }
  const uint32_t word = addr & ~3u;
  if (word != fetchWord_) {
    cost += cache_.read(word);
    fetchWord_ = word;
  }
  if (s.size == 4 && ((addr + 2) & ~3u) != fetchWord_) {
    fetchWord_ = (addr + 2) & ~3u;
    cost += cache_.read(fetchWord_);
  }
  if (s.flags & kLiteral) {
    uint16_t hw;
    std::memcpy(&hw, flash_ + addr, 2);
    const uint32_t lit = ((addr + 4) & ~3u) + (hw & 0xFFu) * 4;
    if (lit < kFlashBytes) cost += cache_.read(lit);
  }
  return cost;
}

void ArmCpu::onCode(uc_engine*, uint64_t addr64, uint32_t, void* self) {
  auto* cpu = static_cast<ArmCpu*>(self);
  // A block charged whole: the instruction's cycles are counted already.
  if (cpu->mode_ == Mode::Charged) {
    ++cpu->idx_;
    return;
  }
  const uint32_t addr = static_cast<uint32_t>(addr64);
  // The common case, kept short: what code() does for a decoded instruction within the budget
  // that neither sleeps nor touches PRIMASK, with no stop requested and no profiler attached.
  if (!cpu->slowPath_ && cpu->budget() > 0 && addr < kFlashBytes) {
    const Slot& s = cpu->slots_[addr >> 1];
    if ((s.flags & ~(kLiteral | kPollLoad)) == 0) {  // decoded, and neither WFI nor a PRIMASK change
      const uint32_t cost = cpu->instructionCost(addr, s, addr != cpu->nextPc_ && cpu->nextPc_ != 0);
      cpu->curPc_ = addr;
      cpu->curOwn_ = s.cycles;
      cpu->charge(cost);
      ++cpu->instructions_;
      cpu->nextPc_ = addr + s.size;
      return;
    }
  }
  try {
    cpu->code(static_cast<uint32_t>(addr));
  } catch (const RunStop& s) {
    cpu->stopWith(s.why);
  } catch (const std::exception& e) {
    cpu->stopForException(e);
  }
}

void ArmCpu::code(uint32_t addr) {
  if (stopRequested_) return;  // the emulator checks for the stop right after this hook
  if (primaskDirty_) {
    // The instruction before changed PRIMASK; CPSIE lets a pending interrupt in right here.
    primaskDirty_ = false;
    refreshSlowPath();
    primask_ = (reg(UC_ARM_REG_PRIMASK) & 1u) != 0;
    setBudget(0);
  }
  // The previous instruction branched: the pipeline refills from the target (a cycle, and a
  // fresh fetch).
  const bool refill = addr != nextPc_ && nextPc_ != 0;
  nextPc_ = 0;
  if (budget() <= 0 && boundary(addr, refill)) return;
  if (addr >= kFlashBytes) fail("execution outside flash at " + hex(addr) + " (RAM code is not expected in this image)");
  const Slot* s = &slots_[addr >> 1];
  if (s->flags & Slot::kUndecoded) s = &decode(addr);
  const uint32_t cost = instructionCost(addr, *s, refill);
  if (s->flags & kPrimask) {
    primaskDirty_ = true;
    refreshSlowPath();
  }
  curPc_ = addr;
  curOwn_ = s->cycles;
  charge(cost);
  ++instructions_;
  if (profiler_ != nullptr) profiler_->instruction(addr, context(), cost);
  nextPc_ = addr + s->size;
  if (s->flags & kWfi) {
    // The core sleeps after WFI; the engine goes on after it once an interrupt is pending.
    sleeping_ = true;
    resumePc_ = nextPc_;
    nextPc_ = 0;
    stopWith(StopReason::None);
  }
}

bool ArmCpu::boundary(uint32_t addr, bool refill) {
  sync();
  chip_.scheduler().fireDue(chip_.now());
  if (ctrlbSeen_ == 0xFFFFFFFFu) {
    ctrlbSeen_ = chip_.nvmctrl().read(0x04, 4);
    cache_.configure(ctrlbSeen_);
  }
  // A stop in this hook leaves the instruction at `addr` unexecuted, with PC pointing at it.
  if (chip_.now() >= chip_.runTarget()) {
    stopWith(StopReason::TargetReached);
    nextPc_ = refill ? kRefillOnResume : addr;  // the instruction is charged when the next run resumes
    return true;
  }
  const int e = chip_.nvic().takeable(primask_);
  if (e >= 0) {
    if (entryStaysBeforeTarget()) {
      // Entered right here: the emulator goes on at the handler (a PC written in this hook), and
      // the handler's first instruction looks again, as run() does after an entry, for events
      // now due and a more urgent interrupt.
      exceptionEntry(e);
      setBudget(0);
      return true;
    }
    pendingEntry_ = e;
    stopWith(StopReason::None);
    return true;
  }
  recomputeBudget();
  return false;
}

bool ArmCpu::entryStaysBeforeTarget() const {
  // The entry's cycles (its latency and a vector read through the slowest flash) end before
  // the run target, so no stop for the target can fall right after it; otherwise run() takes
  // the entry and stops there.
  const uint32_t hz = chip_.cpuHz();
  if (hz == 0) return false;
  const Nanos now = chip_.now(), target = chip_.runTarget();
  return target > now && target - now > cyclesToNanos(Chip::kExceptionEntryCycles + 16, hz) + 1;
}

// ---- blocks charged whole ------------------------------------------------------------------

void ArmCpu::onBlock(uc_engine*, uint64_t addr, uint32_t size, void* self) {
  auto* cpu = static_cast<ArmCpu*>(self);
  try {
    cpu->block(static_cast<uint32_t>(addr), size);
  } catch (const RunStop& s) {
    cpu->stopWith(s.why);
  } catch (const std::exception& e) {
    cpu->stopForException(e);
  }
}

void ArmCpu::buildBlock(Block& b, uint32_t addr, uint32_t size) {
  b = Block{};
  b.bytes = static_cast<uint16_t>(size);
  b.chargeable = size != 0 && size <= 0xFFFFu;
  b.instrsAt = static_cast<uint32_t>(instrPool_.size());
  std::vector<uint32_t> lineList[2];
  const uint32_t end = addr + size;
  uint32_t a = addr, own = 0, word = 0xFFFFFFFFu;
  uint32_t line[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  unsigned probes[2] = {0, 0};
  auto probe = [&](uint32_t w, bool first) {
    for (int v = 0; v < 2; ++v) {
      if (first && v == 1) continue;  // the way in the word the core holds: no first fetch
      ++probes[v];
      if ((w >> 3) == line[v]) continue;  // the line the probe before brought in: a hit
      line[v] = w >> 3;
      lineList[v].push_back(line[v]);
    }
  };
  auto clamp = [](size_t v) { return static_cast<uint8_t>(std::min<size_t>(v, 255)); };
  BlockInstr in{};
  while (a < end && b.chargeable) {
    if (a + 2 > kFlashBytes) {
      b.chargeable = false;
      break;
    }
    uint16_t hw1, hw2 = 0;
    std::memcpy(&hw1, flash_ + a, 2);
    if (a + 4 <= kFlashBytes) std::memcpy(&hw2, flash_ + a + 2, 2);
    const ThumbInfo t = decodeThumb(a, hw1, hw2);
    // What must happen at the instruction itself (a fault, a sleep) runs it one at a time; a
    // PRIMASK change may end a block, where the next one looks for interrupts.
    if (!t.valid || t.stops || t.wfi || (t.primask && a + t.size != end)) {
      b.chargeable = false;
      break;
    }
    in = BlockInstr{};
    in.addr = a;
    in.size = t.size;
    in.cycles = t.cycles;
    in.ownBefore = own;
    const unsigned before[2] = {probes[0], probes[1]};
    for (int v = 0; v < 2; ++v) {
      in.probesBefore[v] = clamp(probes[v]);
      in.linesBefore[v] = clamp(lineList[v].size());
    }
    // The fetches as the core makes them, a 32-bit word at a time, then a literal load's read.
    const uint32_t w = a & ~3u;
    const bool first = a == addr;
    if (first || w != word) probe(w, first);
    word = w;
    if (t.size == 4 && ((a + 2) & ~3u) != word) {
      word = (a + 2) & ~3u;
      probe(word, false);
    }
    if (t.literal && t.literalAddr < kFlashBytes) probe(t.literalAddr, false);
    for (int v = 0; v < 2; ++v) {
      in.probes[v] = clamp(probes[v] - before[v]);
      in.linesThrough[v] = clamp(lineList[v].size());
    }
    instrPool_.push_back(in);
    ++b.count;
    own += t.cycles;
    b.endsWithPrimask = t.primask;
    a += t.size;
  }
  if (a != end || b.count == 0 || b.count > 255 || lineList[0].size() > kMaxLines || lineList[1].size() > kMaxLines ||
      probes[0] > 255) {
    b.chargeable = false;
  }
  const bool inlined = lineList[0].size() <= kInlineLines && lineList[1].size() <= kInlineLines;
  for (int v = 0; v < 2; ++v) {
    if (inlined) {
      std::copy(lineList[v].begin(), lineList[v].end(), b.inlineLines[v]);
    } else {
      b.linesAt[v] = static_cast<uint32_t>(linePool_.size());
      linePool_.insert(linePool_.end(), lineList[v].begin(), lineList[v].end());
    }
    b.lineCount[v] = clamp(lineList[v].size());
    b.probeCount[v] = clamp(probes[v]);
    b.lastProbes[v] = in.probes[v];
    b.lastLinesBefore[v] = in.linesBefore[v];
  }
  b.lastCycles = in.cycles;
  b.cycles = static_cast<uint16_t>(std::min<uint32_t>(own, 0xFFFFu));
  if (own > 0xFFFFu) b.chargeable = false;
  b.lastFetchWord = word;
  if (b.chargeable && size <= 32) {
    uint16_t code[16];
    std::memcpy(code, flash_ + addr, size);
    b.pollLoad = static_cast<int8_t>(pollLoopLoad(addr, code, size));
    if (b.pollLoad >= 0) slots_[instrPool_[b.instrsAt + static_cast<size_t>(b.pollLoad)].addr >> 1].flags |= kPollLoad;
  }
}

const ArmCpu::Block* ArmCpu::blockFor(uint32_t addr, uint32_t size) {
  // First seen, or translated afresh otherwise: its description from the instructions.
  const int32_t at = blockAt_[addr >> 1];
  if (at < 0) {
    blockAt_[addr >> 1] = static_cast<int32_t>(blocks_.size());
    blocks_.emplace_back();
  }
  Block& b = blocks_[static_cast<size_t>(blockAt_[addr >> 1])];
  buildBlock(b, addr, size);
  return &b;
}

namespace {
inline uint64_t firstBits(unsigned n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

inline unsigned bitCount(uint64_t v) {  // few bits are set: a block's misses
  unsigned n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}
}  // namespace

// Wait states of `probes` flash reads of the charged block whose line reads are [from, to).
uint32_t ArmCpu::blockWaitStates(unsigned probes, unsigned from, unsigned to) const {
  if (!cache_.enabled()) return probes * cache_.missWaitStates();
  if (missMask_ == 0) return probes * cache_.hitWaitStates();
  const uint64_t misses = missMask_ & firstBits(to) & ~firstBits(from);
  return probes * cache_.hitWaitStates() + bitCount(misses) * (cache_.missWaitStates() - cache_.hitWaitStates());
}

void ArmCpu::block(uint32_t addr, uint32_t size) {
  mode_ = Mode::Stepping;
  if (accounting_ != Accounting::PerBlock || slowPath_ || budget() <= 0 || addr >= kFlashBytes) {
    ++blocksStepped_;
    return;
  }
  const int32_t at = blockAt_[addr >> 1];
  const Block* b = at >= 0 ? &blocks_[static_cast<size_t>(at)] : nullptr;
  if (b == nullptr || b->bytes != size) b = blockFor(addr, size);
  if (!b->chargeable) {
    ++blocksStepped_;
    return;
  }
  const bool refill = addr != nextPc_ && nextPc_ != 0;
  const uint8_t way = !refill && (addr & ~3u) == fetchWord_ ? 1 : 0;
  // The block's cycles as its instructions would count them one by one: their own, the refill
  // after a branch (the first instruction's), and the wait states of each fetch and literal
  // load through the NVM cache, in order. A probe of the line the probe before it read hits.
  NvmCache::Lines& held = cache_.lines();
  unsigned probes = b->probeCount[way], lastProbes = b->lastProbes[way];
  uint64_t misses = 0;
  unsigned missed = 0, missedLast = 0;
  linesChanged_ = false;
  if (cache_.enabled()) {
    const unsigned count = b->lineCount[way];
    const uint16_t* lines = b->lines(way, linePool_);
    unsigned k = 0;
    while (k < count && held[lines[k] & 7u] == lines[k]) ++k;  // the lines it finds held change nothing
    if (k < count) {
      saved_ = held;
      linesChanged_ = true;
      const unsigned lastFrom = b->lastLinesBefore[way];
      for (; k < count; ++k) {  // without branches: a hit or a miss is data
        const uint32_t line = lines[k];
        uint32_t& slot = held[line & 7u];
        const unsigned miss = slot != line;
        slot = line;
        misses |= static_cast<uint64_t>(miss) << k;
        missed += miss;
        missedLast += miss & static_cast<unsigned>(k >= lastFrom);
      }
    }
  } else {
    missed = probes;  // every read waits
    missedLast = lastProbes;
    probes = lastProbes = 0;
  }
  const unsigned hitWs = cache_.hitWaitStates(), extraWs = cache_.missWaitStates() - (cache_.enabled() ? hitWs : 0u);
  const uint64_t cost = b->cycles + (refill ? 1u : 0u) + probes * hitWs + missed * extraWs;
  // Charged whole only if the last instruction starts before the chip must look again (an
  // instruction that starts before the deadline runs, as it does one by one).
  const uint64_t lastCost = b->lastCycles + (b->count == 1 && refill ? 1u : 0u) + lastProbes * hitWs + missedLast * extraWs;
  const uint64_t lastStart = charged_ + cost - lastCost;
  if (lastStart >= budgetEnd_) {
    if (linesChanged_) held = saved_;
    ++blocksStepped_;
    return;
  }
  missMask_ = misses;
  way_ = way;
  cur_ = b;
  blockBase_ = charged_;
  adj_ = 0;
  lastStart_ = lastStart;
  refill_ = refill;
  accessIdx_ = -1;
  idx_ = -1;
  charged_ += cost;
  instructions_ += b->count;
  fetchWord_ = b->lastFetchWord;
  nextPc_ = addr + size;
  mode_ = Mode::Charged;
  ++blocksCharged_;
  if (b->endsWithPrimask) {
    // As after a PRIMASK change one by one: the next instruction looks for interrupts.
    primaskDirty_ = true;
    refreshSlowPath();
  }
}

// Where instruction i of the charged block starts, and the cycles of its refill and fetches.
uint64_t ArmCpu::blockInstrStart(size_t i) const {
  const BlockInstr& in = blockInstr(i);
  return blockBase_ + static_cast<uint64_t>(adj_) + in.ownBefore + (i > 0 && refill_ ? 1u : 0u) +
         blockWaitStates(in.probesBefore[way_], 0, in.linesBefore[way_]);
}

// Where instruction i of the charged block reaches the bus: its start, then its refill and
// fetches.
uint64_t ArmCpu::blockInstrBus(size_t i) const {
  const BlockInstr& in = blockInstr(i);
  return blockBase_ + static_cast<uint64_t>(adj_) + in.ownBefore + (refill_ ? 1u : 0u) +
         blockWaitStates(in.probesBefore[way_] + in.probes[way_], 0, in.linesThrough[way_]);
}

// The charged block goes on one instruction at a time after instruction i: the instructions
// after it give back their cycles, and the cache the lines their fetches brought in.
void ArmCpu::unwindAfter(size_t i) {
  const Block& b = *cur_;
  const size_t n = b.count;
  const BlockInstr& in = blockInstr(i);
  if (i + 1 < n) {
    charged_ = blockInstrStart(i + 1);
    instructions_ -= n - 1 - i;
    if (linesChanged_) {
      NvmCache::Lines& held = cache_.lines();
      held = saved_;
      const uint16_t* lines = b.lines(way_, linePool_);
      for (unsigned k = 0; k < in.linesThrough[way_]; ++k) held[lines[k] & 7u] = lines[k];
    }
  }
  fetchWord_ = (in.addr + in.size - 2) & ~3u;
  nextPc_ = in.addr + in.size;
  curPc_ = in.addr;
  curOwn_ = static_cast<int32_t>(i) == accessIdx_ ? 0u : in.cycles;
  mode_ = Mode::Stepping;
}

uint32_t ArmCpu::pcNow() const {
  if (mode_ == Mode::Charged && idx_ >= 0 && idx_ < cur_->count) return blockInstr(static_cast<size_t>(idx_)).addr;
  return curPc_;
}

// ---- the bus -------------------------------------------------------------------------------

uint64_t ArmCpu::onMmioRead(uc_engine*, uint64_t offset, unsigned size, void* region) {
  auto* r = static_cast<Region*>(region);
  ArmCpu* cpu = r->cpu;
  try {
    return cpu->mmioRead(r->base + static_cast<uint32_t>(offset), size, r->flashArea);
  } catch (const RunStop& s) {
    cpu->stopWith(s.why);
  } catch (const std::exception& e) {
    cpu->stopForException(e);
  }
  return 0;
}

void ArmCpu::onMmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* region) {
  auto* r = static_cast<Region*>(region);
  ArmCpu* cpu = r->cpu;
  try {
    cpu->mmioWrite(r->base + static_cast<uint32_t>(offset), static_cast<uint32_t>(value), size);
  } catch (const RunStop& s) {
    cpu->stopWith(s.why);
  } catch (const std::exception& e) {
    cpu->stopForException(e);
  }
}

// A load or store reaching the bus: the chip's time goes to where its instruction reaches the
// bus (after the instruction's refill and fetches), and the cycles the chip charges for the
// access take the place of the instruction's own.
void ArmCpu::beginAccess() {
  if (mode_ == Mode::Charged) {
    const size_t i = static_cast<size_t>(idx_);
    if (idx_ != accessIdx_) {  // the instruction's first access (LDM/STM may make more)
      syncTo(blockInstrBus(i));
      const uint32_t own = blockInstr(i).cycles;
      charged_ -= own;
      adj_ -= own;
      accessIdx_ = idx_;
    }
    curPc_ = blockInstr(i).addr;
    return;
  }
  charged_ -= curOwn_;
  if (profiler_ != nullptr) profiler_->access(curPc_, context(), -static_cast<int64_t>(curOwn_));
  curOwn_ = 0;
  sync();
}

void ArmCpu::endAccess(uint64_t spent) {
  charged_ += spent;  // already in the chip's time
  synced_ += spent;
  if (mode_ == Mode::Charged) {
    adj_ += static_cast<int64_t>(spent);
    const size_t i = static_cast<size_t>(idx_);
    if (accessMovedDeadline()) {
      unwindAfter(i);
      setBudget(0);
    } else if (i + 1 < cur_->count && lastStart_ + static_cast<uint64_t>(adj_) >= budgetEnd_) {
      unwindAfter(i);  // the access took long enough for a later instruction to start past the deadline
    }
    return;
  }
  if (profiler_ != nullptr) profiler_->access(curPc_, context(), static_cast<int64_t>(spent));
  afterAccess();
}

uint32_t ArmCpu::mmioRead(uint32_t addr, unsigned size, bool flashArea) {
  if (stopRequested_) return 0;
  if (flashArea) {
    // Ordered with the fetches around it: the rest of a charged block goes one by one.
    if (mode_ == Mode::Charged) unwindAfter(static_cast<size_t>(idx_));
    // Flash reads are memory reads with the flash's wait states; the content is the flash
    // controller's (it mirrors every erase and write here).
    const uint32_t ws = cache_.read(addr & ~3u);
    charge(ws);
    if (profiler_ != nullptr) profiler_->access(curPc_, context(), ws);
    if ((addr & (size - 1)) != 0) fail("unaligned " + std::to_string(size) + "-byte read of flash at " + hex(addr) + " at " + where(curPc_));
    uint32_t v = 0;
    std::memcpy(&v, flash_ + addr, size);
    return v;
  }
  beginAccess();
  const Chip::Instant readAt = chip_.instant();
  const uint32_t v = chip_.read(addr, size);
  endAccess(chip_.cyclesSince(readAt));
  if (pollSkipping_) {
    if (mode_ == Mode::Charged) {
      if (cur_->pollLoad == idx_) pollRead(blockInstr(static_cast<size_t>(idx_)).addr, readAt, addr, size, v);
    } else if (curPc_ < kFlashBytes && (slots_[curPc_ >> 1].flags & kPollLoad) != 0) {
      pollRead(curPc_, readAt, addr, size, v);  // run one by one: remembered, not skipped from
    }
  }
  return v;
}

// The load of a poll loop (poll_loop.h) at `pc` has just read `value`. When the iteration
// before read the same value from the same register and went round (the block running started
// right after the one that read it), this one goes round too, and so would those after it while
// the value holds: if the block is charged whole, they may be skipped.
void ArmCpu::pollRead(uint32_t pc, Chip::Instant readAt, uint32_t addr, unsigned bytes, uint32_t value) {
  const uint64_t serial = blocksCharged_ + blocksStepped_;
  const bool again = poll_.pc == pc && poll_.addr == addr && poll_.bytes == bytes && poll_.value == value && poll_.serial + 1 == serial;
  poll_ = PollRead{pc, addr, bytes, value, serial};
  if (again && mode_ == Mode::Charged) skipPollIterations(readAt, addr);
}

// The charged block is a poll loop (poll_loop.h) and its load has just read a register whose
// value holds until some instant: the iterations that would follow this one exactly as it did,
// reading the same value, are charged here, one by one as the engine would have charged them.
// An iteration qualifies when its block would be charged whole (it starts within the budget and
// its last instruction before the deadline), its read would come before the value can change,
// fire no event and reach no service point, and the read's cycles would not take the block's
// last instruction past the deadline. The first that does not runs, as do all after it. Every
// iteration of the loop writes the same registers with the same values (nothing it reads comes
// from an earlier iteration), so the one running now stands for all the skipped ones.
void ArmCpu::skipPollIterations(Chip::Instant readAt, uint32_t addr) {
  const Nanos holds = chip_.lastReadHoldsUntil();
  if (holds <= readAt.ns || stopRequested_ || chip_.busTrace() != nullptr || chip_.nvic().anyPendingEnabled()) return;
  const uint32_t access = chip_.accessCycles(addr);
  // The read took its access cycles and no stall.
  const Chip::Instant readEnd = chip_.after(readAt, access);
  if (readEnd.ns != chip_.now() || readEnd.frac != chip_.instant().frac) return;
  const Block& b = *cur_;
  const size_t i = static_cast<size_t>(idx_);
  const BlockInstr& load = blockInstr(i);
  // An iteration as the loop's branch back enters it (a refill, the first fetch made), with the
  // NVM cache as this one leaves it (each iteration reads the same lines, so it stays so).
  const unsigned hitWs = cache_.hitWaitStates(), missWs = cache_.missWaitStates();
  uint64_t misses = 0;
  if (cache_.enabled()) {
    const NvmCache::Lines& held = cache_.lines();
    const uint16_t* lines = b.lines(0, linePool_);
    for (unsigned k = 0; k < b.lineCount[0]; ++k) misses |= static_cast<uint64_t>(held[lines[k] & 7u] != lines[k]) << k;
  }
  auto waits = [&](unsigned probes, unsigned from, unsigned to) -> uint64_t {
    if (!cache_.enabled()) return static_cast<uint64_t>(probes) * missWs;
    unsigned m = 0;
    for (unsigned k = from; k < to; ++k) m += (misses >> k) & 1u;
    return static_cast<uint64_t>(probes) * hitWs + m * (missWs - hitWs);
  };
  const uint64_t cost = b.cycles + 1u + waits(b.probeCount[0], 0, b.lineCount[0]);
  const uint64_t lastCost = b.lastCycles + waits(b.lastProbes[0], b.lastLinesBefore[0], b.lineCount[0]);
  // From the block's start to the load reaching the bus: what comes before it, its refill or
  // fetches; then its own cycles (which the access replaces) and what follows it.
  const uint64_t toAccess = load.ownBefore + 1u + waits(load.probesBefore[0] + load.probes[0], 0, load.linesThrough[0]);
  const uint64_t own = load.cycles;
  const uint64_t tail = cost - own - toAccess;
  const Nanos readBy = std::min(holds, chip_.scheduler().nextTime());
  const Nanos serviceAt = chip_.nextServiceTime();
  uint64_t start = charged_;              // where the next iteration's block starts
  uint64_t pending = charged_ - synced_;  // cycles between the last read and that start
  Chip::Instant clock = readEnd;
  uint64_t chipCycles = 0, skipped = 0;
  for (;;) {
    if (static_cast<int64_t>(budgetEnd_ - start) <= 0) break;
    const uint64_t lastStart = start + cost - lastCost;
    if (lastStart >= budgetEnd_) break;
    const uint64_t before = pending + toAccess;
    const Chip::Instant at = chip_.after(clock, static_cast<uint32_t>(before));
    if (at.ns >= readBy) break;
    const Chip::Instant end = chip_.after(at, access);
    if (end.ns >= serviceAt) break;
    const uint64_t spent = access;  // the access's cycles exactly: it neither stalls nor ends between clock edges
    if (lastStart + spent - own >= budgetEnd_) break;
    start += cost - own + spent;
    pending = tail;
    clock = end;
    chipCycles += before + access;
    ++skipped;
  }
  if (skipped == 0) return;
  const uint64_t added = start - charged_;
  charged_ = start;
  synced_ = start - tail;
  adj_ += static_cast<int64_t>(added);
  while (chipCycles != 0) {
    const uint32_t step = chipCycles > 0x00FFFFFFu ? 0x00FFFFFFu : static_cast<uint32_t>(chipCycles);
    chip_.spendNoService(step);
    chipCycles -= step;
  }
  instructions_ += skipped * b.count;
  blocksCharged_ += skipped;
  poll_.serial += skipped;
  chip_.countSkippedReads(skipped);
  pollIterationsSkipped_ += skipped;
}

void ArmCpu::mmioWrite(uint32_t addr, uint32_t value, unsigned size) {
  if (stopRequested_) return;
  beginAccess();
  const Chip::Instant before = chip_.instant();
  chip_.write(addr, value, size);  // flash addresses: the page buffer
  endAccess(chip_.cyclesSince(before));
  if ((addr & ~0x3FFu) == kNvmctrlBase) {  // the wait states or the cache may have changed
    // The fetches after this store see the new set-up: the rest of a charged block goes one by one.
    if (mode_ == Mode::Charged) unwindAfter(static_cast<size_t>(idx_));
    ctrlbSeen_ = chip_.nvmctrl().read(0x04, 4);
    cache_.configure(ctrlbSeen_);
  }
}

bool ArmCpu::onInvalid(uc_engine*, uc_mem_type type, uint64_t addr, int size, int64_t value, void* self) {
  auto* cpu = static_cast<ArmCpu*>(self);
  if (cpu->stopRequested_) return false;
  std::string what;
  switch (type) {
    case UC_MEM_READ_UNMAPPED: what = "read of unmapped address " + hex(addr); break;
    case UC_MEM_WRITE_UNMAPPED: what = "write of " + hex(static_cast<uint64_t>(value) & 0xFFFFFFFFu) + " to unmapped address " + hex(addr); break;
    case UC_MEM_FETCH_UNMAPPED: what = "instruction fetch from unmapped address " + hex(addr); break;
    case UC_MEM_WRITE_PROT: what = std::to_string(size) + "-byte store to flash at " + hex(addr) + ", outside the flash areas"; break;
    case UC_MEM_FETCH_PROT: what = "instruction fetch from " + hex(addr) + ", which is not executable"; break;
    default: what = "bad memory access at " + hex(addr); break;
  }
  try {
    cpu->fail(what + " at " + cpu->where(cpu->pcNow()) + " (a HardFault on the Cortex-M0+)");
  } catch (const RunStop& s) {
    cpu->stopWith(s.why);
  } catch (const std::exception& e) {
    cpu->stopForException(e);
  }
  return false;
}

// ---- exceptions ------------------------------------------------------------------------------

void ArmCpu::record(int exception, uint64_t at) {
  // FNV-1a over the exception number and the cycle count, a byte at a time.
  uint64_t h = digest_.hash;
  const uint64_t v[2] = {static_cast<uint64_t>(exception), at};
  for (uint64_t x : v) {
    for (int b = 0; b < 8; ++b) {
      h ^= (x >> (8 * b)) & 0xFFu;
      h *= 0x100000001b3ull;
    }
  }
  digest_.hash = h;
  ++digest_.entries;
}

uint32_t ArmCpu::vectorOf(int exception, uint32_t& vecAddr) {
  const uint32_t vtor = chip_.nvic().read(0xD08, 4);
  vecAddr = vtor + 4u * static_cast<uint32_t>(exception);
  if (vecAddr + 4 > kFlashBytes) fail("the vector table at VTOR " + hex(vtor) + " is outside flash");
  uint32_t vector;
  std::memcpy(&vector, flash_ + vecAddr, 4);
  if ((vector & 1u) == 0 || (vector & ~1u) >= kFlashBytes) {
    fail("exception " + std::to_string(exception) + " has the vector " + hex(vector) + " (not a Thumb address in flash)");
  }
  return vector;
}

void ArmCpu::exceptionEntry(int exception) {
  const uint64_t begun = charged_;
  const uint32_t returnPc = reg(UC_ARM_REG_PC) & ~1u;
  curPc_ = returnPc;
  uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  uint32_t sp = reg(UC_ARM_REG_SP);
  // The frame is 8-byte aligned; bit 9 of the stacked xPSR says a pad word was added.
  if (sp & 4u) {
    sp -= 4;
    xpsr |= 1u << 9;
  } else {
    xpsr &= ~(1u << 9);
  }
  sp -= 32;
  const uint32_t frame[8] = {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3),
                             reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR), returnPc, xpsr};
  for (unsigned i = 0; i < 8; ++i) setRamWord(sp + 4 * i, frame[i], "the exception frame");
  // The stacking; then the vector fetch, of a more urgent interrupt if one arrived meanwhile.
  charge(kStackingCycles);
  sync();
  chip_.scheduler().fireDue(chip_.now());
  const int late = chip_.nvic().takeable(primask_);
  if (late >= 0 && late != exception && chip_.nvic().priority(late) < chip_.nvic().priority(exception)) exception = late;
  uint32_t vecAddr = 0;
  const uint32_t vector = vectorOf(exception, vecAddr);
  setReg(UC_ARM_REG_SP, sp);
  setReg(UC_ARM_REG_LR, active_.empty() ? kExcReturnThread : kExcReturnHandler);
  setIpsr(static_cast<uint32_t>(exception));
  setReg(UC_ARM_REG_PC, vector);
  chip_.nvic().enter(exception);
  active_.push_back(exception);
  record(exception, begun);
  // The rest of the latency, the vector read through the flash's wait states.
  const uint32_t rest = kEntryCycles - kStackingCycles + cache_.read(vecAddr & ~3u);
  charge(rest);
  sync();
  if (profiler_ != nullptr) profiler_->entered(exception, chip_.now(), kStackingCycles + rest);
  nextPc_ = 0;
  fetchWord_ = 0xFFFFFFFFu;
}

void ArmCpu::onInterrupt(uc_engine*, uint32_t intno, void* self) {
  auto* cpu = static_cast<ArmCpu*>(self);
  try {
    if (intno == 8) {  // EXC_RETURN loaded into PC in handler mode
      cpu->exceptionReturn();
      return;
    }
    // The emulator's data abort: with unmapped addresses served by onInvalid and no MPU, a
    // load or store the core refuses is one it cannot make unaligned.
    const std::string what = intno == 4 ? "an unaligned load or store" : "exception " + std::to_string(intno);
    cpu->fail("the core raised " + what + " at " + cpu->where(cpu->pcNow()) + " (a HardFault on the Cortex-M0+)");
  } catch (const RunStop& s) {
    cpu->stopWith(s.why);
  } catch (const std::exception& e) {
    cpu->stopForException(e);
  }
}

void ArmCpu::exceptionReturn() {
  const uint32_t excReturn = reg(UC_ARM_REG_PC) | 1u;
  if (active_.empty()) fail("exception return (" + hex(excReturn) + ") in thread mode at " + where(pcNow()));
  const bool toThread = active_.size() == 1;
  if (excReturn != (toThread ? kExcReturnThread : kExcReturnHandler)) {
    fail("exception return with " + hex(excReturn) + " from exception " + std::to_string(active_.back()) + " at " +
         where(pcNow()) + " (expected " + hex(toThread ? kExcReturnThread : kExcReturnHandler) + ")");
  }
  const uint32_t sp = reg(UC_ARM_REG_SP);
  const int exception = active_.back();
  active_.pop_back();
  chip_.nvic().exit(exception);
  nextPc_ = 0;
  fetchWord_ = 0xFFFFFFFFu;
  setBudget(0);
  // An interrupt takeable in the context returned to is entered on the frame stacked already.
  sync();
  chip_.scheduler().fireDue(chip_.now());
  const int next = chip_.nvic().takeable((reg(UC_ARM_REG_PRIMASK) & 1u) != 0);
  if (next >= 0) {
    const uint64_t begun = charged_;
    uint32_t vecAddr = 0;
    const uint32_t vector = vectorOf(next, vecAddr);
    setIpsr(static_cast<uint32_t>(next));
    setReg(UC_ARM_REG_LR, excReturn);  // the handler returns to the context below, as this one did
    setReg(UC_ARM_REG_PC, vector);
    chip_.nvic().enter(next);
    active_.push_back(next);
    record(next, begun);
    const uint32_t cost = kTailChainCycles + cache_.read(vecAddr & ~3u);
    charge(cost);
    sync();
    if (profiler_ != nullptr) {
      profiler_->left(exception, chip_.now(), 0, chip_.cpuHz());
      profiler_->entered(next, chip_.now(), cost);
    }
    return;
  }
  uint32_t frame[8];
  for (unsigned i = 0; i < 8; ++i) frame[i] = ramWord(sp + 4 * i, "the exception frame");
  setReg(UC_ARM_REG_R0, frame[0]);
  setReg(UC_ARM_REG_R1, frame[1]);
  setReg(UC_ARM_REG_R2, frame[2]);
  setReg(UC_ARM_REG_R3, frame[3]);
  setReg(UC_ARM_REG_R12, frame[4]);
  setReg(UC_ARM_REG_LR, frame[5]);
  setReg(UC_ARM_REG_SP, sp + 32 + ((frame[7] >> 9) & 1u) * 4);
  setReg(UC_ARM_REG_APSR, frame[7] & 0xF0000000u);
  setIpsr(active_.empty() ? 0u : static_cast<uint32_t>(active_.back()));
  setReg(UC_ARM_REG_PC, frame[6] | 1u);
  charge(kReturnCycles);
  sync();
  if (profiler_ != nullptr) profiler_->left(exception, chip_.now(), kReturnCycles, chip_.cpuHz());
}

// ---- running ---------------------------------------------------------------------------------

void ArmCpu::sleep(Nanos target) {
  sync();
  const Nanos from = chip_.now();
  // WFI wakes on a pending, enabled interrupt, masked by PRIMASK or not.
  while (!chip_.nvic().anyPendingEnabled()) {
    if (chip_.now() >= target) break;
    const Nanos next = std::min(chip_.scheduler().nextTime(), target);
    if (chip_.scheduler().nextTime() == kNever && next == kNever) fail("WFI with no interrupt that could ever wake the processor");
    chip_.stallUntil(next);
    chip_.scheduler().fireDue(chip_.now());
  }
  if (chip_.nvic().anyPendingEnabled()) sleeping_ = false;
  if (profiler_ != nullptr) profiler_->slept(chip_.now() - from);
}

StopReason ArmCpu::run(Nanos target) {
  if (state_ == State::Halted) return StopReason::PowerOff;
  state_ = State::Running;
  chip_.setRunTarget(target);
  stop_ = StopReason::None;
  executing_ = true;
  StopReason result = StopReason::TargetReached;
  try {
    for (;;) {
      if (chip_.now() >= target) break;
      if (sleeping_) {
        sleep(target);
        if (sleeping_) break;
      }
      chip_.scheduler().fireDue(chip_.now());
      if (pendingEntry_ < 0) pendingEntry_ = chip_.nvic().takeable(primask_);
      if (pendingEntry_ >= 0) {
        const int e = pendingEntry_;
        pendingEntry_ = -1;
        exceptionEntry(e);
        continue;  // a more urgent one may be pending too
      }
      recomputeBudget();
      stop_ = StopReason::None;
      stopRequested_ = false;
      refreshSlowPath();
      const uc_err err = uc_emu_start(uc_, reg(UC_ARM_REG_PC) | 1u, 0xFFFFFFFFull, 0, 0);
      stopRequested_ = false;
      refreshSlowPath();
      if (resumePc_ != 0) {
        setReg(UC_ARM_REG_PC, resumePc_ | 1u);
        resumePc_ = 0;
      }
      if (stop_ != StopReason::None && stop_ != StopReason::TargetReached) {
        result = stop_;
        break;
      }
      if (err != UC_ERR_OK) fail(std::string("the CPU emulator stopped: ") + uc_strerror(err) + " at " + where(pcNow()));
      sync();
    }
  } catch (const RunStop& s) {
    result = s.why;
  } catch (const std::exception& e) {
    try {
      chip_.fault(e.what());
    } catch (...) {
    }
    result = StopReason::Fault;
  }
  sync();
  executing_ = false;
  if (result == StopReason::Reset || result == StopReason::Fault || result == StopReason::PowerOff) {
    state_ = State::Halted;
  } else {
    state_ = State::Ready;
  }
  return result;
}

}  // namespace sim
