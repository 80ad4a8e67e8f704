// The Arm engine: the chip image itself (orvik.elf of the samd21 build) executed as a
// Cortex-M0+ by a CPU emulator (libunicorn), on the same virtual chip as the host engine.
//
// Memory: the 8 KB boot loader region holds a stand-in that starts the image at 0x2000 as the
// boot loader does (VTOR, stack pointer and reset vector from the image's vector table); flash
// holds the image; the flash areas the firmware rewrites (its .nvm section) are served by the
// flash controller model, and so is every store to flash (the page buffer); RAM is 32 KB of
// plain memory that bus masters (USB DMA) reach too. Every other access goes to the chip's bus:
// the peripherals, the single-cycle I/O port, the NVM calibration area and the core's system
// registers (NVIC, SysTick, SCB) are the sim/chip models, nothing here.
//
// Exceptions are taken as the core takes them: between two instructions, when the NVIC model
// says one is pending and of higher priority than the running code (PRIMASK honoured), by
// stacking the eight-word frame, loading the vector from the table at VTOR and entering with
// an EXC_RETURN value in LR; the return unstacks it. WFI sleeps until an interrupt is pending.
//
// Time: every instruction costs its Cortex-M0+ cycles (thumb_timing.h) plus the flash wait
// states of its fetch (nvm_cache.h) at the clock the GCLK model gives the processor; a load or
// store that reaches the bus costs what the chip charges for it, stalls included, in place of
// its own cycles. The cycles are counted per translated block: the emulator's translation of a
// straight run of instructions is charged whole when it starts, from the same table, once the
// engine knows no instruction in it starts at or after the next event or the run target; where
// one would, the block runs instruction by instruction, each looking for due events and
// interrupts before it, as every instruction does in the per-instruction accounting (the
// reference, kept as an option). A bus access inside a charged block is placed at the cycle its
// instruction reaches the bus; where the access makes an interrupt takeable or brings an event
// closer, the rest of the block gives back its cycles and runs instruction by instruction. Both
// accountings give the same cycles, interrupt instants and bus accesses.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../chip/chip.h"
#include "../chip/processor.h"
#include "elf32.h"
#include "nvm_cache.h"
#include "thumb_timing.h"

namespace sim {

class ArmProfiler;

// Bytes of the flash areas of the chip image at `path` (the size its --flash file holds).
uint32_t chipImageFlashAreaBytes(const std::string& path);

class ArmCpu : public Processor {
 public:
  // How cycles are counted: per translated block (the everyday one) or per instruction (the
  // reference). Both give the same cycles to the cycle.
  enum class Accounting { PerBlock, PerInstruction };
  // Exception entry: the Cortex-M0+'s 15-cycle latency (TRM, DDI 0484C, 3.6.1) is eight stacking
  // writes and the vector fetch and handler fetch after them. An interrupt of higher priority that
  // is pending when the stacking ends (late arrival) takes the vector fetch in place of the one
  // that started the entry. A return that finds an interrupt takeable goes straight to its vector
  // (tail-chaining) on the frame already stacked: the entry without its stacking.
  static constexpr uint32_t kEntryCycles = Chip::kExceptionEntryCycles;
  static constexpr uint32_t kStackingCycles = 8;
  static constexpr uint32_t kTailChainCycles = kEntryCycles - kStackingCycles;
  static constexpr uint32_t kReturnCycles = Chip::kExceptionExitCycles;
  static constexpr uint32_t kFlashBytes = 256 * 1024;
  static constexpr uint32_t kImageBase = 0x2000;  // above the 8 KB boot loader
  static constexpr uint32_t kRamBase = 0x20000000;
  static constexpr uint32_t kRamBytes = 32 * 1024;

  // Reads the image (throws ElfError or std::runtime_error with a clear message).
  ArmCpu(Chip& chip, const std::string& elfPath);
  ~ArmCpu() override;
  ArmCpu(const ArmCpu&) = delete;
  ArmCpu& operator=(const ArmCpu&) = delete;

  void boot() override;
  void halt() override;
  bool running() const override { return state_ != State::Halted; }
  StopReason run(Nanos target) override;
  bool inFirmware() const override { return false; }
  void yieldToRunner() override {}
  bool executing() const override { return executing_; }
  [[noreturn]] void abandon(StopReason why) override;
  uintptr_t imageBase() const override { return kImageBase; }
  void* symbol(const char* name) const override;
  uint8_t* busMemory(uint32_t addr, size_t bytes) override;
  void attachFlash(Nvmctrl& nvm) override;

  const Elf32Image& elf() const { return *elf_; }
  // The handler of each exception as the image's vector table names it ("main loop" for 0).
  std::vector<std::string> handlerNames() const;
  // The image's flash areas (its .nvm section): where and how large.
  uint32_t flashAreaBase() const { return nvmBase_; }
  uint32_t flashAreaBytes() const { return nvmBytes_; }
  // Since this engine was made.
  uint64_t instructions() const { return instructions_; }
  uint64_t cyclesCharged() const { return charged_; }
  // Collects cycles per function and context, and the TC5 tick statistics (may be null).
  void setProfiler(ArmProfiler* p);
  // The running code's exception number (0: thread mode, the main loop).
  int context() const { return active_.empty() ? 0 : active_.back(); }
  // Chooses the accounting (before a run; the next block starts with it).
  void setAccounting(Accounting a) { accounting_ = a; }
  Accounting accounting() const { return accounting_; }
  // Every exception entry since this engine was made: how many, and a hash of each one's
  // exception number and the cycle count at which it began (to compare two runs).
  struct EntryDigest {
    uint64_t entries = 0;
    uint64_t hash = 0xcbf29ce484222325ull;
  };
  const EntryDigest& entryDigest() const { return digest_; }
  // Translated blocks charged whole, and those that ran instruction by instruction.
  uint64_t blocksCharged() const { return blocksCharged_; }
  uint64_t blocksStepped() const { return blocksStepped_; }
  // Poll loops (poll_loop.h) counted per block: while the register a loop polls holds its value
  // and nothing is due, its iterations are charged at once, each with the cycles, the bus time
  // and the instructions it would have taken run (on, the default), or every iteration runs
  // (off, the reference). Both give the same cycles, interrupt instants and bus contents.
  void setPollSkipping(bool on);
  bool pollSkipping() const { return pollSkipping_; }
  // Iterations of poll loops charged without running (each one read of the register).
  uint64_t pollIterationsSkipped() const { return pollIterationsSkipped_; }

 private:
  enum class State { Halted, Ready, Running };
  struct alignas(4) Slot {  // one per flash halfword, filled the first time an instruction there runs
    static constexpr uint8_t kUndecoded = 0x80;
    uint8_t cycles = 0;
    uint8_t flags = kUndecoded;
    uint8_t size = 2;
  };
  struct Region;  // an MMIO window and how it is served
  // One instruction of a translated block: where, its own cycles, how many flash words its fetch
  // and a literal load read (probes), and what comes before it in the block: own cycles, probes,
  // and line reads (a probe of another cache line than the probe before it). Two ways of each:
  // the block entered by a branch or in a new word, and entered in the word the core holds (its
  // first fetch skipped: after a conditional branch not taken, in the same word).
  struct BlockInstr {
    uint32_t addr;
    uint8_t size, cycles;
    uint32_t ownBefore;
    uint8_t probes[2], probesBefore[2];
    uint8_t linesBefore[2], linesThrough[2];
  };
  static constexpr size_t kMaxLines = 32;
  // A translated block as the emulator runs it: a straight run of instructions. What starting
  // it needs is here, in one cache line; its instructions (and its cache lines when they are
  // many) are in the pools. A line is a flash address >> 3, below 2^15.
  static constexpr size_t kInlineLines = 9;
  struct alignas(64) Block {
    uint16_t bytes = 0;
    uint16_t cycles = 0;         // own cycles of all its instructions
    uint32_t lastFetchWord = 0;  // the word the core holds after its last fetch
    uint32_t instrsAt = 0;       // its instructions in instrPool_
    uint16_t count = 0;          // instructions
    bool chargeable = false;     // only instructions a block may charge whole (no WFI, no fault, PRIMASK last)
    bool endsWithPrimask = false;
    int8_t pollLoad = -1;        // a poll loop: its load (poll_loop.h)
    uint8_t lineCount[2] = {0, 0}, probeCount[2] = {0, 0};
    uint8_t lastCycles = 0, lastProbes[2] = {0, 0}, lastLinesBefore[2] = {0, 0};
    // Its line reads in order, each way (its first fetch made, or skipped): here when they are
    // few, otherwise in linePool_ from linesAt.
    union {
      uint16_t inlineLines[2][kInlineLines];
      uint32_t linesAt[2];
    };
    Block() : inlineLines{} {}
    const uint16_t* lines(int way, const std::vector<uint16_t>& pool) const {
      return lineCount[0] <= kInlineLines && lineCount[1] <= kInlineLines ? inlineLines[way] : pool.data() + linesAt[way];
    }
  };
  static_assert(sizeof(Block) == 64, "a block's description is one cache line");
  enum class Mode : uint8_t { Stepping, Charged };

  static void onCode(uc_engine* uc, uint64_t addr, uint32_t size, void* self);
  static void onBlock(uc_engine* uc, uint64_t addr, uint32_t size, void* self);
  static void onInterrupt(uc_engine* uc, uint32_t intno, void* self);
  static bool onInvalid(uc_engine* uc, uc_mem_type type, uint64_t addr, int size, int64_t value, void* self);
  static uint64_t onMmioRead(uc_engine* uc, uint64_t offset, unsigned size, void* region);
  static void onMmioWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* region);

  void code(uint32_t addr);
  void block(uint32_t addr, uint32_t size);
  __attribute__((noinline, cold)) const Block* blockFor(uint32_t addr, uint32_t size);
  void buildBlock(Block& b, uint32_t addr, uint32_t size);
  uint32_t blockWaitStates(unsigned probes, unsigned linesFrom, unsigned linesTo) const;
  uint64_t blockInstrStart(size_t i) const;
  uint64_t blockInstrBus(size_t i) const;
  void unwindAfter(size_t i);
  uint32_t pcNow() const;
  void beginAccess();
  void endAccess(uint64_t spent);
  void pollRead(uint32_t pc, Chip::Instant readAt, uint32_t addr, unsigned bytes, uint32_t value);
  void skipPollIterations(Chip::Instant readAt, uint32_t addr);
  bool accessMovedDeadline() const;
  void record(int exception, uint64_t at);
  bool boundary(uint32_t addr, bool refill);
  bool entryStaysBeforeTarget() const;
  uint32_t instructionCost(uint32_t addr, const Slot& s, bool refill);
  const Slot& decode(uint32_t addr);
  uint32_t mmioRead(uint32_t addr, unsigned size, bool flashArea);
  void mmioWrite(uint32_t addr, uint32_t value, unsigned size);
  void exceptionEntry(int exception);
  uint32_t vectorOf(int exception, uint32_t& vecAddr);
  void exceptionReturn();
  void sleep(Nanos target);
  // The chip's time to the cycles charged so far, or to a point of the charged block.
  void sync() { syncTo(charged_); }
  void syncTo(uint64_t at);
  void recomputeBudget();
  void afterAccess();
  uint64_t cyclesIn(Nanos ns);
  // Cycles of the processor's own (an instruction, a flash wait, exception entry and exit):
  // pending until the next sync, and taken from the budget.
  void charge(uint64_t cycles) { charged_ += cycles; }
  // Cycles left of the budget (0 or less: the chip must look before the next instruction).
  int64_t budget() const { return static_cast<int64_t>(budgetEnd_ - charged_); }
  void setBudget(int64_t cycles) { budgetEnd_ = charged_ + static_cast<uint64_t>(cycles); }
  [[noreturn]] void fail(const std::string& message);
  void stopWith(StopReason why);
  void stopForException(const std::exception& e);
  uint32_t reg(int id) const;
  void setReg(int id, uint32_t v);
  void setIpsr(uint32_t exception);
  uint32_t ramWord(uint32_t addr, const char* what);
  void setRamWord(uint32_t addr, uint32_t v, const char* what);
  std::string where(uint32_t addr) const { return elf_->describe(addr); }

  Chip& chip_;
  std::unique_ptr<Elf32Image> elf_;
  uc_engine* uc_ = nullptr;
  std::vector<uc_hook> hooks_;
  std::vector<std::unique_ptr<Region>> regions_;
  std::vector<uint8_t> image_;  // the flash as the image file has it (boot loader stand-in included)
  uint8_t* flash_ = nullptr;    // kFlashBytes, page aligned: what the emulator executes and reads
  uint8_t* ram_ = nullptr;      // kRamBytes
  std::vector<Slot> slots_;     // kFlashBytes / 2
  uint32_t nvmBase_ = 0, nvmBytes_ = 0, nvmPagesBase_ = 0, nvmPagesEnd_ = 0;
  NvmCache cache_;

  State state_ = State::Halted;
  bool executing_ = false;
  StopReason stop_ = StopReason::None;
  bool stopRequested_ = false;  // uc_emu_stop called: the emulator leaves at the next check
  uint32_t resumePc_ = 0;       // where to go on after the stop (after a WFI), 0: PC as it is
  bool sleeping_ = false;
  int pendingEntry_ = -1;       // exception to enter before the next instruction
  bool primask_ = false;
  bool primaskDirty_ = false;
  // A stop requested, PRIMASK just changed or a profiler attached: every instruction goes
  // through code().
  bool slowPath_ = false;
  void refreshSlowPath() { slowPath_ = stopRequested_ || primaskDirty_ || profiler_ != nullptr; }
  uint64_t budgetEnd_ = 0;      // charged_ when the chip must look (events, run target)
  Nanos budgetEvent_ = 0, budgetTarget_ = 0;  // the event time and run target it was reckoned from
  uint32_t hzSeen_ = 0;
  uint64_t cyclesPerNsQ32_ = 0;
  uint64_t synced_ = 0;         // charged_ as the chip's time has it (the rest is pending)
  uint32_t curOwn_ = 0;         // own cycles of the running instruction, until its bus access replaces them
  uint32_t curPc_ = 0;
  uint32_t nextPc_ = 0;         // the address after the previous instruction
  uint32_t fetchWord_ = 0xFFFFFFFFu;  // the flash word the core last fetched
  uint32_t ctrlbSeen_ = 0xFFFFFFFFu;
  std::vector<int> active_;     // exceptions entered, outermost first
  uint64_t instructions_ = 0;
  uint64_t charged_ = 0;        // every cycle since this engine was made, bus accesses included
  ArmProfiler* profiler_ = nullptr;
  bool storePathPatched_ = false;
  EntryDigest digest_;

  // Per-block accounting.
  Accounting accounting_ = Accounting::PerBlock;
  Mode mode_ = Mode::Stepping;
  int32_t idx_ = -1;            // the charged block's running instruction (the code hook counts)
  const Block* cur_ = nullptr;  // the block charged whole
  uint64_t blockBase_ = 0;      // charged_ when it started
  int64_t adj_ = 0;             // what its bus accesses changed of its cycles so far
  uint64_t lastStart_ = 0;      // where its last instruction starts (before adj_)
  bool refill_ = false;         // it was entered by a branch
  uint8_t way_ = 0;             // 1: its first fetch was skipped
  int32_t accessIdx_ = -1;      // the instruction whose own cycles a bus access has replaced
  uint64_t missMask_ = 0;       // its line reads that missed
  NvmCache::Lines saved_{};     // the cache's lines when it started, if its fetches changed them
  bool linesChanged_ = false;
  std::vector<int32_t> blockAt_;  // per flash halfword: the block starting there (-1: none yet)
  std::vector<Block> blocks_;
  std::vector<BlockInstr> instrPool_;
  std::vector<uint16_t> linePool_;
  const BlockInstr& blockInstr(size_t i) const { return instrPool_[cur_->instrsAt + i]; }
  uint64_t blocksCharged_ = 0, blocksStepped_ = 0;
  bool pollSkipping_ = true;
  struct PollRead {  // the last read of a poll loop's load: where, what, and in which block
    uint32_t pc = 0, addr = 0;
    unsigned bytes = 0;
    uint32_t value = 0;
    uint64_t serial = 0;  // blocks started before it
  } poll_;
  uint64_t pollIterationsSkipped_ = 0;
};

}  // namespace sim
