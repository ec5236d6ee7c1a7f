/*
 * Reads, writes, counts and trims UTF-8 without validating it. decode_utf8 takes one sequence at a
 * byte offset. When the bytes do not form a complete sequence, it falls back to the lead byte
 * alone with length 1. decode_well_formed_utf8 adds range checks and reports length 0 for values
 * that a shortest sequence could not carry. utf8_length and without_last_character look only at
 * the continuation-byte pattern, and append_utf8 writes the shortest form that decode_utf8 reads
 * back.
 */
#include "text/text.h"

namespace quarn {

std::size_t utf8_length(std::string_view s) {
  // Branch-free so the compiler can vectorise it.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t count = 0;
  // Counts lead bytes, so 61 C3 A9 gives 2. A stray continuation byte adds nothing here, though
  // decode_utf8 steps over it as one character.
  for (std::size_t i = 0; i < n; ++i) count += !is_continuation_byte(p[i]);
  return count;
}

std::pair<uint32_t, std::size_t> decode_utf8(std::string_view s, std::size_t pos) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // pos must be below n, because p[pos] is read unchecked.
  const unsigned char b = p[pos];
  if (b < 0x80) return {b, 1};
  std::size_t len;
  uint32_t value;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    value = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    value = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    value = b & 0x07;
  } else {
    return {b, 1};  // stray continuation byte, or 0xF8..0xFF
  }
  // Since pos < n, n - pos cannot wrap. For example, E2 82 at the end of the string gives len 3 >
  // 2 and falls back to the lead byte.
  if (len > n - pos) return {b, 1};  // truncated by the end of the string
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char c = p[pos + i];
    if (!is_continuation_byte(c)) return {b, 1};
    // E2 82 AC builds 0x02, then 0x82, then 0x20AC.
    value = (value << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF pass unchanged.
  return {value, len};
}

std::pair<uint32_t, std::size_t> decode_well_formed_utf8(std::string_view s,
                                                         std::size_t pos) {
  // The same bit patterns as decode_utf8(), then the values a shortest
  // sequence of each length can hold.
  const auto [value, len] = decode_utf8(s, pos);
  // Indexed by len. C0 80 decodes to 0 with len 2, which is below 0x80, so its length becomes 0.
  constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool well_formed = len == 1 ? value < 0x80
                                    : value >= kSmallest[len] && value <= 0x10FFFF &&
                                          (value < 0xD800 || value > 0xDFFF);
  return {value, well_formed ? len : 0};
}

bool is_whitespace(uint32_t cp) {
  if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || cp >= 0x1C;
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

void append_utf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t without_last_character(std::string_view s) {
  std::size_t cut = s.size();
  while (cut > 0 && is_continuation_byte(static_cast<unsigned char>(s[cut - 1]))) --cut;
  // Steps back over continuation bytes, then one more for the lead byte: 61 C3 A9 stops at C3 and
  // gives 1, and an empty or all-continuation string gives 0.
  return cut > 0 ? cut - 1 : 0;
}

}  // namespace quarn
