// The AS5047D and AS5048A models on a bare chip's SPI port: the frame protocol, power-up, the
// injected faults, and what the sensor reads for a shaft angle.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "sercom_spi_rig.h"
#include "world/encoder_as5047d.h"
#include "world/encoder_as5048a.h"
#include "world/encoder_default_profile.h"
#include "world/world.h"

namespace {

using namespace spirig;
using sim::kMs;
using sim::kUs;

constexpr double kTwoPi = 6.283185307179586;

uint16_t readFrame(uint16_t addr) {
  const uint16_t f = static_cast<uint16_t>(0x4000 | (addr & 0x3FFF));
  return (__builtin_popcount(f) & 1) ? static_cast<uint16_t>(f | 0x8000) : f;
}
bool evenParity(uint16_t w) { return (__builtin_popcount(w) & 1) == 0; }
bool ef(uint16_t w) { return (w & 0x4000) != 0; }
uint16_t data(uint16_t w) { return w & 0x3FFF; }

// A sensor of one kind on the rig; the shaft angle is a variable of the test.
template <typename Sensor>
struct Bench {
  explicit Bench(sim::EncoderConfig config = quiet()) : rig(chip) {
    sensor = std::make_unique<Sensor>(chip, rig.engine(), SpiRig::encoderPins(), config, 7);
    sensor->setShaftAngleSource([this] { return shaftRad; });
    rig.configure(kMode1, RXEN, 0);
  }
  static sim::EncoderConfig quiet() {
    sim::EncoderConfig c;
    c.profile = sim::EncoderProfile::ideal(0.0);
    return c;
  }
  void powerUp() {
    rig.supply(true);
    rig.wait(40 * kMs);
  }
  // A register read as the driver makes it: the command frame, then a NOP frame that clocks out
  // the answer. Returns the answer.
  uint16_t read(uint16_t addr) {
    rig.frame(readFrame(addr));
    return rig.frame(0x0000);
  }
  sim::Chip chip;
  SpiRig rig;
  std::unique_ptr<Sensor> sensor;
  double shaftRad = 0;
};

using As5047dBench = Bench<sim::As5047d>;
using As5048aBench = Bench<sim::As5048a>;

TEST(AmsFrames, AnswersArriveOneFrameLateWithEvenParity) {
  As5047dBench b;
  b.powerUp();
  b.shaftRad = kTwoPi * 1234.0 / 16384.0;
  struct {
    uint16_t addr;
    uint16_t expect;
  } cases[] = {
      {sim::As5047d::DIAAGC, 0x0180}, {sim::As5047d::MAG, 0x0FC8}, {sim::As5047d::ANGLEUNC, 1234},
      {sim::As5047d::ANGLECOM, 1234}, {sim::As5047d::NOP, 0},      {sim::As5047d::ERRFL, 0},
  };
  b.read(sim::As5047d::MAG);
  for (const auto& c : cases) {
    const uint16_t duringCommand = b.rig.frame(readFrame(c.addr));
    const uint16_t answer = b.rig.frame(0x0000);
    EXPECT_EQ(duringCommand, 0) << "the command frame carries the answer to the NOP before it";
    EXPECT_EQ(data(answer), c.expect) << std::hex << c.addr;
    EXPECT_FALSE(ef(answer)) << std::hex << c.addr;
    EXPECT_TRUE(evenParity(answer)) << std::hex << c.addr << " answer " << answer;
  }
  // Two commands back to back: each frame brings the answer to the one before.
  b.rig.frame(readFrame(sim::As5047d::MAG));
  EXPECT_EQ(data(b.rig.frame(readFrame(sim::As5047d::DIAAGC))), 0x0FC8);
  EXPECT_EQ(data(b.rig.frame(0x0000)), 0x0180);
}

TEST(AmsFrames, ABadCommandFlagsTheNextAnswerAndLatchesInErrfl) {
  struct Case {
    const char* what;
    std::function<void(As5047dBench&)> send;
    uint16_t errflBit;
  } cases[] = {
      {"parity", [](As5047dBench& b) { b.rig.frame(0x7FFF); }, sim::AmsEncoder::PARERR},
      {"no such register", [](As5047dBench& b) { b.rig.frame(readFrame(0x1234)); }, sim::AmsEncoder::INVCOMM},
      {"eight clocks",
       [](As5047dBench& b) {
         b.rig.csLow();
         b.rig.transfer(0xFF);
         b.rig.csHigh();
       },
       sim::AmsEncoder::FRERR},
  };
  for (const Case& c : cases) {
    As5047dBench b;
    b.powerUp();
    c.send(b);
    const uint16_t flagged = b.rig.frame(0x0000);
    EXPECT_TRUE(ef(flagged)) << c.what;
    EXPECT_EQ(data(flagged), 0) << c.what;
    EXPECT_TRUE(evenParity(flagged)) << c.what;
    EXPECT_FALSE(ef(b.rig.frame(0x0000))) << c.what << ": the flag belongs to one frame";
    EXPECT_EQ(b.sensor->errorRegister(), c.errflBit) << c.what;
    EXPECT_EQ(data(b.read(sim::As5047d::ERRFL)), c.errflBit) << c.what;
    EXPECT_EQ(data(b.read(sim::As5047d::ERRFL)), 0) << c.what << ": reading ERRFL clears it";
  }
}

TEST(AmsFrames, ClockingPastSixteenBitsReturnsTheSendersBits) {
  As5047dBench b;
  b.powerUp();
  b.shaftRad = kTwoPi * 100.0 / 16384.0;
  b.rig.wait(300 * kUs);  // samples of the new angle through the signal path
  b.rig.frame(readFrame(sim::As5047d::ANGLECOM));
  const std::vector<uint16_t> got = b.rig.frame({0xFFFF, 0xFFFF, 0xFFFF});
  EXPECT_EQ(data(got[0]), 100);
  EXPECT_EQ(got[1], 0xFFFF);
  EXPECT_EQ(got[2], 0xFFFF);
  ASSERT_FALSE(b.sensor->frames().empty());
  EXPECT_EQ(b.sensor->frames().back().bits, 48u);
  // The command is the last 16 bits: the angle comes next.
  EXPECT_EQ(data(b.rig.frame(0x0000)), 100);
}

TEST(AmsFrames, WriteTakesADataFrameAndNopIsAWrite) {
  As5047dBench b;
  b.powerUp();
  const uint16_t write = 0x0016 | 0x8000;  // write ZPOSM
  const uint16_t dataFrame = 0x0055;
  ASSERT_TRUE(evenParity(write) && evenParity(dataFrame));
  b.rig.frame(write);
  const uint16_t oldContent = b.rig.frame(dataFrame);
  EXPECT_EQ(data(oldContent), 0);
  EXPECT_EQ(data(b.rig.frame(0x0000)), 0x55) << "the new content follows the data frame";
  EXPECT_EQ(data(b.read(sim::As5047d::ZPOSM)), 0x55);
  // A write to a read-only register is an invalid command.
  b.rig.frame(static_cast<uint16_t>(0x3FFF));  // write ANGLECOM, 14 ones: even
  EXPECT_TRUE(ef(b.rig.frame(0x0000)));
  EXPECT_EQ(b.sensor->errorRegister(), sim::AmsEncoder::INVCOMM);
}

TEST(AmsPower, SilentWhileUnpoweredAndUntilTheInterfaceHasStarted) {
  As5047dBench b;
  // Off with every line low: nothing drives MISO, the master reads the line's own level.
  b.rig.csLow();
  b.rig.routeSpiPins(false);
  EXPECT_FALSE(b.sensor->supplied());
  b.rig.wait(5 * kMs);
  b.rig.routeSpiPins(true);
  b.chip.port().setDrive(sim::wiring::ENCODER_MISO, sim::Drive::High);
  EXPECT_EQ(b.rig.transfer16(readFrame(sim::As5047d::DIAAGC)), 0xFFFF);
  b.rig.csHigh();
  b.chip.port().setDrive(sim::wiring::ENCODER_MISO, sim::Drive::Low);
  const unsigned resets = b.sensor->powerOnResets();

  b.rig.supply(true);
  b.rig.wait(b.sensor->config().interfaceStartNs - kMs);
  EXPECT_FALSE(b.sensor->answering());
  EXPECT_EQ(b.read(sim::As5047d::MAG), 0) << "answered before its interface started";
  b.rig.wait(2 * kMs);
  EXPECT_TRUE(b.sensor->answering());
  EXPECT_EQ(data(b.read(sim::As5047d::DIAAGC)), 0x0080) << "LF set too early";
  b.rig.wait(b.sensor->config().offsetLoopNs);
  EXPECT_EQ(data(b.read(sim::As5047d::DIAAGC)), 0x0180);
  EXPECT_GE(b.sensor->powerOnResets(), resets);
}

TEST(AmsPower, ALineHighWhileTheSupplyIsOffKeepsTheSensorFromResetting) {
  As5047dBench b;
  b.powerUp();
  ASSERT_EQ(data(b.read(sim::As5047d::DIAAGC)), 0x0180);
  const unsigned resets = b.sensor->powerOnResets();

  // Chip select left high: fed through its input diodes, the sensor keeps its state.
  b.rig.supply(false);
  b.rig.wait(500 * kMs);
  b.rig.supply(true);
  EXPECT_EQ(b.sensor->powerOnResets(), resets);
  EXPECT_EQ(data(b.read(sim::As5047d::DIAAGC)), 0x0180);

  // Every line low: a real power cycle, LF starts over.
  b.rig.supply(false);
  b.rig.csLow();
  b.rig.routeSpiPins(false);
  b.rig.wait(500 * kMs);
  b.rig.csHigh();
  b.rig.supply(true);
  b.rig.routeSpiPins(true);
  EXPECT_EQ(b.sensor->powerOnResets(), resets + 1);
  b.rig.wait(b.sensor->config().interfaceStartNs);
  EXPECT_EQ(data(b.read(sim::As5047d::DIAAGC)), 0x0080);
}

TEST(AmsFaults, InjectedFaultsShowOnTheNextFrames) {
  As5047dBench b;
  b.powerUp();
  b.read(sim::As5047d::MAG);

  b.sensor->injectErrorFlag(2);
  for (int i = 0; i < 2; ++i) {
    const uint16_t w = b.rig.frame(readFrame(sim::As5047d::MAG));
    EXPECT_TRUE(ef(w)) << i;
    EXPECT_TRUE(evenParity(w)) << i;
  }
  EXPECT_FALSE(ef(b.rig.frame(0x0000)));
  EXPECT_EQ(b.sensor->errorRegister(), 0) << "a forced flag is not a command error";

  b.rig.frame(readFrame(sim::As5047d::MAG));
  b.sensor->injectParityError(1);
  const uint16_t bad = b.rig.frame(0x0000);
  EXPECT_FALSE(evenParity(bad));
  EXPECT_EQ(data(bad), 0x0FC8);
  EXPECT_TRUE(evenParity(b.rig.frame(0x0000)));

  b.sensor->setOffsetLoopStuck(true);
  EXPECT_EQ(data(b.read(sim::As5047d::DIAAGC)), 0x0080);
  b.sensor->setOffsetLoopStuck(false);

  b.sensor->setSupplyOpen(true);
  b.chip.port().setDrive(sim::wiring::ENCODER_MISO, sim::Drive::High);
  EXPECT_FALSE(b.sensor->answering());
  EXPECT_EQ(b.read(sim::As5047d::MAG), 0xFFFF);
  b.sensor->setSupplyOpen(false);
  b.rig.wait(40 * kMs);
  EXPECT_EQ(b.read(sim::As5047d::MAG) & 0x3FFF, 0x0FC8);

  // The board's rail goes: nothing feeds the sensor, chip select high or not; noticed when the
  // rail reports the change, with no pin changing.
  bool rail = true;
  b.sensor->setBoardSupply([&rail] { return rail; });
  const unsigned resets = b.sensor->powerOnResets();
  rail = false;
  b.sensor->boardSupplyChanged();
  b.rig.wait(100 * kUs);
  EXPECT_FALSE(b.sensor->answering());
  rail = true;
  b.rig.csLow();  // the next pin change finds the rail back
  b.rig.csHigh();
  EXPECT_EQ(b.sensor->powerOnResets(), resets + 1);
}

TEST(AmsFrames, AnotherSpiModeGarblesEveryFrame) {
  As5047dBench b;
  b.powerUp();
  b.rig.configure(MODE_MASTER | DOPO_PAD2_SCK3, RXEN, 0);  // mode 0
  int good = 0;
  for (int i = 0; i < 8; ++i) {
    const uint16_t w = b.read(sim::As5047d::DIAAGC);
    if (w == 0x0180 || w == (0x0180 | 0x8000)) ++good;
  }
  EXPECT_EQ(good, 0);
  EXPECT_NE(b.sensor->errorRegister(), 0) << "the sensor saw bad commands";
}

TEST(As5048aModel, DiagnosticsMagnitudeAngleAndNoDiaagc) {
  As5048aBench b;
  b.rig.supply(true);
  b.rig.wait(b.sensor->config().interfaceStartNs + kMs);
  EXPECT_EQ(data(b.read(sim::As5048a::DIAG_AGC)), 0x0080) << "OCF before the offset loop finished";
  b.rig.wait(b.sensor->config().offsetLoopNs);
  b.shaftRad = kTwoPi * 8192.0 / 16384.0;
  EXPECT_EQ(data(b.read(sim::As5048a::DIAG_AGC)), 0x0180);
  EXPECT_EQ(data(b.read(sim::As5048a::MAGNITUDE)), 0x0FC8);
  EXPECT_EQ(data(b.read(sim::As5048a::ANGLE)), 8192);
  // The AS5047D's DIAAGC address does not exist here.
  const uint16_t w = b.read(0x3FFC);
  EXPECT_TRUE(ef(w));
  EXPECT_EQ(b.sensor->errorRegister(), sim::AmsEncoder::INVCOMM);
  EXPECT_EQ(data(b.read(sim::As5048a::CLEAR_ERROR)), sim::AmsEncoder::INVCOMM);
}

// The reading differs from the shaft by the modelled profile (magnet offset and harmonics), and
// scatters around it by the datasheet's noise, 0.06° rms (2.73 counts).
TEST(EncoderReading, NonLinearityFollowsTheProfileAndNoiseIsTheDatasheetFigure) {
  sim::EncoderConfig config;  // the standard profile
  As5047dBench b(config);
  b.powerUp();
  constexpr int kPositions = 32, kSamples = 160;
  auto wrapped = [](double d) { return d - 16384.0 * std::round(d / 16384.0); };
  double worstProfileError = 0, sumSq = 0;
  int n = 0;
  std::vector<double> offsetFromShaft;
  for (int p = 0; p < kPositions; ++p) {
    b.shaftRad = kTwoPi * (p + 0.37) / kPositions;
    b.rig.wait(300 * kUs);  // samples of the new angle through the signal path (DAEC settled)
    const double expect = config.profile.rawCounts(b.shaftRad) / 4.0;
    offsetFromShaft.push_back(wrapped(expect - b.shaftRad / kTwoPi * 16384.0));
    std::vector<double> errs;
    double mean = 0;
    for (int s = 0; s < kSamples; ++s) {
      b.rig.wait(sim::As5047d::kSamplePeriodNs);  // a new sample each time
      const double e = wrapped(data(b.read(sim::As5047d::ANGLECOM)) - expect);
      errs.push_back(e);
      mean += e / kSamples;
    }
    for (double e : errs) {
      sumSq += (e - mean) * (e - mean);
      ++n;
    }
    worstProfileError = std::max(worstProfileError, std::fabs(mean));
  }
  const double sigma = std::sqrt(sumSq / (n - 1));
  // The mean of 160 readings scatters by 2.73 / sqrt(160) = 0.22 counts.
  EXPECT_LT(worstProfileError, 0.9) << "the mean reading does not follow the profile";
  EXPECT_GT(sigma, 0.9 * sim::EncoderProfile::kDatasheetNoiseCounts);
  EXPECT_LT(sigma, 1.1 * sim::EncoderProfile::kDatasheetNoiseCounts);
  // Beyond the magnet's offset, the non-linearity: of the order of degrees (45.5 counts each).
  double offset = 0;
  for (double d : offsetFromShaft) offset += d / kPositions;
  double largest = 0;
  for (double d : offsetFromShaft) largest = std::max(largest, std::fabs(d - offset));
  EXPECT_GT(largest, 1.0 * 45.5);
  EXPECT_LT(largest, 5.0 * 45.5);
}

// The board's sensor is the unit the built-in calibration table was measured on: at the 200
// calibration positions (where the default motor's rotor rests on its full steps) it reads the
// table's values.
TEST(EncoderReading, TheDefaultSensorReadsTheBuiltInCalibrationTable) {
  sim::Chip chip;
  SpiRig rig(chip);
  sim::World world(chip, sim::WorldOptions{}, 1);
  world.powerRail().on();
  ASSERT_NE(world.encoder(), nullptr);
  ASSERT_EQ(world.encoder()->kind(), sim::EncoderKind::As5047d);
  rig.configure(kMode1, RXEN, 0);
  rig.supply(true);
  rig.wait(40 * kMs);
  constexpr int kSamples = 64;
  double worst = 0;
  for (int i = 0; i < 200; ++i) {
    world.setShaftAngleRad(world.motor().fullStepRestRad(i));
    rig.wait(300 * kUs);  // samples of the new angle through the signal path (DAEC settled)
    rig.frame(readFrame(sim::As5047d::ANGLECOM));
    double mean = 0;
    for (int s = 0; s < kSamples; ++s) {
      const uint16_t w = rig.frame(s + 1 < kSamples ? readFrame(sim::As5047d::ANGLECOM) : uint16_t{0});
      double d = data(w) * 4.0 - sim::encoder_default::kCalibrationTable[i];
      d -= 65536.0 * std::round(d / 65536.0);
      mean += d / kSamples;
    }
    worst = std::max(worst, std::fabs(mean));
  }
  // Half a count of rounding in the table and the noise of 64 readings (0.34 counts rms), in
  // 1/65536 turn.
  EXPECT_LT(worst, 4 * 1.6);
}

// At 3000 rpm every answer is the newest sample that has come through the 96 µs signal path
// (so it is τ to τ + one period old when it is latched): ANGLEUNC and the AS5048A's angle show
// the shaft where that sample was taken; the AS5047D's ANGLECOM adds DAEC's prediction over the
// delay from the speed between the last two samples, short by its 1.2 % residual.
TEST(EncoderReading, EachAnswerIsTheNewestSampleThroughTheSignalPath) {
  constexpr double kRadPerSec = kTwoPi * 50;
  constexpr double kTau = 96e-6;
  const struct {
    const char* what;
    bool as5048a;
    uint16_t addr;
    double predictedShare;  // of the motion over the delay
  } cases[] = {
      {"AS5047D ANGLECOM", false, sim::As5047d::ANGLECOM, 1 - sim::As5047d::kDaecResidual},
      {"AS5047D ANGLEUNC", false, sim::As5047d::ANGLEUNC, 0},
      {"AS5048A angle", true, sim::As5048a::ANGLE, 0},
  };
  auto wrapped = [](double d) { return d - 16384.0 * std::round(d / 16384.0); };
  for (const auto& c : cases) {
    std::unique_ptr<sim::Chip> chip = std::make_unique<sim::Chip>();
    SpiRig rig(*chip);
    std::unique_ptr<sim::AmsEncoder> sensor;
    sim::EncoderConfig config;
    config.profile = sim::EncoderProfile::ideal(0.0);
    if (c.as5048a) sensor = std::make_unique<sim::As5048a>(*chip, rig.engine(), SpiRig::encoderPins(), config, 7);
    else sensor = std::make_unique<sim::As5047d>(*chip, rig.engine(), SpiRig::encoderPins(), config, 7);
    const sim::Nanos t0 = chip->now();
    const auto shaftCounts = [&](sim::Nanos t) {
      return kRadPerSec * static_cast<double>(t - t0) * 1e-9 / kTwoPi * 16384.0;
    };
    // The sensor samples the shaft on its timer, which the bare rig fires at its next bus
    // access (a few µs late at its 1 MHz clock): the samples' own times are kept.
    std::vector<sim::Nanos> looks;
    sensor->setShaftAngleSource([&] {
      looks.push_back(chip->now());
      return kRadPerSec * static_cast<double>(chip->now() - t0) * 1e-9;
    });
    const auto lookedAt = [&](sim::Nanos takenAt) {
      return static_cast<size_t>(std::lower_bound(looks.begin(), looks.end(), takenAt) - looks.begin());
    };
    rig.configure(kMode1, RXEN, 0);
    rig.supply(true);
    rig.wait(40 * kMs);
    const sim::Nanos period = sensor->samplePeriodNs();
    ASSERT_EQ(period, 88889) << c.what << ": 11.25 kHz";
    rig.frame(readFrame(c.addr));
    for (int i = 0; i < 40; ++i) {
      const sim::Nanos latchedAt = sensor->frames().back().end;
      const sim::Nanos takenAt = sensor->sampleTakenAt(latchedAt);
      const uint16_t answer = data(rig.frame(readFrame(c.addr)));
      EXPECT_GE(latchedAt - takenAt, 96 * kUs) << c.what;
      EXPECT_LT(latchedAt - takenAt, 96 * kUs + period) << c.what;
      // DAEC's speed is the step between this sample and the one before over the period.
      const size_t k = lookedAt(takenAt);
      ASSERT_GT(k, 0u);
      const double at = shaftCounts(looks[k]), before = shaftCounts(looks[k - 1]);
      const double expect = at + c.predictedShare * (at - before) * kTau / (static_cast<double>(period) * 1e-9);
      EXPECT_NEAR(c.predictedShare * (at - before) * kTau / (static_cast<double>(period) * 1e-9),
                  c.predictedShare * kRadPerSec * kTau / kTwoPi * 16384.0, 8.0)
          << "the prediction is the motion over the delay";
      EXPECT_NEAR(wrapped(answer - expect), 0.0, 1.0) << c.what << " answer " << i;
      rig.wait(static_cast<sim::Nanos>(17 * kUs * (i % 5)));  // latch at varied phases of the period
    }
  }
}

// The registers hold a sample, its noise included, until the next one: reads within one update
// period agree, so averaging many quick reads gains only as many independent samples as there
// are periods in the reads (the firmware averages 200 reads per position). With the period set
// to 0 (the idealised sensor) every read brings fresh noise. (The bare rig's SPI takes 80 µs a
// frame, so the period is lengthened to 500 µs here to fit several reads in each.)
TEST(EncoderReading, ASampleAndItsNoiseAreHeldForTheUpdatePeriod) {
  constexpr sim::Nanos kPeriod = 500 * kUs;
  for (bool idealised : {false, true}) {
    sim::EncoderConfig config;  // the standard profile, the datasheet's noise
    config.samplePeriodNs = idealised ? 0 : kPeriod;
    As5047dBench b(config);
    b.powerUp();
    b.shaftRad = 1.0;
    b.rig.frame(readFrame(sim::As5047d::ANGLECOM));
    std::map<sim::Nanos, std::set<uint16_t>> bySample;
    std::set<uint16_t> all;
    int frames = 0, repeats = 0;
    int last = -1;
    for (const sim::Nanos end = b.chip.now() + 10 * kMs; b.chip.now() < end; ++frames) {
      const sim::Nanos takenAt = b.sensor->sampleTakenAt(b.sensor->frames().back().end);
      const uint16_t answer = data(b.rig.frame(readFrame(sim::As5047d::ANGLECOM)));
      bySample[takenAt].insert(answer);
      all.insert(answer);
      repeats += answer == last;
      last = answer;
    }
    if (idealised) {
      // Two draws of 2.73 counts rms round to the same count about one time in ten.
      EXPECT_LT(repeats, frames / 4) << "fresh noise at every read";
      continue;
    }
    ASSERT_GT(frames, 2 * static_cast<int>(bySample.size())) << "several reads per period";
    for (const auto& [takenAt, answers] : bySample) EXPECT_EQ(answers.size(), 1u) << "sample taken at " << takenAt;
    // 10 ms holds 20 sample periods, one sample each, a period apart.
    EXPECT_NEAR(static_cast<double>(bySample.size()), 20, 1.5);
    for (auto it = std::next(bySample.begin()); it != bySample.end(); ++it) {
      EXPECT_EQ(it->first - std::prev(it)->first, kPeriod);
    }
    EXPECT_GT(all.size(), 3u) << "the noise itself is still there";
  }
}

TEST(EncoderReading, TheSameSeedGivesTheSameNoise) {
  auto readings = [](uint64_t seed) {
    sim::Chip chip;
    SpiRig rig(chip);
    sim::As5047d sensor(chip, rig.engine(), SpiRig::encoderPins(), sim::EncoderConfig{}, seed);
    rig.configure(kMode1, RXEN, 0);
    rig.supply(true);
    rig.wait(40 * kMs);
    std::vector<uint16_t> r;
    for (int i = 0; i < 20; ++i) r.push_back(rig.frame(readFrame(sim::As5047d::ANGLECOM)));
    return r;
  };
  EXPECT_EQ(readings(3), readings(3));
  EXPECT_NE(readings(3), readings(4));
}

// A magnet off the sensor's centre adds an error once a turn, about 1° per mm; a tilted one, its
// field's circle seen as an ellipse, an error twice a turn: atan(cos t · tan φ) − φ.
TEST(EncoderReading, AMisalignedMagnetAddsItsOwnHarmonics) {
  const double deg = M_PI / 180;
  sim::MagnetMisalignment offset;
  offset.offsetMm = 0.5;
  offset.offsetDirRad = 30 * deg;
  sim::MagnetMisalignment tilt;
  tilt.tiltRad = 10 * deg;
  for (double phi = 0; phi < 2 * M_PI; phi += M_PI / 16) {
    EXPECT_NEAR(offset.errorRad(phi), 0.5 * deg * std::sin(phi - 30 * deg), 1e-12) << phi;
    EXPECT_NEAR(offset.errorRad(phi + M_PI), -offset.errorRad(phi), 1e-12) << "once a turn";
    const double want = std::remainder(std::atan2(std::cos(10 * deg) * std::sin(phi), std::cos(phi)) - phi, 2 * M_PI);
    EXPECT_NEAR(tilt.errorRad(phi), want, 1e-12) << phi;
    EXPECT_NEAR(tilt.errorRad(phi + M_PI), tilt.errorRad(phi), 1e-12) << "twice a turn";
  }
  EXPECT_NEAR(tilt.errorRad(45 * deg), (std::atan(std::cos(10 * deg)) - M_PI / 4), 1e-12);  // -0.44°

  // Through the sensor: an ideal magnet, offset 1 mm, reads the shaft plus that error.
  sim::EncoderConfig config = As5047dBench::quiet();
  config.misalignment.offsetMm = 1.0;
  As5047dBench b(config);
  b.powerUp();
  for (double shaftDeg : {0.0, 90.0, 200.0}) {
    b.shaftRad = shaftDeg * deg;
    b.rig.wait(300 * kUs);
    const double expect = (shaftDeg + std::sin(shaftDeg * deg)) / 360 * 16384;
    const double got = data(b.read(sim::As5047d::ANGLECOM));
    EXPECT_NEAR(got - 16384 * std::round((got - expect) / 16384), expect, 1.0) << shaftDeg;
  }
}

}  // namespace
