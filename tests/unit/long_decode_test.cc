// Long decodes: the texts and words that no beam can reach any more are
// dropped as the search goes, so the entries a decode holds stay bounded
// whatever the length, and the results are those of a decode that keeps
// everything.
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
#include "hotwords/hotwords.h"
#include "language_model/language_model.h"
#include "test_data.h"
#include "unit/char_frames.h"

namespace quarn {
namespace {

using quarn_test::char_column;
using quarn_test::char_labels;
using quarn_test::kCharColumns;

struct Rng {
  uint64_t state;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) % n); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// `n_frames` rows spelling seeded words of the model's text, as a peaky
// character model gives them: each letter held one or two frames, zero to
// two blanks after it, a space between words; the target column at 0, one
// to three other columns two to nine nats behind (one in ten within a nat),
// the rest 12 to 28 behind.
std::vector<float> spoken_frames(int n_frames, uint64_t seed) {
  static const char* const kWords[] = {
      "and", "the", "of", "to", "that", "in", "he", "shall", "unto", "for", "his", "lord",
      "they", "be", "is", "him", "not", "them", "it", "with", "all", "thou", "thy", "was",
      "god", "which", "my", "me", "said", "but", "ye", "their", "have", "will", "thee", "from",
      "as", "are", "when", "this", "out", "were", "upon", "man", "by", "you", "israel", "king",
      "son", "house", "people", "children", "land", "came", "day", "hand", "heaven", "earth"};
  Rng rng{seed * 0x9E3779B97F4A7C15ULL + 1};
  std::vector<int> path;
  while (static_cast<int>(path.size()) < n_frames) {
    const std::string word = kWords[rng.below(sizeof(kWords) / sizeof(kWords[0]))];
    if (!path.empty()) path.push_back(char_column(' '));
    int previous = -1;
    for (char c : word) {
      const int column = char_column(c);
      if (column == previous) path.push_back(0);
      for (uint32_t i = 1 + rng.below(2); i > 0; --i) path.push_back(column);
      for (uint32_t i = rng.below(3); i > 0; --i) path.push_back(0);
      previous = column;
    }
  }
  path.resize(static_cast<std::size_t>(n_frames));
  std::vector<float> rows(static_cast<std::size_t>(n_frames) * kCharColumns);
  for (int t = 0; t < n_frames; ++t) {
    double row[kCharColumns];
    for (double& x : row) x = -(12.0 + 16.0 * rng.unit());
    row[path[static_cast<std::size_t>(t)]] = 0.0;
    for (uint32_t c = 1 + rng.below(3); c > 0; --c) {
      const uint32_t other = rng.below(kCharColumns);
      if (static_cast<int>(other) == path[static_cast<std::size_t>(t)]) continue;
      row[other] = -(rng.below(10) == 0 ? rng.unit() : 2.0 + 7.0 * rng.unit());
    }
    double sum = 0.0;
    for (double x : row) sum += std::exp(x);
    for (int k = 0; k < kCharColumns; ++k)
      rows[static_cast<std::size_t>(t) * kCharColumns + static_cast<std::size_t>(k)] =
          static_cast<float>(row[k] - std::log(sum));
  }
  return rows;
}

void expect_same_beams(const std::vector<OutputBeam>& a, const std::vector<OutputBeam>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].text, b[i].text) << "beam " << i;
    EXPECT_EQ(a[i].word_frames, b[i].word_frames) << "beam " << i;
    // Bit for bit, not near.
    EXPECT_EQ(std::memcmp(&a[i].log_prob, &b[i].log_prob, sizeof(double)), 0) << "beam " << i;
    EXPECT_EQ(std::memcmp(&a[i].score, &b[i].score, sizeof(double)), 0) << "beam " << i;
  }
}

class LongDecode : public ::testing::Test {
 protected:
  static std::unique_ptr<Decoder> model_decoder() {
    LanguageModelOptions o;
    o.lm_weight = 0.5;
    o.word_bonus = 1.5;
    o.unknown_word_score = -10;
    auto lm = std::make_unique<LanguageModel>(quarn_test::repo_data("lm/bible_small_2gram.arpa"),
                                              std::vector<std::string>{}, false, o);
    return std::make_unique<Decoder>(Vocabulary(char_labels()), std::move(lm));
  }
  static DecodeOptions options(SearchStats* stats, std::size_t reclaim_floor) {
    DecodeOptions o;
    o.beam_width = 16;
    o.beam_threshold = -25;
    o.token_threshold = -10;
    o.hotword_weight = 4;
    o.stats = stats;
    o.reclaim_floor = reclaim_floor;
    return o;
  }
  const std::vector<std::string> hotwords_ = {"israel", "king", "heaven", "children", "shall",
                                              "house of", "land", "people", "earth", "lord god"};
};

// Reclaiming often, and never: the same beams, to the bit, with and without
// a model, with word-history pruning, at lengths that reclaim many times.
TEST_F(LongDecode, ReclaimingChangesNoResult) {
  const std::unique_ptr<Decoder> with_model = model_decoder();
  const Decoder without_model(char_labels());
  const int n_frames = 30000;
  const std::vector<float> rows = spoken_frames(n_frames, 7);
  for (const Decoder* decoder : std::vector<const Decoder*>{with_model.get(), &without_model}) {
    for (bool prune_history : {false, true}) {
      SCOPED_TRACE(testing::Message() << "model " << (decoder->lm() != nullptr)
                                      << " prune_history " << prune_history);
      SearchStats often, never;
      DecodeOptions reclaiming = options(&often, 256);
      DecodeOptions keeping = options(&never, std::numeric_limits<std::size_t>::max());
      reclaiming.prune_history = keeping.prune_history = prune_history;
      const auto a = decoder->decode(rows.data(), n_frames, hotwords_, reclaiming);
      const auto b = decoder->decode(rows.data(), n_frames, hotwords_, keeping);
      expect_same_beams(a, b);
      EXPECT_GT(often.reclaims, 20u);
      EXPECT_EQ(never.reclaims, 0u);
      EXPECT_LT(often.peak_entries * 3, never.peak_entries);
    }
  }
}

// Peaky random rows over `n_columns`: one likely column a frame (the blank,
// column 0, on two frames in five), one to three others a few nats behind,
// the rest far behind.
std::vector<float> random_frames(int n_frames, int n_columns, uint64_t seed) {
  Rng rng{seed * 0x9E3779B97F4A7C15ULL + 1};
  std::vector<float> rows(static_cast<std::size_t>(n_frames) * static_cast<std::size_t>(n_columns));
  std::vector<double> row(static_cast<std::size_t>(n_columns));
  for (int t = 0; t < n_frames; ++t) {
    for (double& x : row) x = -(12.0 + 16.0 * rng.unit());
    const uint32_t target = rng.below(5) < 2 ? 0 : 1 + rng.below(static_cast<uint32_t>(n_columns - 1));
    row[target] = 0.0;
    for (uint32_t c = 1 + rng.below(3); c > 0; --c) {
      const uint32_t other = rng.below(static_cast<uint32_t>(n_columns));
      if (other != target) row[other] = -(rng.below(4) == 0 ? rng.unit() : 1.0 + 5.0 * rng.unit());
    }
    double sum = 0.0;
    for (double x : row) sum += std::exp(x);
    for (int k = 0; k < n_columns; ++k)
      rows[static_cast<std::size_t>(t) * static_cast<std::size_t>(n_columns) + static_cast<std::size_t>(k)] =
          static_cast<float>(row[static_cast<std::size_t>(k)] - std::log(sum));
  }
  return rows;
}

// Vocabularies that spell a word two ways, and marker vocabularies, reclaim
// too, with the same results as keeping everything; where a word can hold
// spaces nothing is reclaimed.
TEST_F(LongDecode, ReclaimingChangesNoResultInOtherVocabularies) {
  const std::string m = "\xE2\x96\x81";
  const struct {
    const char* what;
    std::vector<std::string> labels;
    bool reclaims;
  } cases[] = {
      {"two spellings", {"", " ", "t", "h", "e", "a", "n", "d", "th", "the", "he", "an", "nd"}, true},
      {"markers", {"<pad>", m + "the", m + "a", m + "t", "he", "e", "n", "d", m + "an", "a" + m, m}, true},
      {"spaces in words", {"", " ", "a", "b", "a b", "c", "d "}, false},
  };
  const std::vector<std::string> hotwords = {"the", "and", "a the", "then"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoder decoder(c.labels);
    const int n_frames = 20000;
    const std::vector<float> rows = random_frames(n_frames, static_cast<int>(decoder.vocabulary().size()), 3);
    for (bool prune_history : {false, true}) {
      SearchStats often, never;
      DecodeOptions reclaiming = options(&often, 256);
      DecodeOptions keeping = options(&never, std::numeric_limits<std::size_t>::max());
      reclaiming.prune_history = keeping.prune_history = prune_history;
      expect_same_beams(decoder.decode(rows.data(), n_frames, hotwords, reclaiming),
                        decoder.decode(rows.data(), n_frames, hotwords, keeping));
      if (c.reclaims) {
        EXPECT_GT(often.reclaims, 20u);
        EXPECT_LT(often.peak_entries * 3, never.peak_entries);
      } else {
        EXPECT_EQ(often.reclaims, 0u);
      }
    }
  }
}

// The entries a decode holds at 200,000 frames stay within the bound that
// holds at 50,000 (with the default reclaiming), while a decode that keeps
// everything holds about four times as many; the long decode's results are
// those of keeping everything, and those of a stream fed the frames in
// random pieces, which holds as many entries at its peak.
TEST_F(LongDecode, EntriesHeldDoNotGrowWithLength) {
  const std::unique_ptr<Decoder> decoder = model_decoder();
  const int n_frames = 200000;
  const std::vector<float> rows = spoken_frames(n_frames, 11);
  DecodeOptions defaults;
  SearchStats quarter, whole, kept_quarter, kept_whole;
  const std::size_t floor = defaults.reclaim_floor;
  const std::size_t never = std::numeric_limits<std::size_t>::max();
  decoder->decode(rows.data(), n_frames / 4, hotwords_, options(&quarter, floor));
  const auto reclaimed = decoder->decode(rows.data(), n_frames, hotwords_, options(&whole, floor));
  decoder->decode(rows.data(), n_frames / 4, hotwords_, options(&kept_quarter, never));
  const auto kept = decoder->decode(rows.data(), n_frames, hotwords_, options(&kept_whole, never));
  expect_same_beams(reclaimed, kept);
  SearchStats streamed;
  const DecodeOptions stream_options = options(&streamed, floor);
  DecodeStream stream(*decoder, std::make_shared<const HotwordScorer>(hotwords_, stream_options.hotword_weight),
                      stream_options);
  Rng rng{5};
  for (int t = 0; t < n_frames;) {
    const int piece = std::min(n_frames - t, 1 + static_cast<int>(rng.below(3000)));
    stream.push(rows.data() + static_cast<std::size_t>(t) * kCharColumns, piece);
    t += piece;
  }
  expect_same_beams(stream.finish(), reclaimed);
  EXPECT_EQ(streamed.peak_entries, whole.peak_entries);
  EXPECT_EQ(streamed.reclaims, whole.reclaims);
  EXPECT_GT(whole.reclaims, quarter.reclaims);
  // The bound: twice what this search can reach (about 30,000 entries),
  // with room to spare, and never below what the floor lets pile up.
  const std::size_t bound = std::max<std::size_t>(4 * floor, std::size_t{1} << 18);
  EXPECT_LT(quarter.peak_entries, bound);
  EXPECT_LT(whole.peak_entries, bound);
  EXPECT_LT(whole.peak_entries, quarter.peak_entries + quarter.peak_entries / 4);
  EXPECT_GT(kept_whole.peak_entries, 3 * kept_quarter.peak_entries);
}

}  // namespace
}  // namespace quarn
