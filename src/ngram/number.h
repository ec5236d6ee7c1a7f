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

}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_NUMBER_H_
