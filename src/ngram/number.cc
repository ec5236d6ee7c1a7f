#include "ngram/number.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

namespace quarn {
namespace ngram {
namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool equals_lower(std::string_view text, const char* word) {
  std::size_t n = std::strlen(word);
  if (text.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The correctly rounded float of a syntactically valid decimal, through the
// C library in the "C" locale.  Only the rare inputs the fast path cannot
// settle come here.
float slow_parse(std::string_view text) {
  std::string copy(text);
  locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) {
    // Without a locale object the process locale decides the decimal point;
    // the text was validated above, so "C"-style input is all that arrives.
    return std::strtof(copy.c_str(), nullptr);
  }
  float value = strtof_l(copy.c_str(), nullptr, c_locale);
  freelocale(c_locale);
  return value;
}

// Writes +-inf or NaN for "inf", "infinity" and "nan" in any case.
bool parse_special(std::string_view rest, bool negative, float* out) {
  if (equals_lower(rest, "inf") || equals_lower(rest, "infinity")) {
    float inf = std::numeric_limits<float>::infinity();
    *out = negative ? -inf : inf;
    return true;
  }
  if (equals_lower(rest, "nan")) {
    *out = std::numeric_limits<float>::quiet_NaN();
    return true;
  }
  return false;
}

// An unsigned decimal with up to 19 significant digits gathered: its value
// is mantissa * 10^(exponent + dropped - fraction), exactly unless
// `inexact`.
struct Decimal {
  uint64_t mantissa = 0;
  int digits = 0;          // significant digits gathered
  int dropped = 0;         // significant integer digits beyond 19
  int fraction = 0;        // gathered digits after the point
  int exponent = 0;
  bool inexact = false;    // a non-zero digit did not fit in `mantissa`
};

// Reads digits[.digits][(e|E)[+-]digits] filling `d`, checking the syntax:
// false unless the whole of [p, end) is such a number with some digit.
bool scan_decimal(const char* p, const char* end, Decimal* d) {
  bool any_digit = false;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    any_digit = true;
    if (d->digits < 19) {
      d->mantissa = d->mantissa * 10 + static_cast<unsigned>(*p - '0');
      if (d->mantissa != 0) ++d->digits;
    } else {
      ++d->dropped;
      if (*p != '0') d->inexact = true;
    }
  }
  if (p != end && *p == '.') {
    ++p;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
      any_digit = true;
      if (d->digits < 19) {
        d->mantissa = d->mantissa * 10 + static_cast<unsigned>(*p - '0');
        if (d->mantissa != 0) ++d->digits;
        ++d->fraction;
      } else if (*p != '0') {
        d->inexact = true;
      }
    }
  }
  if (!any_digit) return false;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p != end && (*p == '-' || *p == '+')) {
      exp_negative = *p == '-';
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return false;
    int exponent = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    }
    d->exponent = exp_negative ? -exponent : exponent;
  }
  return p == end;
}

// Fast path: the mantissa and the power of ten are exact doubles, so one
// division or multiplication gives the correctly rounded double.  Rounding
// that double to float gives the correctly rounded float unless the double
// lies exactly halfway between two floats (then the decimal may sit on
// either side of it); those, and anything outside the normal float range,
// are refused (false) for the slow path.
bool round_fast(const Decimal& d, float* magnitude) {
  const int scale = d.exponent + d.dropped - d.fraction;
  if (d.inexact || d.mantissa >= (uint64_t{1} << 53) || scale < -22 || scale > 22)
    return false;
  double value = static_cast<double>(d.mantissa);
  value = scale < 0 ? value / kPow10[-scale] : value * kPow10[scale];
  if (!(value >= 0x1p-125 && value <= 0x1.fffffcp127)) return false;
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  // 52 - 23 = 29 bits of the double lie below float precision.
  if ((bits & ((uint64_t{1} << 29) - 1)) == (uint64_t{1} << 28)) return false;
  *magnitude = static_cast<float>(value);
  return true;
}

// Writes the value d1.d2d3... x 10^exponent, given its shortest digits
// `digits[0, count)`: plain decimals for exponents -6 to 20, d[.ddd]e(-)x
// otherwise.
char* lay_out_shortest(const char* digits, int count, int exponent, char* out) {
  if (exponent >= -6 && exponent < 21) {
    if (exponent < 0) {
      *out++ = '0';
      *out++ = '.';
      for (int i = -1; i > exponent; --i) *out++ = '0';
      std::memcpy(out, digits, static_cast<std::size_t>(count));
      return out + count;
    }
    if (count <= exponent + 1) {
      std::memcpy(out, digits, static_cast<std::size_t>(count));
      out += count;
      for (int i = count; i <= exponent; ++i) *out++ = '0';
      return out;
    }
    std::memcpy(out, digits, static_cast<std::size_t>(exponent + 1));
    out += exponent + 1;
    *out++ = '.';
    std::memcpy(out, digits + exponent + 1, static_cast<std::size_t>(count - exponent - 1));
    return out + (count - exponent - 1);
  }
  *out++ = digits[0];
  if (count > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
    out += count - 1;
  }
  *out++ = 'e';
  if (exponent < 0) {
    *out++ = '-';
    exponent = -exponent;
  }
  char rev[4];
  int n = 0;
  do {
    rev[n++] = static_cast<char>('0' + exponent % 10);
    exponent /= 10;
  } while (exponent != 0);
  while (n != 0) *out++ = rev[--n];
  return out;
}

}  // namespace

bool parse_float(std::string_view text, float* out) {
  const char* p = text.data();
  const char* end = p + text.size();
  bool negative = false;
  if (p != end && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    ++p;
  }
  if (parse_special(std::string_view(p, static_cast<std::size_t>(end - p)), negative, out))
    return true;
  Decimal d;
  if (!scan_decimal(p, end, &d)) return false;
  if (d.mantissa == 0 && !d.inexact) {
    *out = negative ? -0.0f : 0.0f;
    return true;
  }
  float f;
  if (round_fast(d, &f)) {
    *out = negative ? -f : f;
    return true;
  }
  *out = slow_parse(text);
  return true;
}

char* format_shortest(double value, bool single, char* out) {
  if (std::isnan(value)) {
    std::memcpy(out, "NaN", 3);
    return out + 3;
  }
  if (std::signbit(value)) *out++ = '-';
  if (std::isinf(value)) {
    std::memcpy(out, "inf", 3);
    return out + 3;
  }
  const double magnitude = std::fabs(value);
  // Between 1e-5 and 1e7 the layout is plain decimals, and std::to_chars in
  // fixed form without a precision writes exactly that: the fewest digits
  // that round-trip, which are the shortest scientific digits (below 2^24
  // every whole number is exact, so no trailing zeros are traded for exact
  // digits).  Log-probabilities nearly always fall here.
  if (magnitude >= 1e-5 && magnitude < 1e7) {
    char* end = out + kShortestBufferSize - 1;  // one byte may hold the sign
    return single ? std::to_chars(out, end, static_cast<float>(magnitude),
                                  std::chars_format::fixed).ptr
                  : std::to_chars(out, end, magnitude, std::chars_format::fixed).ptr;
  }
  // std::to_chars in scientific form without a precision gives the shortest
  // round-trip digits (closest to the value when several are shortest):
  // d[.ddd]e(+|-)xx.  Only the layout is changed here.
  char sci[32];
  std::to_chars_result r =
      single ? std::to_chars(sci, sci + sizeof sci, static_cast<float>(magnitude),
                             std::chars_format::scientific)
             : std::to_chars(sci, sci + sizeof sci, magnitude,
                             std::chars_format::scientific);
  char digits[20];
  int count = 0;
  const char* p = sci;
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;
  int exponent = 0;
  for (; p != r.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  if (exp_negative) exponent = -exponent;

  return lay_out_shortest(digits, count, exponent, out);
}

}  // namespace ngram
}  // namespace quarn
