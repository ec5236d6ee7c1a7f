// The model's form of a word: leading and trailing punctuation and symbols
// stripped, optionally lower-cased, for any byte string.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hotwords/hotwords.h"
#include "text/text.h"
#include "text_cases.h"
#include "unit/hex_bytes.h"

namespace {

using quarn::ModelWordForm;
using quarn::is_punctuation_or_symbol;
using quarn::lower_case;
using quarn::model_word;
using quarn::simple_lower_case;
using quarn::strip_punctuation_and_symbols;
using quarn_test::hex;
using Strip = ModelWordForm::Strip;

const ModelWordForm kAsSpelled{};
const ModelWordForm kStripped{Strip::kBothEnds, false};
const ModelWordForm kStrippedLowerCase{Strip::kBothEnds, true};
const ModelWordForm kTrailingStripped{Strip::kTrailing, false};

struct WordCase {
  std::string word;
  std::string stripped;  // both ends stripped
  std::string lowered;   // both ends stripped, lower case
};

const std::vector<WordCase>& word_cases() {
  static const std::vector<WordCase> cases = {
      // Plain words are their own form.
      {"brain", "brain", "brain"},
      {"", "", ""},
      // Leading and trailing punctuation.
      {"brain.", "brain", "brain"},
      {"family,", "family", "family"},
      {"\"Hello!\"", "Hello", "hello"},
      {"(a)", "a", "a"},
      {"[sic]", "sic", "sic"},
      {"'tis", "tis", "tis"},
      {"\xC2\xABmot\xC2\xBB", "mot", "mot"},                  // «mot»
      {"\xE2\x80\x9CWell\xE2\x80\xA6\xE2\x80\x9D", "Well", "well"},  // “Well…”
      {"\xC2\xBFQu\xC3\xA9?", "Qu\xC3\xA9", "qu\xC3\xA9"},   // ¿Qué?
      // Symbols are stripped like punctuation.
      {"$5", "5", "5"},
      {"50%", "50", "50"},
      {"C++", "C", "c"},
      {"#Tag", "Tag", "tag"},
      {"@user:", "user", "user"},
      {"+-x=", "x", "x"},
      {"\xC2\xA9" "2024", "2024", "2024"},                      // ©2024
      {"word\xF0\x9F\x98\x80", "word", "word"},                // word😀
      {"\xE2\x82\xAC" "10", "10", "10"},                        // €10
      // Inner punctuation stays.
      {"don't", "don't", "don't"},
      {"Don\xE2\x80\x99t", "Don\xE2\x80\x99t", "don\xE2\x80\x99t"},  // Don’t
      {"e.g.", "e.g", "e.g"},
      {"U.S.", "U.S", "u.s"},
      {"rock'n'roll", "rock'n'roll", "rock'n'roll"},
      {"well-known,", "well-known", "well-known"},
      {"a/b", "a/b", "a/b"},
      {"x@y.org.", "x@y.org", "x@y.org"},
      // Digits (category N) are kept.
      {"3.14", "3.14", "3.14"},
      {"1990s,", "1990s", "1990s"},
      {"(12)", "12", "12"},
      {"x\xC2\xB2", "x\xC2\xB2", "x\xC2\xB2"},                 // x²
      // Only punctuation and symbols: no model word.
      {"--", "", ""},
      {",", "", ""},
      {"\xE2\x80\x94", "", ""},                                // —
      {"...", "", ""},
      {"\xF0\x9F\x98\x80", "", ""},                            // 😀
      {"\xC3\x97", "", ""},                                    // ×
      // Mixed case.
      {"BRAIN.", "BRAIN", "brain"},
      {"McDonald", "McDonald", "mcdonald"},
      {"\xC3\x80\xC3\x89\xC3\x8E\xC3\x95\xC3\x9C",             // ÀÉÎÕÜ
       "\xC3\x80\xC3\x89\xC3\x8E\xC3\x95\xC3\x9C",
       "\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB5\xC3\xBC"},
      {"\xC5\xB8", "\xC5\xB8", "\xC3\xBF"},                    // Ÿ → ÿ
      {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "\xC5\x81\xC3\xB3" "d\xC5\xBA",
       "\xC5\x82\xC3\xB3" "d\xC5\xBA"},                         // Łódź
      {"Stra\xC3\x9F" "e", "Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},  // ß kept
      {"\xC4\xB0zmir", "\xC4\xB0zmir", "izmir"},               // İzmir
      // Greek: simple mapping, so a capital sigma becomes σ everywhere.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3,",                    // ΟΔΟΣ,
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},
      {"\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82;",             // λόγος; (Greek ;)
       "\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82",
       "\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82"},
      // Cyrillic.
      {"\xC2\xAB\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0\xC2\xBB",      // «Ёлка»
       "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0",
       "\xD1\x91\xD0\xBB\xD0\xBA\xD0\xB0"},
      // CJK: no case; ideographic punctuation is stripped.
      {"\xE4\xB8\xAD\xE6\x96\x87\xE3\x80\x82",                 // 中文。
       "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"\xE3\x80\x8C\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x80\x8D",     // 「東京」
       "\xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC"},
      {"\xEF\xBC\xA1\xEF\xBC\x81", "\xEF\xBC\xA1", "\xEF\xBD\x81"},  // Ａ！
      // Arabic with its own comma and question mark.
      {"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7\xD8\x8C",     // مرحبا،
       "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7",
       "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"},
      {"\xD9\x84\xD9\x85\xD8\xA7\xD8\xB0\xD8\xA7\xD8\x9F",     // لماذا؟
       "\xD9\x84\xD9\x85\xD8\xA7\xD8\xB0\xD8\xA7",
       "\xD9\x84\xD9\x85\xD8\xA7\xD8\xB0\xD8\xA7"},
      // Marks and format characters are not punctuation.
      {"e\xCC\x81.", "e\xCC\x81", "e\xCC\x81"},               // é (combining)
      {"\xE2\x80\x8Bword", "\xE2\x80\x8Bword", "\xE2\x80\x8Bword"},  // ZWSP
      // Bytes that do not decode to a character are letters: never stripped,
      // never lower-cased, even where their byte value is a symbol (0xA9 ©)
      // or a capital (0xC0 À).
      {"\xA9", "\xA9", "\xA9"},
      {"word\xA9", "word\xA9", "word\xA9"},
      {"!\xFF!", "\xFF", "\xFF"},
      {"\xC0", "\xC0", "\xC0"},
      {"(\xC3", "\xC3", "\xC3"},
      {"\xE2\x80", "\xE2\x80", "\xE2\x80"},                    // cut-off —
      {"A\xE2\x80" ".", "A\xE2\x80", "a\xE2\x80"},
      {"\xE2\x80\x94\x80", "\x80", "\x80"},                    // — then a stray byte
      // Overlong forms read as their small values, as everywhere else.
      {"\xC0\xA1", "", ""},                                    // overlong !
      {"x\xC0\xA1", "x", "x"},
      {"\xC1\x81" "B", "\xC1\x81" "B", "ab"},                  // overlong A
  };
  return cases;
}

TEST(WordForm, TableOfWords) {
  std::string buffer;
  for (const WordCase& c : word_cases()) {
    SCOPED_TRACE(hex(c.word));
    EXPECT_EQ(model_word(c.word, kAsSpelled, &buffer), c.word);
    EXPECT_TRUE(kAsSpelled.as_spelled());
    const std::string_view stripped = model_word(c.word, kStripped, &buffer);
    EXPECT_EQ(hex(std::string(stripped)), hex(c.stripped));
    EXPECT_EQ(hex(std::string(model_word(c.word, kStrippedLowerCase, &buffer))),
              hex(c.lowered));
    // Stripping the end only keeps the word's beginning.
    const std::string trailing =
        stripped.empty() ? std::string()
                         : c.word.substr(0, static_cast<std::size_t>(
                                                stripped.data() + stripped.size() -
                                                c.word.data()));
    EXPECT_EQ(hex(std::string(model_word(c.word, kTrailingStripped, &buffer))),
              hex(trailing));
  }
}

TEST(WordForm, EachSettingAlone) {
  struct Case {
    ModelWordForm form;
    std::string word;
    std::string expected;
  };
  const Case cases[] = {
      {kTrailingStripped, "brain.", "brain"},
      {kTrailingStripped, "(a)", "(a"},
      {kTrailingStripped, "\xE2\x80\x98" "and", "\xE2\x80\x98" "and"},  // opening quote
      {kTrailingStripped, "e.g.", "e.g"},
      {kTrailingStripped, "--", ""},
      {kTrailingStripped, "\xA9!", "\xA9"},
      {{Strip::kTrailing, true}, "(Brain).", "(brain"},
      {{Strip::kNothing, true}, "(Brain).", "(brain)."},
      {{Strip::kNothing, true}, "--", "--"},
  };
  std::string buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.word));
    EXPECT_FALSE(c.form.as_spelled());
    EXPECT_EQ(hex(std::string(model_word(c.word, c.form, &buffer))), hex(c.expected));
  }
}

// A form that is a sub-range of the word views the word itself, and a
// lower-case word is not copied; only a changed character uses the buffer.
TEST(WordForm, CopiesOnlyWhenLowerCasingChangesTheWord) {
  const std::string word = "(brain).";
  std::string buffer = "untouched";
  for (ModelWordForm form :
       {kAsSpelled, kStripped, kStrippedLowerCase, kTrailingStripped}) {
    const std::string_view form_of = model_word(word, form, &buffer);
    EXPECT_GE(form_of.data(), word.data());
    EXPECT_LE(form_of.data() + form_of.size(), word.data() + word.size());
  }
  EXPECT_EQ(model_word(word, kStripped, &buffer), "brain");
  EXPECT_EQ(buffer, "untouched");

  const std::string capital = "(Brain).";
  const std::string_view lowered =
      model_word(capital, kStrippedLowerCase, &buffer);
  EXPECT_EQ(lowered, "brain");
  EXPECT_EQ(lowered.data(), buffer.data());
  // The buffer is overwritten, not appended to.
  EXPECT_EQ(model_word("ZZ", kStrippedLowerCase, &buffer), "zz");
  EXPECT_EQ(buffer, "zz");
}

// The module reads characters exactly as the library's UTF-8 decoder does:
// for every byte string over an alphabet of awkward bytes, the stripped form
// equals the one found by walking the word with decode_utf8.
TEST(WordForm, ReadsCharactersAsTheLibraryDecoderDoes) {
  const std::vector<unsigned char> alphabet = {
      0x00, 0x21, 0x41, 0x61, 0x7F, 0x80, 0x81, 0x98, 0x9F, 0xA1, 0xA9, 0xBF,
      0xC0, 0xC2, 0xC3, 0xDF, 0xE0, 0xE2, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFF};
  auto reference = [](const std::string& s) {
    std::size_t begin = s.size(), end = 0, pos = 0;
    while (pos < s.size()) {
      const auto [cp, length] = quarn::decode_utf8(s, pos);
      const bool character = length > 1 || cp < 0x80;
      if (!(character && is_punctuation_or_symbol(cp))) {
        if (begin == s.size()) begin = pos;
        end = pos + length;
      }
      pos += length;
    }
    return begin < end ? std::make_pair(s.substr(begin, end - begin), s.substr(0, end))
                       : std::make_pair(std::string(), std::string());
  };
  std::size_t checked = 0;
  std::string s;
  const std::size_t n = alphabet.size();
  for (std::size_t length = 1; length <= 4; ++length) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < length; ++i) count *= n;
    for (std::size_t code = 0; code < count; ++code) {
      s.clear();
      for (std::size_t i = 0, rest = code; i < length; ++i, rest /= n) {
        s.push_back(static_cast<char>(alphabet[rest % n]));
      }
      const std::string stripped(strip_punctuation_and_symbols(s));
      const auto [both_ends, trailing] = reference(s);
      ASSERT_EQ(hex(stripped), hex(both_ends)) << "word " << hex(s);
      ASSERT_EQ(hex(std::string(quarn::strip_trailing_punctuation_and_symbols(s))),
                hex(trailing))
          << "word " << hex(s);
      // Stripping again changes nothing.
      ASSERT_EQ(strip_punctuation_and_symbols(stripped), stripped) << hex(s);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 24u + 24 * 24 + 24 * 24 * 24 + 24 * 24 * 24 * 24);
}

// The generated tables against code points whose category and lower case
// are known by hand.
// The table the command-line decoder and the Python package are tested with
// too: the text module's lower case, alone and as the model's form.
TEST(WordForm, SharedLowerCaseTable) {
  const ModelWordForm lower_only{Strip::kNothing, true};
  std::string buffer;
  for (const quarn_test::LowerCaseCase& c : quarn_test::lower_case_cases()) {
    EXPECT_EQ(std::string(lower_case(c.text, &buffer)), c.lower)
        << "line " << c.line << " (" << c.why << "): " << hex(c.text);
    EXPECT_EQ(std::string(model_word(c.text, lower_only, &buffer)), c.lower)
        << "line " << c.line << " (" << c.why << "): " << hex(c.text);
  }
}

TEST(WordForm, CategoryTableAgreesWithKnownCodePoints) {
  const uint32_t punctuation_or_symbol[] = {
      '!', '"', '\'', '(', ')', ',', '-', '.', '/', ':', ';', '?', '@', '[',
      '_', '{', '}', '$', '+', '<', '=', '^', '`', '|', '~',
      0x00A1,   // ¡ Po
      0x00A2,   // ¢ Sc
      0x00A7,   // § Po
      0x00A9,   // © So
      0x00AB,   // « Pi
      0x00B0,   // ° So
      0x00BB,   // » Pf
      0x00BF,   // ¿ Po
      0x00D7,   // × Sm
      0x037E,   // Greek question mark, Po
      0x060C,   // Arabic comma, Po
      0x061F,   // Arabic question mark, Po
      0x2014,   // — Pd
      0x2019,   // ’ Pf
      0x201C,   // “ Pi
      0x2026,   // … Po
      0x20AC,   // € Sc
      0x2122,   // ™ So
      0x2192,   // → Sm
      0x3002,   // ideographic full stop, Po
      0x300C,   // 「 Ps
      0xFF01,   // ！ Po
      0x1F600,  // 😀 So
      0x1F44D,  // 👍 So
  };
  for (uint32_t cp : punctuation_or_symbol) {
    EXPECT_TRUE(is_punctuation_or_symbol(cp)) << std::hex << cp;
  }
  const uint32_t other[] = {
      0x00, ' ', '0', '9', 'A', 'Z', 'a', 'z', 0x7F,
      0x00A0,    // no-break space, Zs
      0x00AA,    // ª Lo
      0x00AD,    // soft hyphen, Cf
      0x00B2,    // ² No
      0x00B5,    // µ Ll
      0x00C0,    // À Lu
      0x0301,    // combining acute, Mn
      0x03A3,    // Σ Lu
      0x0416,    // Ж Lu
      0x0627,    // Arabic alef, Lo
      0x0660,    // Arabic-Indic zero, Nd
      0x200B,    // zero-width space, Cf
      0x200D,    // zero-width joiner, Cf
      0x4E2D,    // 中 Lo
      0xD800,    // surrogate
      0xFFFF,    // noncharacter
      0x10FFFF,  // noncharacter
      0x110000,  // beyond Unicode: decodable from four bytes
      0x1FFFFF,
  };
  for (uint32_t cp : other) {
    EXPECT_FALSE(is_punctuation_or_symbol(cp)) << std::hex << cp;
  }
}

TEST(WordForm, LowerCaseTableAgreesWithKnownCodePoints) {
  const std::pair<uint32_t, uint32_t> mapping[] = {
      {'A', 'a'},         {'Z', 'z'},         {'a', 'a'},
      {'@', '@'},         {'[', '['},         {'I', 'i'},  // no Turkish rule
      {0x00C0, 0x00E0},   {0x00DE, 0x00FE},   {0x00D7, 0x00D7},  // × stays
      {0x00DF, 0x00DF},   {0x00FF, 0x00FF},   {0x0178, 0x00FF},
      {0x0100, 0x0101},   {0x0101, 0x0101},   {0x0130, 0x0069},
      {0x0131, 0x0131},   {0x0391, 0x03B1},   {0x03A3, 0x03C3},
      {0x03C2, 0x03C2},   {0x0386, 0x03AC},   {0x0410, 0x0430},
      {0x0401, 0x0451},   {0x042F, 0x044F},   {0x0531, 0x0561},
      {0x10A0, 0x2D00},   {0x1E9E, 0x00DF},   {0x212A, 'k'},
      {0x2126, 0x03C9},   {0xFF21, 0xFF41},   {0x10400, 0x10428},
      {0x1E900, 0x1E922}, {0x4E2D, 0x4E2D},   {0xD800, 0xD800},
      {0x110000, 0x110000},
  };
  for (const auto& [from, to] : mapping) {
    EXPECT_EQ(simple_lower_case(from), to) << std::hex << from;
  }
  EXPECT_STREQ(quarn::word_form_unicode_version(), "14.0.0");
}

// Any byte string: the forms are sub-ranges or lower-cased sub-ranges,
// applying a form twice changes nothing, and lower-casing keeps the number
// of characters.
TEST(WordForm, FormsOfArbitraryBytesAreStable) {
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const char pieces[][5] = {"a", "Q", "!", ".", "\xC2\xAB", "\xC3\x80",
                            "\xCE\xA3", "\xE2\x80\x94", "\xE3\x80\x82",
                            "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xFF", "7",
                            "\xC4\xB0", "\xE2\x80"};
  std::string buffer, again_buffer;
  for (int round = 0; round < 20000; ++round) {
    std::string word;
    const int count = static_cast<int>(next() % 7);
    for (int i = 0; i < count; ++i) word += pieces[next() % std::size(pieces)];
    SCOPED_TRACE(hex(word));
    const std::string_view stripped = strip_punctuation_and_symbols(word);
    ASSERT_NE(word.find(stripped), std::string::npos);
    const std::string lowered(
        model_word(word, kStrippedLowerCase, &buffer));
    ASSERT_EQ(quarn::utf8_length(lowered), quarn::utf8_length(stripped));
    ASSERT_EQ(model_word(lowered, kStrippedLowerCase, &again_buffer),
              lowered);
  }
}

}  // namespace
