// The TCC model on a bare chip: waveform description for world models, counting on the clock
// and on events, read synchronisation, buffered updates, and rejection of misuse.
#include "chip/tcc.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "chip/chip.h"
#include "chip/gclk.h"
#include "chip/nvic.h"
#include "chip/port.h"

namespace sim {
namespace {

constexpr uint32_t kApbcMask = 0x40000420;
constexpr uint32_t kClkctrl = 0x40000C02;
constexpr uint32_t CTRLA = 0x00, CTRLBCLR = 0x04, CTRLBSET = 0x05, SYNCBUSY = 0x08, DRVCTRL = 0x18, EVCTRL = 0x20,
                   INTENSET = 0x28, INTFLAG = 0x2C, STATUS = 0x30, COUNT = 0x34, WAVE = 0x3C, PER = 0x40, CC0 = 0x44,
                   WAVEB = 0x68, PERB = 0x6C, CCB0 = 0x70;

class TccTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chip.write(kApbcMask, chip.read(kApbcMask, 4) | (7u << 8), 4);
    clockOn();
    chip.setCpuHz(48000000);  // bus accesses short against the 1 MHz timer clock
  }
  void clockOn() {
    chip.write(kClkctrl, 0x401A, 2);
    chip.write(kClkctrl, 0x401B, 2);
  }
  uint32_t base(unsigned n) const { return 0x42002000 + 0x400 * n; }
  void w(unsigned n, uint32_t off, uint32_t v, unsigned bytes = 4) {
    chip.write(base(n) + off, v, bytes);
    sync(n);
  }
  uint32_t r(unsigned n, uint32_t off, unsigned bytes = 4) { return chip.read(base(n) + off, bytes); }
  void sync(unsigned n) {
    for (int i = 0; i < 1000 && r(n, SYNCBUSY) != 0; ++i) idle(10);
    ASSERT_EQ(r(n, SYNCBUSY), 0u) << "SYNCBUSY never cleared";
  }
  void idle(Nanos dt) { chip.advanceIdle(chip.now() + dt); }
  uint32_t readCount(unsigned n) {
    w(n, CTRLBSET, 0x80, 1);
    return r(n, COUNT);
  }
  // Timer clock period of TCC n (generator 0 as the chip comes out of reset).
  Nanos tickNs(unsigned n) { return 1000000000ull / chip.gclk().channelHz(n == 2 ? 0x1B : 0x1A); }
  void npwm(unsigned n, uint32_t per) {
    w(n, WAVE, 2);
    w(n, PER, per);
  }
  void enable(unsigned n) { w(n, CTRLA, r(n, CTRLA) | 2u); }

  Chip chip;
};

TEST_F(TccTest, NormalPwmDescribesDutyAndPeriodPerOutput) {
  // TCC0: CC[n mod 4] drives WO[n]; TCC1: CC[n mod 2]; inversion per output.
  npwm(0, 511);
  w(0, CC0 + 4 * 1, 48);
  w(0, CC0 + 4 * 3, 600);  // above TOP: always high
  npwm(1, 511);
  w(1, CC0, 256);
  w(1, DRVCTRL, 1u << (16 + 2));  // invert WO[2]
  enable(0);
  enable(1);
  struct Case {
    unsigned tcc, wo;
    double duty;
  } cases[] = {
      {0, 1, 48.0 / 512}, {0, 5, 48.0 / 512}, {0, 3, 1.0}, {0, 7, 1.0}, {0, 0, 0.0}, {0, 2, 0.0},
      {1, 0, 0.5},        {1, 2, 0.5},        {1, 1, 0.0}, {1, 3, 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(chip.tcc(c.tcc).dutyHigh(c.wo), c.duty) << "TCC" << c.tcc << " WO" << c.wo;
  EXPECT_TRUE(chip.tcc(0).running());
  EXPECT_EQ(chip.tcc(1).period(), cyclesToNanos(512, chip.gclk().channelHz(0x1A)));
  // Inverted, CC1 = 0 is always high on TCC1 WO[3]; without inversion WO[1] is always low.
  w(1, CTRLA, 0);
  w(1, DRVCTRL, 1u << (16 + 3));
  enable(1);
  EXPECT_DOUBLE_EQ(chip.tcc(1).dutyHigh(3), 1.0);
  EXPECT_DOUBLE_EQ(chip.tcc(1).dutyHigh(1), 0.0);
}

TEST_F(TccTest, RoutedOutputsCarrySteadyLevelsAndChangesAreAnnounced) {
  Port& port = chip.port();
  const PinId pa08 = pinId(0, 8);  // function F: TCC1 WO[2], CC0
  chip.write(0x41004400 + 0x40 + 8, 1, 1);     // PINCFG: PMUXEN
  chip.write(0x41004400 + 0x30 + 4, 0x05, 1);  // PMUX4 even pin: F
  int changes = 0;
  chip.tcc(1).onChange([&] { ++changes; });
  npwm(1, 511);
  enable(1);
  EXPECT_FALSE(port.level(pa08));
  const int before = changes;
  w(1, CC0, 600);
  EXPECT_TRUE(port.level(pa08));
  EXPECT_GT(changes, before);
  const int after = changes;
  w(1, CC0, 600);  // no change of the waveform, no announcement
  EXPECT_EQ(changes, after);
  w(1, CC0, 0);
  EXPECT_FALSE(port.level(pa08));
  // Disabled, the output holds low and the period is gone.
  w(1, CC0, 100);
  w(1, CTRLA, 0);
  EXPECT_EQ(chip.tcc(1).period(), 0u);
  EXPECT_DOUBLE_EQ(chip.tcc(1).dutyHigh(2), 0.0);
  EXPECT_FALSE(chip.tcc(1).running());
}

TEST_F(TccTest, CountsOnItsClockWrapsAtTopAndRaisesOverflow) {
  npwm(1, 99);
  w(1, INTENSET, 1);
  chip.nvic().write(0x000, 1u << 16, 4);  // ISER: TCC1
  const Nanos t0 = chip.now();
  enable(1);
  idle(50 * tickNs(1));
  EXPECT_FALSE(chip.nvic().pending(16 + 16));
  const uint64_t before = (chip.now() - t0) / tickNs(1);
  const uint32_t c = readCount(1);
  const uint64_t after = (chip.now() - t0) / tickNs(1);
  EXPECT_GE(c, before);
  EXPECT_LE(c, after);
  idle(60 * tickNs(1));
  EXPECT_TRUE(chip.nvic().pending(16 + 16));
  EXPECT_EQ(r(1, INTFLAG) & 1u, 1u);
  EXPECT_LT(readCount(1), 100u);
  w(1, INTFLAG, 1);
  EXPECT_EQ(r(1, INTFLAG) & 1u, 0u);
}

TEST_F(TccTest, CountIsReadSynchronisedOnlyOnRequest) {
  npwm(1, 0xFFFFFF);
  enable(1);
  idle(1000 * tickNs(1));
  const uint32_t first = readCount(1);
  EXPECT_GT(first, 900u);
  idle(1000 * tickNs(1));
  EXPECT_EQ(r(1, COUNT), first) << "COUNT changed without READSYNC";
  EXPECT_GT(readCount(1), first + 900);
}

TEST_F(TccTest, BufferedPeriodTakesEffectAtTheNextWrap) {
  npwm(1, 999);
  w(1, CC0, 500);
  enable(1);
  idle(10 * tickNs(1));
  w(1, PERB, 1999);
  EXPECT_NE(r(1, STATUS) & (1u << 7), 0u);  // PERBV
  EXPECT_DOUBLE_EQ(chip.tcc(1).dutyHigh(0), 0.5);
  idle(1000 * tickNs(1));
  EXPECT_EQ(r(1, STATUS) & (1u << 7), 0u);
  EXPECT_EQ(r(1, PER), 1999u);
  EXPECT_DOUBLE_EQ(chip.tcc(1).dutyHigh(0), 0.25);
}

// Wraps that passed while nothing watched the counter are counted before the write lands: the
// value waits for the first wrap after it, in each of the three buffers.
TEST_F(TccTest, EachBufferWaitsForTheWrapAfterItsWriteNotOneThatAlreadyPassed) {
  struct Case {
    const char* name;
    uint32_t buffer, value, validBit, live;
    double duty;  // WO[0] once the buffer is taken
  } cases[] = {
      {"PERB", PERB, 1999, 1u << 7, PER, 250.0 / 2000},
      {"WAVEB", WAVEB, 0x00010002, 1u << 6, WAVE, 0.75},  // NPWM, channel 0 inverted
      {"CCB0", CCB0, 750, 1u << 16, CC0, 0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w(1, CTRLA, 1);  // SWRST
    npwm(1, 999);
    w(1, CC0, 250);
    enable(1);
    const uint32_t before = r(1, c.live);
    idle(2500 * tickNs(1));  // two wraps, unobserved
    w(1, c.buffer, c.value);
    EXPECT_NE(r(1, STATUS) & c.validBit, 0u);
    EXPECT_EQ(r(1, c.live), before);
    EXPECT_DOUBLE_EQ(chip.tcc(1).dutyHigh(0), 0.25);
    idle(1000 * tickNs(1));
    EXPECT_EQ(r(1, STATUS) & c.validBit, 0u);
    EXPECT_EQ(r(1, c.live), c.value);
    EXPECT_DOUBLE_EQ(chip.tcc(1).dutyHigh(0), c.duty);
  }
}

// CTRLBSET.CMD: STOP holds the count and sets STATUS.STOP; RETRIGGER clears it, raises TRG and
// starts the count again from ZERO, or from TOP counting down.
TEST_F(TccTest, StopHoldsTheCountAndRetriggerStartsItAgainFromItsFirstValue) {
  npwm(1, 999);
  enable(1);
  idle(300 * tickNs(1));
  w(1, CTRLBSET, 2u << 5, 1);  // STOP
  EXPECT_EQ(r(1, STATUS) & 1u, 1u);
  const uint32_t held = readCount(1);
  EXPECT_GT(held, 250u);
  idle(300 * tickNs(1));
  EXPECT_EQ(readCount(1), held);
  w(1, CTRLBSET, 1u << 5, 1);  // RETRIGGER
  EXPECT_EQ(r(1, STATUS) & 1u, 0u);
  EXPECT_EQ(r(1, INTFLAG) & 2u, 2u);
  EXPECT_LT(readCount(1), 50u);
  w(1, INTFLAG, 0xFFFFFFFFu);
  w(1, CTRLBSET, 1u | (1u << 5), 1);  // DIR and RETRIGGER
  const uint32_t down = readCount(1);
  EXPECT_GT(down, 950u);
  EXPECT_LE(down, 999u);
  EXPECT_EQ(r(1, INTFLAG) & 1u, 0u) << "started at TOP, it has not passed ZERO";
}

TEST_F(TccTest, EventsCountInTheDirectionEventOneSetsAndWrapAt16Bits) {
  Tcc& t = chip.tcc(2);
  w(2, EVCTRL, 0xC012);  // EV0 COUNTEV, EV1 DIR, both inputs on
  w(2, CTRLBSET, 1, 1);  // DIR written down; the event level overrides it once enabled
  enable(2);
  EXPECT_FALSE(t.running());  // counts events, not clocks
  idle(10000);
  EXPECT_EQ(readCount(2), 0u);
  for (int i = 0; i < 3; ++i) t.eventInput(0, EventEdge::Pulse);
  EXPECT_EQ(readCount(2), 3u);
  t.eventInput(1, EventEdge::Rise);  // level high: down
  for (int i = 0; i < 5; ++i) t.eventInput(0, EventEdge::Pulse);
  EXPECT_EQ(readCount(2), 0xFFFEu);
  t.eventInput(1, EventEdge::Fall);
  for (int i = 0; i < 2; ++i) t.eventInput(0, EventEdge::Pulse);
  EXPECT_EQ(readCount(2), 0u);
  // A level event on EV0 counts its rising edge only.
  t.eventInput(0, EventEdge::Rise);
  t.eventInput(0, EventEdge::Fall);
  EXPECT_EQ(readCount(2), 1u);
  // Disabled, events are not counted.
  w(2, CTRLA, 0);
  t.eventInput(0, EventEdge::Pulse);
  EXPECT_EQ(readCount(2), 1u);
}

TEST_F(TccTest, SoftwareResetRestoresResetValuesAfterSynchronising) {
  npwm(2, 1234);
  w(2, COUNT, 77);
  chip.write(base(2) + CTRLA, 1, 4);
  EXPECT_EQ(r(2, CTRLA) & 1u, 1u);
  EXPECT_NE(r(2, SYNCBUSY) & 1u, 0u);
  sync(2);
  EXPECT_EQ(r(2, CTRLA), 0u);
  EXPECT_EQ(r(2, PER), 0xFFFFu);  // 16-bit counter
  EXPECT_EQ(r(2, WAVE), 0u);
  EXPECT_EQ(readCount(2), 0u);
  EXPECT_EQ(r(2, STATUS) & 1u, 1u);  // stopped
}

TEST_F(TccTest, MisuseIsRejectedWithAMessage) {
  struct Case {
    const char* what;
    unsigned tcc;
    uint32_t off, value;
    bool enabledFirst;
  } cases[] = {
      {"EVACT0 COUNT", 2, EVCTRL, 0x4005, false},
      {"EVACT1 DEC", 2, EVCTRL, 0x8020, false},
      {"match/capture event input", 2, EVCTRL, 1u << 16, false},
      {"dithering", 0, CTRLA, 1u << 5, false},
      {"capture", 1, CTRLA, 1u << 24, false},
      {"MFRQ", 0, WAVE, 1, false},
      {"dual slope", 1, WAVE, 6, false},
      {"CC2 on TCC1", 1, CC0 + 8, 1, false},
      {"CC3 on TCC2", 2, CC0 + 12, 1, false},
      {"prescaler while enabled", 1, CTRLA, (3u << 8) | 2u, true},
      {"EVCTRL while enabled", 2, EVCTRL, 0xC012, true},
      {"faults", 0, 0x0C, 1, false},
  };
  for (const Case& c : cases) {
    Chip fresh;
    fresh.write(kApbcMask, 7u << 8, 4);
    fresh.write(kClkctrl, 0x401A, 2);
    fresh.write(kClkctrl, 0x401B, 2);
    if (c.enabledFirst) fresh.write(base(c.tcc) + CTRLA, 2, 4);
    fresh.advanceIdle(fresh.now() + 10000);
    try {
      fresh.write(base(c.tcc) + c.off, c.value, 4);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("TCC" + std::to_string(c.tcc) + ": "), std::string::npos) << e.what();
    }
  }
  // Without its generic clock a write could never synchronise.
  Chip noClock;
  noClock.write(kApbcMask, 7u << 8, 4);
  EXPECT_THROW(noClock.write(base(2) + CTRLA, 2, 4), std::runtime_error);
  EXPECT_NE(noClock.faultMessage().find("generic clock"), std::string::npos) << noClock.faultMessage();
}

}  // namespace
}  // namespace sim
