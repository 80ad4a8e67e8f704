// A chip image that exercises the Cortex-M0+ itself on the Arm engine: timed instruction
// sequences against SysTick (one of each instruction class, flash loads through the NVM cache,
// exception entry, return, tail-chaining and late arrival), interrupts arriving inside
// straight-line code, PRIMASK, nested priorities, WFI, poll loops, and two faults. The test posts a command
// in g_command and reads the results.
#include <stdint.h>

namespace {
inline volatile uint32_t& reg(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
constexpr uint32_t SYST_CSR = 0xE000E010, SYST_RVR = 0xE000E014, SYST_CVR = 0xE000E018;
constexpr uint32_t NVIC_ISER = 0xE000E100, NVIC_ICER = 0xE000E180, NVIC_ISPR = 0xE000E200, NVIC_ICPR = 0xE000E280;
constexpr uint32_t NVIC_IPR0 = 0xE000E400;
constexpr uint32_t SCB_SHPR3 = 0xE000ED20;
constexpr uint32_t NVMCTRL_CTRLB = 0x41004004;
}  // namespace

extern "C" {

// The flash areas every image of this board has (the engine serves them through NVMCTRL).
extern const uint8_t kFlashArea[256];  // global: the flash-read loops name it
__attribute__((section("orvik_nvm"), used)) const uint8_t kFlashArea[256] = {1, 2, 3};

volatile uint32_t g_command, g_done;
volatile uint32_t g_result[64];
volatile uint32_t g_mode;  // 2: the SysTick handler stops SysTick (the late-arrival trials)
uint32_t g_buf[8];
volatile uint32_t g_counter, g_ticks;
volatile uint32_t g_stackedPc[256];
volatile uint32_t g_stackedCount;
volatile char g_order[8];
volatile uint32_t g_orderLen;
volatile uint32_t g_pendAt;  // mode 5: the SysTick handler pends IRQ 5 at that tick

// Cycles of `loop` iterations of "subs; bne" (3N with the movs before it), less the cost of two
// back-to-back SysTick reads.
__attribute__((noinline)) uint32_t timedLoop(uint32_t iterations) {
  uint32_t before, after, base0, base1;
  asm volatile(
      ".syntax unified\n"
      "ldr %[b0], [%[cvr]]\n"
      "ldr %[b1], [%[cvr]]\n"
      "ldr %[t0], [%[cvr]]\n"
      "movs r2, %[n]\n"
      "1: subs r2, #1\n"
      "bne 1b\n"
      "ldr %[t1], [%[cvr]]\n"
      : [b0] "=&l"(base0), [b1] "=&l"(base1), [t0] "=&l"(before), [t1] "=&l"(after)
      : [cvr] "l"(SYST_CVR), [n] "l"(iterations)
      : "r2", "cc", "memory");
  return (before - after) - (base0 - base1);
}

// The unprotected read-modify-write the race test interrupts: counter++ from the main loop.
__attribute__((naked, noinline)) void raceLoop(uint32_t, volatile uint32_t*) {
  asm volatile(
      ".syntax unified\n"
      "1: ldr r2, [r1]\n"
      "adds r2, #1\n"
      "str r2, [r1]\n"
      "subs r0, #1\n"
      "bne 1b\n"
      "bx lr\n");
}

// The same with interrupts masked around the read-modify-write.
__attribute__((naked, noinline)) void maskedLoop(uint32_t, volatile uint32_t*) {
  asm volatile(
      ".syntax unified\n"
      "1: cpsid i\n"
      "ldr r2, [r1]\n"
      "adds r2, #1\n"
      "str r2, [r1]\n"
      "cpsie i\n"
      "subs r0, #1\n"
      "bne 1b\n"
      "bx lr\n");
}

void sysTickBody(const uint32_t* frame) {
  if (g_mode == 2) reg(SYST_CSR) = 0;  // once per trial
  const uint32_t n = g_stackedCount;
  // Periods of 197 to 203 cycles in turn: the ticks fall at every phase of the loops below,
  // whatever this handler's own length.
  if (g_mode == 3) {
    reg(SYST_RVR) = 196 + n % 7;
  } else if (g_mode == 5) {  // periods of 997 to 1003 cycles, IRQ 5 pended at the last tick
    reg(SYST_RVR) = 996 + n % 7;
    if (n + 1 == g_pendAt) reg(NVIC_ISPR) = 1u << 5;
  }
  if (n < 256) g_stackedPc[n] = frame[6];
  g_stackedCount = n + 1;
  g_counter = g_counter + 1;
  g_ticks = g_ticks + 1;
}

// The frame is at MSP on entry: nothing is pushed before it is read.
__attribute__((naked)) void SysTick_Handler() {
  asm volatile(
      "mrs r0, msp\n"
      "ldr r1, =sysTickBody\n"
      "bx r1\n");
}

void order(char c) {
  const uint32_t n = g_orderLen;
  if (n < sizeof(g_order)) g_order[n] = c;
  g_orderLen = n + 1;
}

// IRQ 0 at the lowest priority pends IRQ 1 at the highest, which pre-empts it at once.
void PM_Handler() {
  order('A');
  reg(NVIC_ISPR) = 1u << 1;
  order('a');
}
void SYSCTRL_Handler() { order('B'); }

// ---- cycles of one instruction class ------------------------------------------------------
// Each returns the SysTick cycles from one CVR read to the next around its body; the body's
// own cycles are that less the figure with no body (the first read's cost).
#define TIMED(name, body)                                   \
  __attribute__((naked, noinline)) uint32_t name() {        \
    asm volatile(".syntax unified\n"                        \
                 "push {r4-r7, lr}\n"                        \
                 "ldr r7, =0xE000E018\n"                     \
                 "movs r1, #0\n"                             \
                 "ldr r4, [r7]\n" body "ldr r5, [r7]\n"      \
                 "subs r0, r4, r5\n"                         \
                 "pop {r4-r7, pc}\n"                         \
                 ".ltorg\n");                                \
  }

__attribute__((naked, noinline)) void probeReturn() { asm volatile("bx lr\n"); }
__attribute__((naked, noinline)) void probePushPop() { asm volatile("push {r4, lr}\npop {r4, pc}\n"); }

TIMED(timeNothing, "")
TIMED(timeBlBx, "bl probeReturn\n")
TIMED(timePushPop1, "push {r0}\npop {r0}\n")
TIMED(timePushPop4, "push {r0-r3}\npop {r0-r3}\n")
TIMED(timePushPop8, "push {r0-r7}\npop {r0-r7}\n")
TIMED(timeBlPopPc, "bl probePushPop\n")
TIMED(timeStmLdm3, "ldr r0, =g_buf\nstmia r0!, {r1, r2, r3}\nsubs r0, #12\nldmia r0!, {r1, r2, r3}\n")
TIMED(timeBranch, "b 1f\nnop\n1:\n")
TIMED(timeCondNotTaken, "cmp r0, r0\nbne 1f\n1:\n")
TIMED(timeCondTaken, "cmp r0, r0\nbeq 1f\nnop\n1:\n")  // over an instruction: a taken branch to the next one looks not taken
TIMED(timeMuls, "muls r0, r1\n")
TIMED(timeRamStore, "ldr r0, =g_buf\nstr r1, [r0]\n")
TIMED(timeIobusStore, "ldr r0, =0x60000018\nstr r1, [r0]\n")   // PORT OUTSET, group 0 (nothing set)
TIMED(timeApbStore, "ldr r0, =0x41004418\nstr r1, [r0]\n")     // the same register through the AHB-APB bridge
TIMED(timeIobusLoad, "ldr r0, =0x60000020\nldr r1, [r0]\n")    // PORT IN through the IOBUS
TIMED(timeLiteral, "ldr r0, =0x12345678\n")
TIMED(timeMrs, "mrs r0, primask\n")

uint32_t (*const kTimed[])() = {timeNothing, timeBlBx, timePushPop1, timePushPop4, timePushPop8, timeBlPopPc,
                                timeStmLdm3, timeBranch, timeCondNotTaken, timeCondTaken, timeMuls,
                                timeRamStore, timeIobusStore, timeApbStore, timeIobusLoad, timeLiteral,
                                timeMrs};

// ---- flash reads through the NVM cache ----------------------------------------------------
// Loops of three instructions at the start of a cache line (8 bytes): a load, subs, bne. The
// literal sits in the next line, or 64 bytes on (the same slot of the direct-mapped cache as the
// loop's own line); the flash-area read is a load from kFlashArea.
#define FLASH_LOOP(name, load, after)                          \
  __attribute__((naked, noinline)) uint32_t name(uint32_t) {    \
    asm volatile(".syntax unified\n"                            \
                 "push {r4-r7, lr}\n"                            \
                 "ldr r7, =0xE000E018\n"                         \
                 "ldr r3, =kFlashArea\n"                         \
                 "movs r2, r0\n"                                 \
                 "ldr r4, [r7]\n"                                \
                 "b 1f\n"                                        \
                 ".balign 8\n"                                   \
                 "1: " load "\n"                                 \
                 "subs r2, #1\n"                                 \
                 "bne 1b\n"                                      \
                 "b 3f\n" after                                  \
                 "3: ldr r5, [r7]\n"                             \
                 "subs r0, r4, r5\n"                             \
                 "pop {r4-r7, pc}\n"                             \
                 ".ltorg\n");                                    \
  }

FLASH_LOOP(loopLiteralNextLine, "ldr r1, 2f", ".balign 8\n2: .word 0x11111111\n")
FLASH_LOOP(loopLiteralSameSlot, "ldr r1, 2f", ".balign 8\n.space 56\n2: .word 0x22222222\n")
FLASH_LOOP(loopFlashArea, "ldr r1, [r3]", "")

// ---- exception entry, return, tail-chaining -----------------------------------------------
// The handlers of IRQ 2 and 3 read SysTick's CVR (at r1) first and last, into r8/r9 and r10/r11.
__attribute__((naked)) void WDT_Handler() {
  asm volatile("ldr r2, [r1]\nmov r8, r2\nldr r2, [r1]\nmov r9, r2\nbx lr\n");
}
__attribute__((naked)) void RTC_Handler() {
  asm volatile("ldr r2, [r1]\nmov r10, r2\nldr r2, [r1]\nmov r11, r2\nbx lr\n");
}

// Pends the interrupts in `bits` (ISPR) right after a CVR read; results: t0 (before the store),
// the handlers' reads, t3 (the first instruction after the return).
__attribute__((naked, noinline)) void pendAndTime(uint32_t /*bits*/, volatile uint32_t* /*out*/) {
  asm volatile(
      ".syntax unified\n"
      "push {r4-r7, lr}\n"
      "mov r4, r8\nmov r5, r9\nmov r6, r10\nmov r7, r11\npush {r4-r7}\n"
      "mov r12, r1\n"
      "movs r3, r0\n"
      "ldr r1, =0xE000E018\n"
      "ldr r2, =0xE000E200\n"
      "ldr r0, [r1]\n"   // t0
      "str r3, [r2]\n"   // pend: the entry follows this store
      "ldr r4, [r1]\n"   // t3, after the return
      "mov r2, r12\n"
      "str r0, [r2, #0]\n"
      "mov r3, r8\nstr r3, [r2, #4]\n"
      "mov r3, r9\nstr r3, [r2, #8]\n"
      "mov r3, r10\nstr r3, [r2, #12]\n"
      "mov r3, r11\nstr r3, [r2, #16]\n"
      "str r4, [r2, #20]\n"
      "pop {r4-r7}\nmov r8, r4\nmov r9, r5\nmov r10, r6\nmov r11, r7\n"
      "pop {r4-r7, pc}\n"
      ".ltorg\n");
}

// One late-arrival trial: SysTick (the most urgent) started with a reload of `reload`, IRQ 2
// (the least urgent) pended a fixed number of cycles later. The SysTick handler records where
// it interrupted: before the store, right after it (taken first, or arriving during the stacking
// of IRQ 2's entry), or inside IRQ 2's handler (pre-empting it).
__attribute__((naked, noinline)) void lateTrial(uint32_t /*reload*/) {
  asm volatile(
      ".syntax unified\n"
      "push {r4-r7, lr}\n"
      "ldr r1, =0xE000E010\n"
      "ldr r2, =0xE000E200\n"
      "movs r3, #4\n"
      "movs r4, #7\n"
      "movs r5, #0\n"
      "str r5, [r1]\n"      // SysTick off
      "str r0, [r1, #4]\n"  // RVR
      "str r5, [r1, #8]\n"  // CVR cleared
      "str r4, [r1]\n"      // on, interrupt, processor clock
      "str r3, [r2]\n"      // pend IRQ 2
      ".global lateAfterStore\n"
      ".type lateAfterStore, %function\n"
      "lateAfterStore: nop\nnop\nnop\nnop\nnop\nnop\nnop\nnop\nnop\nnop\n"
      "pop {r4-r7, pc}\n"
      ".ltorg\n");
}
extern "C" void lateAfterStore();

// Waits for IRQ 5 to be pending (it stays disabled): a load of ISPR, a test, a branch back.
__attribute__((naked, noinline)) void pollPending(uint32_t /*mask*/) {
  asm volatile(
      ".syntax unified\n"
      "ldr r2, =0xE000E200\n"
      ".global pollPendingLoop\n"
      ".type pollPendingLoop, %function\n"
      "pollPendingLoop: ldr r3, [r2]\n"
      "tst r3, r0\n"
      "beq pollPendingLoop\n"
      "bx lr\n"
      ".ltorg\n");
}
extern "C" void pollPendingLoop();

// The same wait counting its iterations: each one differs from the one before.
__attribute__((naked, noinline)) uint32_t countPending(uint32_t /*mask*/) {
  asm volatile(
      ".syntax unified\n"
      "ldr r2, =0xE000E200\n"
      "movs r1, #0\n"
      "1: adds r1, #1\n"
      "ldr r3, [r2]\n"
      "tst r3, r0\n"
      "beq 1b\n"
      "movs r0, r1\n"
      "bx lr\n"
      ".ltorg\n");
}

__attribute__((noinline)) void runInvalid() { asm volatile(".inst.w 0xfbb0f0f1\n" ::: "r0"); }  // udiv r0, r0, r1
__attribute__((noinline)) uint32_t readUnmapped() { return reg(0x30000000); }
uint32_t g_words[2];
__attribute__((noinline)) uint32_t readUnaligned() {  // a word load from RAM one byte off
  uint32_t v;
  asm volatile("ldr %0, [%1, #0]\n" : "=l"(v) : "l"(reinterpret_cast<uintptr_t>(g_words) + 1u) : "memory");
  return v;
}

void startSysTick(uint32_t reload, bool interrupt) {
  reg(SYST_CSR) = 0;
  reg(SYST_RVR) = reload;
  reg(SYST_CVR) = 0;
  reg(SYST_CSR) = 5u | (interrupt ? 2u : 0u);
}

void run(uint32_t command) {
  switch (command) {
    case 1:  // instruction timing, zero wait states
      startSysTick(0xFFFFFF, false);
      g_result[0] = timedLoop(100);
      break;
    case 2: {  // one wait state: cache off, then on
      startSysTick(0xFFFFFF, false);
      const uint32_t saved = reg(NVMCTRL_CTRLB);
      reg(NVMCTRL_CTRLB) = (saved & ~0x1Eu) | (1u << 1) | (1u << 18);
      g_result[0] = timedLoop(100);
      reg(NVMCTRL_CTRLB) = (saved & ~(0x1Eu | (1u << 18))) | (1u << 1);
      g_result[1] = timedLoop(100);
      reg(NVMCTRL_CTRLB) = saved;
      break;
    }
    case 3:  // SysTick about every 200 cycles against an unprotected counter++
    case 4:  // ... and against one with interrupts masked around it
      g_counter = 0;
      g_ticks = 0;
      g_stackedCount = 0;
      reg(SCB_SHPR3) = 0;
      g_mode = 3;
      startSysTick(199, true);
      if (command == 3) raceLoop(20000, &g_counter);
      else maskedLoop(20000, &g_counter);
      reg(SYST_CSR) = 0;
      g_mode = 0;
      g_result[0] = g_counter;
      g_result[1] = g_ticks;
      break;
    case 5:  // nested priorities
      g_orderLen = 0;
      reg(NVIC_IPR0) = 0x000000C0u;  // IRQ 0 priority 3, IRQ 1 priority 0
      reg(NVIC_ISER) = 3u;
      reg(NVIC_ISPR) = 1u;
      order('m');
      reg(NVIC_ICER) = 3u;
      break;
    case 6: {  // WFI: ten SysTick periods of 1000 cycles asleep
      g_ticks = 0;
      startSysTick(999, true);
      while (g_ticks < 10) asm volatile("wfi");
      reg(SYST_CSR) = 0;
      g_result[0] = g_ticks;
      break;
    }
    case 7:
      runInvalid();
      break;
    case 10:  // one of each instruction class, zero wait states
      startSysTick(0xFFFFFF, false);
      for (uint32_t i = 0; i < sizeof(kTimed) / sizeof(kTimed[0]); ++i) g_result[i] = kTimed[i]();
      break;
    case 11: {  // flash reads at one wait state, cache on then off: 100 and 200 iterations each
      startSysTick(0xFFFFFF, false);
      const uint32_t saved = reg(NVMCTRL_CTRLB);
      uint32_t (*const loops[])(uint32_t) = {loopLiteralNextLine, loopLiteralSameSlot, loopFlashArea};
      for (uint32_t off = 0; off < 2; ++off) {
        reg(NVMCTRL_CTRLB) = (saved & ~(0x1Eu | (1u << 18))) | (1u << 1) | (off << 18);
        for (uint32_t l = 0; l < 3; ++l) {
          loops[l](100);  // both runs below start with the lines this one leaves in the cache
          g_result[off * 6 + l * 2] = loops[l](100);
          g_result[off * 6 + l * 2 + 1] = loops[l](200);
        }
      }
      reg(NVMCTRL_CTRLB) = saved;
      break;
    }
    case 12: {  // exception entry and return (IRQ 3), then tail-chaining (IRQ 2 then 3)
      startSysTick(0xFFFFFF, false);
      reg(NVIC_IPR0) = 0;
      reg(NVIC_ISER) = 0xCu;
      pendAndTime(1u << 3, &g_result[0]);
      pendAndTime((1u << 2) | (1u << 3), &g_result[8]);
      reg(NVIC_ICER) = 0xCu;
      break;
    }
    case 13: {  // late arrival: a trial per reload value
      g_mode = 2;
      reg(SCB_SHPR3) = 0;               // SysTick priority 0
      reg(NVIC_IPR0) = 0x00C00000u;     // IRQ 2 priority 3
      reg(NVIC_ISER) = 1u << 2;
      for (uint32_t r = 0; r < 48; ++r) {
        g_stackedCount = 0;
        lateTrial(r + 1);
        reg(SYST_CSR) = 0;
        g_result[r] = g_stackedCount != 0 ? g_stackedPc[0] : 0;
      }
      reg(NVIC_ICER) = 1u << 2;
      g_mode = 0;
      break;
    }
    case 14:  // a poll loop on ISPR while SysTick interrupts about every 1000 cycles, until its
    case 15:  // 100th tick pends IRQ 5; the same loop counting its iterations
      g_ticks = 0;
      g_stackedCount = 0;
      reg(SCB_SHPR3) = 0;
      reg(NVIC_ICPR) = 1u << 5;
      g_mode = 5;
      g_pendAt = 100;
      startSysTick(999, true);
      if (command == 14) pollPending(1u << 5);
      else g_result[1] = countPending(1u << 5);
      g_result[0] = g_ticks;
      g_result[2] = reg(SYST_CVR);
      reg(SYST_CSR) = 0;
      g_pendAt = 0;
      g_mode = 0;
      reg(NVIC_ICPR) = 1u << 5;
      break;
    case 8:
      g_result[0] = readUnmapped();
      break;
    case 9:
      g_result[0] = readUnaligned();
      break;
    default:
      break;
  }
}

[[noreturn]] void coreMain() {
  for (;;) {
    const uint32_t c = g_command;
    if (c == 0) continue;
    g_command = 0;
    run(c);
    g_done = c;
  }
}

}  // extern "C"
