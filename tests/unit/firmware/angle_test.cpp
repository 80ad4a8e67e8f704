// Angle arithmetic and the interpolation both calibration conversions are built on.
#include "storage/angle.h"

#include <gtest/gtest.h>


namespace {

TEST(Angle, DifferenceIsTheShortestSignedDistance) {
  struct Case {
    int32_t a, b;
    int16_t aMinusB;
  };
  const Case cases[] = {
      {65535, 1, -2},     {1, 65535, 2},          {32768, 0, -32768}, {0, 32768, -32768},
      {32767, 0, 32767},  {0, 32767, -32767},     {100, 50, 50},      {50, 100, -50},
      {0, 0, 0},          {65535, 0, -1},         {0, 65535, 1},      {49152, 16384, -32768},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Angle(c.a) - Angle(c.b), c.aMinusB) << c.a << " - " << c.b;
  }
}

TEST(Angle, KeepsThePositionWithinTheTurn) {
  struct Case {
    int32_t x;
    uint16_t kept;
  };
  const Case cases[] = {{0, 0}, {65535, 65535}, {65536, 0}, {65536 + 5, 5}, {-1, 65535},
                        {-65536, 0}, {-65537, 65535}, {3 * 65536 + 1234, 1234}, {INT32_MIN, 0}};
  for (const Case& c : cases) {
    const Angle a(c.x);
    const Angle copy(a);
    EXPECT_EQ(static_cast<uint16_t>(copy), c.kept) << c.x;
    // Conversions are zero-extended: an angle never turns negative.
    EXPECT_EQ(static_cast<uint32_t>(copy), static_cast<uint32_t>(c.kept)) << c.x;
    EXPECT_EQ(static_cast<int32_t>(copy), static_cast<int32_t>(c.kept)) << c.x;
  }
  EXPECT_EQ(static_cast<uint16_t>(Angle()), 0);
}

TEST(Angle, TakesPartInArithmeticAsItsUnsignedValue) {
  // The form the forward conversion and the location code use: no sign extension past 32767.
  const Angle a(-1);
  const int64_t wide = a;
  EXPECT_EQ(wide, 65535);
  EXPECT_EQ((a * 200) >> 16, 199);
  EXPECT_TRUE(Angle(65535) == Angle(-1));
  EXPECT_TRUE(Angle(40000) > Angle(30000));
}

TEST(Interp, FollowsTheLineInBothDirectionsAddingHalfAStepThenTruncating) {
  struct Case {
    int32_t x1, y1, x2, y2, x;
    uint16_t y;
  };
  const Case cases[] = {
      // Ends of the interval give the end values.
      {1000, 500, 1328, 827, 1000, 500},
      {1000, 500, 1328, 827, 1328, 827},
      // Halfway between 0 and 1 rounds up, a quarter rounds down.
      {0, 0, 4, 1, 2, 1},
      {0, 0, 4, 1, 1, 0},
      // A falling pair of x (a table that runs downwards).
      {1328, 500, 1000, 827, 1164, 664},
      // The interval straddles zero in x and the result passes 65535 to 0.
      {65400, 65300, 200, 100, 0, 65436},
      {65400, 65300, 200, 100, 100, 0},
      // Falling y below zero: -49.5 truncates toward zero, giving 10 - 49 = -39, +65536.
      {0, 10, 100, 65446, 50, 65497},
      // The last grid interval of the reverse conversion, 65208 up to 65536 (that is 0).
      {25435, 65208, 25758, 0, 25600, 65376},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interp(c.x1, c.y1, c.x2, c.y2, c.x), c.y)
        << c.x1 << "," << c.y1 << " .. " << c.x2 << "," << c.y2 << " at " << c.x;
  }
}

TEST(Interp, EqualNeighboursGiveTheFirstPointInsteadOfDividingByZero) {
  // Without a guard this divides by zero and the processor faults.
  EXPECT_EQ(interp(25000, 13107, 25000, 13435, 25000), 13107);
  EXPECT_EQ(interp(25000, 13107, 25000, 13435, 31000), 13107);
  EXPECT_EQ(interp(0, 65208, 0, 0, 0), 65208);
}

}  // namespace
