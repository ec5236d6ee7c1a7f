// The closed vocabulary's word ranges, and closed searches that drop their
// unreachable words and texts as they go.
#include "beam_search/closed_vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "beam_search/decoder.h"
#include "beam_search/word_table.h"
#include "hotwords/hotwords.h"
#include "language_model/language_model.h"
#include "test_data.h"
#include "unit/char_frames.h"

namespace quarn {
namespace {

TEST(ClosedVocabularyWords, RangesNarrowByPrefixInByteOrder) {
  // Repeats and empty words go; bytes above 0x7F sort after ASCII.
  const ClosedVocabulary closed({"be", "bee", "", "beg", "a", "be", "\xC3\xA9t\xC3\xA9", "c"});
  const std::vector<std::string_view>& sorted = closed.sorted();
  ASSERT_EQ(sorted, (std::vector<std::string_view>{"a", "be", "bee", "beg", "c", "\xC3\xA9t\xC3\xA9"}));
  const WordRange all{0, static_cast<uint32_t>(sorted.size())};
  struct Case {
    const char* letters;
    uint32_t begin, end;
  };
  for (const Case& c : {Case{"b", 1, 4}, Case{"be", 1, 4}, Case{"bee", 2, 3}, Case{"bef", 3, 3},
                        Case{"c", 4, 5}, Case{"ca", 5, 5}, Case{"\xC3", 5, 6}, Case{"z", 5, 5},
                        Case{"", 0, 6}}) {
    const WordRange r = narrow_range(sorted, all, c.letters);
    EXPECT_EQ(r.begin, c.begin) << c.letters;
    EXPECT_EQ(r.end, c.end) << c.letters;
    // Narrowing from a shorter word's range gives the same.
    const std::string letters = c.letters;
    if (!letters.empty()) {
      const WordRange shorter = narrow_range(sorted, all, letters.substr(0, letters.size() - 1));
      const WordRange again = narrow_range(sorted, shorter, letters);
      EXPECT_EQ(again.begin, r.begin) << c.letters;
      EXPECT_EQ(again.end, r.end) << c.letters;
    }
  }
}

// A word's continuation mask, worked out from its ranges without making
// the longer words, against the filter's own test of each longer word made:
// one-byte and multi-byte labels (a lead byte alone and with its
// continuation), listed words and hotwords (a phrase too), words that end
// where longer ones go on, and every word up to three labels long.
TEST(ClosedVocabularyWords, ContinuationMasksMatchTheWordsMade) {
  const Vocabulary vocabulary({"", " ", "a", "b", "e", "ab", "\xC3\xA9", "\xC3", "z"});
  const ClosedVocabulary closed({"a", "ab", "abe", "b\xC3\xA9", "e\xC3", "ba", "\xC3\xA9\xC3\xA9"});
  const HotwordScorer hotwords({"eee", "b e", "zab"}, 2.0);
  WordTable words(vocabulary);
  WordFilter filter(closed, hotwords, words, vocabulary);
  ASSERT_TRUE(filter.masked());
  std::vector<int32_t> frontier = {WordTable::kEmpty};
  int checked = 0, continuing = 0;
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<int32_t> longer;
    for (const int32_t word : frontier) {
      Beam parent;
      parent.word = word;
      // The mask first: the longer words are made only afterwards.
      const std::size_t offset = filter.mask_offset(word);
      const std::vector<uint64_t> mask(filter.mask_data() + offset,
                                       filter.mask_data() + offset + filter.stride());
      for (int32_t k = 0; k < static_cast<int32_t>(vocabulary.size()); ++k) {
        const bool bit = (mask[static_cast<std::size_t>(k) >> 6] >> (k & 63)) & 1;
        if (vocabulary.role(k) != ColumnRole::kLabel) {
          EXPECT_FALSE(bit) << k;
          continue;
        }
        Beam next = parent;
        next.word = words.append(word, k);
        const bool kept = filter.keeps(parent, next);
        std::string letters;
        EXPECT_EQ(bit, kept) << "'" << words.letters(next.word, &letters) << "'";
        ++checked;
        if (kept) {
          ++continuing;
          longer.push_back(next.word);
        }
      }
    }
    frontier = longer;
  }
  // Both outcomes were seen, many times.
  EXPECT_GT(continuing, 10);
  EXPECT_GT(checked - continuing, 10);
}

// Seeded spoken Bible words over the character vocabulary, at least
// `*n_frames` frames and ending with a whole word (the frame count is
// written back): each letter held one or two frames, blanks between, one to
// three rival columns a few nats behind, the rest far behind.
std::vector<float> spoken_frames(int* n_frames_io, uint32_t seed) {
  static const char* const kWords[] = {"and", "the", "of", "to", "that", "in", "he", "shall",
                                       "unto", "for", "his", "lord", "they", "be", "is", "him",
                                       "god", "which", "my", "said", "israel", "king", "house"};
  uint32_t state = seed;
  auto below = [&](uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  std::vector<int> path;
  while (static_cast<int>(path.size()) < *n_frames_io) {
    if (!path.empty()) path.push_back(quarn_test::char_column(' '));
    for (const char* c = kWords[below(sizeof kWords / sizeof kWords[0])]; *c != '\0'; ++c) {
      for (uint32_t i = 1 + below(2); i > 0; --i) path.push_back(quarn_test::char_column(*c));
      path.push_back(0);
    }
  }
  const int n_frames = static_cast<int>(path.size());
  *n_frames_io = n_frames;
  std::vector<float> rows(static_cast<std::size_t>(n_frames) * quarn_test::kCharColumns);
  for (int t = 0; t < n_frames; ++t) {
    double row[quarn_test::kCharColumns];
    for (double& x : row) x = -(12.0 + below(16));
    row[path[static_cast<std::size_t>(t)]] = 0.0;
    for (uint32_t c = 1 + below(3); c > 0; --c) {
      const uint32_t other = below(quarn_test::kCharColumns);
      if (static_cast<int>(other) != path[static_cast<std::size_t>(t)]) row[other] = -(3.0 + below(7));
    }
    double sum = 0.0;
    for (double x : row) sum += std::exp(x);
    for (int k = 0; k < quarn_test::kCharColumns; ++k)
      rows[static_cast<std::size_t>(t) * quarn_test::kCharColumns + static_cast<std::size_t>(k)] =
          static_cast<float>(row[k] - std::log(sum));
  }
  return rows;
}

// Reclaiming often and never: the same beams, to the bit, and every word
// among the model's.
TEST(ClosedSearch, ReclaimingKeepsResultsAndWordsListed) {
  LanguageModelOptions o{0.5, 1.5, -10.0, true};
  auto lm = std::make_unique<LanguageModel>(quarn_test::repo_data("lm/bible_small_2gram.arpa"),
                                            std::vector<std::string>{}, false, o);
  std::vector<std::string> known;
  lm->for_each_word([&](std::string_view w) { known.emplace_back(w); });
  const Decoder closed(Vocabulary(quarn_test::char_labels()), std::move(lm),
                       make_closed_vocabulary(std::vector<std::string>(known)));
  int n_frames = 20000;
  const std::vector<float> rows = spoken_frames(&n_frames, 3);
  // Hotwords the model does not know count as listed.
  const std::vector<std::string> hotwords = {"zzyzx", "israel"};
  for (bool prune_history : {false, true}) {
    SearchStats often, never;
    DecodeOptions reclaiming;
    reclaiming.beam_width = 16;
    reclaiming.beam_threshold = -25;
    reclaiming.token_threshold = -10;
    reclaiming.hotword_weight = 4;
    reclaiming.prune_history = prune_history;
    DecodeOptions keeping = reclaiming;
    reclaiming.reclaim_floor = 256;
    reclaiming.stats = &often;
    keeping.reclaim_floor = std::numeric_limits<std::size_t>::max();
    keeping.stats = &never;
    const auto a = closed.decode(rows.data(), n_frames, hotwords, reclaiming);
    const auto b = closed.decode(rows.data(), n_frames, hotwords, keeping);
    EXPECT_GT(often.reclaims, 10u);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].text, b[i].text);
      EXPECT_EQ(a[i].word_frames, b[i].word_frames);
      EXPECT_EQ(std::memcmp(&a[i].score, &b[i].score, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&a[i].log_prob, &b[i].log_prob, sizeof(double)), 0);
      std::size_t start = 0;
      while (start < a[i].text.size()) {
        std::size_t end = a[i].text.find(' ', start);
        if (end == std::string::npos) end = a[i].text.size();
        const std::string word = a[i].text.substr(start, end - start);
        EXPECT_TRUE(std::find(known.begin(), known.end(), word) != known.end() ||
                    word == "zzyzx" || word == "israel")
            << word;
        start = end + 1;
      }
    }
  }
}

}  // namespace
}  // namespace quarn
