// Appended labels left unbuilt when they cannot be kept (ExtensionCut): the
// search gives the same beams, to the bit, as building every extension.
// Small vocabularies and narrow beams make the corners frequent: beams in
// one text and word with different last columns (their appends merge), a
// beam whose word is another's plus its last label (the other's append
// merges into its stay), equal scores, -inf, NaN and +inf scores, beam
// thresholds around 0, closed vocabularies and models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "beam_search/decoder.h"
#include "language_model/language_model.h"
#include "test_data.h"

namespace quarn {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// splitmix64: the same numbers on every platform.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

// Frames where two or three columns are likely and the rest far behind;
// some scores repeat exactly (ties), and with `odd` a few are -inf, NaN or
// +inf.
std::vector<float> random_frames(Random& r, std::size_t columns, int frames, bool odd) {
  std::vector<float> m(columns * static_cast<std::size_t>(frames));
  const float levels[] = {-0.1f, -0.7f, -1.5f, -3.0f, -8.0f, -15.0f};
  for (float& x : m) x = -static_cast<float>(r.below(2000)) / 100.0f - 5.0f;
  for (int t = 0; t < frames; ++t) {
    float* row = &m[static_cast<std::size_t>(t) * columns];
    for (int i = 0, n = 1 + static_cast<int>(r.below(3)); i < n; ++i)
      row[r.below(static_cast<uint32_t>(columns))] = levels[r.below(6)];
    if (odd && r.below(8) == 0) {
      const float specials[] = {-kInf, -kInf, std::nanf(""), kInf};
      row[r.below(static_cast<uint32_t>(columns))] = specials[r.below(4)];
    }
  }
  return m;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same(const std::vector<OutputBeam>& cut, const std::vector<OutputBeam>& all,
                 const std::string& what) {
  ASSERT_EQ(cut.size(), all.size()) << what;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    EXPECT_EQ(cut[i].text, all[i].text) << what << " beam " << i;
    EXPECT_EQ(cut[i].word_frames, all[i].word_frames) << what << " beam " << i;
    EXPECT_TRUE(same_bits(cut[i].log_prob, all[i].log_prob)) << what << " beam " << i;
    EXPECT_TRUE(same_bits(cut[i].score, all[i].score)) << what << " beam " << i;
    ASSERT_EQ(cut[i].labels.size(), all[i].labels.size()) << what << " beam " << i;
    for (std::size_t j = 0; j < cut[i].labels.size(); ++j) {
      EXPECT_EQ(cut[i].labels[j].column, all[i].labels[j].column) << what;
      EXPECT_EQ(cut[i].labels[j].first, all[i].labels[j].first) << what;
      EXPECT_EQ(cut[i].labels[j].last, all[i].labels[j].last) << what;
    }
  }
}

// Decodes `cases` seeded utterances with and without the cut and compares.
void compare_seeded(const Decoder& decoder, int cases, uint64_t seed, const std::string& what) {
  Random r{seed};
  const std::size_t columns = decoder.vocabulary().size();
  const double thresholds[] = {-1e9, -25.0, -4.0, -1.0, 0.0, 2.0};
  const double token_thresholds[] = {-1e9, -1e9, -10.0, -3.0};
  for (int c = 0; c < cases; ++c) {
    const int frames = 4 + static_cast<int>(r.below(24));
    const std::vector<float> m = random_frames(r, columns, frames, r.below(4) == 0);
    DecodeOptions options;
    options.beam_width = 1 + static_cast<int32_t>(r.below(10));
    options.beam_threshold = thresholds[r.below(6)];
    options.token_threshold = token_thresholds[r.below(4)];
    options.prune_history = r.below(4) == 0;
    options.label_times = r.below(3) == 0;
    options.reclaim_floor = r.below(2) == 0 ? 16 : options.reclaim_floor;
    DecodeOptions uncut = options;
    uncut.cut_extensions = false;
    const std::string label = what + " case " + std::to_string(c);
    expect_same(decoder.decode(m.data(), frames, {}, options),
                decoder.decode(m.data(), frames, {}, uncut), label);
    if (::testing::Test::HasFailure()) return;
  }
}

const std::vector<std::string> kLabels = {"", " ", "a", "n", "d", "i", "t", "h", "e"};

TEST(ExtensionCut, OpenSearchWithoutModelKeepsEveryResult) {
  const Decoder decoder(kLabels);
  compare_seeded(decoder, 3000, 1, "no model");
}

TEST(ExtensionCut, ClosedVocabularyKeepsEveryResult) {
  const Decoder decoder(Vocabulary(kLabels), nullptr,
                        make_closed_vocabulary(std::vector<std::string>{
                            "a", "an", "and", "at", "the", "then", "this", "in", "tin", "dean"}));
  compare_seeded(decoder, 2000, 2, "closed");
}

TEST(ExtensionCut, ModelsKeepEveryResult) {
  // The penalty of a word in progress by length (no word list), by the
  // list, a model form that lower-cases (no ceiling from the word's own
  // term), and an unknown-word score above 0 (no cut at all).
  struct ModelCase {
    const char* what;
    bool word_list;
    bool lower_case;
    double unknown;
  };
  const ModelCase model_cases[] = {
      {"by length", false, false, -10.0},
      {"by word list", true, false, -4.0},
      {"lower-cased form", false, true, -10.0},
      {"positive unknown-word score", false, false, 2.0},
  };
  for (const ModelCase& mc : model_cases) {
    const LanguageModelOptions o{0.5, 1.5, mc.unknown, true};
    ModelWordForm form;
    form.lower_case = mc.lower_case;
    const std::vector<std::string> list = {"and", "the", "in", "then"};
    auto lm = std::make_unique<LanguageModel>(quarn_test::repo_data("lm/tiny_3gram.arpa"), list,
                                              mc.word_list, o, ModelLoading::kMapped, form);
    const Decoder open(Vocabulary(kLabels), std::move(lm));
    compare_seeded(open, 800, 3, mc.what);
  }
}

TEST(ExtensionCut, ClosedVocabularyWithModelKeepsEveryResult) {
  const LanguageModelOptions o{0.5, 1.5, -10.0, true};
  auto lm = std::make_unique<LanguageModel>(quarn_test::repo_data("lm/tiny_3gram.arpa"),
                                            std::vector<std::string>{}, false, o);
  const std::shared_ptr<const ClosedVocabulary> words = make_closed_vocabulary(*lm);
  const Decoder decoder(Vocabulary(kLabels), std::move(lm), words);
  compare_seeded(decoder, 1500, 4, "closed with model");
}

}  // namespace
}  // namespace quarn
