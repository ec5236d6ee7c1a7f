// UTF-8 helpers: character counting, code-point decoding of any byte string,
// telling well-formed UTF-8 from stray bytes, and the whitespace set.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/text.h"
#include "text_cases.h"
#include "unit/hex_bytes.h"

namespace {

using quarn::decode_utf8;
using quarn::decode_well_formed_utf8;
using quarn::is_whitespace;
using quarn::utf8_length;

using quarn_test::hex;

// Plain shortest-form encoder, written independently of the decoder; values
// up to 21 bits, surrogates included.
std::string encode(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(Utf8Length, CountsEveryByteThatIsNotAContinuation) {
  const struct {
    std::string bytes;
    std::size_t chars;
  } cases[] = {
      {"", 0},
      {"a\xC3\xA9", 2},            // a, é
      {"\xC3", 1},                 // lead without its continuation
      {"\xA9", 0},                 // stray continuation
      {"\xF0\x9F\x98\x80", 1},     // U+1F600
      {"\xC0\xC1\xF5\xFF", 4},     // never-valid bytes count one each
      {"\x80\xBF\x80\xBF", 0},     // continuation range ends
      {"\x7F\xC0", 2},             // range starts next to it
      {"\xE2\x82", 1},             // truncated three-byte sequence
      {std::string("a\0b", 3), 3}  // NUL is a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_length(c.bytes), c.chars) << hex(c.bytes);
  }
}

TEST(DecodeUtf8, MalformedInputDegradesToTheLeadByte) {
  const struct {
    std::string bytes;
    std::size_t pos;
    uint32_t cp;
    std::size_t len;
  } cases[] = {
      {"a", 0, 'a', 1},
      {"\x7F", 0, 0x7F, 1},
      {"\xC3\xA9", 0, 0xE9, 2},
      {"\xC3\xA9", 1, 0xA9, 1},  // inside a character: the byte itself
      {"\xC3", 0, 0xC3, 1},      // truncated at the end
      {"\xC3\x41", 0, 0xC3, 1},  // continuation missing
      {"x\xE2\x82", 1, 0xE2, 1},
      {"\xE2\x28\xA1", 0, 0xE2, 1},  // second byte not a continuation
      {"\xE2\x82\x28", 0, 0xE2, 1},  // third byte not a continuation
      {"\xF0\x9F\x98", 0, 0xF0, 1},
      {"\xF0\x9F\x98\x41", 0, 0xF0, 1},  // fourth byte not a continuation
      {"\xA9", 0, 0xA9, 1},
      {"\x85", 0, 0x85, 1},
      {"\xF8\x80\x80\x80\x80", 0, 0xF8, 1},  // five-byte lead form
      {"\xFF", 0, 0xFF, 1},
      {"\xE3\x80\x80", 0, 0x3000, 3},
      {"\xE2\x80\x8B", 0, 0x200B, 3},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"ab\xF0\x9F\x98\x80", 2, 0x1F600, 4},  // ends exactly at the end
      // No checks beyond the bit patterns: overlong forms, surrogates and
      // values past U+10FFFF come out as they are.
      {"\xC0\xA0", 0, 0x20, 2},
      {"\xC1\xBF", 0, 0x7F, 2},
      {"\xE0\x80\x80", 0, 0x0, 3},
      {"\xED\xA0\x80", 0, 0xD800, 3},
      {"\xF4\x90\x80\x80", 0, 0x110000, 4},
      {"\xF7\xBF\xBF\xBF", 0, 0x1FFFFF, 4},
  };
  for (const auto& c : cases) {
    const auto got = decode_utf8(c.bytes, c.pos);
    EXPECT_EQ(got.first, c.cp) << hex(c.bytes) << "at " << c.pos;
    EXPECT_EQ(got.second, c.len) << hex(c.bytes) << "at " << c.pos;
  }
}

TEST(DecodeUtf8, ReadsBackEveryTwentyOneBitValue) {
  for (uint32_t cp = 0; cp < 0x200000; ++cp) {
    const std::string s = encode(cp);
    const auto got = decode_utf8(s, 0);
    ASSERT_EQ(got.first, cp);
    ASSERT_EQ(got.second, s.size());
    ASSERT_EQ(utf8_length(s), 1u) << cp;
  }
}

TEST(DecodeUtf8, WalkingByDecodedLengthsSplitsBrokenSequencesIntoBytes) {
  // é, truncated 3-byte lead, stray continuation, U+3000, truncated 4-byte.
  const std::string s = "\xC3\xA9\xE2\x82" "a\x80\xE3\x80\x80\xF0\x9F";
  const std::vector<std::pair<uint32_t, std::size_t>> want = {
      {0xE9, 2}, {0xE2, 1}, {0x82, 1}, {'a', 1}, {0x80, 1},
      {0x3000, 3}, {0xF0, 1}, {0x9F, 1}};
  std::vector<std::pair<uint32_t, std::size_t>> got;
  for (std::size_t pos = 0; pos < s.size();) {
    got.push_back(decode_utf8(s, pos));
    pos += got.back().second;
  }
  EXPECT_EQ(got, want);
}

// `s` as decode_well_formed_utf8() splits it, in the table's notation.
std::string well_formed_items(const std::string& s) {
  std::string out;
  char item[16];
  for (std::size_t pos = 0; pos < s.size();) {
    const auto [cp, len] = decode_well_formed_utf8(s, pos);
    if (len == 0) {
      std::snprintf(item, sizeof item, "x%02X", static_cast<unsigned char>(s[pos]));
      ++pos;
    } else {
      // A well-formed sequence reads as decode_utf8() reads it.
      EXPECT_EQ(decode_utf8(s, pos), std::make_pair(cp, len)) << hex(s) << "at " << pos;
      std::snprintf(item, sizeof item, "U+%04X", static_cast<unsigned>(cp));
      pos += len;
    }
    out += (out.empty() ? "" : " ") + std::string(item);
  }
  return out;
}

TEST(DecodeWellFormedUtf8, EveryCaseOfTheSharedTable) {
  for (const quarn_test::Utf8Case& c : quarn_test::utf8_cases()) {
    EXPECT_EQ(well_formed_items(c.bytes), c.reads_as) << "line " << c.line << ": " << c.why;
  }
}

// `cp` in `len` bytes, overlong when a shorter form exists.
std::string encode_in(uint32_t cp, std::size_t len) {
  static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  std::string s(len, '\0');
  for (std::size_t i = len - 1; i > 0; --i) {
    s[i] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  s[0] = static_cast<char>(kLead[len] | cp);
  return s;
}

TEST(DecodeWellFormedUtf8, AcceptsExactlyTheScalarValuesInShortestForm) {
  for (uint32_t cp = 0; cp < 0x200000; ++cp) {
    const std::string s = encode(cp);
    const bool scalar = cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    const auto got = decode_well_formed_utf8(s, 0);
    ASSERT_EQ(got.second, scalar ? s.size() : 0u) << std::hex << cp;
    if (scalar) {
      ASSERT_EQ(got.first, cp);
    }
    // Every longer form is overlong.
    for (std::size_t len = s.size() + 1; len <= 4 && cp < 0x10000; ++len) {
      const std::string overlong = encode_in(cp, len);
      ASSERT_EQ(decode_utf8(overlong, 0), std::make_pair(cp, len)) << std::hex << cp;
      ASSERT_EQ(decode_well_formed_utf8(overlong, 0).second, 0u) << std::hex << cp << " " << len;
    }
  }
}

TEST(DecodeWellFormedUtf8, NeverReadsPastTheEnd) {
  // Each well-formed character cut at every byte: the cut piece is no
  // character, whatever the bytes past the view.
  for (const char* bytes : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    const std::string full = bytes;
    for (std::size_t cut = 1; cut < full.size(); ++cut) {
      const std::string_view piece(full.data(), cut);
      EXPECT_EQ(decode_well_formed_utf8(piece, 0).second, 0u) << hex(full) << " cut " << cut;
    }
  }
}

TEST(IsWhitespace, ExactlyTheListedCodePoints) {
  const std::vector<uint32_t> want = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
      0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
      0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
      0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Every value a four-byte sequence can produce, so that a set defined by
  // a truncated value (a byte, 16 bits) would show up as extra members.
  std::vector<uint32_t> got;
  for (uint32_t cp = 0; cp < 0x200000; ++cp) {
    if (is_whitespace(cp)) got.push_back(cp);
  }
  EXPECT_EQ(got, want);
  for (uint32_t cp : {0x200Bu, 0xFEFFu, 0x180Eu, 0x100020u, 0x10000A0u,
                      0xFFFFFFFFu}) {
    EXPECT_FALSE(is_whitespace(cp)) << std::hex << cp;
  }
}

TEST(IsWhitespace, DecodedBytesThatSeparate) {
  const struct {
    std::string bytes;
    bool space;
  } cases[] = {
      {"\x85", true},           // lone next-line byte
      {"\xA0", true},           // lone no-break-space byte
      {"\xC2\x85", true},       // U+0085
      {"\xC2\xA0", true},       // U+00A0
      {"\xC0\xA0", true},       // overlong space
      {"\xE3\x80\x80", true},   // U+3000
      {"\xE1\x9A\x80", true},   // U+1680
      {"\xE2\x80\xAF", true},   // U+202F
      {"\xE2\x80\x8B", false},  // U+200B
      {"\xEF\xBB\xBF", false},  // U+FEFF
      {"\xC2\xA1", false},      // U+00A1
      {"\xA1", false},
      {"\xE3\x80", false},  // truncated U+3000: the lead byte 0xE3
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_whitespace(decode_utf8(c.bytes, 0).first), c.space)
        << hex(c.bytes);
  }
}

}  // namespace
