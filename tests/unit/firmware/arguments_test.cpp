// Command arguments read as numbers: the whole argument or nothing, within the command's range.
// Everything here is a typo or a misunderstanding a user could make; each must be refused, not
// read as a part of itself (atol's "16x" is 16, "abc" is 0) or as something out of range.
#include "cli/arguments.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cli/command_support.h"

namespace {

using cli::argDegrees;
using cli::argDouble;
using cli::argFloat;
using cli::argInt;

TEST(Arguments, IntegersAreTheWholeTextInTheRange) {
  const struct {
    const char* text;
    int32_t min, max;
    bool taken;
    int32_t value;
  } cases[] = {
      {"16", 1, 256, true, 16},          {"  16", 1, 256, true, 16},       {"+16", 1, 256, true, 16},
      {"-1", -1, 1, true, -1},           {"-0", 0, 1, true, 0},            {"256", 1, 256, true, 256},
      {"257", 1, 256, false, 0},         {"0", 1, 256, false, 0},          {"16x", 1, 256, false, 0},
      {"16 ", 1, 256, false, 0},         {"16.0", 1, 256, false, 0},       {"1e1", 1, 256, false, 0},
      {"0x10", 1, 256, false, 0},        {"", 1, 256, false, 0},           {" ", 1, 256, false, 0},
      {"-", -5, 5, false, 0},            {"+-1", -5, 5, false, 0},         {"abc", 0, 5, false, 0},
      {"2147483647", INT32_MIN, INT32_MAX, true, INT32_MAX},
      {"-2147483648", INT32_MIN, INT32_MAX, true, INT32_MIN},
      {"2147483648", INT32_MIN, INT32_MAX, false, 0},
      {"-2147483649", INT32_MIN, INT32_MAX, false, 0},
      // Past 32 bits the number does not wrap into range: 2^32 + 16 is not 16.
      {"4294967312", 1, 256, false, 0},
      {"99999999999999999999999999999", INT32_MIN, INT32_MAX, false, 0},
      {"-99999999999999999999999999999", INT32_MIN, INT32_MAX, false, 0},
      {"000000000000000000000000000016", 1, 256, true, 16},
  };
  for (const auto& c : cases) {
    int32_t v = 12345;
    EXPECT_EQ(argInt(c.text, c.min, c.max, &v), c.taken) << "'" << c.text << "'";
    EXPECT_EQ(v, c.taken ? c.value : 12345) << "'" << c.text << "': a refusal leaves the value alone";
  }
}

TEST(Arguments, RealsAreTheWholeTextFiniteAndInTheRange) {
  const struct {
    const char* text;
    double min, max;
    bool taken;
    double value;
  } cases[] = {
      {"1.8", 0, 100, true, 1.8},   {" -1.5", -2, 2, true, -1.5}, {".5", 0, 1, true, 0.5},
      {"5.", 0, 10, true, 5.0},     {"1e3", 0, 1e4, true, 1e3},   {"0x10", 0, 100, true, 16.0},
      {"0x1p4", 0, 100, true, 16.0}, {"100", 0, 100, true, 100.0}, {"-0", 0, 1, true, 0.0},
      {"100.0001", 0, 100, false, 0}, {"-1.8", 0, 100, false, 0},  {"1.8deg", 0, 100, false, 0},
      {"1.8 ", 0, 100, false, 0},   {"1e", 0, 100, false, 0},     {"1e+", 0, 100, false, 0},
      {"--1", -5, 5, false, 0},     {"1.2.3", 0, 5, false, 0},    {"", 0, 5, false, 0},
      {".", 0, 5, false, 0},        {"abc", 0, 5, false, 0},      {"nan", -1e300, 1e300, false, 0},
      {"-nan", -1e300, 1e300, false, 0}, {"inf", -1e300, 1e300, false, 0}, {"-infinity", -1e300, 1e300, false, 0},
      {"1e400", -1e300, 1e300, false, 0}, {"1e30", -1e20, 1e20, false, 0},
  };
  for (const auto& c : cases) {
    double v = 12345;
    EXPECT_EQ(argDouble(c.text, c.min, c.max, &v), c.taken) << "'" << c.text << "'";
    EXPECT_EQ(v, c.taken ? c.value : 12345.0) << "'" << c.text << "'";
  }
  // In single precision: a double beyond the float range is refused before it can round to an
  // infinity; one inside it rounds to the nearest float.
  float f = 0;
  EXPECT_FALSE(argFloat("1e39", -3.4e38f, 3.4e38f, &f));
  ASSERT_TRUE(argFloat("0.1", 0, 1, &f));
  EXPECT_EQ(f, 0.1f);
  EXPECT_FALSE(argFloat("1e-40x", -1, 1, &f));
  ASSERT_TRUE(argFloat("1e-40", -1, 1, &f));
  EXPECT_GE(f, 0.0f) << "a denormal or 0, never a refusal of a small number";
}

// An angle is what an absolute move can reach: 32767 turns either way.
TEST(Arguments, DegreesReachAsFarAsAnAbsoluteMove) {
  float d = 0;
  EXPECT_TRUE(argDegrees("11796120", &d));
  EXPECT_EQ(d, 11796120.0f);
  EXPECT_TRUE(argDegrees("-11796120", &d));
  EXPECT_FALSE(argDegrees("11796121", &d));
  EXPECT_FALSE(argDegrees("-11796121", &d));
  EXPECT_FALSE(argDegrees("99999999999", &d));
  // The far end converted to angle units still fits the 32 bits of a move.
  EXPECT_LE(static_cast<double>(cli::kMaxAngleDeg) * 65536.0 / 360.0 + 0.5, 2147483647.0);
}

// testcal's thousandths of a degree divide by 65535: a full-scale error is 360 degrees, and
// from 148 units on the two divisors print different thousandths.
TEST(Arguments, CalibrationErrorThousandthsDivideBy65535) {
  const struct {
    uint16_t units;
    int64_t thousandths;
  } cases[] = {{0, 0}, {1, 5}, {148, 813}, {182, 999}, {65535, 360000}, {32768, 180002}};
  for (const auto& c : cases) EXPECT_EQ(cli::calErrorThousandths(c.units), c.thousandths) << c.units;
}

}  // namespace
