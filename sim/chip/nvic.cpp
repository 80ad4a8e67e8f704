#include "nvic.h"

#include "chip.h"

namespace sim {

namespace {
// Offsets within the private peripheral block 0xE000E000.
constexpr uint32_t ISER = 0x100, ICER = 0x180, ISPR = 0x200, ICPR = 0x280, IPR0 = 0x400, IPR_END = 0x420;
constexpr uint32_t SCB = 0xD00;
constexpr uint32_t CPUID = 0x00, ICSR = 0x04, VTOR = 0x08, AIRCR = 0x0C, SCR = 0x10, CCR = 0x14,
                   SHPR2 = 0x1C, SHPR3 = 0x20;
constexpr uint32_t ICSR_PENDSTCLR = 1u << 25, ICSR_PENDSTSET = 1u << 26, ICSR_ISRPENDING = 1u << 22;
}  // namespace

Nvic::Nvic(Chip& chip) : Peripheral(chip, instances::NVIC) {}

void Nvic::reset() {
  enabled_ = latched_ = lines_ = activeMask_ = 0;
  sysTickPending_ = false;
  prio_.fill(0);
  vtor_ = scr_ = shpr2_ = shpr3_ = 0;
  active_.clear();
}

bool Nvic::pending(int exception) const {
  if (exception == kSysTick) return sysTickPending_;
  const int irq = exception - 16;
  if (irq < 0 || irq >= 32) return false;
  const uint32_t bit = 1u << irq;
  return (latched_ & bit) || ((lines_ & bit) && !(activeMask_ & bit));
}

int Nvic::priority(int exception) const {
  if (exception == kSysTick) return static_cast<int>(shpr3_ >> 30);
  return prio_.at(static_cast<size_t>(exception - 16)) >> 6;
}

int Nvic::executionPriority(bool primask) const {
  if (primask) return 0;
  int p = kThreadPriority;
  for (int e : active_) p = std::min(p, priority(e));
  return p;
}

bool Nvic::anyPendingEnabled() const {
  if (sysTickPending_) return true;
  const uint32_t pend = latched_ | (lines_ & ~activeMask_);
  return (pend & enabled_) != 0;
}

int Nvic::takeable(bool primask) const {
  const uint32_t pend = (latched_ | (lines_ & ~activeMask_)) & enabled_;
  if (pend == 0 && !sysTickPending_) return -1;  // nothing pending: no priorities to compare
  const int exec = executionPriority(primask);
  int best = -1;
  int bestPrio = exec;
  if (sysTickPending_ && priority(kSysTick) < bestPrio) {
    best = kSysTick;
    bestPrio = priority(kSysTick);
  }
  if (pend == 0) return best;
  for (int irq = 0; irq < 32; ++irq) {
    if (!((pend >> irq) & 1u)) continue;
    const int p = prio_[static_cast<size_t>(irq)] >> 6;
    if (p < bestPrio) {  // equal priority: the lower exception number wins
      best = 16 + irq;
      bestPrio = p;
    }
  }
  return best;
}

void Nvic::enter(int exception) {
  if (exception == kSysTick) {
    sysTickPending_ = false;
  } else {
    const uint32_t bit = 1u << (exception - 16);
    latched_ &= ~bit;
    activeMask_ |= bit;
  }
  active_.push_back(exception);
  chip().traceException(exception, true);
}

void Nvic::exit(int exception) {
  if (!active_.empty() && active_.back() == exception) active_.pop_back();
  if (exception != kSysTick) activeMask_ &= ~(1u << (exception - 16));
  chip().traceException(exception, false);
  chip().poke();  // a line still high is pending again
}

void Nvic::lineRose() { chip().poke(); }

void Nvic::pendSysTick() {
  sysTickPending_ = true;
  chip().poke();
}

uint32_t Nvic::read(uint32_t offset, unsigned bytes) {
  if (offset >= SCB) return readScb(offset - SCB);
  if (bytes != 4) misuse("NVIC registers take word accesses only");
  const uint32_t pend = latched_ | (lines_ & ~activeMask_);
  switch (offset) {
    case ISER: case ICER: return enabled_;
    case ISPR: case ICPR: return pend;
    default: break;
  }
  if (offset >= IPR0 && offset < IPR_END) {
    const size_t n = (offset - IPR0);
    return static_cast<uint32_t>(prio_[n]) | (static_cast<uint32_t>(prio_[n + 1]) << 8) |
           (static_cast<uint32_t>(prio_[n + 2]) << 16) | (static_cast<uint32_t>(prio_[n + 3]) << 24);
  }
  return 0;
}

void Nvic::write(uint32_t offset, uint32_t value, unsigned bytes) {
  if (offset >= SCB) {
    if (bytes != 4) misuse("SCB registers take word accesses only");
    writeScb(offset - SCB, value);
    return;
  }
  if (bytes != 4) misuse("NVIC registers take word accesses only");
  switch (offset) {
    case ISER: enabled_ |= value; chip().poke(); return;
    case ICER: enabled_ &= ~value; return;
    case ISPR: latched_ |= value; chip().poke(); return;
    case ICPR: latched_ &= ~value; return;
    default: break;
  }
  if (offset >= IPR0 && offset < IPR_END) {
    const size_t n = offset - IPR0;
    for (size_t i = 0; i < 4; ++i) prio_[n + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xC0);
    chip().poke();
  }
}

uint32_t Nvic::readScb(uint32_t offset) {
  switch (offset) {
    case CPUID: return 0x410CC601;  // Cortex-M0+ r0p1
    case ICSR: {
      uint32_t v = static_cast<uint32_t>(activeException()) & 0x1FF;
      int next = takeable(false);
      if (next < 0 && anyPendingEnabled()) next = 0;
      if (next > 0) v |= static_cast<uint32_t>(next) << 12;
      if (sysTickPending_) v |= ICSR_PENDSTSET;
      if ((latched_ | lines_) != 0) v |= ICSR_ISRPENDING;
      return v;
    }
    case VTOR: return vtor_;
    case AIRCR: return 0xFA050000u;
    case SCR: return scr_;
    case CCR: return 0x00000208u;  // STKALIGN, UNALIGN_TRP
    case SHPR2: return shpr2_;
    case SHPR3: return shpr3_;
    default: return 0;
  }
}

void Nvic::writeScb(uint32_t offset, uint32_t value) {
  switch (offset) {
    case ICSR:
      if (value & ICSR_PENDSTSET) pendSysTick();
      if (value & ICSR_PENDSTCLR) sysTickPending_ = false;
      return;
    case VTOR: vtor_ = value & 0xFFFFFF80u; return;
    case AIRCR:
      if ((value >> 16) != 0x05FA) return;  // writes without the key are ignored
      if (value & (1u << 2)) chip().requestReset(ResetCause::System);
      return;
    case SCR: scr_ = value & 0x16u; return;
    case SHPR2: shpr2_ = value & 0xC0000000u; return;
    case SHPR3: shpr3_ = value & 0xC0C00000u; chip().poke(); return;
    default: return;
  }
}

std::string Nvic::registerName(uint32_t offset) const {
  static constexpr RegisterInfo kRegisters[] = {
      {ISER, 4, "ISER"},      {ICER, 4, "ICER"}, {ISPR, 4, "ISPR"},         {ICPR, 4, "ICPR"},
      {SCB + CPUID, 4, "CPUID"}, {SCB + ICSR, 4, "ICSR"}, {SCB + VTOR, 4, "VTOR"}, {SCB + AIRCR, 4, "AIRCR"},
      {SCB + SCR, 4, "SCR"},  {SCB + CCR, 4, "CCR"}, {SCB + SHPR2, 4, "SHPR2"}, {SCB + SHPR3, 4, "SHPR3"},
  };
  if (offset >= IPR0 && offset < IPR_END) return "IPR" + std::to_string((offset - IPR0) / 4);
  return registerNameIn(kRegisters, offset);
}

}  // namespace sim
