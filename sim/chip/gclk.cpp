#include "gclk.h"

#include "chip.h"
#include "pm.h"
#include "sysctrl.h"

namespace sim {

namespace {
// The registers by name, for the bus trace.
constexpr RegisterInfo kRegisters[] = {
    {0x00, 1, "CTRL"}, {0x01, 1, "STATUS"}, {0x02, 2, "CLKCTRL"}, {0x04, 4, "GENCTRL"}, {0x08, 4, "GENDIV"},
};
}  // namespace

Gclk::Gclk(Chip& chip) : BytePeripheral(chip, instances::GCLK, kRegisters) {}

void Gclk::reset() {
  gens_.fill(Generator{});
  channels_.fill(Channel{});
  // Out of reset generator 0 runs from OSC8M (the processor starts at 1 MHz), generator 2 from
  // the ultra-low-power 32 kHz oscillator for the watchdog.
  gens_[0].src = 0x06;
  gens_[0].genen = true;
  gens_[2].src = 0x03;
  gens_[2].genen = true;
  channels_[0x03].gen = 2;
  channels_[0x03].clken = true;
  clkctrlSel_ = genctrlSel_ = gendivSel_ = 0;
  syncUntil_ = 0;
  ++version_;
  cpuClockChanged();
}

uint64_t Gclk::sourceHz(uint32_t src, int depth) const {
  switch (src) {
    case 0x02: return depth > 0 ? 0 : generatorHz(1, depth + 1);
    case 0x03: return 32768;
    default: return chip().sysctrl().oscillatorHz(src);
  }
}

uint64_t Gclk::generatorHz(unsigned gen) const { return generatorHz(gen, 0); }

uint64_t Gclk::generatorHz(unsigned gen, int depth) const {
  if (gen >= gens_.size()) return 0;
  const Generator& g = gens_[gen];
  if (!g.genen) return 0;
  const uint64_t in = sourceHz(g.src, depth);
  if (g.divsel) return in >> (g.div + 1);
  return g.div > 1 ? in / g.div : in;
}

uint64_t Gclk::channelHzSlow(unsigned id) const {
  if (id >= channels_.size()) return 0;
  Rate& r = rates_[id];
  r.hz = channels_[id].clken ? generatorHz(channels_[id].gen) : 0;
  r.version = version_;
  r.until = chip().sysctrl().sourcesSteadyUntil();
  return r.hz;
}

void Gclk::cpuClockChanged() {
  const uint64_t hz = generatorHz(0) >> chip().pm().cpuDivShift();
  if (hz == 0) misuse("generator 0 stopped: the processor has no clock (its source is off or not fitted)");
  chip().setCpuHz(static_cast<uint32_t>(hz));
}

void Gclk::changed() {
  ++version_;
  cpuClockChanged();
  for (auto& fn : listeners_) fn();
}

void Gclk::startSync(unsigned gen) {
  // Synchronisation takes a few cycles of the generator's clock plus a few bus cycles.
  uint64_t hz = generatorHz(gen);
  if (hz == 0) hz = 32768;
  const Nanos until = chip().now() + cyclesToNanos(3, hz) + cyclesToNanos(3, chip().cpuHz());
  if (until > syncUntil_) syncUntil_ = until;
}

Nanos Gclk::readHoldsUntil(uint32_t, unsigned) const { return chip().now() < syncUntil_ ? syncUntil_ : kNever; }

uint8_t Gclk::readByte(uint32_t offset) {
  switch (offset) {
    case 0x00: return 0;
    case 0x01: return chip().now() < syncUntil_ ? 0x80 : 0x00;
    case 0x02: case 0x03: {
      const Channel& c = channels_[clkctrlSel_ < channels_.size() ? clkctrlSel_ : 0];
      const uint16_t v = static_cast<uint16_t>(clkctrlSel_ | (c.gen << 8) | (c.clken ? 0x4000 : 0) |
                                               (c.wrtlock ? 0x8000 : 0));
      return static_cast<uint8_t>(v >> (8 * (offset - 2)));
    }
    case 0x04: case 0x05: case 0x06: case 0x07: {
      const Generator& g = gens_[genctrlSel_ < gens_.size() ? genctrlSel_ : 0];
      const uint32_t v = genctrlSel_ | (g.src << 8) | (g.genen ? 1u << 16 : 0) | (g.idc ? 1u << 17 : 0) |
                         (g.oov ? 1u << 18 : 0) | (g.oe ? 1u << 19 : 0) | (g.divsel ? 1u << 20 : 0) |
                         (g.runstdby ? 1u << 21 : 0);
      return static_cast<uint8_t>(v >> (8 * (offset - 4)));
    }
    case 0x08: case 0x09: case 0x0A: case 0x0B: {
      const Generator& g = gens_[gendivSel_ < gens_.size() ? gendivSel_ : 0];
      const uint32_t v = gendivSel_ | (g.div << 8);
      return static_cast<uint8_t>(v >> (8 * (offset - 8)));
    }
    default: return 0;
  }
}

// CLKCTRL, GENCTRL and GENDIV: the ID field in the first byte selects what a read shows; the
// register takes effect when its last byte arrives.
const Gclk::Staged Gclk::kStaged[3] = {
    {0x02, 2, 0x3F, &Gclk::clkctrlSel_, &Gclk::commitClkctrl},
    {0x04, 4, 0x0F, &Gclk::genctrlSel_, &Gclk::commitGenctrl},
    {0x08, 4, 0x0F, &Gclk::gendivSel_, &Gclk::commitGendiv},
};

int Gclk::stagedAt(uint32_t offset) {
  for (int i = 0; i < 3; ++i) {
    if (offset >= kStaged[i].offset && offset < kStaged[i].offset + kStaged[i].bytes) return i;
  }
  return -1;
}

void Gclk::writeByte(uint32_t offset, uint8_t value) {
  // A write while the controller is still synchronising stalls the bus until it is done.
  chip().stallUntil(syncUntil_);
  if (offset == 0x00) {
    if (value & 1u) {
      reset();
      startSync(0);
    }
    return;
  }
  const int i = stagedAt(offset);
  if (i < 0) return;
  const Staged& r = kStaged[i];
  uint32_t& staged = staging_[i];
  const unsigned at = offset - r.offset;
  if (at == 0) {
    this->*r.select = value & r.idMask;
    staged = value;
  } else {
    staged = (staged & ~(0xFFu << (8 * at))) | (static_cast<uint32_t>(value) << (8 * at));
  }
  if (at == r.bytes - 1u) (this->*r.commit)(staged);
}

void Gclk::write(uint32_t offset, uint32_t value, unsigned bytes) {
  // An 8-bit write to an ID byte only selects what a following read returns.
  const int i = stagedAt(offset);
  if (bytes == 1 && i >= 0 && offset == kStaged[i].offset) {
    chip().stallUntil(syncUntil_);
    this->*kStaged[i].select = value & kStaged[i].idMask;
    return;
  }
  BytePeripheral::write(offset, value, bytes);
}

void Gclk::commitClkctrl(uint32_t v) {
  const unsigned id = v & 0x3F;
  if (id >= channels_.size()) return;
  Channel& c = channels_[id];
  if (c.wrtlock) return;
  const unsigned gen = (v >> 8) & 0xF;
  if (gen >= gens_.size()) misuse("CLKCTRL selects generator " + std::to_string(gen) + ", which does not exist");
  c.gen = gen;
  c.clken = (v & 0x4000) != 0;
  c.wrtlock = (v & 0x8000) != 0;
  startSync(gen);
  changed();
}

void Gclk::commitGenctrl(uint32_t v) {
  const unsigned id = v & 0xF;
  if (id >= gens_.size()) return;
  Generator& g = gens_[id];
  g.src = (v >> 8) & 0x1F;
  g.genen = (v >> 16) & 1u;
  g.idc = (v >> 17) & 1u;
  g.oov = (v >> 18) & 1u;
  g.oe = (v >> 19) & 1u;
  g.divsel = (v >> 20) & 1u;
  g.runstdby = (v >> 21) & 1u;
  if (g.src == 0x02 && id == 1) misuse("generator 1 cannot take its own output as its source");
  startSync(id);
  changed();
}

void Gclk::commitGendiv(uint32_t v) {
  static const unsigned kDivBits[9] = {8, 16, 5, 8, 8, 8, 8, 8, 8};
  const unsigned id = v & 0xF;
  if (id >= gens_.size()) return;
  gens_[id].div = (v >> 8) & ((1u << kDivBits[id]) - 1);
  startSync(id);
  changed();
}

}  // namespace sim
