/*
 * Counts word and character edit errors of a hypothesis against a reference. count_errors splits
 * both texts at whitespace with words_of, rebuilds a code-point sequence from those words with
 * characters_of, and runs the one templated Levenshtein routine over each pair. ErrorCounts sums
 * raw counts across utterances with += and turns them into rates only on request, so a corpus rate
 * is total errors over total reference items, not a mean of per-utterance rates.
 */
#include "error_rate.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace quarn_tool {
namespace {

// ASCII bytes only: a multi-byte Unicode space such as U+00A0 stays inside a word.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The views point into `text`, so it must outlive the result.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Fails only when whitespace runs to the end of the text, so no empty word is kept: "  a b "
    // gives {"a", "b"}.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<char32_t> characters_of(const std::vector<std::string_view>& words) {
  // Bytes that are not UTF-8 get values above every code point.
  constexpr char32_t kStrayByte = 0x110000;
  std::vector<char32_t> out;
  for (std::size_t w = 0; w < words.size(); ++w) {
    // Exactly one space between words, none at the ends: {"ab", "c"} becomes a, b, space, c, which
    // is 4 characters.
    if (w > 0) out.push_back(' ');
    const std::string_view word = words[w];
    std::size_t i = 0;
    while (i < word.size()) {
      const auto [code, n] = quarn::decode_well_formed_utf8(word, i);
      if (n == 0) {
        // Byte 0xC3 on its own becomes 0x110000 + 0xC3, which can equal no decoded code point,
        // while two different stray bytes stay distinct.
        out.push_back(kStrayByte + static_cast<unsigned char>(word[i]));
        ++i;
      } else {
        out.push_back(code);
        i += n;
      }
    }
  }
  return out;
}

// Levenshtein distance with one row of the table.
template <typename Item>
int64_t edit_distance(const std::vector<Item>& a, const std::vector<Item>& b) {
  std::vector<int64_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int64_t>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's entry at j - 1 before it is overwritten. Trace a={x}, b={x,y}: the
    // row starts 0,1,2; then row[0]=1, j=1 gives min(2,2,0)=0, j=2 gives min(3,1,2)=1.
    int64_t diagonal = row[0];
    row[0] = static_cast<int64_t>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const int64_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  // An empty `a` gives |b| (all insertions) and an empty `b` gives |a|.
  return row[b.size()];
}

// An empty reference gives NaN even when the hypothesis has words, rather than infinity or zero.
double rate(int64_t errors, int64_t total) {
  return total == 0 ? std::numeric_limits<double>::quiet_NaN()
                    : static_cast<double>(errors) / static_cast<double>(total);
}

}  // namespace

ErrorCounts& ErrorCounts::operator+=(const ErrorCounts& other) {
  word_errors += other.word_errors;
  words += other.words;
  char_errors += other.char_errors;
  chars += other.chars;
  return *this;
}

double ErrorCounts::word_error_rate() const { return rate(word_errors, words); }
double ErrorCounts::char_error_rate() const { return rate(char_errors, chars); }

ErrorCounts count_errors(const std::string& reference, const std::string& hypothesis) {
  const std::vector<std::string_view> ref_words = words_of(reference);
  const std::vector<std::string_view> hyp_words = words_of(hypothesis);
  const std::vector<char32_t> ref_chars = characters_of(ref_words);
  const std::vector<char32_t> hyp_chars = characters_of(hyp_words);
  ErrorCounts counts;
  counts.words = static_cast<int64_t>(ref_words.size());
  counts.word_errors = edit_distance(ref_words, hyp_words);
  counts.chars = static_cast<int64_t>(ref_chars.size());
  counts.char_errors = edit_distance(ref_chars, hyp_chars);
  return counts;
}

}  // namespace quarn_tool
