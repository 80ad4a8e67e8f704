// The default virtual encoder's error profile and the program image's calibration table are one
// measurement: the table is the profile's reading at each calibration position.
#include <gtest/gtest.h>

#include <cmath>

#include "world/encoder_default_profile.h"

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

TEST(EncoderDefaultProfile, ReadsTheBuiltInTableAtTheCalibrationPositions) {
  for (int i = 0; i < 200; ++i) {
    const double raw = encoderDefaultRawCounts(kTwoPi * i / 200);
    const auto rounded = static_cast<uint16_t>(static_cast<long>(std::floor(raw + 0.5)) % 65536);
    ASSERT_EQ(rounded, sim::encoder_default::kCalibrationTable[i]) << "entry " << i << " reads " << raw;
  }
}

TEST(EncoderDefaultProfile, IsOneTurnPerTurnWithinItsErrorAndWrapsIntoOneTurn) {
  double worst = 0;
  for (int k = -4000; k <= 4000; ++k) {
    const double shaft = kTwoPi * k / 1000.0;  // four turns either way
    const double raw = encoderDefaultRawCounts(shaft);
    ASSERT_GE(raw, 0.0);
    ASSERT_LT(raw, 65536.0);
    double ideal = std::fmod(sim::encoder_default::kOffsetCounts + 65536.0 * shaft / kTwoPi, 65536.0);
    if (ideal < 0) ideal += 65536.0;
    double err = raw - ideal;
    if (err > 32768) err -= 65536;
    if (err < -32768) err += 65536;
    worst = std::max(worst, std::fabs(err));
  }
  EXPECT_GT(worst * 360 / 65536, 1.0) << "calibration has something to remove";
  EXPECT_LT(worst * 360 / 65536, 3.0) << "a few degrees at most";
}

}  // namespace
