// Whole decodes of seeded synthetic utterances compared with fingerprints of
// their results.  The fingerprints pin the current, reviewed behaviour of the
// search bit for bit: texts, word spans, and the exact bits of every
// log-probability and score, in rank order.  They guard the search's speed
// work (merging, ranking, history pruning, extension and assembly), which
// must never change a result.  A change that is meant to alter results must
// say so and update the fingerprints, printed by the failing test.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "beam_search/decoder.h"
#include "language_model/language_model.h"
#include "test_data.h"

namespace quarn {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kMarker = "\xE2\x96\x81";

// splitmix64: the same sequence on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }

 private:
  uint64_t state_;
};

// Words of lm/tiny_3gram.arpa, plus two it does not know.
const std::vector<std::string>& words() {
  static const std::vector<std::string> w = {
      "in",     "the",   "beginning", "god",      "created", "heaven",  "and",
      "earth",  "was",   "without",   "form",     "void",    "darkness", "upon",
      "face",   "of",    "deep",      "spirit",   "moved",   "waters",  "said",
      "let",    "there", "be",        "light",    "saw",     "that",    "it",
      "good",   "divided", "from",    "called",   "day",     "he",      "night",
      "evening", "morning", "were",   "first",    "made",    "firmament", "which",
      "seed",   "fruit", "tree",      "after",    "his",     "kind",    "zorb",
      "quixel"};
  return w;
}

std::vector<std::string> char_labels() {
  std::vector<std::string> labels = {"", " "};
  for (char c = 'a'; c <= 'z'; ++c) labels.emplace_back(1, c);
  return labels;
}

// Whole words, letters both word-initial and inside a word, pieces that end
// with the marker (closing their own word), a lone marker and the unknown
// piece: every rule of the marker convention gets exercised.
std::vector<std::string> marker_labels() {
  std::vector<std::string> labels = {""};
  for (std::size_t i = 0; i < 30; ++i) labels.push_back(kMarker + words()[i]);
  for (char c = 'a'; c <= 'z'; ++c) labels.push_back(kMarker + std::string(1, c));
  for (char c = 'a'; c <= 'z'; ++c) labels.emplace_back(1, c);
  for (const char* piece : {"ing", "ed", "th", "er", "s" "\xE2\x96\x81", "ly" "\xE2\x96\x81"})
    labels.emplace_back(piece);
  labels.push_back(kMarker);
  labels.push_back(kMarker + "\xE2\x81\x87" + kMarker);
  return labels;
}

// Letters plus a few two-letter pieces: a word can be spelled by more than
// one column sequence ("th" or "t", "h"), so equal words in progress arise
// on different paths.
std::vector<std::string> char_and_piece_labels() {
  std::vector<std::string> labels = char_labels();
  for (const char* piece : {"th", "he", "in", "er", "an"}) labels.emplace_back(piece);
  return labels;
}

enum class Vocab { kChars, kCharsAndPieces, kMarker };

std::vector<std::string> labels_of(Vocab vocab) {
  switch (vocab) {
    case Vocab::kChars: return char_labels();
    case Vocab::kCharsAndPieces: return char_and_piece_labels();
    case Vocab::kMarker: return marker_labels();
  }
  return {};
}

int column(const std::vector<std::string>& labels, const std::string& label) {
  for (std::size_t k = 0; k < labels.size(); ++k)
    if (labels[k] == label) return static_cast<int>(k);
  ADD_FAILURE() << "no label " << label;
  return 0;
}

// The columns of one word: letters after a space column (character
// vocabulary) or a whole-word piece, else a letter piece with the marker
// and plain letters (marker vocabulary).
std::vector<int> spell_word(const std::vector<std::string>& labels, bool marker,
                            const std::string& word, bool first_word) {
  std::vector<int> columns;
  if (!marker) {
    if (!first_word) columns.push_back(column(labels, " "));
    for (char c : word) columns.push_back(column(labels, std::string(1, c)));
    return columns;
  }
  for (std::size_t k = 0; k < labels.size(); ++k)
    if (labels[k] == kMarker + word) return {static_cast<int>(k)};
  columns.push_back(column(labels, kMarker + word.substr(0, 1)));
  for (std::size_t i = 1; i < word.size(); ++i)
    columns.push_back(column(labels, word.substr(i, 1)));
  return columns;
}

// Frame scores on a grid of eighths, so that many paths tie exactly and the
// order of equal scores is exercised.  Each frame: the path's column far
// ahead, one to three others a little behind, the rest low.
std::vector<float> synthetic_frames(const std::vector<std::string>& labels, bool marker,
                                    int n_frames, uint64_t seed) {
  Rng rng(seed);
  const int n = static_cast<int>(labels.size());
  std::vector<int> path;
  int previous = -1;
  bool first = true;
  while (static_cast<int>(path.size()) < n_frames) {
    const std::string& word = words()[rng.below(static_cast<uint32_t>(words().size()))];
    for (int c : spell_word(labels, marker, word, first)) {
      if (c == previous || rng.below(3) == 0) path.push_back(0);
      path.push_back(c);
      if (rng.below(3) == 0) path.push_back(c);
      for (uint32_t b = rng.below(3); b > 0; --b) path.push_back(0);
      previous = c;
    }
    first = false;
  }
  path.resize(static_cast<std::size_t>(n_frames));
  std::vector<float> m(static_cast<std::size_t>(n_frames) * n);
  for (int t = 0; t < n_frames; ++t) {
    float* row = m.data() + static_cast<std::size_t>(t) * n;
    for (int k = 0; k < n; ++k) row[k] = -6.0f - 0.5f * static_cast<float>(rng.below(17));
    for (uint32_t c = 1 + rng.below(3); c > 0; --c)
      row[rng.below(static_cast<uint32_t>(n))] = -0.5f - 0.125f * static_cast<float>(rng.below(32));
    row[path[static_cast<std::size_t>(t)]] = -0.125f * static_cast<float>(1 + rng.below(4));
  }
  return m;
}

// FNV-1a over everything a result holds, in rank order.
class Fingerprint {
 public:
  void bytes(const void* data, std::size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) hash_ = (hash_ ^ p[i]) * 0x100000001b3ULL;
  }
  template <typename T>
  void value(T v) { bytes(&v, sizeof v); }
  uint64_t hash() const { return hash_; }

 private:
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

uint64_t fingerprint(const std::vector<OutputBeam>& beams) {
  Fingerprint f;
  f.value<uint64_t>(beams.size());
  for (const OutputBeam& b : beams) {
    f.value<uint64_t>(b.text.size());
    f.bytes(b.text.data(), b.text.size());
    f.value<uint64_t>(b.word_frames.size());
    for (const auto& span : b.word_frames) {
      f.value<int32_t>(span.first);
      f.value<int32_t>(span.second);
    }
    uint64_t bits;
    std::memcpy(&bits, &b.log_prob, sizeof bits);
    f.value(bits);
    std::memcpy(&bits, &b.score, sizeof bits);
    f.value(bits);
  }
  return f.hash();
}

struct GoldenCase {
  const char* name;
  Vocab vocab;
  const char* model;  // file under lm/, or "" for none
  int n_hotwords;     // taken from the word list, every fifth a two-word phrase
  int beam_width;
  double beam_threshold;
  double token_threshold;
  bool prune_history;
  int n_frames;
  uint64_t seed;
  std::size_t expected_beams;
  uint64_t expected_fingerprint;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> hotwords(int count, uint64_t seed) {
  Rng rng(seed ^ 0x5bd1e995);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string phrase = words()[rng.below(static_cast<uint32_t>(words().size()))];
    if (i % 5 == 4) phrase += " " + words()[rng.below(static_cast<uint32_t>(words().size()))];
    out.push_back(phrase);
  }
  return out;
}

// The decoder of a case; with `closed`, its vocabulary closed over words().
std::unique_ptr<Decoder> case_decoder(const GoldenCase& c, bool closed = false) {
  std::unique_ptr<LanguageModel> model;
  if (c.model[0] != '\0') {
    LanguageModelOptions lm;
    lm.lm_weight = 0.5;
    lm.word_bonus = 1.5;
    lm.unknown_word_score = -10.0;
    model = std::make_unique<LanguageModel>(
        quarn_test::repo_data(std::string("lm/") + c.model), std::vector<std::string>{},
        false, lm);
  }
  return std::make_unique<Decoder>(Vocabulary(labels_of(c.vocab)), std::move(model),
                                   closed ? make_closed_vocabulary(words()) : nullptr);
}

DecodeOptions case_options(const GoldenCase& c) {
  DecodeOptions options;
  options.beam_width = c.beam_width;
  options.beam_threshold = c.beam_threshold;
  options.token_threshold = c.token_threshold;
  options.prune_history = c.prune_history;
  options.hotword_weight = c.n_hotwords > 0 ? 2.5 : 0.0;
  return options;
}

std::vector<float> case_frames(const Decoder& decoder, const GoldenCase& c) {
  return synthetic_frames(decoder.vocabulary().labels(), c.vocab == Vocab::kMarker, c.n_frames,
                          c.seed);
}

class DecodeGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(DecodeGolden, ResultsMatchTheirFingerprint) {
  const GoldenCase& c = GetParam();
  const std::unique_ptr<Decoder> decoder = case_decoder(c);
  const std::vector<float> frames = case_frames(*decoder, c);
  const std::vector<OutputBeam> result =
      decoder->decode(frames.data(), c.n_frames, hotwords(c.n_hotwords, c.seed), case_options(c));

  char actual[32];
  std::snprintf(actual, sizeof actual, "0x%016" PRIx64 "ULL", fingerprint(result));
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result.size(), c.expected_beams) << "best: " << result[0].text;
  EXPECT_EQ(fingerprint(result), c.expected_fingerprint)
      << "fingerprint now " << actual << ", " << result.size()
      << " beams, best: " << result[0].text;
}

// clang-format off
const GoldenCase kCases[] = {
  // name                       vocab                  model              hw  width thresh  token  hist frames seed beams fingerprint
  {"CharGreedy",                Vocab::kChars,          "",                 0,  1,   -kInf,  -kInf, false, 300, 11,   1, 0x54bf2c49a8430c71ULL},
  {"CharNoModel",               Vocab::kChars,          "",                 0, 16,   -30,    -10,   false, 300, 12,  16, 0x90cdf52a82c1e48fULL},
  {"CharNoModelHistory",        Vocab::kChars,          "",                 0, 16,   -30,    -10,   true,  300, 13,  16, 0x05aa58db5f3f12caULL},
  {"CharHotwords",              Vocab::kChars,          "",                12, 64,   -40,    -5,    true,  250, 14,  64, 0x150d22257a1d3f04ULL},
  {"CharModelHotwords",         Vocab::kChars,          "tiny_3gram.arpa", 12, 64,   -40,    -10,   true,  250, 15,  62, 0xc60ce3a90ad90a6eULL},
  {"CharModelWide",             Vocab::kChars,          "tiny_3gram.arpa",  0, 256,  -kInf,  -kInf, false,  60, 16, 256, 0xc44d8bab8ddd962eULL},
  {"CharFiveGramHistory",       Vocab::kChars,          "test.arpa",        3, 128,  -50,    -8,    true,  200, 17, 128, 0x5dfe12fc95d18587ULL},
  {"CharPiecesModelHotwords",   Vocab::kCharsAndPieces, "tiny_3gram.arpa", 12, 64,  -40,    -10,   true,  250, 18,  55, 0xc00972bd0517ce34ULL},
  {"MarkerNoModel",             Vocab::kMarker,         "",                 0, 32,   -30,    -10,   false, 200, 21,  32, 0xfeed2d35fd333d75ULL},
  {"MarkerHotwordsHistory",     Vocab::kMarker,         "",                12, 64,   -40,    -5,    true,  200, 22,  51, 0xc31deae9e1ae3c12ULL},
  {"MarkerModelHotwords",       Vocab::kMarker,         "tiny_3gram.arpa", 12, 64,   -40,    -6,    true,  200, 23,  56, 0x3df199c589c2fda0ULL},
  {"MarkerFiveGramWide",        Vocab::kMarker,         "test.arpa",        0, 256,  -kInf,  -10,   false,  60, 24, 256, 0x85200ddf4da0ac34ULL},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Seeded, DecodeGolden, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                           return std::string(info.param.name);
                         });

bool same_labels(const std::vector<OutputBeam>& a, const std::vector<OutputBeam>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].labels.size() != b[i].labels.size()) return false;
    for (std::size_t j = 0; j < a[i].labels.size(); ++j) {
      const LabelTime& x = a[i].labels[j];
      const LabelTime& y = b[i].labels[j];
      if (x.column != y.column || x.first != y.first || x.last != y.last) return false;
    }
  }
  return true;
}

// One workspace carried through every case, open and closed, with and
// without label times and with the tables compacted often, wide calls
// before narrow ones and after: each call's result is the one it gets on
// its own memory (the pinned fingerprint for the open cases as given).  A
// call that read anything a previous call left (a memo, an id, a count)
// would differ.
TEST(DecodeWorkspace, ResultsDoNotDependOnTheCallsBefore) {
  DecodeWorkspace workspace;
  std::vector<const GoldenCase*> order;
  for (const GoldenCase& c : kCases) order.push_back(&c);
  for (std::size_t i = std::size(kCases); i-- > 0;) order.push_back(&kCases[i]);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const GoldenCase& c = *order[i];
    const bool closed = i % 3 == 1;
    const std::unique_ptr<Decoder> decoder = case_decoder(c, closed);
    const std::vector<float> frames = case_frames(*decoder, c);
    const std::vector<std::string> phrases = hotwords(c.n_hotwords, c.seed);
    DecodeOptions options = case_options(c);
    options.label_times = i % 4 == 2;
    if (i % 5 == 3) options.reclaim_floor = 64;
    const std::vector<OutputBeam> alone = decoder->decode(frames.data(), c.n_frames, phrases, options);
    options.workspace = &workspace;
    const std::vector<OutputBeam> reused =
        decoder->decode(frames.data(), c.n_frames, phrases, options);
    const char* kind = closed ? " closed" : " open";
    EXPECT_EQ(fingerprint(reused), fingerprint(alone)) << c.name << kind;
    EXPECT_TRUE(same_labels(reused, alone)) << c.name << kind;
    if (!closed && !options.label_times && options.reclaim_floor != 64) {
      EXPECT_EQ(fingerprint(reused), c.expected_fingerprint) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarn
