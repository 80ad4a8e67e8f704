// The brown-out detector against the 3.3 V rail: its threshold from LEVEL, the flags and the
// interrupt line, hysteresis, and the rail's fall down to the chip's minimum supply.
#include <gtest/gtest.h>

#include "chip/chip.h"
#include "chip/nvic.h"
#include "chip/sysctrl.h"
#include "world/power_rail.h"

namespace sim {
namespace {

constexpr uint32_t SYSCTRL = 0x40000800, INTENSET = SYSCTRL + 0x04, INTFLAG = SYSCTRL + 0x08,
                   PCLKSR = SYSCTRL + 0x0C, BOD33 = SYSCTRL + 0x34;
constexpr uint32_t BOD33DET = 1u << 10;

TEST(Bod33, LevelFortyEightDetectsBelowThreeVoltsSixAndRaisesTheInterrupt) {
  Chip chip;
  chip.write(BOD33, 0x00300012, 4);  // as the firmware arms it
  EXPECT_EQ(chip.read(BOD33, 4), 0x00300012u);
  EXPECT_NEAR(chip.sysctrl().bod33ThresholdVolts(), 3.062, 1e-9);
  chip.write(INTENSET, BOD33DET, 4);

  chip.sysctrl().setSupplyVolts(3.07);
  EXPECT_EQ(chip.read(PCLKSR, 4) & BOD33DET, 0u);
  EXPECT_FALSE(chip.nvic().pending(16 + 1));
  chip.sysctrl().setSupplyVolts(3.05);
  EXPECT_EQ(chip.read(PCLKSR, 4) & BOD33DET, BOD33DET) << "status while the supply is below";
  EXPECT_EQ(chip.read(INTFLAG, 4) & BOD33DET, BOD33DET);
  EXPECT_TRUE(chip.nvic().pending(16 + 1)) << "the SYSCTRL line";

  chip.write(INTFLAG, BOD33DET, 4);  // the handler clears it
  EXPECT_EQ(chip.read(INTFLAG, 4) & BOD33DET, 0u);
  EXPECT_EQ(chip.read(PCLKSR, 4) & BOD33DET, BOD33DET) << "still below";
  chip.sysctrl().setSupplyVolts(2.5);
  EXPECT_EQ(chip.read(INTFLAG, 4) & BOD33DET, 0u) << "one detection per fall below the level";
  chip.sysctrl().setSupplyVolts(3.3);
  EXPECT_EQ(chip.read(PCLKSR, 4) & BOD33DET, 0u);
  chip.sysctrl().setSupplyVolts(3.0);
  EXPECT_EQ(chip.read(INTFLAG, 4) & BOD33DET, BOD33DET) << "a second fall is a second detection";
}

TEST(Bod33, HysteresisAndDisableBehaveAsSet) {
  Chip chip;
  chip.write(BOD33, 0x00300016, 4);  // with HYST
  chip.sysctrl().setSupplyVolts(3.0);
  ASSERT_TRUE(chip.sysctrl().bod33Detecting());
  chip.sysctrl().setSupplyVolts(3.08);
  EXPECT_TRUE(chip.sysctrl().bod33Detecting()) << "within the hysteresis";
  chip.sysctrl().setSupplyVolts(3.12);
  EXPECT_FALSE(chip.sysctrl().bod33Detecting());
  chip.write(BOD33, 0x00300010, 4);  // disabled
  chip.write(INTFLAG, BOD33DET, 4);
  chip.sysctrl().setSupplyVolts(2.0);
  EXPECT_FALSE(chip.sysctrl().bod33Detecting());
  EXPECT_EQ(chip.read(INTFLAG, 4) & BOD33DET, 0u);
}

TEST(PowerRail, FallsThroughTheBrownOutLevelAndCollapsesAtTheChipMinimum) {
  Chip chip;
  PowerRail rail(chip);
  rail.on();
  chip.write(BOD33, 0x00300012, 4);
  int collapses = 0;
  Nanos collapsedAt = 0;
  rail.onCollapse = [&] {
    ++collapses;
    collapsedAt = chip.now();
  };
  const Nanos t0 = chip.now();
  rail.startFall(30.0);
  Nanos detectedAt = 0;
  while (collapses == 0 && chip.now() < t0 + kSec) {
    chip.advanceIdle(chip.now() + 10 * kUs);
    if (detectedAt == 0 && chip.sysctrl().bod33Detecting()) detectedAt = chip.now();
  }
  EXPECT_EQ(collapses, 1);
  // 3.3 V to 3.062 V at 30 V/s, then on to 1.62 V: 48 ms of hold-up after the detection.
  EXPECT_NEAR(static_cast<double>(detectedAt - t0) / 1e6, 7.93, 0.05);
  EXPECT_NEAR(static_cast<double>(collapsedAt - t0) / 1e6, 56.0, 0.05);
  EXPECT_EQ(rail.volts(), 0.0);
  chip.advanceIdle(chip.now() + 10 * kMs);
  EXPECT_EQ(collapses, 1);
}

}  // namespace
}  // namespace sim
