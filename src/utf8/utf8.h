// UTF-8 helpers shared by the hotword tables, the language model adapter and
// the search.
//
// Text is never validated.  Every helper answers for any byte string, and a
// malformed sequence degrades to its lead byte standing alone, so callers
// that advance by the decoded length always make progress and never step
// past the end.
#ifndef QUARN_UTF8_UTF8_H_
#define QUARN_UTF8_UTF8_H_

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

// Appends `code_point` (at most 0x10FFFF) to `out` in shortest UTF-8.
void append_utf8(uint32_t code_point, std::string* out);

// The code points that separate hotwords.
bool is_whitespace(uint32_t code_point);

// The length of `s` without its last character: the bytes before the last
// byte that is not a continuation byte; 0 when there is none.
std::size_t without_last_character(std::string_view s);

}  // namespace quarn

#endif  // QUARN_UTF8_UTF8_H_
