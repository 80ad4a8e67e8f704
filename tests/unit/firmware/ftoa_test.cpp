// ftoa against the texts the commands print.
#include "support/ftoa.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

struct Case {
  float x;
  int prec;
  char format;
  const char* text;
};

std::string format(float x, int prec, char fmt, int* result = nullptr) {
  char buf[80];
  const int n = ftoa(x, buf, static_cast<char>(prec), fmt);
  if (result) *result = n;
  return buf;
}

TEST(Ftoa, FormatsTheTableOfCases) {
  const Case cases[] = {
      {12.345f, 2, 'f', "12.35"},  {-3.14159f, 2, 'f', "-3.14"},   {359.99f, 2, 'f', "359.99"},
      {65535.0f, 2, 'f', "65535.00"}, {0.1f, 2, 'f', "0.10"},     {0.125f, 2, 'f', "0.13"},
      {9.999f, 2, 'f', "10.00"},   {0.007f, 2, 'f', "0.01"},      {0.005f, 2, 'f', "0.01"},
      {0.004f, 2, 'f', "0.00"},    {0.00001f, 2, 'f', "0.00"},    {-0.001f, 2, 'f', "-0.00"},
      {0.0f, 2, 'f', "0.00"},      {-0.0f, 2, 'f', "0.00"},       {1.5f, 0, 'f', "2"},
      {2.5f, 0, 'f', "3"},         {0.3f, 0, 'f', "0"},           {0.7f, 0, 'f', "1"},
      {0.06f, 1, 'f', "0.1"},      {0.96f, 1, 'f', "1.0"},        {12.345f, 2, 'e', "1.23e1"},
      {12.345f, 2, 'E', "1.23E1"}, {0.0012345f, 3, 'e', "1.234e-3"}, {100.0f, 2, 'e', "1.00e2"},
      {1.0f, 2, 'e', "1.00"},      {9.999f, 2, 'e', "1.00e1"},    {9.5f, 0, 'e', "1e1"},
      {12.345f, 2, 'g', "12.35"},  {12.345f, 2, 'G', "12.35"},    {123456.789f, 2, 'f', "123456.78"},
      {180.01f, 2, 'f', "180.01"}, {-90.0f, 2, 'F', "-90.00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format(c.x, c.prec, c.format), c.text) << c.x << " prec " << c.prec << " '" << c.format << "'";
  }
}

TEST(Ftoa, PrecisionAbove22IsCappedAt22) {
  EXPECT_EQ(format(5.0f, 30, 'f'), "5." + std::string(22, '0'));
}

TEST(Ftoa, ReturnsBytesWrittenIncludingTheNul) {
  int n = 0;
  EXPECT_EQ(format(12.35f, 2, 'f', &n), "12.35");
  EXPECT_EQ(n, 6);
  EXPECT_EQ(format(-0.001f, 2, 'f', &n), "-0.00");
  EXPECT_EQ(n, 6);
}

// The normalising loop never ends on these; they print as words instead.
TEST(Ftoa, InfinityAndNanPrintAsWordsAndReturn) {
  int n = 0;
  EXPECT_EQ(format(std::numeric_limits<float>::infinity(), 2, 'f', &n), "inf");
  EXPECT_EQ(n, 4);
  EXPECT_EQ(format(-std::numeric_limits<float>::infinity(), 2, 'f'), "-inf");
  EXPECT_EQ(format(std::numeric_limits<float>::quiet_NaN(), 2, 'f'), "nan");
  EXPECT_EQ(format(-std::numeric_limits<float>::quiet_NaN(), 2, 'e'), "nan");
}

TEST(Ftoa, LargestFloatFitsTheDocumentedBuffer) {
  int n = 0;
  const std::string s = format(std::numeric_limits<float>::max(), 2, 'f', &n);
  EXPECT_EQ(s.size(), 39u + 3u);  // 39 integer digits, the point, two decimals
  EXPECT_EQ(s.substr(0, 7), "3402823");  // digits past the seventh come from float arithmetic
  EXPECT_EQ(format(std::numeric_limits<float>::denorm_min(), 2, 'f'), "0.00");
}

}  // namespace
