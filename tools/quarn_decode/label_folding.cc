#include "label_folding.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "utf8.h"

namespace quarn_tool {
namespace {

// A locale object of its own, so the process-wide locale stays untouched;
// without C.UTF-8 only ASCII letters are folded.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char32_t lower_code(char32_t code) {
  if (code < 0x80) return (code >= 'A' && code <= 'Z') ? code + ('a' - 'A') : code;
  const locale_t locale = utf8_locale();
  if (locale == static_cast<locale_t>(0)) return code;
  const wint_t lowered = towlower_l(static_cast<wint_t>(code), locale);
  // The mapping must stay a code point that UTF-8 can carry.
  return (lowered >= 0xD800 && lowered <= 0xDFFF) || lowered > 0x10FFFF
             ? code
             : static_cast<char32_t>(lowered);
}

float log_sum_exp(float a, float b) {
  if (a < b) std::swap(a, b);
  if (b == -std::numeric_limits<float>::infinity()) return a;
  return static_cast<float>(a + std::log1p(std::exp(static_cast<double>(b) - a)));
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t code = 0;
    const std::size_t n = decode_utf8(text, i, code);
    if (n == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    append_utf8(out, lower_code(code));
    i += n;
  }
  return out;
}

FoldedLabels::FoldedLabels(const std::vector<std::string>& labels) {
  std::map<std::string, int> column_of_text;  // folded text -> first column
  std::map<std::string, const std::string*> source_of_text;
  for (const std::string& label : labels) {
    std::string folded = lower_case(label);
    const auto found = column_of_text.find(folded);
    // Only labels that folding made equal merge; labels that were already
    // equal stay apart, for the library to refuse as it always does.
    if (found != column_of_text.end() && *source_of_text[folded] != label) {
      target_.push_back(found->second);
      merges_ = true;
      continue;
    }
    const int column = static_cast<int>(labels_.size());
    if (found == column_of_text.end()) {
      column_of_text.emplace(folded, column);
      source_of_text.emplace(folded, &label);
    }
    target_.push_back(column);
    labels_.push_back(std::move(folded));
  }
}

Matrix FoldedLabels::merged(Matrix matrix) const {
  const int from = static_cast<int>(target_.size());
  if (!merges_ || (matrix.columns != from && matrix.columns != from + 1)) return matrix;
  const bool appended_blank = matrix.columns == from + 1;
  const int to = static_cast<int>(labels_.size()) + (appended_blank ? 1 : 0);
  Matrix out;
  out.frames = matrix.frames;
  out.columns = to;
  out.values.assign(static_cast<std::size_t>(matrix.frames) * to,
                    -std::numeric_limits<float>::infinity());
  for (int f = 0; f < matrix.frames; ++f) {
    const float* row = matrix.values.data() + static_cast<int64_t>(f) * matrix.columns;
    float* merged_row = out.values.data() + static_cast<int64_t>(f) * to;
    for (int c = 0; c < from; ++c) {
      float& into = merged_row[target_[c]];
      into = log_sum_exp(into, row[c]);
    }
    if (appended_blank) merged_row[to - 1] = row[from];
  }
  return out;
}

}  // namespace quarn_tool
