#include "text/text.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace quarn {
namespace {

struct CodePointRange {
  uint32_t first;
  uint32_t last;  // inclusive
};

// Maps first, first + stride, ..., last each to itself plus delta.
struct LowerCaseRun {
  uint32_t first;
  uint32_t last;  // inclusive
  uint32_t stride;
  int32_t delta;
};

#include "text/word_form_tables.inc"

template <typename Table>
constexpr bool sorted_and_disjoint(const Table& table) {
  for (std::size_t i = 0; i < std::size(table); ++i) {
    if (table[i].first > table[i].last) return false;
    if (i > 0 && table[i].first <= table[i - 1].last) return false;
  }
  return true;
}
static_assert(sorted_and_disjoint(kPunctuationOrSymbol),
              "the category table is searched by bisection");
static_assert(sorted_and_disjoint(kLowerCase),
              "the lower-case table is searched by bisection");

// ASCII answers without a search: bit c of the mask for byte c.
constexpr uint64_t ascii_mask(int half) {
  uint64_t mask = 0;
  for (const CodePointRange& range : kPunctuationOrSymbol) {
    for (uint32_t c = range.first; c <= range.last && c < 128; ++c) {
      if (static_cast<int>(c / 64) == half) mask |= uint64_t{1} << (c % 64);
    }
  }
  return mask;
}
constexpr uint64_t kAsciiPunctuation[2] = {ascii_mask(0), ascii_mask(1)};

// A byte from 0x80 up that decodes alone is no character: a letter.
// An ASCII byte that is punctuation or a symbol.
bool ascii_strippable(unsigned char byte) {
  return (kAsciiPunctuation[byte / 64] >> (byte % 64)) & 1;
}

bool is_character(uint32_t code_point, std::size_t length) {
  return length > 1 || code_point < 0x80;
}

bool strippable(std::string_view s, std::size_t pos, std::size_t* length) {
  const unsigned char byte = static_cast<unsigned char>(s[pos]);
  if (byte < 0x80) {
    *length = 1;
    return ascii_strippable(byte);
  }
  const auto [code_point, bytes] = decode_utf8(s, pos);
  *length = bytes;
  return is_character(code_point, bytes) && is_punctuation_or_symbol(code_point);
}

uint32_t lower_character(std::string_view s, std::size_t pos,
                         std::size_t* length, uint32_t* code_point) {
  const unsigned char byte = static_cast<unsigned char>(s[pos]);
  if (byte < 0x80) {
    *length = 1;
    *code_point = byte;
    return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
  }
  const auto [value, bytes] = decode_utf8(s, pos);
  *length = bytes;
  *code_point = value;
  return is_character(value, bytes) ? simple_lower_case(value) : value;
}

}  // namespace

bool is_punctuation_or_symbol(uint32_t code_point) {
  const CodePointRange* end = std::end(kPunctuationOrSymbol);
  const CodePointRange* after = std::upper_bound(
      std::begin(kPunctuationOrSymbol), end, code_point,
      [](uint32_t c, const CodePointRange& range) { return c < range.first; });
  if (after == std::begin(kPunctuationOrSymbol)) return false;
  return code_point <= (after - 1)->last;
}

uint32_t simple_lower_case(uint32_t code_point) {
  const LowerCaseRun* after = std::upper_bound(
      std::begin(kLowerCase), std::end(kLowerCase), code_point,
      [](uint32_t c, const LowerCaseRun& run) { return c < run.first; });
  if (after == std::begin(kLowerCase)) return code_point;
  const LowerCaseRun& run = *(after - 1);
  if (code_point > run.last || (code_point - run.first) % run.stride != 0) {
    return code_point;
  }
  return static_cast<uint32_t>(static_cast<int64_t>(code_point) + run.delta);
}

const char* word_form_unicode_version() { return kWordFormUnicodeVersion; }

namespace {

// [begin, end) of `word` from its first to its last character that is not
// punctuation or a symbol; begin >= end when there is none.  One forward
// pass: reading from the end could split a malformed sequence differently
// from the way every other reader of the word does.
std::pair<std::size_t, std::size_t> letters_span(std::string_view word) {
  std::size_t begin = word.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < word.size()) {
    std::size_t length;
    if (!strippable(word, pos, &length)) {
      if (begin == word.size()) begin = pos;
      end = pos + length;
    }
    pos += length;
  }
  return {begin, end};
}

}  // namespace

// A byte below 0x80 is a character of its own wherever it stands (no
// multi-byte sequence holds one), so ASCII at the ends of a word is read
// from the ends; only a word that ends (or, stripped at both ends, begins)
// in other bytes takes the forward pass.
std::string_view strip_trailing_punctuation_and_symbols(std::string_view word) {
  std::size_t end = word.size();
  while (end > 0) {
    const unsigned char byte = static_cast<unsigned char>(word[end - 1]);
    if (byte >= 0x80) break;
    if (!ascii_strippable(byte)) return word.substr(0, end);
    --end;
  }
  const auto [begin, last] = letters_span(word.substr(0, end));
  if (begin >= last) return word.substr(0, 0);
  return word.substr(0, last);
}

std::string_view strip_punctuation_and_symbols(std::string_view word) {
  std::size_t begin = 0;
  while (begin < word.size()) {
    const unsigned char byte = static_cast<unsigned char>(word[begin]);
    if (byte >= 0x80 || !ascii_strippable(byte)) break;
    ++begin;
  }
  const std::string_view rest = word.substr(begin);
  // Beginning with an ASCII letter, only the end is left to strip.
  if (!rest.empty() && static_cast<unsigned char>(rest[0]) < 0x80) {
    return strip_trailing_punctuation_and_symbols(rest);
  }
  const auto [first, last] = letters_span(rest);
  if (first >= last) return word.substr(0, 0);
  return rest.substr(first, last - first);
}

std::string_view lower_case(std::string_view word, std::string* buffer) {
  std::size_t pos = 0;
  std::size_t length = 0;
  uint32_t code_point = 0;
  uint32_t lower = 0;
  // Most words are lower case already: they are their own form.  ASCII
  // bytes other than capitals are skipped without decoding (each is a
  // character of its own).
  while (pos < word.size()) {
    const unsigned char byte = static_cast<unsigned char>(word[pos]);
    if (byte >= 0x80 || (byte >= 'A' && byte <= 'Z')) break;
    ++pos;
  }
  while (pos < word.size()) {
    lower = lower_character(word, pos, &length, &code_point);
    if (lower != code_point) break;
    pos += length;
  }
  if (pos == word.size()) return word;
  buffer->assign(word.data(), pos);
  while (true) {
    if (lower != code_point) {
      append_utf8(lower, buffer);
    } else {
      buffer->append(word.data() + pos, length);
    }
    pos += length;
    if (pos == word.size()) break;
    lower = lower_character(word, pos, &length, &code_point);
  }
  return *buffer;
}

std::string_view model_word(std::string_view word, ModelWordForm form,
                            std::string* buffer) {
  std::string_view stripped = word;
  switch (form.strip) {
    case ModelWordForm::Strip::kNothing:
      break;
    case ModelWordForm::Strip::kTrailing:
      stripped = strip_trailing_punctuation_and_symbols(word);
      break;
    case ModelWordForm::Strip::kBothEnds:
      stripped = strip_punctuation_and_symbols(word);
      break;
  }
  return form.lower_case ? lower_case(stripped, buffer) : stripped;
}

}  // namespace quarn
