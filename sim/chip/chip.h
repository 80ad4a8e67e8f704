// The virtual SAMD21G18A: the bus, virtual time, interrupt dispatch, and the peripheral models.
//
// Firmware runs on its own stack (see cpu.h). Every register access it makes lands in
// Chip::read/write, which charges the access's time, fires due events, takes pending interrupts
// by priority (calling the firmware's handler right there, on the firmware's stack, so handlers
// nest as on the chip) and hands control back to the scenario runner when virtual time reaches
// the run target.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "include/sim_poll.h"
#include "peripheral.h"
#include "processor.h"
#include "scheduler.h"
#include "sim_time.h"

// The inline spending budget of the host image (see reg_access_impl.h).
extern "C" int64_t simCpuBudget;

namespace sim {

class Chip;
// The chip whose firmware is running: register accesses and the budget belong to it.
extern Chip* g_chip;
inline Chip* activeChip() { return g_chip; }

class Adc;
class BusTrace;
class Cpu;
class Eic;
class Evsys;
class Gclk;
class Nvic;
class Nvmctrl;
class NvmCalibration;
class Pm;
class Port;
class Sercom;
class Tc;
class Tcc;
class SysTick;
class Sysctrl;
class UsbDevice;

enum class ResetCause { PowerOn, System, External, Brownout, Watchdog };

class Chip {
 public:
  Chip();
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // ---- time ------------------------------------------------------------------------------
  Nanos now() const { return now_; }
  Scheduler& scheduler() { return sched_; }
  uint32_t cpuHz() const { return cpuHz_; }
  // The processor clock changed (generator 0 or the CPU divider): recomputes the cycle time.
  void setCpuHz(uint32_t hz);
  // Processor work of `cycles` at the current clock: time passes, events and interrupts are due.
  void spend(uint32_t cycles) {
    absorbBudget();
    spendNoService(cycles);
    if (now_ >= serviceAt_) service();
  }
  // Cycles the firmware spent inline against the budget (simCpuBudget), and the reads the host
  // image answered, become time.
  void absorbBudget() {
    if (activeChip() == this && (budgetSet_ != simCpuBudget || pollArmed_)) absorbSlow();
  }
  // absorbBudget() and disarmPoll() at once, as an access begins.
  void absorbAndDisarm() {
    if (activeChip() == this && (budgetSet_ != simCpuBudget || pollArmed_)) absorbSlow();
    if (pollArmed_) {
      simPoll.bytes = 0;
      pollArmed_ = false;
    }
  }
  // Sets the budget to the cycles left until the chip must look again.
  void setBudget();
  void spendNoService(uint32_t cycles) {
    const uint64_t acc = frac_ + static_cast<uint64_t>(cycles) * nsPerCycleQ32_;
    now_ += acc >> 32;
    frac_ = acc & 0xFFFFFFFFu;
  }
  // The processor's time to the fraction of a nanosecond (2^-32 ns), to count cycles from.
  struct Instant {
    Nanos ns;
    uint64_t frac;
  };
  Instant instant() const { return {now_, frac_}; }
  // Processor cycles from `from` to now, a part cycle (a stall that ends between clock edges)
  // counted whole: a processor that charges these never runs past a deadline the chip's time
  // has not reached, however the time was split among the chip's looks.
  uint64_t cyclesSince(Instant from) const {
    if (nsPerCycleQ32_ == 0 || now_ < from.ns) return 0;
    const Nanos dt = now_ - from.ns;
    if (dt < (Nanos{1} << 30)) {  // an access, a stall: in 64 bits
      const uint64_t q = (static_cast<uint64_t>(dt) << 32) + frac_ - from.frac;
      return (q + nsPerCycleQ32_ - 1) / nsPerCycleQ32_;
    }
    const __int128 q = (static_cast<__int128>(dt) << 32) + static_cast<__int128>(frac_) - static_cast<__int128>(from.frac);
    return static_cast<uint64_t>((q + static_cast<__int128>(nsPerCycleQ32_) - 1) / static_cast<__int128>(nsPerCycleQ32_));
  }
  // `c` moved on by `cycles` as spendNoService would move the chip's time: to reckon ahead exactly.
  Instant after(Instant c, uint32_t cycles) const {
    const uint64_t acc = c.frac + static_cast<uint64_t>(cycles) * nsPerCycleQ32_;
    return {c.ns + (acc >> 32), acc & 0xFFFFFFFFu};
  }
  // The instant at or after which the next access calls service() (events, run target).
  Nanos nextServiceTime() const { return serviceAt_; }
  // The bus is held until `until` (a write to a register still synchronising, for one).
  void stallUntil(Nanos until) {
    if (until > now_) now_ = until;
  }
  // The processor cannot fetch an instruction until `until` (flash busy with a command): time
  // moves on with every event on the way, and the runner gets its turns, but no code runs and
  // no interrupt is taken until then. Only while firmware runs on the processor; an access
  // from a test rig has no processor to hold.
  void holdProcessorUntil(Nanos until);
  bool processorRunsFirmware() const;
  // Something changed that may make an interrupt takeable or an event earlier: look at the next
  // access point.
  void poke();
  void eventArmedEarlier(Nanos when);

  // ---- bus -------------------------------------------------------------------------------
  uint32_t read(uint32_t addr, unsigned bytes);
  // With reportReadHolds on, after each read: until when reading that register again gives the
  // same value with no effect (the model's readHoldsUntil, asked at the read's instant; 0 when
  // the access passed service() and so may have changed what it says).
  void reportReadHolds(bool on) { reportHolds_ = on; }
  Nanos lastReadHoldsUntil() const { return lastHolds_; }
  // Cost of one access to `addr`, in processor cycles.
  uint32_t accessCycles(uint32_t addr) const;
  void write(uint32_t addr, uint32_t value, unsigned bytes);
  // The model at an address, or null.
  Peripheral* peripheralAt(uint32_t addr) const {
    const uint32_t bridge = addr >> 24;
    if (bridge >= 0x40 && bridge <= 0x42) return apb_[bridge - 0x40][(addr >> 10) & 63];
    if (bridge == (instances::PORT_IOBUS.base >> 24) && iobus_ != nullptr && addr - iobus_->base() < iobus_->size()) {
      return iobus_;  // the single-cycle port, which the firmware writes in its hottest paths
    }
    return peripheralOffApb(addr);
  }
  // Every access and exception from now on goes to `trace` too (null: none). The trace
  // outlives its use here.
  void setBusTrace(BusTrace* trace) {
    disarmPoll();
    trace_ = trace;
  }
  BusTrace* busTrace() const { return trace_; }
  // Called by the NVIC at exception entry and exit (both engines pass there).
  void traceException(int exception, bool entry);

  // ---- interrupts ------------------------------------------------------------------------
  Nvic& nvic() { return *nvic_; }
  // Handler for an exception number (15 SysTick, 16 + n for IRQ n); null means none.
  using Handler = void (*)();
  void setHandler(int exception, Handler h) { handlers_.at(static_cast<size_t>(exception)) = h; }
  void clearHandlers() { handlers_.fill(nullptr); }
  bool primask() const { return primask_; }
  void setPrimask(bool masked);
  // WFI: sleeps until an interrupt is pending.
  void waitForInterrupt();

  // ---- models ----------------------------------------------------------------------------
  Pm& pm() { return *pm_; }
  Gclk& gclk() { return *gclk_; }
  Sysctrl& sysctrl() { return *sysctrl_; }
  Port& port() { return *port_; }
  Eic& eic() { return *eic_; }
  Evsys& evsys() { return *evsys_; }
  Nvmctrl& nvmctrl() { return *nvmctrl_; }
  Adc& adc() { return *adc_; }
  SysTick& systick() { return *systick_; }
  Sercom& sercom(unsigned n) { return *sercoms_.at(n); }
  Tcc& tcc(unsigned n) { return *tccs_.at(n); }
  // n = 3, 4 or 5.
  Tc& tc(unsigned n) { return *tcs_.at(n - instances::kFirstTc); }
  UsbDevice& usb() { return *usb_; }
  // Registers a model on the bus (the chip owns it).
  template <typename T>
  T& add(std::unique_ptr<T> p) {
    T& ref = *p;
    map(ref);
    owned_.push_back(std::move(p));
    return ref;
  }

  // ---- run control -----------------------------------------------------------------------
  void attachCpu(Processor* cpu) { cpu_ = cpu; }
  Processor* cpu() const { return cpu_; }
  // The firmware runs until virtual time reaches `target` (set by the runner before a run).
  void setRunTarget(Nanos target) {
    runTarget_ = target;
    poke();
  }
  Nanos runTarget() const { return runTarget_; }
  // With no firmware running (power off, boot loader): time moves to `t`, firing events on the way.
  void advanceIdle(Nanos t) {
    while (sched_.nextTime() <= t) {
      if (sched_.nextTime() > now_) now_ = sched_.nextTime();
      sched_.fireDue(now_);
    }
    if (t > now_) now_ = t;
  }
  // Resets every peripheral to its reset state; time, the world and the flash carry on.
  void resetPeripherals(ResetCause cause);
  ResetCause lastResetCause() const { return resetCause_; }
  // From firmware context: a reset request (AIRCR, watchdog). The firmware does not continue.
  [[noreturn]] void requestReset(ResetCause cause);
  // From firmware context: a firmware fault the models caught. Stops the board.
  [[noreturn]] void fault(const std::string& message);
  // Power is gone (the rail collapsed, or a power cut was injected). From firmware context the
  // firmware stops at once (the run ends with StopReason::PowerOff); otherwise it returns.
  void powerLost();
  const std::string& faultMessage() const { return faultMessage_; }
  // Register accesses since power-on (for benchmarks), the polls the host image answered too.
  uint64_t accessCount() const { return accesses_ + (pollArmed_ ? simPoll.hits : 0); }
  // Reads of a poll the processor model charged without making them (each exactly as one made
  // here would have gone), counted as accesses.
  void countSkippedReads(uint64_t n) { accesses_ += n; }
  // Of those, the reads the host image answered itself (a poll whose value could not change).
  uint64_t answeredReads() const { return answered_ + (pollArmed_ ? simPoll.hits : 0); }
  // Whether a register the firmware polls may be answered inside the host image (on by
  // default; off, every read reaches the model, for comparing the two).
  void setPollAnswering(bool on) {
    disarmPoll();
    pollAnswering_ = on;
  }
  // The poll the host image answers ends (its reads are counted first). Also when another
  // chip becomes the active one.
  void disarmPoll() {
    if (!pollArmed_) return;
    absorbBudget();
    simPoll.bytes = 0;
    pollArmed_ = false;
  }
  // Grows whenever the firmware reaches the simulator (an access, a spent budget, a WFI); read
  // from another thread by the stuck-firmware guard.
  uint64_t progress() const { return progress_.load(std::memory_order_relaxed); }

  // Cost of one access, in processor cycles, by region.
  static constexpr uint32_t kApbAccessCycles = 6;
  static constexpr uint32_t kIobusAccessCycles = 1;  // the single-cycle I/O port: loads and stores in one cycle
  static constexpr uint32_t kPpbAccessCycles = 4;
  static constexpr uint32_t kExceptionEntryCycles = 15;
  static constexpr uint32_t kExceptionExitCycles = 13;

 private:
  friend class Cpu;
  void map(Peripheral& p);
  Peripheral* peripheralOffApb(uint32_t addr) const;
  void service();
  void takeInterrupts();
  // Whether reads may be answered in the host image now: its firmware runs on this chip (any
  // return to it passes service() or a new run, which disarm), and no trace must see each one.
  bool answersPolls() const {
    return pollAnswering_ && trace_ == nullptr && cpu_ != nullptr && activeChip() == this && cpuHz_ != 0;
  }
  void armPoll(uint32_t addr, unsigned bytes, uint32_t value, uint32_t cycles, Nanos holdsUntil);
  void absorbSlow();
  // spend() for an access, whose entry has absorbed the budget already.
  void spendAccess(uint32_t cycles) {
    spendNoService(cycles);
    if (now_ >= serviceAt_) service();
  }
  void anticipatePoll(Peripheral& p);
  // The model an access goes to; a misaligned, unmapped or unclocked access faults.
  __attribute__((always_inline)) Peripheral& target(uint32_t addr, unsigned bytes, bool write, uint32_t value);
  // Whole processor cycles in `dt`, at most a second's worth (a budget never looks further).
  // In 64 bits: a second's nanoseconds times a clock below 2^32 Hz fits.
  int64_t cyclesWithin(Nanos dt) const {
    return static_cast<int64_t>(std::min<Nanos>(dt, kSec) * cpuHz_ / kSec);
  }

  Nanos now_ = 0;
  uint64_t frac_ = 0;
  uint64_t nsPerCycleQ32_ = 0;
  uint32_t cpuHz_ = 0;
  Nanos serviceAt_ = 0;
  int64_t budgetSet_ = 0;  // simCpuBudget as last set, while this chip is the active one
  Nanos runTarget_ = 0;
  Scheduler sched_;
  bool primask_ = false;
  uint64_t accesses_ = 0;
  uint64_t answered_ = 0;
  uint64_t services_ = 0;      // service() calls: something may have changed
  uint64_t lastRead_ = 0;      // the last read, or the register armed since: (bytes << 32) | address
  uint32_t lastValue_ = 0;     // and the value it gave
  bool pollArmed_ = false;     // simPoll is this chip's
  bool pollAnswering_ = true;
  bool reportHolds_ = false;
  Nanos lastHolds_ = 0;
  std::atomic<uint64_t> progress_{0};
  // Only the simulator's thread moves it (the guard only reads): a plain store, not a locked
  // read-modify-write.
  void noteProgress() { progress_.store(progress_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  uint64_t exceptionsTaken_ = 0;
  ResetCause resetCause_ = ResetCause::PowerOn;
  std::string faultMessage_;
  Processor* cpu_ = nullptr;
  BusTrace* trace_ = nullptr;

  // Peripheral slots of 1 KiB on the three APB bridges (0x40, 0x41, 0x42).
  std::array<std::array<Peripheral*, 64>, 3> apb_{};
  Peripheral* iobus_ = nullptr;                          // PORT on the IOBUS
  std::vector<std::pair<uint32_t, Peripheral*>> other_;  // flash, calibration area
  std::array<Handler, 16 + 32> handlers_{};
  std::vector<std::unique_ptr<Peripheral>> owned_;

  Pm* pm_ = nullptr;
  Gclk* gclk_ = nullptr;
  Sysctrl* sysctrl_ = nullptr;
  Port* port_ = nullptr;
  Eic* eic_ = nullptr;
  Evsys* evsys_ = nullptr;
  Nvmctrl* nvmctrl_ = nullptr;
  Adc* adc_ = nullptr;
  SysTick* systick_ = nullptr;
  Nvic* nvic_ = nullptr;
  std::array<Sercom*, instances::SERCOM.size()> sercoms_{};
  std::array<Tcc*, instances::TCC.size()> tccs_{};
  std::array<Tc*, instances::TC.size()> tcs_{};
  UsbDevice* usb_ = nullptr;
};

}  // namespace sim
