// Frame score preparation, bit for bit against an independent reading of
// the rule (double sum, single-precision rounding, floor and ceiling).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "beam_search/decoder.h"

namespace quarn {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// The floor is built from its bit pattern rather than by calling log; the next test checks that
// these bits equal ln(1e-15) rounded to float.
const float kFloor = [] {
  uint32_t b = 0xC20A27B5u;
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}();

TEST(Prepare, FloorIsLnOfTenToMinus15) {
  EXPECT_EQ(bits(static_cast<float>(std::log(1e-15))), 0xC20A27B5u);
}

TEST(Prepare, Rows) {
  const float ln_half = static_cast<float>(std::log(0.5));
  struct Case {
    const char* what;
    std::vector<float> in, out;
  } cases[] = {
      {"even pair", {0, 0}, {ln_half, ln_half}},
      {"sum rounds to one", {200, 0}, {0, kFloor}},
      {"all minus infinity", {-kInf, -kInf, -kInf}, {kFloor, kFloor, kFloor}},
      {"NaN anywhere", {1, kNaN, 2}, {kFloor, kFloor, kFloor}},
      {"NaN first", {kNaN, 1, 2}, {kFloor, kFloor, kFloor}},
      {"plus infinity", {1, kInf, 2}, {kFloor, kFloor, kFloor}},
      {"one column", {5}, {0}},
      {"one column infinite", {-kInf}, {kFloor}},
      {"one column NaN", {kNaN}, {kFloor}},
      {"minus infinity among finite", {0, -kInf}, {0, kFloor}},
  };
  for (Case& c : cases) {
    std::vector<float> row = c.in;
    prepare_log_probs(row.data(), 1, static_cast<int>(row.size()));
    ASSERT_EQ(row.size(), c.out.size());
    for (std::size_t j = 0; j < row.size(); ++j)
      EXPECT_EQ(bits(row[j]), bits(c.out[j])) << c.what << " column " << j;
  }
}

// The rule written out once more, element by element.
float reference(const std::vector<float>& row, std::size_t j) {
  // Shift by the row maximum, or by 0 when that maximum is infinite or no value exceeded -inf, sum
  // the exponentials in double, round the log to float once, then subtract in float.
  float m = -kInf;
  for (float x : row) if (x > m) m = x;
  if (!std::isfinite(m)) m = 0;
  double s = 0;
  for (float x : row) s += std::exp(static_cast<double>(x - m));
  float l = static_cast<float>(std::log(s));
  float y = (row[j] - m) - l;
  // A NaN fails y > kFloor and takes the floor; y < 0 turns -0.0 and positive rounding excess into
  // +0.0, which the bit comparison would otherwise reject.
  if (y > kFloor) return y < 0 ? y : 0.0f;
  return kFloor;
}

TEST(Prepare, MatchesElementRuleOnRandomRowsAndKeepsRowsApart) {
  std::mt19937 rng(7);
  std::normal_distribution<float> scale(0, 8);
  for (int n : {1, 2, 3, 7, 29, 64, 1001}) {
    const int frames = 5;
    std::vector<float> m(frames * n);
    for (float& x : m) x = scale(rng) * 3;
    // Each row is compared against its own untouched copy, so any value leaking between rows would
    // show up.
    m[0] = 80.0f;  // one row with a dominant column
    std::vector<float> original = m;
    prepare_log_probs(m.data(), frames, n);
    for (int f = 0; f < frames; ++f) {
      std::vector<float> row(original.begin() + f * n, original.begin() + (f + 1) * n);
      for (int j = 0; j < n; ++j) {
        const float got = m[f * n + j];
        ASSERT_EQ(bits(got), bits(reference(row, j))) << n << " " << f << " " << j;
        ASSERT_LE(got, 0.0f);
        ASSERT_GE(got, kFloor);
      }
    }
  }
}

}  // namespace
}  // namespace quarn
