// HotwordScorer: the word tables built from phrases, whole-word scoring of
// committed text, and prefix queries for words still being spelled.

#include "hotwords/hotwords.h"
#include "text/text.h"
#include "unit/hex_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using quarn::HotwordScorer;
using Words = std::vector<std::string>;

using quarn_test::hex;

// The queries the search makes, in the forms these tests state them.
double score(const HotwordScorer& s, const std::string& text) {
  if (s.empty()) return 0.0;
  return static_cast<double>(s.count_matches(text)) * s.weight();
}
// Position in sorted_unique of the first word not less than `prefix`, and
// whether some hotword begins with it.
std::size_t prefix_begin(const HotwordScorer& s, const std::string& prefix) {
  quarn::HotwordRange range = s.all_words();
  double boost = 0.0;
  s.boost_partial(prefix, &range, &boost);
  return range.begin;
}
bool has_prefix(const HotwordScorer& s, const std::string& prefix) {
  quarn::HotwordRange range = s.all_words();
  double boost = 0.0;
  return s.boost_partial(prefix, &range, &boost);
}
double score_partial(const HotwordScorer& s, const std::string& partial) {
  quarn::HotwordRange range = s.all_words();
  double boost = 0.0;
  s.boost_partial(partial, &range, &boost);
  return boost;
}

// ---------------------------------------------------------------------------
// Construction

TEST(HotwordTables, PhrasesSplitIntoOrderedTables) {
  const struct {
    const char* what;
    Words phrases;
    Words words;
    Words longest_first;
    Words sorted_unique;
  } cases[] = {
      {"no phrases", {}, {}, {}, {}},
      {"only whitespace",
       {"", " ", "\t\r\n\v\f", "\xE3\x80\x80\xC2\xA0", "\x85\xA0\xC0\xA0"},
       {},
       {},
       {}},
      {"a phrase is not a word", {"new york"}, {"new", "york"},
       {"york", "new"}, {"new", "york"}},
      {"mixed whitespace makes no empty words",
       {"\t new\xE3\x80\x80\xE3\x80\x80york\r\n", "\xE2\x80\xA8la\xC2\xA0"},
       {"new", "york", "la"},
       {"york", "new", "la"},
       {"la", "new", "york"}},
      {"orders", {"de abc", "fgh"}, {"de", "abc", "fgh"},
       {"abc", "fgh", "de"}, {"abc", "de", "fgh"}},
      // h\xC3\xA9llo has 5 characters in 6 bytes; "ab" and "x\xC3\xA9" tie
      // on characters and keep their phrase order despite the byte lengths.
      {"characters, not bytes",
       {"h\xC3\xA9llo abcdef", "ab x\xC3\xA9"},
       {"h\xC3\xA9llo", "abcdef", "ab", "x\xC3\xA9"},
       {"abcdef", "h\xC3\xA9llo", "ab", "x\xC3\xA9"},
       {"ab", "abcdef", "h\xC3\xA9llo", "x\xC3\xA9"}},
      {"repeats", {"red big red", "red"}, {"red", "big", "red", "red"},
       {"red", "big", "red", "red"}, {"big", "red"}},
      {"case matters", {"Red red"}, {"Red", "red"}, {"Red", "red"},
       {"Red", "red"}},
      {"byte order is unsigned", {"\xC3\xA9 z a"}, {"\xC3\xA9", "z", "a"},
       {"\xC3\xA9", "z", "a"}, {"a", "z", "\xC3\xA9"}},
      // Malformed bytes stay inside words, except lone 0x85/0xA0 and an
      // overlong space, which decode to whitespace.
      {"malformed bytes",
       {"a\xC3" "b x\xE2\x80 \x80\x80 z\xE2\x80\x8Bz \xEF\xBB\xBFq",
        "c\xA0" "d\x85" "e\xC0\xA0" "f"},
       {"a\xC3" "b", "x\xE2\x80", "\x80\x80", "z\xE2\x80\x8Bz",
        "\xEF\xBB\xBFq", "c", "d", "e", "f"},
       {"a\xC3" "b", "z\xE2\x80\x8Bz", "x\xE2\x80", "\xEF\xBB\xBFq", "c", "d",
        "e", "f", "\x80\x80"},
       {"a\xC3" "b", "c", "d", "e", "f", "x\xE2\x80", "z\xE2\x80\x8Bz",
        "\x80\x80", "\xEF\xBB\xBFq"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HotwordScorer s(c.phrases, 2.5);
    EXPECT_EQ(Words(s.words().begin(), s.words().end()), c.words);
    EXPECT_EQ(Words(s.longest_first().begin(), s.longest_first().end()), c.longest_first);
    EXPECT_EQ(Words(s.sorted_unique().begin(), s.sorted_unique().end()), c.sorted_unique);
    EXPECT_EQ(s.empty(), c.words.empty());
    EXPECT_EQ(s.weight(), 2.5);
  }
}

// Enough words that the sort cannot get stability for free from a small
// insertion sort.
TEST(HotwordTables, LongestFirstIsStableOverManyWords) {
  std::mt19937 rng(5);
  std::string phrase;
  Words by_accents[4];  // words of 1 + accents characters, in phrase order
  for (int i = 0; i < 200; ++i) {
    const std::size_t accents = rng() % 4;
    std::string w(1, static_cast<char>('a' + i % 26));
    for (std::size_t k = 0; k < accents; ++k) w += "\xC3\xA9";
    by_accents[accents].push_back(w);
    phrase += w + " ";
  }
  Words want;
  for (int accents = 3; accents >= 0; --accents) {
    want.insert(want.end(), by_accents[accents].begin(),
                by_accents[accents].end());
  }
  const HotwordScorer s({phrase}, 1.0);
  EXPECT_EQ(Words(s.longest_first().begin(), s.longest_first().end()), want);
  // One word far longer than the others takes another sorting path.
  const std::string giant(5000, 'g');
  want.insert(want.begin(), giant);
  const HotwordScorer with_giant({phrase + giant}, 1.0);
  EXPECT_EQ(Words(with_giant.longest_first().begin(), with_giant.longest_first().end()), want);
}

// ---------------------------------------------------------------------------
// Whole-word scoring

TEST(HotwordScore, CountsWholeWordMatches) {
  const struct {
    Words phrases;
    std::string text;
    int matches;
  } cases[] = {
      {{"red big"}, "big red car red", 3},
      {{"red"}, "red", 1},
      {{"red"}, "", 0},
      {{"red"}, "redo bored", 0},          // inside longer tokens
      {{"red"}, "red red", 2},             // the same hotword twice
      {{"red red"}, "red", 1},             // listed twice, counted once
      {{"red"}, "red x", 1},               // at the start
      {{"red"}, "x red", 1},               // at the end
      {{"red"}, "\tred\n\tred\r\n", 2},    // tabs and line breaks
      {{"red"}, "a\xE3\x80\x80red\xE3\x80\x80" "b", 1},  // U+3000
      {{"red"}, "red\x85" "b", 1},          // a lone 0x85 ends a word,
      {{"red"}, "\xA0red", 1},             // a lone 0xA0 at the start is one,
      {{"red"}, " \xA0red", 1},
      {{"red"}, "a\xA0red", 0},  // but after a letter, stepping back over it
                                 // finds the letter
      {{"red"}, "red\xC0\xA0red", 2},      // so does an overlong space
      {{"red"}, "red\xE2\x80\x8Bred", 0},  // U+200B does not
      {{"red"}, "\xEF\xBB\xBFred", 0},     // nor U+FEFF
      {{"\xC3\xBC" "ber"}, "gr\xC3\xBC\xC3\x9F" "e \xC3\xBC" "ber alles", 1},
      {{"new newton"}, "newton new newt", 2},
      {{"ab abc"}, "abc ab", 2},
      // A continuation-only hotword never matches the tail of a character,
      // but a word start is decided by the character holding the previous
      // byte, so the tail of a whitespace character is a word start.
      {{"\xA9"}, "\xC3\xA9", 0},
      {{"\x80\x80"}, "\x80\x80", 1},
      {{"\x80\x80"}, "a\x80\x80", 0},
      {{"\x80\x80"}, " \x80\x80", 1},
      {{"\x80\x80"}, "\xE3\x80\x80", 1},
      {{"ab \x80\x80"}, "ab\xE3\x80\x80", 2},
      {{"\x80"}, "\x80\x80\x80", 0},
      // Truncated at the end of the phrase, a lead byte is a word of its own
      // byte; in text it may start a whitespace character.
      {{"ab\xE3"}, "ab\xE3", 1},
      {{"ab\xE3"}, "ab\xE3\x80\x80", 0},
  };
  for (const double weight : {1.5, -2.0}) {
    for (const auto& c : cases) {
      const HotwordScorer s(c.phrases, weight);
      EXPECT_EQ(score(s, c.text), c.matches * weight)
          << c.phrases[0] << " in " << hex(c.text);
    }
  }
}

TEST(HotwordScore, NoHotwordsScoresZeroWhateverTheWeight) {
  for (const double weight : {0.5, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()}) {
    for (const Words& phrases : {Words{}, Words{"", " \t\xE3\x80\x80"}}) {
      const HotwordScorer s(phrases, weight);
      for (const std::string text : {"", " ", "red", "\xC3"}) {
        EXPECT_EQ(score(s, text), 0.0);
        EXPECT_FALSE(has_prefix(s, text));
        EXPECT_EQ(score_partial(s, text), 0.0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Prefix queries

TEST(HotwordPrefix, BinarySearchOverByteOrder) {
  // sorted_unique: new, newton, york, \xC3\xBC" "ber
  const HotwordScorer s({"york new", "\xC3\xBC" "ber newton new"}, 1.0);
  const struct {
    std::string prefix;
    std::size_t begin;
    bool has;
  } cases[] = {
      {"", 0, true},      {"a", 0, false},       {"n", 0, true},
      {"new", 0, true},   {"newt", 1, true},     {"newton", 1, true},
      {"newtons", 2, false}, {"newz", 2, false}, {"o", 2, false},
      {"york", 2, true},  {"yorks", 3, false},   {"z", 3, false},
      {"\xC3", 3, true},  {"\xC3\xBC" "b", 3, true},
      {"\xC3\xBD", 4, false}, {"\xFF", 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefix_begin(s, c.prefix), c.begin) << hex(c.prefix);
    EXPECT_EQ(has_prefix(s, c.prefix), c.has) << hex(c.prefix);
  }
}

TEST(HotwordPartial, ShareOfTheShortestCompletionInCharacters) {
  const struct {
    Words phrases;
    std::string partial;
    int spelled;  // numerator and denominator of the expected share;
    int of;       // 0/0 stands for no boost
  } cases[] = {
      {{"new newton"}, "ne", 2, 3},
      {{"new newton"}, "new", 3, 3},  // complete, and prefix of a longer one
      {{"newton new"}, "newt", 4, 6},
      {{"new newton"}, "newton", 6, 6},
      {{"new newton"}, "newz", 0, 0},  // runs past the end of new
      {{"new newz"}, "newz", 4, 4},
      {{"new newton"}, "newtons", 0, 0},
      {{"new newton"}, "", 0, 0},
      {{"new newton"}, "x", 0, 0},
      {{"\xC3\xBC" "ber"}, "\xC3\xBC" "b", 2, 4},  // über: 5 bytes, 4 chars
      {{"\xC3\xBC" "ber"}, "\xC3", 1, 4},          // half a character
      {{"abcdef h\xC3\xA9llo"}, "", 0, 0},
      {{"h\xC3\xA9llo hel"}, "h", 1, 3},
      {{"Red"}, "re", 0, 0},
      // Trailing continuation bytes add no character and sort after ASCII:
      // the shortest completion is not the first one in the run.
      {{"abc ab\x80"}, "ab", 2, 2},
  };
  for (const double weight : {1.2, -0.7}) {
    for (const auto& c : cases) {
      const HotwordScorer s(c.phrases, weight);
      // Multiplied first, divided second: exact agreement is expected.
      const double want = c.of == 0 ? 0.0 : weight * c.spelled / c.of;
      EXPECT_EQ(score_partial(s, c.partial), want)
          << c.phrases[0] << " / " << hex(c.partial);
    }
  }
}

// A hotword of continuation bytes only has no characters; whatever begins
// it has none either and earns the whole weight, never 0/0.
TEST(HotwordPartial, CharacterlessCompletionEarnsTheFullWeight) {
  const struct {
    Words phrases;
    std::string partial;
    bool full;  // the whole weight, else nothing
  } cases[] = {
      {{"\x80\x80"}, "\x80", true},
      {{"\x80\x80"}, "\x80\x80", true},
      {{"\x80\x80"}, "\x80\x80\x80", false},
      {{"\x80\x80\x61 \x80\x80"}, "\x80", true},  // the shorter one decides
      {{"\x80\x80\x61"}, "\x80", false},          // 0 of 1 characters
  };
  for (const double weight : {1.5, -3.0, 0.0}) {
    for (const auto& c : cases) {
      const HotwordScorer s(c.phrases, weight);
      const double got = score_partial(s, c.partial);
      EXPECT_TRUE(std::isfinite(got)) << hex(c.partial);
      EXPECT_EQ(got, c.full ? weight : 0.0)
          << hex(c.phrases[0]) << "/ " << hex(c.partial);
    }
  }
}

// ---------------------------------------------------------------------------
// Random inputs

// A direct transcription of the scan: step back over continuation bytes at
// every position, try the words longest first.
uint64_t reference_matches(const HotwordScorer& s, const std::string& t) {
  uint64_t count = 0;
  const std::size_t n = t.size();
  auto cont = [&](std::size_t i) {
    return (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80;
  };
  for (std::size_t pos = 0; pos <= n;) {
    if (pos > 0) {
      std::size_t i = pos - 1;
      while (cont(i) && i > 0) --i;
      if (!quarn::is_whitespace(quarn::decode_utf8(t, i).first)) {
        ++pos;
        continue;
      }
    }
    bool matched = false;
    for (std::string_view w : s.longest_first()) {
      if (w.empty() || pos + w.size() > n || t.compare(pos, w.size(), w) != 0)
        continue;
      const std::size_t end = pos + w.size();
      if (end == n || quarn::is_whitespace(quarn::decode_utf8(t, end).first)) {
        ++count;
        pos = end;
        matched = true;
        break;
      }
    }
    if (!matched) ++pos;
  }
  return count;
}

class RandomBytes {
 public:
  explicit RandomBytes(uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // Mostly bytes that matter to the decoder: separators, leads of every
  // length, continuation bytes including 0x85/0xA0, never-valid bytes.
  std::string bytes(std::size_t min_len, std::size_t max_len) {
    static const unsigned char kBias[] = {' ',  '\t', 'a',  'b',  0x80, 0x85,
                                          0xA0, 0xBF, 0xC0, 0xC2, 0xC3, 0xE2,
                                          0xE3, 0xF0, 0xF4, 0xF8, 0xFF, 0x00};
    std::string s(min_len + below(max_len - min_len + 1), '\0');
    for (char& c : s) {
      c = static_cast<char>(below(2) ? kBias[below(sizeof kBias)] : below(256));
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

// Any byte strings: nothing reads outside the strings (checked under
// AddressSanitizer), the optimised scan agrees with the transcription, and
// every answer stays within what the tables allow.
TEST(HotwordRandom, ArbitraryBytesKeepEveryQueryInBounds) {
  RandomBytes r(20240611);
  for (int round = 0; round < 300; ++round) {
    Words phrases(r.below(5));
    for (std::string& p : phrases) p = r.bytes(0, 24);
    const double weight = 0.25 + static_cast<double>(r.below(8));
    const HotwordScorer s(phrases, weight);

    for (std::string_view view : s.words()) {
      const std::string w(view);
      ASSERT_FALSE(w.empty());
      for (std::size_t pos = 0; pos < w.size();) {
        const auto cp = quarn::decode_utf8(w, pos);
        ASSERT_FALSE(quarn::is_whitespace(cp.first)) << hex(w);
        pos += cp.second;
      }
    }
    ASSERT_EQ(s.longest_first().size(), s.words().size());
    ASSERT_TRUE(std::is_sorted(s.sorted_unique().begin(), s.sorted_unique().end()));
    ASSERT_EQ(std::adjacent_find(s.sorted_unique().begin(),
                                 s.sorted_unique().end()),
              s.sorted_unique().end());

    for (int probe = 0; probe < 20; ++probe) {
      // Texts long enough to live on the heap, where overreads are caught.
      std::string text = r.bytes(16, 60);
      if (!s.words().empty() && r.below(2)) {
        text += r.below(2) ? " " : "\xA0";
        text += s.words()[r.below(s.words().size())];
      }
      ASSERT_LE(quarn::utf8_length(text), text.size());
      for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const auto cp = quarn::decode_utf8(text, pos);
        ASSERT_GE(cp.second, 1u);
        ASSERT_LE(cp.second, text.size() - pos);
        if (cp.second == 1) {
          ASSERT_EQ(cp.first, static_cast<unsigned char>(text[pos]));
        }
      }
      EXPECT_EQ(score(s, text), reference_matches(s, text) * weight)
          << hex(text);

      // Prefixes of the text and of hotwords, cut at any byte.
      std::string prefix = text.substr(0, r.below(text.size() + 1));
      if (!s.words().empty() && r.below(2)) {
        const std::string w(s.words()[r.below(s.words().size())]);
        prefix = w.substr(0, r.below(w.size() + 1));
      }
      const std::size_t begin = prefix_begin(s, prefix);
      ASSERT_EQ(begin, static_cast<std::size_t>(std::count_if(
                           s.sorted_unique().begin(), s.sorted_unique().end(),
                           [&](std::string_view w) { return w < prefix; })));
      const bool any = std::any_of(
          s.sorted_unique().begin(), s.sorted_unique().end(),
          [&](std::string_view w) { return w.substr(0, prefix.size()) == prefix; });
      EXPECT_EQ(has_prefix(s, prefix), any) << hex(prefix);
      const double partial = score_partial(s, prefix);
      ASSERT_TRUE(std::isfinite(partial));
      if (!any || prefix.empty()) {
        EXPECT_EQ(partial, 0.0);
      } else {
        EXPECT_GE(partial, 0.0);
        EXPECT_LE(partial, weight);
        // The shortest hotword the prefix begins, found by a plain walk.
        std::size_t shortest = SIZE_MAX;
        for (std::string_view w : s.sorted_unique())
          if (w.substr(0, prefix.size()) == prefix)
            shortest = std::min(shortest, quarn::utf8_length(w));
        const double expected =
            shortest == 0 ? weight
                          : (weight * static_cast<double>(quarn::utf8_length(prefix))) /
                                static_cast<double>(shortest);
        EXPECT_EQ(partial, expected) << hex(prefix);
      }
      // Narrowing from any shorter spelling gives the same answer and the
      // same words as a search from scratch.
      const std::size_t known = r.below(prefix.size() + 1);
      quarn::HotwordRange range = s.all_words();
      double boost = 0.0;
      const bool shorter_any = s.boost_partial(prefix.substr(0, known), &range, &boost);
      const bool narrowed = s.boost_partial(prefix, &range, &boost);
      EXPECT_EQ(narrowed, any) << hex(prefix) << " from " << known;
      EXPECT_TRUE(shorter_any || !any);
      EXPECT_EQ(boost, partial) << hex(prefix) << " from " << known;
      EXPECT_EQ(range.begin, begin);
      EXPECT_EQ(range.end - range.begin,
                static_cast<uint32_t>(std::count_if(
                    s.sorted_unique().begin(), s.sorted_unique().end(),
                    [&](std::string_view w) { return w.substr(0, prefix.size()) == prefix; })));
    }
  }
}

// Spelling a word through the prefix tree, in any split into labels,
// agrees with a search of the words: the walk leaves the tree exactly when
// no hotword begins with the bytes, its boost is boost_partial's, and it
// stands on a word exactly at whole hotwords.  The sets are dense enough
// for busy nodes (children found by byte, probed below and above their
// lowest and highest child) and sparse enough for child lists.
TEST(HotwordTree, WalkAgreesWithTheWords) {
  RandomBytes r(20261217);
  const std::string alphabets[] = {"abcdef", "ab\xC3\xA9\xFF", std::string("a\x01z\x7F\xE2\x80", 6)};
  for (int round = 0; round < 200; ++round) {
    Words phrases(1 + r.below(300));
    const std::string& alphabet = alphabets[r.below(3)];
    for (std::string& p : phrases) {
      if (r.below(8) == 0) {
        p = r.bytes(1, 6);
        continue;
      }
      p.resize(1 + r.below(6));
      for (char& c : p) c = alphabet[r.below(alphabet.size())];
    }
    const HotwordScorer s(phrases, 2.0);
    const quarn::WordList& words = s.sorted_unique();
    for (int probe = 0; probe < 50; ++probe) {
      std::string prefix;
      if (r.below(2) && !words.empty()) {
        const std::string w(words[r.below(words.size())]);
        prefix = w.substr(0, r.below(w.size() + 1));
        if (r.below(3) == 0) prefix.push_back(static_cast<char>(r.below(256)));
      } else {
        prefix.resize(r.below(5));
        for (char& c : prefix)
          c = r.below(4) ? alphabet[r.below(alphabet.size())] : static_cast<char>(r.below(256));
      }
      const std::size_t cut = r.below(prefix.size() + 1);
      const uint32_t node =
          s.advance(s.advance(s.root(), prefix.substr(0, cut)), prefix.substr(cut));
      const bool any = has_prefix(s, prefix);
      ASSERT_EQ(node != HotwordScorer::kNoHotword, any) << hex(prefix);
      EXPECT_EQ(s.node_boost(node), score_partial(s, prefix)) << hex(prefix);
      if (any) {
        EXPECT_EQ(s.node_is_word(node), std::binary_search(words.begin(), words.end(), prefix))
            << hex(prefix);
      }
    }
  }
}

// Well-formed text built from known tokens: the score is the number of
// tokens equal to a hotword, whatever mix of separators lies between them.
TEST(HotwordRandom, WellFormedTextCountsTokensEqualToAHotword) {
  const Words kTokens = {"red",  "redo",   "bored", "re",  "\xC3\xBC" "ber",
                         "\xC3\xBC" "b", "new", "newton", "newt", "\xE4\xB8\xAD",
                         "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80", "Red",
                         "a\xE2\x80\x8B" "b"};
  const Words kSeparators = {" ",   "\t",          "\r\n",         "\v\f",
                             "\x1F", "\xC2\x85",   "\xC2\xA0",     "\xE3\x80\x80",
                             "\xE1\x9A\x80",       "\xE2\x80\x82", "\xE2\x80\xA9",
                             "\xE2\x80\xAF",       "\xE2\x81\x9F"};
  RandomBytes r(7);
  for (int round = 0; round < 400; ++round) {
    Words hotwords;
    for (std::size_t i = r.below(4) + 1; i > 0; --i) {
      hotwords.push_back(kTokens[r.below(kTokens.size())]);
    }
    std::string phrase;
    for (const std::string& w : hotwords) {
      phrase += w + kSeparators[r.below(kSeparators.size())];
    }
    const HotwordScorer s({phrase}, 0.5);

    auto separators = [&] {
      std::string run;
      for (std::size_t k = r.below(3) + 1; k > 0; --k) {
        run += kSeparators[r.below(kSeparators.size())];
      }
      return run;
    };
    std::string text;
    int expected = 0;
    if (r.below(2)) text += separators();
    for (std::size_t i = r.below(12); i > 0; --i) {
      const std::string& token = kTokens[r.below(kTokens.size())];
      expected += std::count(hotwords.begin(), hotwords.end(), token) > 0;
      text += token;
      if (i > 1 || r.below(2)) text += separators();
    }
    EXPECT_EQ(score(s, text), expected * 0.5) << phrase << " | " << text;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// A weight per phrase

// Whole words earn their own weights, summed; a word in several phrases
// takes the last phrase's weight.
TEST(HotwordWeights, WholeWordsEarnTheirOwnWeights) {
  const HotwordScorer s({"okafor lagos", "darn", "lagos"}, {12.0, -8.0, 3.0});
  ASSERT_TRUE(s.weighted());
  EXPECT_EQ(s.weight(), 1.0);
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"", 0.0},
      {"okafor", 12.0},
      {"okafor said darn", 4.0},
      {"lagos", 3.0},  // the last phrase's weight
      {"darn darn", -16.0},
      {"darned okaforx", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(s.text_value(c.text), c.value);
  }
  EXPECT_EQ(Words(s.sorted_admitted().begin(), s.sorted_admitted().end()),
            (Words{"lagos", "okafor"}));
  EXPECT_EQ(Words(s.sorted_unique().begin(), s.sorted_unique().end()),
            (Words{"darn", "lagos", "okafor"}));
}

// The term of a word being spelled: the largest share of the boosted words
// through it; a suppressed word costs its weight only once spelled whole,
// and only where no boosted word goes on from it.
TEST(HotwordWeights, PartialWordsBoostByTheBestShareAndSuppressOnlyWhole) {
  const HotwordScorer s({"darnell", "dan", "darn", "darning", "bo", "boat"},
                        {14.0, 3.0, -8.0, -2.0, -1.0, 8.0});
  const struct {
    const char* partial;
    double term;
  } cases[] = {
      {"d", 2.0},              // darnell 14 * 1/7 beats dan 3 * 1/3
      {"da", 4.0},             // darnell 14 * 2/7 beats dan 3 * 2/3 = 2
      {"dan", 3.0},            // dan spelled whole
      {"darn", 8.0},           // darnell goes on through the suppressed darn
      {"darni", 0.0},          // only the suppressed darning: nothing yet
      {"darning", -2.0},       // spelled whole
      {"darnings", 0.0},       // past it
      {"b", 2.0},              // boat 8 * 1/4
      {"bo", 4.0},             // boat goes on through the suppressed bo
      {"x", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partial);
    EXPECT_EQ(s.node_boost(s.advance(s.root(), c.partial)), c.term);
    EXPECT_EQ(score_partial(s, c.partial), c.term);  // the query of the model form
  }
  const HotwordScorer only_suppressed({"darn"}, std::vector<double>{-8.0});
  EXPECT_EQ(only_suppressed.node_boost(only_suppressed.advance(only_suppressed.root(), "dar")), 0.0);
  EXPECT_EQ(only_suppressed.node_boost(only_suppressed.advance(only_suppressed.root(), "darn")), -8.0);
  EXPECT_EQ(only_suppressed.node_word_value(only_suppressed.advance(only_suppressed.root(), "darn")),
            -8.0);
  EXPECT_EQ(only_suppressed.node_word_value(only_suppressed.advance(only_suppressed.root(), "dar")),
            0.0);
}

// Equal weights through the weighted constructor give the one-weight terms
// for words being spelled, bit for bit, over random words.
TEST(HotwordWeights, EqualWeightsGiveTheOneWeightPartialTerms) {
  std::mt19937 rng(29);
  for (int round = 0; round < 50; ++round) {
    Words phrases;
    for (int i = 0; i < 40; ++i) {
      std::string w;
      const int len = 1 + static_cast<int>(rng() % 7);
      for (int k = 0; k < len; ++k) w += static_cast<char>('a' + rng() % 4);
      if (rng() % 5 == 0) w += "\xC3\xA9";
      phrases.push_back(w);
    }
    const double weight = 0.1 + 0.37 * round;
    const HotwordScorer one(phrases, weight);
    const HotwordScorer per_phrase(phrases, std::vector<double>(phrases.size(), weight));
    for (int probe = 0; probe < 200; ++probe) {
      std::string partial;
      const int len = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < len; ++k) partial += static_cast<char>('a' + rng() % 4);
      SCOPED_TRACE(partial);
      const uint32_t a = one.advance(one.root(), partial);
      const uint32_t b = per_phrase.advance(per_phrase.root(), partial);
      EXPECT_EQ(a, b);
      EXPECT_EQ(one.node_boost(a), per_phrase.node_boost(b));
      EXPECT_EQ(static_cast<double>(one.count_matches(partial)), per_phrase.text_value(partial) / weight);
    }
  }
}

TEST(HotwordWeights, LabelsThatCannotWriteAPhraseAreNamed) {
  const Words labels = {"", " ", "a", "b", "\xE2\x96\x81" "c"};
  const quarn::ModelWordForm as_spelled;
  quarn::ModelWordForm lower;
  lower.lower_case = true;
  quarn::ModelWordForm strip;
  strip.strip = quarn::ModelWordForm::Strip::kTrailing;
  const struct {
    const char* phrase;
    quarn::ModelWordForm form;
    const char* missing;
  } cases[] = {
      {"ab ca", as_spelled, ""},
      {"abd", as_spelled, "d"},
      {"a\xC3\xA9", as_spelled, "\xC3\xA9"},
      {"AB", as_spelled, "A"},
      {"AB", lower, ""},  // met lower-cased
      {"ab!", as_spelled, "!"},
      {"ab!", strip, ""},  // the model form drops the "!"
      {"!!", strip, ""},   // no model form: matches nothing, nothing to write
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    EXPECT_EQ(quarn::unwritable_character(c.phrase, labels, c.form), c.missing);
  }
  EXPECT_FALSE(quarn::has_words(" \t\xE3\x80\x80"));
  EXPECT_TRUE(quarn::has_words(" x"));
}

// ---------------------------------------------------------------------------
// Saved tables

// Blocks edited behind their checksum (bytes changed, then summed again):
// each is refused with a reason, or read into a scorer whose every query
// stays in bounds and ends; unedited blocks read back into a scorer that
// answers as the original.
TEST(HotwordFile, EditedBlocksAreRefusedOrReadSafely) {
  std::mt19937 rng(41);
  const Words phrases = {"darnell dan", "darn", "darning bo", "boat", "\xC3\xA9t\xC3\xA9", "a"};
  const HotwordScorer weighted(phrases, {14.0, -8.0, -2.0, 8.0, 3.0, 1.0});
  const HotwordScorer one(phrases, 2.5);
  const std::string probes[] = {"darn", "darnell dan boat", "bo", "\xC3\xA9t\xC3\xA9 a", "zz", ""};
  int refused = 0, read = 0;
  for (const HotwordScorer* original : {&weighted, &one}) {
    const std::string good = original->to_bytes(77);
    uint64_t fingerprint = 0;
    const auto same = HotwordScorer::from_bytes(good, &fingerprint);
    EXPECT_EQ(fingerprint, 77u);
    for (const std::string& p : probes) {
      EXPECT_EQ(same->text_value(p), original->text_value(p));
      const uint32_t a = same->advance(same->root(), p), b = original->advance(original->root(), p);
      EXPECT_EQ(a, b);
      EXPECT_EQ(same->node_boost(a), original->node_boost(b));
    }
    for (int round = 0; round < 3000; ++round) {
      std::string bad = good;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = rng() % bad.size();
        bad[at] = static_cast<char>(rng() % 4 == 0 ? 0xFF : bad[at] ^ (1 << (rng() % 8)));
      }
      HotwordScorer::seal_bytes(&bad);
      std::unique_ptr<HotwordScorer> s;
      try {
        s = HotwordScorer::from_bytes(bad, &fingerprint);
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("not a usable hotword set file: ", 0), 0u);
        ++refused;
        continue;
      }
      ++read;
      for (const std::string& p : probes) {
        s->text_value(p);
        quarn::HotwordRange range = s->all_words();
        double boost = 0.0;
        s->boost_partial(p, &range, &boost);
        uint32_t node = s->root();
        for (const char c : p) {
          node = s->advance(node, std::string_view(&c, 1));
          s->node_boost(node);
          if (node != HotwordScorer::kNoHotword) s->node_word_value(node);
        }
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(read, 0);  // edits of weights and counts that keep the tables sound
}

// The tables are read in place, so a block must lie on an 8-byte boundary:
// shifted off it, the same bytes are refused; on it, they are read.
TEST(HotwordFile, BlocksOffAnEightByteBoundaryAreRefused) {
  const HotwordScorer original({"darnell dan", "boat", "a"}, {2.0, -1.0, 3.0});
  const std::string good = original.to_bytes(5);
  std::vector<uint64_t> room(good.size() / 8 + 2);
  char* const base = reinterpret_cast<char*>(room.data());
  for (const std::size_t shift : {0, 1, 4, 7}) {
    SCOPED_TRACE(shift);
    std::memcpy(base + shift, good.data(), good.size());
    uint64_t fingerprint = 0;
    const std::string_view bytes(base + shift, good.size());
    if (shift == 0) {
      const auto loaded = HotwordScorer::from_bytes(bytes, &fingerprint);
      EXPECT_EQ(loaded->text_value("darnell dan boat"), original.text_value("darnell dan boat"));
      EXPECT_EQ(fingerprint, 5u);
      continue;
    }
    try {
      HotwordScorer::from_bytes(bytes, &fingerprint);
      ADD_FAILURE() << "read a misaligned block";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "not a usable hotword set file: it does not lie on an 8-byte boundary in memory");
    }
  }
}

// A set is made only of finite weights (the constructors refuse others), so
// a block holding a weight or boost that is not finite was altered: it is
// refused, where it would have put NaN or infinities into the scores.
TEST(HotwordFile, NumbersThatAreNotFiniteAreRefused) {
  const Words phrases = {"darnell dan", "boat", "a"};
  const HotwordScorer weighted(phrases, {14.25, -3.75, 8.5});
  const HotwordScorer one(phrases, 2.625);
  struct Case {
    const HotwordScorer* set;
    double value;  // a weight, or a boost it gives
  };
  // 14.25 * 3 / 7 and 2.625 / 4: the boosts of "dar" and "b".
  const Case cases[] = {{&weighted, 14.25}, {&weighted, -3.75}, {&weighted, 8.5},
                        {&weighted, 14.25 * 3 / 7}, {&one, 2.625}, {&one, 2.625 / 4}};
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (const Case& c : cases) {
    const std::string good = c.set->to_bytes(0);
    char pattern[sizeof(double)];
    std::memcpy(pattern, &c.value, sizeof pattern);
    int edited = 0;
    for (std::size_t at = good.find(pattern, 0, sizeof pattern); at != std::string::npos;
         at = good.find(pattern, at + 1, sizeof pattern)) {
      for (const double b : bad) {
        SCOPED_TRACE(std::to_string(c.value) + " at " + std::to_string(at));
        std::string edit = good;
        std::memcpy(&edit[at], &b, sizeof b);
        HotwordScorer::seal_bytes(&edit);
        uint64_t fingerprint = 0;
        try {
          HotwordScorer::from_bytes(edit, &fingerprint);
          ADD_FAILURE() << "read a number that is not finite";
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "not a usable hotword set file: a weight or boost is not finite");
        }
        ++edited;
      }
    }
    EXPECT_GT(edited, 0) << c.value;
  }
}

// The words' hash index is saved with the tables (format 2): a block of
// format 1 is refused by its version, and an index that would lose, repeat
// or misplace a word is refused, every slot tried.  The index is the last
// section: eight bytes a slot (word, hash).
TEST(HotwordFile, FirstFormatAndBadWordIndexesAreRefused) {
  const HotwordScorer original({"darnell dan", "darn", "boat", "a", "\xC3\xA9t\xC3\xA9"},
                               {2.0, -1.0, 3.0, 1.0, 4.0});
  const std::string good = original.to_bytes(0);
  auto refusal = [](const std::string& bytes) -> std::string {
    uint64_t fingerprint = 0;
    try {
      HotwordScorer::from_bytes(bytes, &fingerprint);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "read";
  };
  std::string first = good;
  const uint32_t version = 1;
  std::memcpy(&first[8], &version, sizeof version);
  HotwordScorer::seal_bytes(&first);
  EXPECT_EQ(refusal(first), "not a usable hotword set file: it is of version 1, this library reads 2");

  constexpr std::size_t kSlots = 16;  // the fewest, for six words
  const std::size_t index = good.size() - 8 * kSlots;
  int full = 0;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    SCOPED_TRACE(slot);
    const std::size_t at = index + 8 * slot;
    uint32_t word, tag;
    std::memcpy(&word, &good[at], 4);
    std::memcpy(&tag, &good[at + 4], 4);
    if (word == UINT32_MAX) continue;
    ++full;
    const uint32_t edits[][2] = {
        {UINT32_MAX, tag},         // the word lost
        {word == 0 ? 1u : 0u, tag},  // another word twice, this one lost
        {word, tag ^ 1u},          // the wrong hash
        {6u, tag},                 // no such word
    };
    for (const auto& edit : edits) {
      std::string bad = good;
      std::memcpy(&bad[at], edit, 8);
      HotwordScorer::seal_bytes(&bad);
      EXPECT_EQ(refusal(bad), "not a usable hotword set file: its word index is malformed");
    }
    // Moved to a slot its lookup does not reach: the next empty slot after
    // a gap, or one before its home.
    for (std::size_t other = 0; other < kSlots; ++other) {
      const std::size_t to = index + 8 * other;
      uint32_t there;
      std::memcpy(&there, &good[to], 4);
      if (there != UINT32_MAX) continue;
      std::string moved = good;
      std::memcpy(&moved[to], &good[at], 8);
      const uint32_t empty[2] = {UINT32_MAX, 0};
      std::memcpy(&moved[at], empty, 8);
      HotwordScorer::seal_bytes(&moved);
      const std::string why = refusal(moved);
      if (why == "read") {  // still reachable: every word must still be found
        uint64_t fingerprint = 0;
        const auto s = HotwordScorer::from_bytes(moved, &fingerprint);
        for (const char* w : {"darnell", "dan", "darn", "boat", "a", "\xC3\xA9t\xC3\xA9"})
          EXPECT_EQ(s->count_matches(w), 1u) << w;
      } else {
        EXPECT_EQ(why, "not a usable hotword set file: its word index is malformed");
      }
    }
  }
  EXPECT_EQ(full, 6);
}
