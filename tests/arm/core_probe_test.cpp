// The Arm engine as a Cortex-M0+: instruction cycles, flash wait states and the NVM cache,
// interrupts between any two instructions, PRIMASK, nested priorities, WFI, and faults that stop
// the board with the address and function. Runs chip-test-core_probe.elf on a bare virtual chip.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>

#include "arm/arm_cpu.h"
#include "chip/chip.h"
#include "chip/nvmctrl.h"

namespace {

using namespace sim;

class CoreProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_ = std::make_unique<ArmCpu>(chip_, std::string(ORVIK_IMAGE_DIR) + "/chip-test-core_probe.elf");
    chip_.resetPeripherals(ResetCause::PowerOn);
    cpu_->boot();
    cpu_->attachFlash(chip_.nvmctrl());
    // The start-up (RAM cleared at the reset clock, 1 MHz) is over well before 5 ms.
    ASSERT_EQ(cpu_->run(chip_.now() + 5 * kMs), StopReason::TargetReached) << chip_.faultMessage();
  }
  template <typename T>
  volatile T& var(const char* name) {
    auto* p = static_cast<volatile T*>(cpu_->symbol(name));
    EXPECT_NE(p, nullptr) << name;
    return *p;
  }
  // Posts a command and runs until the image reports it done (or the run stops).
  StopReason command(uint32_t c, Nanos limit = 2 * kSec) {
    var<uint32_t>("g_done") = 0;
    var<uint32_t>("g_command") = c;
    const Nanos end = chip_.now() + limit;
    while (var<uint32_t>("g_done") != c && chip_.now() < end) {
      const StopReason r = cpu_->run(chip_.now() + 100 * kUs);
      if (r != StopReason::TargetReached) return r;
    }
    return var<uint32_t>("g_done") == c ? StopReason::TargetReached : StopReason::None;
  }
  uint32_t result(int i) { return (&var<uint32_t>("g_result"))[i]; }
  uint32_t functionAddress(const char* name) { return cpu_->elf().symbol(name)->value; }

  Chip chip_;
  std::unique_ptr<ArmCpu> cpu_;
};

TEST_F(CoreProbe, LoopTakesTheTableCyclesWithoutWaitStates) {
  // movs 1, subs 1 each, bne 2 taken (1 + refill) and 1 the last time: 3 cycles an iteration.
  ASSERT_EQ(command(1), StopReason::TargetReached) << chip_.faultMessage();
  EXPECT_EQ(result(0), 300u);
}

TEST_F(CoreProbe, FlashWaitStatePaidOnEveryFetchWithTheCacheOffAndHiddenByIt) {
  ASSERT_EQ(command(2), StopReason::TargetReached) << chip_.faultMessage();
  // Cache off: every fetch after a taken branch waits one cycle; a few more for the code around.
  EXPECT_GE(result(0), 400u);
  EXPECT_LE(result(0), 406u);
  // Cache on: the loop's line is read once.
  EXPECT_GE(result(1), 300u);
  EXPECT_LE(result(1), 304u);
}

// Cortex-M0+ TRM (DDI 0484C) table 3.1 at zero wait states; the bus figures are the chip's: the
// single-cycle I/O port 1 cycle (SAM D21 datasheet, "Cortex M0+ configuration": "1-cycle loads
// and stores"), the system control space 4, the AHB-APB bridge 6. Each sequence sits between two
// SysTick reads; the figure is the cycles between them less those of the first read.
TEST_F(CoreProbe, EachInstructionClassTakesItsTableCycles) {
  ASSERT_EQ(command(10), StopReason::TargetReached) << chip_.faultMessage();
  struct Row {
    const char* sequence;
    uint32_t cycles;
  } rows[] = {
      {"(nothing: the SysTick read itself, 4 on the system control space)", 4},
      {"BL (3) to BX LR (2)", 5},
      {"PUSH/POP of 1 register (2 + 2)", 4},
      {"PUSH/POP of 4 registers (5 + 5)", 10},
      {"PUSH/POP of 8 registers (9 + 9)", 18},
      {"BL (3), PUSH {r4, lr} (3), POP {r4, pc} (3 + 1)", 10},
      {"LDR literal (2), STMIA of 3 (4), SUBS (1), LDMIA of 3 (4)", 11},
      {"B taken", 2},
      {"CMP (1), BNE not taken (1)", 2},
      {"CMP (1), BEQ taken (2) over a NOP", 3},
      {"MULS (the single-cycle multiplier)", 1},
      {"LDR literal (2), STR to RAM (2)", 4},
      {"LDR literal (2), STR to PORT on the I/O port (1)", 3},
      {"LDR literal (2), STR to PORT through the AHB-APB bridge (6)", 8},
      {"LDR literal (2), LDR from PORT on the I/O port (1)", 3},
      {"LDR literal", 2},
      {"MRS", 3},
  };
  const uint32_t first = result(0);
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const uint32_t measured = i == 0 ? result(0) : result(static_cast<int>(i)) - first;
    std::cout << "  " << rows[i].sequence << ": " << measured << " cycles\n";
    EXPECT_EQ(measured, rows[i].cycles) << rows[i].sequence;
  }
}

// One wait state (RWS = 1, what 48 MHz needs): the direct-mapped cache of 8 lines of 8 bytes
// hides it for every read of a line it holds; off, every fetched word and every flash read
// waits. A loop of LDR (2), SUBS (1) and BNE (2) per iteration, 8-byte aligned: its two words are
// one line; the literal in the next line, or in the line 64 bytes on (the same slot, so it and
// the loop's line evict each other); the flash-area read from the flash controller's area.
TEST_F(CoreProbe, FlashReadsWaitUnlessTheCacheHoldsTheLine) {
  ASSERT_EQ(command(11), StopReason::TargetReached) << chip_.faultMessage();
  struct Row {
    const char* loop;
    uint32_t cycles;
  } rows[] = {
      {"cache on, literal in the next line", 5},
      {"cache on, literal in the loop's slot (the literal and the second word miss)", 7},
      {"cache on, flash-area read", 5},
      {"cache off, literal in the next line (three reads wait)", 8},
      {"cache off, literal in the loop's slot", 8},
      {"cache off, flash-area read", 8},
  };
  for (int i = 0; i < 6; ++i) {
    // 100 iterations more; the first iteration of each run may find one line more or less in
    // the cache (the code before it differs), so within a cycle.
    const int64_t extra = static_cast<int64_t>(result(2 * i + 1)) - static_cast<int64_t>(result(2 * i));
    std::cout << "  " << rows[i].loop << ": " << extra / 100.0 << " cycles an iteration\n";
    EXPECT_NEAR(extra, 100.0 * rows[i].cycles, 1.0) << rows[i].loop;
  }
}

// The core's exception timing: entry 15 cycles (the TRM's latency at zero wait states, eight of
// them stacking), the return's BX (1) and unstacking with the refill (13), and tail-chaining:
// the entry without its stacking (7). SysTick reads are 4 cycles, MOV 1.
TEST_F(CoreProbe, ExceptionEntryReturnAndTailChainTakeTheCoresCycles) {
  ASSERT_EQ(command(12), StopReason::TargetReached) << chip_.faultMessage();
  // IRQ 3 alone: t0, the store that pends it (4), the entry, the handler's reads, BX LR, t3.
  EXPECT_EQ(result(0) - result(3), 4u + 4u + ArmCpu::kEntryCycles) << "the read, the pending store, the entry";
  EXPECT_EQ(result(3) - result(4), 4u + 1u) << "the handler's read and move";
  EXPECT_EQ(result(4) - result(5), 4u + 1u + 1u + ArmCpu::kReturnCycles) << "read, move, BX LR, the return";
  // IRQ 2 and 3 pended together: 2 first, then 3 chained on the same frame.
  EXPECT_EQ(result(8) - result(9), 4u + 4u + ArmCpu::kEntryCycles);
  EXPECT_EQ(result(10) - result(11), 4u + 1u + 1u + ArmCpu::kTailChainCycles) << "read, move, BX LR, the chain";
  EXPECT_EQ(result(12) - result(13), 4u + 1u + 1u + ArmCpu::kReturnCycles);
  EXPECT_EQ(ArmCpu::kEntryCycles, 15u);
  EXPECT_EQ(ArmCpu::kTailChainCycles, 7u);
}

// Late arrival: SysTick (priority 0) falls due one cycle later in each trial, around the store
// that pends IRQ 2 (priority 3). Due before the store, it is taken before the store; due during
// the store's 4 cycles, it is taken first at the instruction boundary after it; due during the
// 8 cycles of IRQ 2's stacking, it takes the vector fetch on that frame (and so returns to the
// boundary after the store too); due later, it pre-empts IRQ 2's handler. The trials go through
// those in order, the second and third together 4 + 8 cycles long.
TEST_F(CoreProbe, AMoreUrgentInterruptDueDuringTheStackingTakesTheVector) {
  ASSERT_EQ(command(13), StopReason::TargetReached) << chip_.faultMessage();
  const uint32_t after = functionAddress("lateAfterStore") & ~1u;
  const uint32_t handler = functionAddress("WDT_Handler") & ~1u;
  std::string seen;  // a letter a trial: b(efore the store), a(fter it), h(andler of IRQ 2)
  for (int r = 0; r < 48; ++r) {
    const uint32_t pc = result(r);
    seen += pc == after ? 'a' : pc >= handler && pc < handler + 16 ? 'h' : pc != 0 && pc < after ? 'b' : '?';
  }
  const size_t firstAfter = seen.find('a'), firstHandler = seen.find('h');
  ASSERT_NE(firstAfter, std::string::npos) << seen;
  ASSERT_NE(firstHandler, std::string::npos) << seen;
  EXPECT_EQ(seen.substr(0, firstAfter), std::string(firstAfter, 'b')) << seen;
  EXPECT_EQ(seen.substr(firstAfter, firstHandler - firstAfter), std::string(4 + ArmCpu::kStackingCycles, 'a')) << seen;
}

TEST_F(CoreProbe, InterruptsArriveBetweenAnyTwoInstructionsAndARaceLosesUpdates) {
  ASSERT_EQ(command(3), StopReason::TargetReached) << chip_.faultMessage();
  const uint32_t ticks = result(1);
  ASSERT_GT(ticks, 1000u);
  // The handler's increments that fell between the main loop's load and store are lost: a race
  // the host engine cannot show (it takes interrupts only at register accesses).
  EXPECT_LT(result(0), 20000u + ticks);
  std::set<uint32_t> offsets;
  const uint32_t loop = functionAddress("raceLoop");
  const uint32_t n = std::min<uint32_t>(uint32_t{var<uint32_t>("g_stackedCount")}, 256u);
  for (uint32_t i = 0; i < n; ++i) offsets.insert((&var<uint32_t>("g_stackedPc"))[i] - loop);
  // Every one of the five instructions of the loop was interrupted before at least once.
  EXPECT_EQ(offsets, (std::set<uint32_t>{0, 2, 4, 6, 8}));
}

// A poll loop (a load, a test, a branch back) on a register that holds until an interrupt
// handler changes it, with SysTick interrupting about every 1000 cycles: most of its iterations
// are charged without running, yet the interrupts still land before each of its instructions.
// The same wait counting its iterations is no poll loop and runs every one. (The reference
// accounting gives the same results, cycles and entries: see the test below.)
TEST_F(CoreProbe, APollLoopIsChargedWithoutRunningAndStillInterruptedAnywhere) {
  const uint64_t before = cpu_->pollIterationsSkipped();
  ASSERT_EQ(command(14), StopReason::TargetReached) << chip_.faultMessage();
  EXPECT_EQ(result(0), 100u);
  // Some 100 iterations a tick (8 cycles each); all but those around each tick charged at once.
  EXPECT_GT(cpu_->pollIterationsSkipped() - before, 100u * 80) << "iterations charged without running";
  const uint32_t loop = functionAddress("pollPendingLoop") & ~1u;
  std::set<uint32_t> offsets;
  const uint32_t n = std::min<uint32_t>(uint32_t{var<uint32_t>("g_stackedCount")}, 256u);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t pc = (&var<uint32_t>("g_stackedPc"))[i];
    if (pc >= loop && pc < loop + 6) offsets.insert(pc - loop);
  }
  EXPECT_EQ(offsets, (std::set<uint32_t>{0, 2, 4})) << "the ticks interrupted each instruction of the loop";

  const uint64_t counting = cpu_->pollIterationsSkipped();
  ASSERT_EQ(command(15), StopReason::TargetReached) << chip_.faultMessage();
  EXPECT_EQ(result(0), 100u);
  EXPECT_GT(result(1), 100u * 80) << "iterations counted";
  EXPECT_EQ(cpu_->pollIterationsSkipped(), counting);
}

TEST_F(CoreProbe, PrimaskKeepsTheHandlerOutOfTheMaskedSequence) {
  ASSERT_EQ(command(4), StopReason::TargetReached) << chip_.faultMessage();
  EXPECT_EQ(result(0), 20000u + result(1)) << "no update lost";
  const uint32_t loop = functionAddress("maskedLoop");
  const uint32_t n = std::min<uint32_t>(uint32_t{var<uint32_t>("g_stackedCount")}, 256u);
  ASSERT_GT(n, 100u);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = (&var<uint32_t>("g_stackedPc"))[i] - loop;
    // cpsid at 0, the masked ldr/adds/str/cpsie at 2..8: the handler runs before cpsid or after cpsie.
    EXPECT_TRUE(at == 0 || at == 10 || at == 12) << "interrupted at +" << at;
  }
}

TEST_F(CoreProbe, AMoreUrgentInterruptPreemptsTheRunningHandler) {
  ASSERT_EQ(command(5), StopReason::TargetReached) << chip_.faultMessage();
  const char expected[] = "ABam";
  ASSERT_EQ(var<uint32_t>("g_orderLen"), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ((&var<char>("g_order"))[i], expected[i]) << i;
}

TEST_F(CoreProbe, WfiSleepsUntilTheNextInterrupt) {
  const uint64_t before = cpu_->instructions();
  const Nanos t0 = chip_.now();
  ASSERT_EQ(command(6), StopReason::TargetReached) << chip_.faultMessage();
  EXPECT_EQ(result(0), 10u);
  // Ten periods of 1000 cycles at the reset clock (1 MHz) passed, with few instructions run.
  EXPECT_GE(chip_.now() - t0, 9 * kMs);
  EXPECT_LT(cpu_->instructions() - before, 2000u);
}

TEST_F(CoreProbe, FaultsStopTheBoardNamingAddressAndFunction) {
  struct Case {
    uint32_t command;
    const char* function;
    const char* what;
  } cases[] = {{7, "runInvalid", "instruction outside ARMv6-M"},
               {8, "readUnmapped", "read of unmapped address 0x30000000"},
               {9, "readUnaligned", "unaligned load or store"}};  // ARMv6-M has no unaligned access
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(command(c.command), StopReason::Fault);
    const std::string& m = chip_.faultMessage();
    EXPECT_NE(m.find(c.what), std::string::npos) << m;
    EXPECT_NE(m.find(c.function), std::string::npos) << m;
    EXPECT_FALSE(cpu_->running());
  }
}

TEST_F(CoreProbe, SameRunSameCycles) {
  ASSERT_EQ(command(3), StopReason::TargetReached);
  const uint64_t cycles = cpu_->cyclesCharged();
  const uint32_t counter = result(0);
  Chip other;
  ArmCpu again(other, std::string(ORVIK_IMAGE_DIR) + "/chip-test-core_probe.elf");
  other.resetPeripherals(ResetCause::PowerOn);
  again.boot();
  again.attachFlash(other.nvmctrl());
  ASSERT_EQ(again.run(other.now() + 5 * kMs), StopReason::TargetReached);
  *static_cast<volatile uint32_t*>(again.symbol("g_command")) = 3;
  while (*static_cast<volatile uint32_t*>(again.symbol("g_done")) != 3) {
    ASSERT_EQ(again.run(other.now() + 100 * kUs), StopReason::TargetReached);
  }
  EXPECT_EQ(*static_cast<volatile uint32_t*>(again.symbol("g_result")), counter);
  EXPECT_EQ(again.cyclesCharged(), cycles);
  EXPECT_EQ(other.now(), chip_.now());
}

// The reference accounting, every instruction counted as it runs, on the probe's timed
// sequences and interrupt races: the same results, cycles and exception entries.
TEST_F(CoreProbe, CountedPerInstructionTheProbeGivesTheSameCycles) {
  Chip other;
  ArmCpu reference(other, std::string(ORVIK_IMAGE_DIR) + "/chip-test-core_probe.elf");
  reference.setAccounting(ArmCpu::Accounting::PerInstruction);
  other.resetPeripherals(ResetCause::PowerOn);
  reference.boot();
  reference.attachFlash(other.nvmctrl());
  ASSERT_EQ(reference.run(other.now() + 5 * kMs), StopReason::TargetReached);
  auto word = [&](const char* name) { return static_cast<volatile uint32_t*>(reference.symbol(name)); };
  for (uint32_t c : {3u, 10u, 11u, 12u, 13u, 5u, 6u, 14u, 15u}) {
    SCOPED_TRACE(c);
    ASSERT_EQ(command(c), StopReason::TargetReached) << chip_.faultMessage();
    *word("g_done") = 0;
    *word("g_command") = c;
    while (*word("g_done") != c) ASSERT_EQ(reference.run(other.now() + 100 * kUs), StopReason::TargetReached);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(word("g_result")[i], result(i)) << i;
    EXPECT_EQ(reference.cyclesCharged(), cpu_->cyclesCharged());
    EXPECT_EQ(reference.entryDigest().hash, cpu_->entryDigest().hash);
    EXPECT_EQ(other.now(), chip_.now());
  }
  EXPECT_GT(cpu_->blocksCharged(), 0u);
  EXPECT_EQ(reference.blocksCharged(), 0u);
}

}  // namespace
