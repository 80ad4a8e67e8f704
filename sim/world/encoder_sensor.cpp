#include "encoder_sensor.h"

#include <cmath>

#include "encoder_as5047d.h"
#include "encoder_as5048a.h"

namespace sim {

namespace {
uint16_t wrap14(double counts) {
  const long long q = std::llround(counts);
  return static_cast<uint16_t>(((q % 16384) + 16384) % 16384);
}
}  // namespace

bool parseEncoderKind(const std::string& name, EncoderKind& kind) {
  if (name == "as5047d") kind = EncoderKind::As5047d;
  else if (name == "as5048a") kind = EncoderKind::As5048a;
  else if (name == "none") kind = EncoderKind::None;
  else return false;
  return true;
}

const char* encoderKindName(EncoderKind kind) {
  switch (kind) {
    case EncoderKind::As5047d: return "as5047d";
    case EncoderKind::As5048a: return "as5048a";
    case EncoderKind::None: break;
  }
  return "none";
}

AmsEncoder::AmsEncoder(Chip& chip, SpiBus& bus, const EncoderPins& pins, const EncoderConfig& config, uint64_t seed)
    : chip_(chip), bus_(bus), pins_(pins), config_(config), noise_(seed), sampleTimer_([this](Nanos t) { takeSample(t); }) {
  Port& port = chip_.port();
  for (PinId p : pins_.all()) port.addListener(p, this);
  bus_.attach(*this);
  csLow_ = !port.level(pins_.cs);
}

void AmsEncoder::start() { updateSupply(); }

AmsEncoder::~AmsEncoder() {
  chip_.scheduler().cancel(sampleTimer_);
  Port& port = chip_.port();
  for (PinId p : pins_.all()) port.removeListener(p, this);
  bus_.detach(*this);
}

void AmsEncoder::setSupplyOpen(bool open) {
  supplyOpen_ = open;
  updateSupply();
}

void AmsEncoder::setBoardSupply(std::function<bool()> up) {
  boardSupply_ = std::move(up);
  updateSupply();
}

bool AmsEncoder::supplied() const {
  return boardUp() && !supplyOpen_ && !chip_.port().level(pins_.power);
}

bool AmsEncoder::answering() const {
  return alive_ && supplied() && chip_.now() >= poweredAt_ + config_.interfaceStartNs;
}

bool AmsEncoder::offsetLoopDone() const {
  return !offsetLoopStuck_ && chip_.now() >= poweredAt_ + config_.offsetLoopNs;
}

bool AmsEncoder::lineDrivenHigh(PinId pin) const {
  const Port& port = chip_.port();
  if (!port.level(pin)) return false;
  // MISO is the sensor's output: only the chip driving it as a port output counts.
  if (pin == pins_.miso) return port.isOutput(pin) && port.function(pin) < 0;
  return port.isOutput(pin) || port.function(pin) >= 0;
}

void AmsEncoder::updateSupply() {
  // Without the rail the chip drives nothing high either. The lines matter only while the
  // supply is off (a chip select toggling on a powered sensor looks at the supply alone).
  const bool alive = supplied() || (boardUp() && (lineDrivenHigh(pins_.cs) || lineDrivenHigh(pins_.mosi) ||
                                                  lineDrivenHigh(pins_.sck) || lineDrivenHigh(pins_.miso)));
  if (alive && !alive_) {
    alive_ = true;
    poweredAt_ = chip_.now();
    ++powerOnResets_;
    selected_ = false;
    shift_ = loaded_ = next_ = 0;
    bitCount_ = 0;
    pendingWrite_ = -1;
    errors_ = 0;
    samples_.clear();
    powerOnReset();
    takeSample(poweredAt_);
  } else if (!alive && alive_) {
    alive_ = false;
    selected_ = false;
    chip_.scheduler().cancel(sampleTimer_);
  }
}

void AmsEncoder::pinChanged(PinId pin) {
  updateSupply();
  if (pin != pins_.cs) return;
  const bool low = !chip_.port().level(pins_.cs);
  if (low == csLow_) return;
  csLow_ = low;
  if (low) {
    chipSelectFell();
  } else {
    if (selected_) endFrame();
    selected_ = false;
  }
}

void AmsEncoder::chipSelectFell() {
  csFellAt_ = chip_.now();
  selected_ = answering();
  if (!selected_) return;
  bitCount_ = 0;
  corrupt_ = false;
  lastMisoBit_ = false;
  uint16_t word = next_;
  if (forcedErrorFrames_ > 0) {
    --forcedErrorFrames_;
    word = withParity(static_cast<uint16_t>(word | 0x4000));
  }
  if (forcedParityFrames_ > 0) {
    --forcedParityFrames_;
    word ^= 0x8000;
  }
  loaded_ = shift_ = word;
}

std::optional<uint32_t> AmsEncoder::exchange(const SpiCharacter& c) {
  if (!selected_ || !answering()) return std::nullopt;
  const uint32_t mask = (1u << c.bits) - 1;
  if (c.start < csFellAt_) corrupt_ = true;  // CSn fell while the character was on the wire
  // The sensor shifts out on the rising edge and samples on the falling one (mode 1). Another
  // mode or a clock above the datasheet's maximum misplaces every bit by one.
  const bool modeOk = !c.cpol && c.cpha;
  const bool late = !modeOk || c.sckHz > config_.maxSckHz * (1 + 1e-9);
  uint32_t mosi = c.mosiOnPin ? (c.mosi & mask) : (chip_.port().level(pins_.mosi) ? mask : 0);
  if (!modeOk) mosi = ((mosi << 1) | (mosi & 1u)) & mask;
  uint32_t out = 0;
  if (c.bits <= 16) {  // the character's bits leave from the top of the register as MOSI's enter at the bottom
    out = static_cast<uint32_t>(shift_) >> (16 - c.bits);
    shift_ = static_cast<uint16_t>((static_cast<uint32_t>(shift_) << c.bits) | mosi);
  } else {
    for (unsigned i = 0; i < c.bits; ++i) {
      const uint32_t inBit = (mosi >> (c.bits - 1 - i)) & 1u;
      out = (out << 1) | ((shift_ >> 15) & 1u);
      shift_ = static_cast<uint16_t>((shift_ << 1) | inBit);
    }
  }
  bitCount_ += c.bits;
  const uint32_t seen = late ? (((lastMisoBit_ ? 1u : 0u) << (c.bits - 1)) | (out >> 1)) : out;
  lastMisoBit_ = (out & 1u) != 0;
  return seen;
}

uint16_t AmsEncoder::withParity(uint16_t word) {
  word &= 0x7FFF;
  return __builtin_popcount(word) & 1 ? static_cast<uint16_t>(word | 0x8000) : word;
}

void AmsEncoder::respondError(uint16_t errorBit) {
  errors_ |= errorBit;
  next_ = withParity(0x4000);
}

uint16_t AmsEncoder::takeErrors() {
  const uint16_t e = errors_;
  errors_ = 0;
  return e;
}

void AmsEncoder::endFrame() {
  const uint64_t bits = bitCount_;
  if (bits == 0) return;  // selected but never clocked: nothing happened
  ++frameCount_;
  frames_.push_back(Frame{shift_, loaded_, static_cast<unsigned>(bits), csFellAt_, chip_.now()});
  if (frames_.size() > kFrameHistory) frames_.pop_front();

  if (corrupt_ || bits % 16 != 0) {
    pendingWrite_ = -1;
    respondError(FRERR);
    return;
  }
  const uint16_t cmd = shift_;
  if (__builtin_popcount(cmd) & 1) {
    pendingWrite_ = -1;
    respondError(PARERR);
    return;
  }
  if (pendingWrite_ >= 0) {
    const uint16_t addr = static_cast<uint16_t>(pendingWrite_);
    pendingWrite_ = -1;
    writeRegister(addr, static_cast<uint16_t>(cmd & 0x3FFF));
    uint16_t now = 0;
    readRegister(addr, now);
    respondData(now);
    return;
  }
  const uint16_t addr = cmd & 0x3FFF;
  if (cmd & 0x4000) {
    uint16_t v = 0;
    if (readRegister(addr, v)) {
      respondData(v);
    } else {
      respondError(INVCOMM);
    }
    return;
  }
  if (addr == 0) {  // NOP
    respondData(0);
    return;
  }
  if (!writable(addr)) {
    respondError(INVCOMM);
    return;
  }
  uint16_t old = 0;
  readRegister(addr, old);
  pendingWrite_ = addr;
  respondData(old);
}

double MagnetMisalignment::errorRad(double shaftRad) const {
  double e = 0;
  if (offsetMm != 0) e += kOffsetRadPerMm * offsetMm * std::sin(shaftRad - offsetDirRad);
  if (tiltRad != 0) {
    // The field's circle, tilted about an axis at tiltDirRad, projects onto the sensor as an
    // ellipse squashed by cos(tilt) across that axis.
    const double phi = shaftRad - tiltDirRad;
    e += std::atan2(std::cos(tiltRad) * std::sin(phi), std::cos(phi)) - std::remainder(phi, 2 * M_PI);
    e = std::remainder(e, 2 * M_PI);
  }
  return e;
}

Nanos AmsEncoder::samplePeriodNs() const {
  return config_.samplePeriodNs ? *config_.samplePeriodNs : timing_.samplePeriodNs;
}

double AmsEncoder::daecResidual() const { return config_.daecResidual ? *config_.daecResidual : timing_.daecResidual; }

double AmsEncoder::readingCounts(double shaftRad) const {
  return (config_.profile.rawCounts(shaftRad) + config_.misalignment.errorRad(shaftRad) * (kEncoderRawPerTurn / (2 * M_PI))) /
         4.0;
}

void AmsEncoder::takeSample(Nanos when) {
  updateSupply();
  if (!alive_) return;
  const Nanos period = samplePeriodNs();
  const double shaft = shaftNow();
  // DAEC: the speed from this sample and the one before, carried over the propagation delay,
  // short by the residual share.
  const double before = samples_.empty() ? shaft : lastSampleRad_;
  const double predicted =
      period > 0 ? shaft + (1.0 - daecResidual()) * (shaft - before) * static_cast<double>(config_.propagationNs) /
                               static_cast<double>(period)
                 : shaft;
  lastSampleRad_ = shaft;
  const double uncompensated = readingCounts(shaft), compensated = readingCounts(predicted);
  const double noise = noise_.gaussian() * config_.profile.noiseCounts;
  samples_.push_back(Sample{when, uncompensated, compensated, noise, wrap14(uncompensated + noise), wrap14(compensated + noise)});
  if (samples_.size() > kSamplesInFlight) samples_.pop_front();
  if (period > 0) chip_.scheduler().arm(sampleTimer_, when + period);
}

const AmsEncoder::Sample* AmsEncoder::sampleShown(Nanos t) const {
  // The newest sample that has come through the signal path; until the first has, the first.
  for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
    if (it->takenAt + config_.propagationNs <= t) return &*it;
  }
  return samples_.empty() ? nullptr : &samples_.front();
}

Nanos AmsEncoder::sampleTakenAt(Nanos t) const {
  const Sample* s = sampleShown(t);
  return s ? s->takenAt : t;
}

uint16_t AmsEncoder::sampleAngle(bool compensated) {
  if (samplePeriodNs() <= 0) {
    // An idealised sensor: a fresh sample with fresh noise at every read, no delay.
    return wrap14(readingCounts(shaftNow()) + noise_.gaussian() * config_.profile.noiseCounts);
  }
  const Sample* s = sampleShown(chip_.now());
  if (s == nullptr) return 0;
  return compensated ? s->angleCom : s->angleUnc;
}

uint16_t AmsEncoder::noiselessAngle() const { return wrap14(readingCounts(shaftNow())); }

std::unique_ptr<AmsEncoder> makeEncoder(EncoderKind kind, Chip& chip, SpiBus& bus, const EncoderPins& pins,
                                        const EncoderConfig& config, uint64_t seed) {
  switch (kind) {
    case EncoderKind::As5047d: return std::make_unique<As5047d>(chip, bus, pins, config, seed);
    case EncoderKind::As5048a: return std::make_unique<As5048a>(chip, bus, pins, config, seed);
    case EncoderKind::None: break;
  }
  return nullptr;
}

}  // namespace sim
