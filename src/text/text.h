// The library's text handling, in one place: UTF-8 reading and writing, the
// word forms the language model looks words up in, and lower-casing.  The
// hotword tables, the language model adapter, the search and the C interface
// (and through it the Python package) all read text through this header, and
// the command-line decoder links this module's own objects, so they agree on
// every byte.
//
// Text is never refused.  Every helper answers for any byte string, and a
// malformed sequence degrades to its lead byte standing alone, so callers
// that advance by the decoded length always make progress and never step
// past the end.
#ifndef QUARN_TEXT_TEXT_H_
#define QUARN_TEXT_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quarn {

inline bool is_continuation_byte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Number of characters: bytes that are not continuation bytes.
std::size_t utf8_length(std::string_view s);

// The code point at byte `pos` (< s.size()) and its length in bytes; a
// malformed sequence yields the lead byte's own value with length 1.
std::pair<uint32_t, std::size_t> decode_utf8(std::string_view s, std::size_t pos);

// The code point at byte `pos` (< s.size()) and its length in bytes when a
// well-formed UTF-8 sequence (RFC 3629) starts there; length 0 otherwise.
// Unlike decode_utf8() it refuses overlong forms, surrogates (U+D800 to
// U+DFFF) and values above U+10FFFF: what Python's UTF-8 codec and JSON
// accept.  For telling characters from stray bytes, not for word forms.
std::pair<uint32_t, std::size_t> decode_well_formed_utf8(std::string_view s, std::size_t pos);

// Appends `code_point` (at most 0x10FFFF) to `out` in shortest UTF-8.
void append_utf8(uint32_t code_point, std::string* out);

// The code points that separate hotwords.
bool is_whitespace(uint32_t code_point);

// The length of `s` without its last character: the bytes before the last
// byte that is not a continuation byte; 0 when there is none.
std::size_t without_last_character(std::string_view s);

// The form in which a word is looked up in the language model and its word
// list: recognisers emit punctuation, symbols and capitals attached to words,
// while n-gram models are mostly trained on bare lower-case words.  The text
// of a result always keeps the word as decoded; only the lookup changes.
//
// Words are UTF-8 and never validated.  They are read character by character
// as the library decodes UTF-8 (a malformed sequence is its lead byte
// standing alone), and a byte that does not decode to a character of its own
// (any lone byte from 0x80 up) counts as a letter: it is never stripped and
// never lower-cased.

// Which characters of a word the model's lookup leaves out, and whether it
// lower-cases the rest.  The default is the word as spelled.
struct ModelWordForm {
  enum class Strip : uint8_t {
    kNothing,
    // Punctuation and symbols (Unicode general categories P* and S*) at the
    // end of the word: "brain." is "brain", "(a)" is "(a".
    kTrailing,
    // Punctuation and symbols at both ends: "(a)" is "a", "«mot»" is "mot".
    kBothEnds,
  };
  // Inner punctuation always stays: "don't", "3.14", "rock'n'roll", and
  // "e.g." is "e.g", "U.S." is "U.S".
  Strip strip = Strip::kNothing;
  // Every character lower-cased by Unicode's simple (one to one) mapping, in
  // every script that has case.  No full case folding: "ß" and a final "ς"
  // stay as they are, "İ" becomes "i".
  bool lower_case = false;

  bool as_spelled() const { return strip == Strip::kNothing && !lower_case; }
};

// `word` as the model sees it under `form`.  The result views a sub-range of
// `word` when that is the form (no copy, `*buffer` untouched), or else
// `*buffer`, which is overwritten; a caller reuses one buffer so its
// capacity serves every word.  The view lasts until `word` or `*buffer`
// changes.  An empty result from a non-empty word means the word has no
// model form: it is only punctuation and symbols.
std::string_view model_word(std::string_view word, ModelWordForm form,
                            std::string* buffer);

// The sub-range of `word` from its first to its last character that is not
// punctuation or a symbol; empty when there is none.
std::string_view strip_punctuation_and_symbols(std::string_view word);

// The sub-range of `word` up to its last character that is not punctuation
// or a symbol; empty when there is none.
std::string_view strip_trailing_punctuation_and_symbols(std::string_view word);

// `word` with every character lower-cased: `word` itself when no character
// changes, else `*buffer`.  Characters that change are written in shortest
// UTF-8; every other byte is copied as it is.
std::string_view lower_case(std::string_view word, std::string* buffer);

// Unicode general category P* or S*, for a decoded code point.
bool is_punctuation_or_symbol(uint32_t code_point);

// Unicode's simple lower-case mapping; the code point itself when it has
// none.
uint32_t simple_lower_case(uint32_t code_point);

// The Unicode version the character tables were generated from.
const char* word_form_unicode_version();

}  // namespace quarn

#endif  // QUARN_TEXT_TEXT_H_
