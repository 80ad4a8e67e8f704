#include "chip.h"
#include "hex.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "adc.h"
#include "bus_trace.h"
#include "cpu.h"
#include "eic.h"
#include "evsys.h"
#include "gclk.h"
#include "nvic.h"
#include "nvm_calibration.h"
#include "nvmctrl.h"
#include "pm.h"
#include "port.h"
#include "sercom.h"
#include "sysctrl.h"
#include "systick.h"
#include "tc.h"
#include "tcc.h"
#include "usb_device.h"

namespace sim {

void Peripheral::misuse(const std::string& what) const {
  chip_.fault(std::string(name()) + ": " + what);
}

Nanos Peripheral::statusNow(uint32_t& offset, unsigned& bytes, uint32_t& value) {
  const Nanos holds = statusRegister(offset, bytes);
  if (holds > chip_.now()) value = read(offset, bytes);
  return holds;
}

void Peripheral::setIrqLine(bool level) const {
  if (instance_.irq >= 0) chip_.nvic().setLine(instance_.irq, level);
}

uint64_t Peripheral::gclkHz() const { return instance_.gclk >= 0 ? chip_.gclk().channelHz(static_cast<unsigned>(instance_.gclk)) : 0; }

Chip::Chip() {
  sched_.onEarliest([this](Nanos when) { eventArmedEarlier(when); });
  nvic_ = &add(std::make_unique<Nvic>(*this));
  systick_ = &add(std::make_unique<SysTick>(*this));
  pm_ = &add(std::make_unique<Pm>(*this));
  sysctrl_ = &add(std::make_unique<Sysctrl>(*this));
  gclk_ = &add(std::make_unique<Gclk>(*this));
  eic_ = &add(std::make_unique<Eic>(*this));
  nvmctrl_ = &add(std::make_unique<Nvmctrl>(*this));
  add(std::make_unique<FlashArray>(*this, *nvmctrl_));
  port_ = &add(std::make_unique<Port>(*this));
  adc_ = &add(std::make_unique<Adc>(*this));
  add(std::make_unique<NvmCalibration>(*this));
  for (unsigned n = 0; n < sercoms_.size(); ++n) sercoms_[n] = &add(std::make_unique<Sercom>(*this, n));
  for (unsigned n = 0; n < tccs_.size(); ++n) tccs_[n] = &add(std::make_unique<Tcc>(*this, n));
  for (unsigned i = 0; i < tcs_.size(); ++i) tcs_[i] = &add(std::make_unique<Tc>(*this, instances::kFirstTc + i));
  evsys_ = &add(std::make_unique<Evsys>(*this));
  // Event routes, numbered from each instance's first generator and user: the EIC's lines
  // (EXTINT n), each TCC's outputs (OVF, TRG, CNT, MCx) and its inputs EV0/EV1.
  const unsigned eicGen = static_cast<unsigned>(instances::EIC.eventGen);
  eic_->setEventSink([this, eicGen](unsigned line, EventEdge e) { evsys_->generate(eicGen + line, e); });
  for (Tcc* t : tccs_) {
    const unsigned gen = static_cast<unsigned>(t->instance().eventGen);
    const unsigned user = static_cast<unsigned>(t->instance().eventUser);
    t->setEventSink([this, gen](unsigned out, EventEdge e) { evsys_->generate(gen + out, e); });
    evsys_->attachUser(user, [t](EventEdge e) { t->eventInput(0, e); });
    evsys_->attachUser(user + 1, [t](EventEdge e) { t->eventInput(1, e); });
  }
  usb_ = &add(std::make_unique<UsbDevice>(*this));
  setCpuHz(1000000);
  resetPeripherals(ResetCause::PowerOn);
  // The EIC sees every pin that has a line, whenever it is routed to function A.
  for (PinId p = 0; p < kPinCount; ++p) {
    const PinFunctions& f = pinFunctions(p);
    if (f.extint >= 0 && f.extint < 16) port_->addListener(p, eic_);
  }
}

// The models' timers leave the scheduler as the models go, before it goes itself.
Chip::~Chip() { disarmPoll(); }

void Chip::map(Peripheral& p) {
  const uint32_t bridge = p.base() >> 24;
  if (bridge >= 0x40 && bridge <= 0x42) {
    for (uint32_t a = p.base(); a < p.base() + p.size(); a += 0x400) apb_[bridge - 0x40][(a >> 10) & 63] = &p;
  } else if (p.base() == instances::PORT_IOBUS.base) {
    iobus_ = &p;
  } else if (p.base() != instances::NVIC.base && p.base() != instances::SYSTICK.base) {
    other_.emplace_back(p.base(), &p);
  }
}

Peripheral* Chip::peripheralOffApb(uint32_t addr) const {
  const uint32_t bridge = addr >> 24;
  if (bridge == (instances::PORT_IOBUS.base >> 24)) {
    return iobus_ != nullptr && addr - iobus_->base() < iobus_->size() ? iobus_ : nullptr;
  }
  if ((addr >> 12) == (instances::NVIC.base >> 12)) {
    if (addr >= instances::SYSTICK.base && addr < instances::SYSTICK.base + instances::SYSTICK.size) return systick_;
    if (addr >= instances::NVIC.base + 0x100) return nvic_;  // NVIC from 0xE000E100, SCB at 0xE000ED00
    return nullptr;
  }
  for (const auto& [base, p] : other_) {
    if (addr >= base && addr < base + p->size()) return p;
  }
  return nullptr;
}

uint32_t Chip::accessCycles(uint32_t addr) const {
  const uint32_t top = addr >> 24;
  if (top == 0x60) return kIobusAccessCycles;
  if (top == 0xE0) return kPpbAccessCycles;
  return kApbAccessCycles;
}

namespace {
[[noreturn]] __attribute__((noinline, cold)) void misaligned(Chip& chip, uint32_t addr, unsigned bytes) {
  chip.fault("unaligned " + std::to_string(bytes) + "-byte access at " + hex(addr) + " (a HardFault on the Cortex-M0+)");
}
inline void checkAlignment(Chip& chip, uint32_t addr, unsigned bytes) {
  if ((bytes != 1 && bytes != 2 && bytes != 4) || (addr & (bytes - 1)) != 0) misaligned(chip, addr, bytes);
}
[[noreturn]] __attribute__((noinline, cold)) void unmapped(Chip& chip, uint32_t addr, bool write, uint32_t value) {
  chip.fault(write ? "write of " + hex(value) + " to unmapped address " + hex(addr) + " (bus error)"
                   : "read of unmapped address " + hex(addr) + " (bus error)");
}
[[noreturn]] __attribute__((noinline, cold)) void unclocked(Chip& chip, const Peripheral& p, uint32_t addr, bool write) {
  chip.fault(std::string(write ? "write to " : "read of ") + p.name() + " at " + hex(addr) + " while its APB clock is off in PM");
}
}  // namespace

inline Peripheral& Chip::target(uint32_t addr, unsigned bytes, bool write, uint32_t value) {
  checkAlignment(*this, addr, bytes);
  Peripheral* p = peripheralAt(addr);
  if (p == nullptr) unmapped(*this, addr, write, value);
  if (!pm_->apbClocked(*p)) unclocked(*this, *p, addr, write);
  return *p;
}

uint32_t Chip::read(uint32_t addr, unsigned bytes) {
  absorbAndDisarm();
  Peripheral& p = target(addr, bytes, false, 0);
  ++accesses_;
  if (now_ >= sched_.nextTime()) sched_.fireDue(now_);
  const Nanos at = now_;
  // A read that found what the last read of the register found is a poll still waiting: if
  // the model says the value holds, the next reads are answered without it (asked now, at the
  // instant of this read). A read that found something new usually ends its poll.
  Nanos holds = 0;
  const uint32_t v = p.readHolding(addr - p.base(), bytes, holds);
  const uint64_t key = static_cast<uint64_t>(bytes) << 32 | addr;
  const bool again = key == lastRead_ && v == lastValue_;
  lastRead_ = key;
  lastValue_ = v;
  const bool answering = answersPolls();
  if (!answering && !reportHolds_) holds = 0;  // kept only for a poll answered here or a processor that asked
  if (trace_ != nullptr) trace_->access(at, processorRunsFirmware(), p, addr, bytes, false, v);
  const uint32_t cycles = accessCycles(addr);
  const uint64_t services = services_;
  spendAccess(cycles);
  const bool quiet = services == services_;  // nothing has happened since the read
  lastHolds_ = quiet ? holds : 0;
  if (answering && quiet) {
    if (holds == 0) {
      if (p.hasStatusRegister()) anticipatePoll(p);
    } else if (again) {
      armPoll(addr, bytes, v, cycles, holds);
    }
  }
  return v;
}

// After an access to a block whose driver polls its status register next, that register is
// answered in the image as a poll of it would be. Read now, at the instant the next read
// could come first.
void Chip::anticipatePoll(Peripheral& p) {
  uint32_t offset = 0, v = 0;
  unsigned bytes = 0;
  const Nanos holds = p.statusNow(offset, bytes, v);
  if (holds <= now_) return;
  const uint32_t addr = p.base() + offset;
  lastRead_ = static_cast<uint64_t>(bytes) << 32 | addr;
  lastValue_ = v;
  armPoll(addr, bytes, v, accessCycles(addr), holds);
}

// The host image answers the next reads of this register itself: each answered read costs
// what a read here costs, so time moves exactly as if every read had come here. Answered reads
// must fall before the value could change (`holdsUntil`) and before the next event (a read
// here would fire it first), and the time after each must stay short of the point where the
// chip has to look at interrupts and the run target (a read here would look there). Like a
// read here, an answered one leaves the inline budget alone: the firmware's own inline
// spending reaches the chip exactly when it would have. So the image keeps a credit of its
// own, in cycles, that both its answered reads and its inline spending since now use up.
void Chip::armPoll(uint32_t addr, unsigned bytes, uint32_t value, uint32_t cycles, Nanos holdsUntil) {
  const Nanos readBy = std::min(holdsUntil, sched_.nextTime());
  if (readBy <= now_ || serviceAt_ <= now_) return;
  // Cycles from now the time after an answered read must stay below.
  const int64_t limit = std::min(cyclesWithin(readBy - now_) + cycles, cyclesWithin(serviceAt_ - now_));
  if (limit <= static_cast<int64_t>(cycles)) return;  // not one more read would be answered
  simPoll.addr = addr;
  simPoll.bytes = bytes;
  simPoll.value = value;
  simPoll.cycles = cycles;
  simPoll.hits = 0;
  // A read is answered while credit + simCpuBudget > 0: while the cycles used since now, with
  // that read's, stay below the limit.
  simPoll.credit = limit - cycles - simCpuBudget;
  pollArmed_ = true;
}

void Chip::write(uint32_t addr, uint32_t value, unsigned bytes) {
  absorbAndDisarm();
  lastRead_ = 0;
  Peripheral& p = target(addr, bytes, true, value);
  ++accesses_;
  if (now_ >= sched_.nextTime()) sched_.fireDue(now_);
  if (trace_ != nullptr) trace_->access(now_, processorRunsFirmware(), p, addr, bytes, true, value);
  p.write(addr - p.base(), value, bytes);
  const uint64_t services = services_;
  spendAccess(accessCycles(addr));
  if (p.hasStatusRegister() && services == services_ && answersPolls()) anticipatePoll(p);
}

void Chip::traceException(int exception, bool entry) {
  if (trace_ != nullptr) trace_->exception(now_, exception, entry);
}

bool Chip::processorRunsFirmware() const { return cpu_ != nullptr && cpu_->executing(); }

void Chip::holdProcessorUntil(Nanos until) {
  absorbBudget();
  disarmPoll();
  while (now_ < until) {
    noteProgress();
    if (now_ >= runTarget_ && cpu_->inFirmware()) {  // the host engine can hand the runner its turn
      cpu_->yieldToRunner();
      continue;
    }
    Nanos next = std::min(sched_.nextTime(), until);
    if (runTarget_ > now_) next = std::min(next, runTarget_);
    if (next > now_) now_ = next;
    sched_.fireDue(now_);
  }
  poke();
}

void Chip::absorbSlow() {
  int64_t used = budgetSet_ - simCpuBudget;
  if (pollArmed_ && simPoll.hits != 0) {
    used += static_cast<int64_t>(simPoll.hits * simPoll.cycles);
    accesses_ += simPoll.hits;
    answered_ += simPoll.hits;
    simPoll.hits = 0;
  }
  if (used != 0) {
    spendNoService(static_cast<uint32_t>(used));
    budgetSet_ = simCpuBudget;
  }
}

void Chip::setBudget() {
  if (activeChip() != this) return;
  simCpuBudget = budgetSet_ = serviceAt_ > now_ && cpuHz_ != 0 ? cyclesWithin(serviceAt_ - now_) : 0;
}

// A model armed an event before the chip's next look (a counter that starts watching its
// overflow when its interrupt is enabled, say): the chip looks then, at the access that reaches
// it, as it does for an event armed in time, and no poll is answered past it. Otherwise whether
// it fired there would depend on some other event having made the chip look meanwhile (a trace
// row, for one).
void Chip::eventArmedEarlier(Nanos when) {
  if (when >= serviceAt_) return;
  absorbBudget();
  disarmPoll();
  serviceAt_ = when;
  setBudget();
}

void Chip::poke() {
  absorbBudget();
  disarmPoll();
  serviceAt_ = 0;
  setBudget();
}

void Chip::setCpuHz(uint32_t hz) {
  if (hz == cpuHz_) return;
  absorbBudget();
  cpuHz_ = hz;
  nsPerCycleQ32_ = hz == 0 ? 0 : static_cast<uint64_t>((static_cast<unsigned __int128>(1000000000u) << 32) / hz);
  if (systick_ != nullptr) systick_->cpuClockChanged();
  poke();
}

void Chip::setPrimask(bool masked) {
  absorbBudget();
  disarmPoll();
  primask_ = masked;
  // CPSIE takes a pending interrupt right after it, as the core does.
  if (!masked) {
    poke();
    spend(1);
  }
}

void Chip::service() {
  noteProgress();
  ++services_;
  disarmPoll();
  for (;;) {
    sched_.fireDue(now_);
    takeInterrupts();
    if (now_ >= runTarget_ && cpu_ != nullptr && cpu_->inFirmware()) {
      cpu_->yieldToRunner();
      continue;  // resumed with a new target: fire what became due meanwhile
    }
    break;
  }
  serviceAt_ = std::min(sched_.nextTime(), runTarget_);
  // Handlers that ran, and the runner if it had a turn, may have changed what a poll armed
  // meanwhile would answer.
  disarmPoll();
  lastRead_ = 0;
  setBudget();
}

void Chip::takeInterrupts() {
  if (cpu_ == nullptr || !cpu_->inFirmware()) return;
  for (;;) {
    const int exception = nvic_->takeable(primask_);
    if (exception < 0) return;
    Handler h = handlers_.at(static_cast<size_t>(exception));
    if (h == nullptr) {
      fault("interrupt " + std::to_string(exception - 16) + " (exception " + std::to_string(exception) +
            ") was taken but the firmware has no handler for it");
    }
    nvic_->enter(exception);
    ++exceptionsTaken_;
    spendNoService(kExceptionEntryCycles);
    h();  // its own accesses fire events and let more urgent interrupts pre-empt it
    spendNoService(kExceptionExitCycles);
    nvic_->exit(exception);
    sched_.fireDue(now_);
  }
}

void Chip::waitForInterrupt() {
  absorbBudget();
  disarmPoll();
  const uint64_t takenBefore = exceptionsTaken_;
  for (;;) {
    // Wakes on a pending interrupt, even a masked one, and after any handler has run.
    if (nvic_->anyPendingEnabled() || exceptionsTaken_ != takenBefore) break;
    const Nanos next = std::min(sched_.nextTime(), runTarget_);
    if (next == kNever) fault("WFI with no interrupt that could ever wake the processor");
    if (next > now_) now_ = next;
    service();
  }
  poke();
  spend(2);
}

void Chip::resetPeripherals(ResetCause cause) {
  disarmPoll();
  lastRead_ = 0;
  resetCause_ = cause;
  primask_ = false;
  for (auto& p : owned_) p->reset();
  pm_->setResetCause(cause);
  serviceAt_ = 0;
}

void Chip::requestReset(ResetCause cause) {
  resetCause_ = cause;
  if (cpu_ != nullptr && cpu_->executing()) cpu_->abandon(StopReason::Reset);
  throw std::logic_error("reset requested outside the firmware");
}

void Chip::powerLost() {
  if (cpu_ != nullptr && cpu_->executing()) cpu_->abandon(StopReason::PowerOff);
}

void Chip::fault(const std::string& message) {
  faultMessage_ = message;
  if (cpu_ != nullptr && cpu_->executing()) cpu_->abandon(StopReason::Fault);
  throw std::runtime_error(message);
}

}  // namespace sim
