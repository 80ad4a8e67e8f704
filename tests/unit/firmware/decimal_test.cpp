// Command arguments are read by our own decimal parser (the C library's strtod needs a heap):
// it must read every argument as the C library does.
#include "support/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

TEST(ParseDecimal, ReadsWhatTheCLibraryReads) {
  const char* cases[] = {"0", "1", "-1", "+2", "1.8", "-1.5", "0.002", ".5", "5.", "-.25", "  \t 12.5xyz", "90",
                         "720", "-90", "1e3", "1E-3", "2.5e+2", "1e", "1e+", "3e-x", "123456789", "0.1", "0.3",
                         "3.14159265358979", "1234567890123456789", "9007199254740993", "0x1A", "0X1f.8",
                         "0x1p4", "0x.8p1", "0x", "0xg", "-0", "1e22", "1e-22", "4.9e-5", "65536", "0.00001",
                         "100000000000000000000", "", "abc", "-", ".", "+.e3", "--1", "1.2.3", "60", "-1.5e1",
                         "0.0125", "1000.001", "2147483648", "-2147483649", "1e38", "3.4028235e38"};
  for (const char* c : cases) {
    char* wantEnd = nullptr;
    const double want = std::strtod(c, &wantEnd);
    const double got = parseDecimal(c);
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << "'" << c << "': strtod " << want << ", ours " << got;
    // Where the number ends, which the commands use to refuse an argument that is not all number.
    const char* gotEnd = nullptr;
    parseDecimal(c, &gotEnd);
    EXPECT_EQ(gotEnd - c, wantEnd - c) << "'" << c << "'";
  }
}

TEST(ParseDecimal, InfinityNanAndOverflow) {
  EXPECT_TRUE(std::isinf(parseDecimal("inf")) && parseDecimal("inf") > 0);
  EXPECT_TRUE(std::isinf(parseDecimal("-Infinity")) && parseDecimal("-Infinity") < 0);
  EXPECT_TRUE(std::isnan(parseDecimal("nan")));
  EXPECT_TRUE(std::isnan(parseDecimal("-NaN")));
  EXPECT_TRUE(std::isinf(parseDecimal("1e400")));
  EXPECT_EQ(parseDecimal("1e-400"), 0.0);
  EXPECT_EQ(parseDecimal("0e999999999"), 0.0);
  // An exponent with very many digits neither overflows the parser nor takes long.
  EXPECT_TRUE(std::isinf(parseDecimal("1e99999999999999999999999")));
  for (const char* c : {"inf", "-Infinity", "nan", "+NAN", "infinit", "1e400"}) {
    const char* end = nullptr;
    char* wantEnd = nullptr;
    parseDecimal(c, &end);
    std::strtod(c, &wantEnd);
    EXPECT_EQ(end - c, wantEnd - c) << c;
  }
}

}  // namespace
