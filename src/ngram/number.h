// Decimal text to float, rounded exactly as strtof rounds (to nearest, ties
// to even), independent of the process locale.
#ifndef QUARN_NGRAM_NUMBER_H_
#define QUARN_NGRAM_NUMBER_H_

#include <string_view>

namespace quarn {
namespace ngram {

// Parses all of `text`: an optional sign, digits with an optional point and
// an optional exponent, or "inf", "infinity", "nan" in any case.  Returns
// false when `text` is anything else (including empty); `*out` is then
// unchanged.
bool parse_float(std::string_view text, float* out);

// Room format_shortest() needs: sign, 17 digits, point, zero padding up to
// the plain-notation limits, exponent.
constexpr int kShortestBufferSize = 48;

// Writes the shortest decimal text that reads back as `value` (as a float
// when `single`, else as a double) at `out`, which has room for
// kShortestBufferSize bytes, and returns the end (no terminator).  The form is
// KenLM's: plain notation for decimal exponents -6 to 20 ("0.000001",
// "-0.30103", "100000000000000000000"), otherwise d[.ddd]e[-]x ("1e-7",
// "1.5e21"); "-0" keeps its sign; infinities are "inf"/"-inf", NaN is "NaN".
char* format_shortest(double value, bool single, char* out);

}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_NUMBER_H_
