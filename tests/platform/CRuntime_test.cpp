// 32-bit C-library behaviour the engine's formats rely on.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "platform/CRuntime.h"
#include "platform/Random.h"

namespace {

// Each case checks the value and how many characters were consumed. Out-of-range inputs saturate
// at INT32_MIN or INT32_MAX but still consume every digit, 23 for the longest. "0xg" in base 16
// consumes only the "0". Text with no digits consumes nothing.
TEST(CRuntime, StrtolSaturatesLikeWindows) {
  struct Case {
    const char* text;
    int base;
    int32_t value;
    int consumed;
  } cases[] = {
      {"42", 10, 42, 2},
      {"  -17xyz", 10, -17, 5},
      {"2147483647", 10, INT32_MAX, 10},
      {"2147483648", 10, INT32_MAX, 10},
      {"-2147483648", 10, INT32_MIN, 11},
      {"-2147483649", 10, INT32_MIN, 11},
      {"99999999999999999999999", 10, INT32_MAX, 23},
      {"0x1F", 0, 31, 4},
      {"0x1F", 16, 31, 4},
      {"017", 0, 15, 3},
      {"0xg", 16, 0, 1},
      {"abc", 10, 0, 0},
      {"", 10, 0, 0},
  };
  for (const Case& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(crtStrtol(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.consumed) << c.text;
  }
}

// Values above 32 bits give 0xFFFFFFFF. A minus sign negates modulo 2^32, so "-2" gives
// 0xFFFFFFFE. A null end pointer is accepted.
TEST(CRuntime, StrtoulNegatesModulo32Bits) {
  EXPECT_EQ(crtStrtoul("4294967295", nullptr, 10), 0xFFFFFFFFu);
  EXPECT_EQ(crtStrtoul("4294967296", nullptr, 10), 0xFFFFFFFFu);
  EXPECT_EQ(crtStrtoul("-1", nullptr, 10), 0xFFFFFFFFu);
  EXPECT_EQ(crtStrtoul("-2", nullptr, 10), 0xFFFFFFFEu);
  EXPECT_EQ(crtStrtoul("0xFFFFFFFF", nullptr, 16), 0xFFFFFFFFu);
  EXPECT_EQ(crtAtoi("12abc"), 12);
}

// In-range values truncate toward zero. Out-of-range values, NaN and infinity all give INT32_MIN,
// including 2147483648.0 just past the top.
TEST(CRuntime, FloatToIntIsX86Truncation) {
  EXPECT_EQ(truncToInt32(1.9), 1);
  EXPECT_EQ(truncToInt32(-1.9), -1);
  EXPECT_EQ(truncToInt32(2147483647.0), INT32_MAX);
  EXPECT_EQ(truncToInt32(2147483648.0), INT32_MIN);
  EXPECT_EQ(truncToInt32(-2147483648.5), INT32_MIN);
  EXPECT_EQ(truncToInt32(-3e10), INT32_MIN);
  EXPECT_EQ(truncToInt32(NAN), INT32_MIN);
  EXPECT_EQ(truncToInt32(INFINITY), INT32_MIN);
}

TEST(CRuntime, DecimalConversionReadsDecimalNotationOnly) {
  struct Case {
    const char* text;
    double value;
    int used;  // characters read
  };
  // Only decimal notation is read. "2e" and "3e+x" stop before the incomplete exponent. Hex text
  // reads just the leading "0". inf and nan read nothing. 1e400 overflows to HUGE_VAL yet still
  // reads all 5 characters.
  const Case cases[] = {
      {" -1.5e2x", -150.0, 7}, {"1.", 1.0, 2},      {".25", 0.25, 3},     {"+7", 7.0, 2},
      {"2e", 2.0, 1},          {"3e+x", 3.0, 1},    {"0x10", 0.0, 1},     {"0X1p3", 0.0, 1},
      {"inf", 0.0, 0},         {"-infinity", 0.0, 0}, {"nan", 0.0, 0},    {"NAN(1)", 0.0, 0},
      {".", 0.0, 0},           {"-", 0.0, 0},       {"", 0.0, 0},         {"1e400", HUGE_VAL, 5},
  };
  for (const Case& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(crtStrtodDecimal(c.text, &end), c.value) << '"' << c.text << '"';
    EXPECT_EQ(end - c.text, c.used) << '"' << c.text << '"';
  }
}

TEST(CRuntime, NumbersUseTheCLocale) {
  EXPECT_DOUBLE_EQ(crtAtof("1.5e2x"), 150.0);
  EXPECT_EQ(strFormat("%f|%d", 0.5, 3), "0.500000|3");
}

// After engineSrand(1) the sequence must match these values exactly. After any seed, values must
// stay within 0..ENGINE_RAND_MAX.
TEST(Random, MatchesThe15BitWindowsGenerator) {
  engineSrand(1);
  // The first values of the Windows C library's rand() after srand(1).
  const int expected[] = {41, 18467, 6334, 26500, 19169};
  for (int v : expected) EXPECT_EQ(engineRand(), v);
  engineSrand(12345);
  for (int i = 0; i < 1000; ++i) {
    int v = engineRand();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, ENGINE_RAND_MAX);
  }
}

}  // namespace
