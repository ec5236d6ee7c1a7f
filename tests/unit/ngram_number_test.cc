// The model's numbers must round exactly as strtof rounds, or scores drift
// from KenLM's by an ulp; the fast path is checked against the C library.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "ngram/number.h"

namespace {

using quarn::ngram::parse_float;

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// parse_float must accept the text and give bit for bit the float that strtof gives, including
// strtof's overflow to infinity and underflow to zero or a subnormal.
void expect_like_strtof(const std::string& text) {
  float got = 12345.0f;
  ASSERT_TRUE(parse_float(text, &got)) << text;
  float want = std::strtof(text.c_str(), nullptr);
  EXPECT_EQ(bits(got), bits(want)) << text << ": got " << got << ", strtof "
                                   << want;
}

TEST(NgramNumber, TypicalModelNumbers) {
  for (const char* text :
       {"-1.687872", "-0.30103", "-99", "-0.0", "0", "-0", "3.0", "-20",
        "-0.09132547", "-0.003061223", "-5.3525405", "-1.5794463", "1e-5",
        "-1E+2", "-.5", "-5.", "+2.5", "-0.000000000001234567",
        "-123456789012345678901234567890", "-1.00000000000000000000000001",
        "-3.4028235e38", "-3.4028236e38", "-1e-45", "-1.4e-45", "-7e-46",
        "-1.17549435e-38", "-1e-50", "-1e50", "00000000000000000000000001.5"}) {
    expect_like_strtof(text);
  }
}

// strtof also gives -0.0 here, but == treats -0.0 and 0.0 as equal, so the sign bit is checked
// directly.
TEST(NgramNumber, SignOfZeroIsKept) {
  float f = 1.0f;
  ASSERT_TRUE(parse_float("-0.0", &f));
  EXPECT_TRUE(std::signbit(f));
  ASSERT_TRUE(parse_float("0.000", &f));
  EXPECT_FALSE(std::signbit(f));
}

// NaN never compares equal to anything, so it is checked with isnan rather than EXPECT_EQ.
TEST(NgramNumber, InfinitiesAndNan) {
  float f = 0.0f;
  ASSERT_TRUE(parse_float("-inf", &f));
  EXPECT_EQ(f, -INFINITY);
  ASSERT_TRUE(parse_float("-Infinity", &f));
  EXPECT_EQ(f, -INFINITY);
  ASSERT_TRUE(parse_float("inf", &f));
  EXPECT_EQ(f, INFINITY);
  ASSERT_TRUE(parse_float("NaN", &f));
  EXPECT_TRUE(std::isnan(f));
  ASSERT_TRUE(parse_float("nan", &f));
  EXPECT_TRUE(std::isnan(f));
}

// Text that strtof would partly accept, such as leading whitespace, a hex prefix or a trailing
// letter, is refused as a whole; the output starts at 7 and must still hold 7 after each refusal.
TEST(NgramNumber, RefusesWhatIsNotWhollyANumber) {
  for (const char* text : {"", "-", "+", ".", "-.", "e5", "1e", "1e+", "abc",
                           "x0.29", "1.2.3", "0x10", " 1", "1 ", "1\t", "-1.5a",
                           "--1", "infinit", "nanx", "1,5", "\\3-grams:"}) {
    float f = 7.0f;
    EXPECT_FALSE(parse_float(text, &f)) << '"' << text << '"';
    EXPECT_EQ(f, 7.0f) << text;
  }
}

// Decimals right next to the points halfway between two floats, where a
// double-then-float conversion would round twice.
TEST(NgramNumber, HalfwayCasesRoundLikeStrtof) {
  // The seed is fixed, so every run checks the same values.
  std::mt19937 random(20261216);
  std::uniform_real_distribution<float> value(-40.0f, 0.0f);
  char text[64];
  for (int i = 0; i < 20000; ++i) {
    float f = value(random);
    // A double holds this midpoint exactly, because a float's 24-bit mantissa plus one more bit
    // fits in 53 bits; printing it with 9, 12 or 17 digits lands just off the midpoint, and 25
    // digits may hit it exactly.
    double mid = (static_cast<double>(f) +
                  static_cast<double>(std::nextafter(f, -INFINITY))) / 2;
    for (int digits : {9, 12, 17, 25}) {
      std::snprintf(text, sizeof text, "%.*g", digits, mid);
      expect_like_strtof(text);
    }
    // Nine significant digits always read back to the same float, so this text must give f itself.
    std::snprintf(text, sizeof text, "%.9g", f);
    expect_like_strtof(text);
  }
}

TEST(NgramNumber, RandomDecimalsRoundLikeStrtof) {
  std::mt19937_64 random(7);
  char text[64];
  for (int i = 0; i < 50000; ++i) {
    // Up to 11 digits; the point goes `point` digits from the end only when at least one digit
    // stays before it, e.g. mantissa 12345 with point 2 gives "-123.45", and a quarter of the
    // texts also get an exponent from -30 to 30.
    uint64_t mantissa = random() % 100000000000ULL;
    int point = static_cast<int>(random() % 14);
    std::snprintf(text, sizeof text, "-%llu", static_cast<unsigned long long>(mantissa));
    std::string s = text;
    if (point < static_cast<int>(s.size()) - 1) {
      s.insert(s.size() - static_cast<std::size_t>(point), ".");
    }
    if (random() % 4 == 0) {
      s += "e" + std::to_string(static_cast<int>(random() % 61) - 30);
    }
    expect_like_strtof(s);
  }
}

}  // namespace

// format_shortest: KenLM's layout of the shortest round-trip digits.
std::string shortest_text(double value, bool single) {
  // format_shortest returns the end of what it wrote, so the string is built from that range and
  // needs no terminator.
  char buf[quarn::ngram::kShortestBufferSize];
  char* end = quarn::ngram::format_shortest(value, single, buf);
  return std::string(buf, end);
}

// single picks the fewest digits that read back as a float, otherwise as a double: 0.1f prints as
// "0.1" with single set but needs 17 digits as a double.
TEST(NgramNumberFormat, LayoutAtTheNotationLimits) {
  struct Case {
    double value;
    bool single;
    const char* text;
  } cases[] = {
      {0.0, true, "0"},
      {-0.0, true, "-0"},
      {-0.30103f, true, "-0.30103"},
      {-0.68000007f, true, "-0.68000007"},
      {-1.9196434f, true, "-1.9196434"},
      {0.000001f, true, "0.000001"},  // exponent -6: still plain
      {1.5e-7f, true, "1.5e-7"},      // exponent -7: exponential
      {-2.5e-10f, true, "-2.5e-10"},
      {1e20, false, "100000000000000000000"},  // exponent 20: plain
      {1.5e21, false, "1.5e21"},               // exponent 21: exponential
      {123456.0f, true, "123456"},
      {1e38f, true, "1e38"},
      {0.1, false, "0.1"},
      {0.1f, true, "0.1"},
      {static_cast<double>(0.1f), false, "0.10000000149011612"},
      {-99.0f, true, "-99"},
      {HUGE_VAL, true, "inf"},
      {-HUGE_VAL, false, "-inf"},
      {std::nan(""), true, "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortest_text(c.value, c.single), c.text) << c.text;
  }
}

// The fewest significant digits that read back, found the slow way.
int fewest_digits(float value) {
  // Tries 1, 2, 3, ... significant digits and returns the first count that strtof reads back to
  // the same float; callers pass only finite values.
  char buf[64];
  for (int digits = 1;; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, static_cast<double>(value));
    if (std::strtof(buf, nullptr) == value) return digits;
  }
}

// Random bit patterns reach subnormals and every exponent; infinities and NaNs are skipped.
TEST(NgramNumberFormat, RandomFloatsReadBackWithTheFewestDigits) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint32_t b = static_cast<uint32_t>(rng());
    float value;
    std::memcpy(&value, &b, 4);
    if (!std::isfinite(value)) continue;
    const std::string text = shortest_text(value, true);
    float back = 0.0f;
    ASSERT_TRUE(parse_float(text, &back)) << text;
    ASSERT_EQ(bits(back), bits(value)) << text;
    // Plain notation pads with zeros (leading "0.00", trailing "000"); the
    // significant digits are what is left.
    std::string significant;
    // Only the part before any 'e' is scanned, e.g. "1.5e-7" yields "15".
    for (char c : text.substr(0, text.find('e'))) {
      if (c >= '0' && c <= '9') significant += c;
    }
    // Leading zeros are dropped, and trailing zeros only when there is no point: "1500" counts as
    // 2 digits, and "0.00015" also counts as 2.
    significant.erase(0, significant.find_first_not_of('0'));
    while (text.find('.') == std::string::npos && !significant.empty() &&
           significant.back() == '0') {
      significant.pop_back();
    }
    ASSERT_EQ(static_cast<int>(significant.size()), fewest_digits(value)) << text;
  }
}

// Plain decimals, as KenLM lays out an exponent from -6 to 20, built from
// the correctly rounded fewest digits: the reference for the range where
// most model numbers fall.
std::string plain_layout(float value) {
  char buf[64];
  // Rounds to the fewest digits, then moves the point by the exponent: 1500 gives "1.5e+03", whose
  // digits "15" are padded to "1500"; 123.5 gives "1.235e+02", which splits into "123.5"; 0.25
  // gives "2.5e-01", which becomes "0." plus no zeros plus "25".
  std::snprintf(buf, sizeof buf, "%.*e", fewest_digits(value) - 1, static_cast<double>(value));
  std::string text(buf);
  const bool negative = text[0] == '-';
  if (negative) text.erase(0, 1);
  const std::size_t e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string out;
  if (exponent < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (static_cast<int>(digits.size()) <= exponent + 1) {
    out = digits + std::string(static_cast<std::size_t>(exponent + 1) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
          digits.substr(static_cast<std::size_t>(exponent + 1));
  }
  return (negative ? "-" : "") + out;
}

TEST(NgramNumberFormat, PlainDecimalsBetweenTheLimitsOfTheFastLayout) {
  std::mt19937 rng(11);
  // Exponents from -6 to 7.5 keep values inside the plain range; every seventh value is rounded to
  // a whole number, and small values that round to zero are skipped.
  std::uniform_real_distribution<double> exponent(-6.0, 7.5);
  for (int i = 0; i < 20000; ++i) {
    float value = static_cast<float>(std::pow(10.0, exponent(rng)));
    if (i % 2 == 1) value = -value;
    if (i % 7 == 0) value = std::round(value);  // whole numbers too
    if (value == 0.0f) continue;
    ASSERT_EQ(shortest_text(value, true), plain_layout(value)) << value;
  }
}
