// Unknown words scored by their spelling: a plausible spelling beats
// garbage, a word in progress is never charged more than its completion
// would be for its letters, the option off changes nothing, the spelling
// model is the same however often it is built, and its predictions are
// distributions with a floor.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "language_model/language_model.h"
#include "language_model/spelling.h"
#include "test_data.h"

namespace {

using quarn::LanguageModel;
using quarn::LanguageModelOptions;
using quarn::LmState;

constexpr double kLn10 = 2.302585092994046;

LanguageModelOptions options(double spelling_weight) {
  LanguageModelOptions o;
  o.lm_weight = 0.5;
  o.word_bonus = 1.5;
  o.unknown_word_score = -2.0;
  o.spelling_weight = spelling_weight;
  return o;
}

std::unique_ptr<LanguageModel> load(double spelling_weight,
                                    const std::vector<std::string>& words = {},
                                    bool use_word_list = false) {
  return std::make_unique<LanguageModel>(quarn_test::repo_data("lm/bible_small_2gram.arpa"),
                                         words, use_word_list, options(spelling_weight));
}

double word_score(const LanguageModel& lm, const std::string& word) {
  LmState out;
  return lm.score(lm.start_state(), word, false, &out);
}

// Words the small Bible model does not know, each beside garbage of as many
// characters.
const std::vector<std::pair<std::string, std::string>> kPlausibleAndGarbage = {
    {"software", "xqzjvkwq"}, {"warranty", "qqxzpvjk"}, {"gnu", "zqx"},
    {"licence", "vqjxkzw"},   {"gpl", "xjq"},         {"linking", "kqzxvjw"},
};

TEST(SpellingTest, PlausibleUnknownSpellingScoresAboveGarbageOfTheSameLength) {
  const auto lm = load(0.5);
  for (const auto& [plausible, garbage] : kPlausibleAndGarbage) {
    SCOPED_TRACE(plausible + " / " + garbage);
    const double p = lm->spelling_log10(plausible);
    const double g = lm->spelling_log10(garbage);
    EXPECT_GT(p, g);
    EXPECT_LT(p, 0.0);
    // Both are unknown, so the model's own terms are the same and the
    // scores differ by the weighted spellings alone.
    EXPECT_NEAR(word_score(*lm, plausible) - word_score(*lm, garbage),
                0.5 * (p - g) * 0.5 * kLn10, 1e-9);
    // In progress too.
    EXPECT_GT(lm->score_partial_token(plausible), lm->score_partial_token(garbage));
  }
}

TEST(SpellingTest, OffScoresUnknownWordsFlatAsBefore) {
  const auto off = load(0.0);
  // Every unknown word of one length costs the same, as without the option.
  for (const auto& [plausible, garbage] : kPlausibleAndGarbage) {
    SCOPED_TRACE(plausible);
    EXPECT_EQ(word_score(*off, plausible), word_score(*off, garbage));
    EXPECT_EQ(off->score_partial_token(plausible), off->score_partial_token(garbage));
    EXPECT_EQ(off->spelling_log10(plausible), 0.0);
  }
  EXPECT_FALSE(off->partial_reads_letters());
  // Known words score the same with the option on or off.
  const auto on = load(0.7);
  for (const std::string word : {"the", "beginning", "god", "waters"})
    EXPECT_EQ(word_score(*on, word), word_score(*off, word)) << word;
  EXPECT_TRUE(on->partial_reads_letters());
}

TEST(SpellingTest, WordInProgressIsNeverChargedMoreThanItsUnknownCompletion) {
  const auto lm = load(0.8);
  const LanguageModelOptions o = options(0.8);
  for (const std::string word : {"software", "xqzjvkwq", "zzzzzzzzzzzz", "é€x"}) {
    SCOPED_TRACE(word);
    double before = lm->score_partial_token("");
    EXPECT_DOUBLE_EQ(before, o.unknown_word_score * o.lm_weight * kLn10);
    // Grown a character at a time, as labels add whole characters.
    for (std::size_t n = 1; n <= word.size(); ++n) {
      if (n < word.size() && (static_cast<unsigned char>(word[n]) & 0xC0) == 0x80) continue;
      const double now = lm->score_partial_token(word.substr(0, n));
      EXPECT_LE(now, before) << n;  // never rises as the word grows
      before = now;
    }
    // The completion's unknown-word score and spelling, in the same units.
    const double completion =
        (o.unknown_word_score + o.spelling_weight * lm->spelling_log10(word)) * o.lm_weight *
        kLn10;
    EXPECT_GE(before, completion);
  }
}

TEST(SpellingTest, ExtendingPieceByPieceEqualsSpellingTheWholeWord) {
  // The decoder keeps a word's spelling and extends it by each label's
  // letters; the penalty must be the one of the whole word, bit for bit.
  const auto lm = load(0.6);
  const std::vector<std::vector<std::string>> pieces = {
      {"s", "o", "f", "t", "w", "a", "r", "e"}, {"xq", "zj", "vkwq"}, {"é", "€", "x"}, {}};
  for (const auto& word : pieces) {
    quarn::SpellingPrefix prefix = lm->spelling_start();
    std::string spelled;
    for (const std::string& piece : word) {
      lm->spelling_extend(&prefix, piece);
      spelled += piece;
      EXPECT_EQ(lm->spelling_partial(prefix), lm->score_partial_token(spelled)) << spelled;
    }
  }
}

TEST(SpellingTest, ListedPrefixesStayFreeWithAWordList) {
  const auto lm = load(0.5, {"beginning", "god"}, true);
  EXPECT_EQ(lm->score_partial_token("begin"), 0.0);
  EXPECT_LT(lm->score_partial_token("bega"), 0.0);
  // A model word left off the list is unknown and scored by its spelling.
  EXPECT_NEAR(word_score(*lm, "waters") - word_score(*load(0.0, {"beginning", "god"}, true),
                                                     "waters"),
              0.5 * lm->spelling_log10("waters") * 0.5 * kLn10, 1e-9);
}

TEST(SpellingTest, SameModelWhetherBuiltAgainOrShared) {
  const auto first = load(0.5);
  const auto second = load(0.5);
  const LanguageModel shared(*load(0.0), options(0.5));  // built for the sharing decoder
  const LanguageModel reused(*first, options(0.9));       // the base's, reused
  for (const std::string word : {"software", "xqzjvkwq", "a", "", "Ünïcode"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(first->spelling_log10(word), second->spelling_log10(word));
    EXPECT_EQ(first->spelling_log10(word), shared.spelling_log10(word));
    EXPECT_EQ(first->spelling_log10(word), reused.spelling_log10(word));
    EXPECT_EQ(first->score_partial_token(word), second->score_partial_token(word));
  }
}

// Words of four symbols besides the boundary and the unseen: "ab" often,
// "c" hardly ever, so that without a floor "c" after "c" would be nearly
// impossible.
TEST(SpellingTest, EveryPredictionSumsToOneAndNoneFallsBelowTheFloor) {
  const quarn::SpellingModel model({{"ab", 1000.0}, {"abc", 1.0}, {"c", 0.001}});
  const double floor_log10 = std::log10(quarn::SpellingModel::kFloor / 5.0);
  // p(next | letters) from the spelling's terms; the end of the word too.
  for (const std::string letters : {"", "a", "ab", "c", "cc", "zq"}) {
    SCOPED_TRACE(letters);
    const double before = model.prefix_log10(letters);
    double sum = std::pow(10.0, model.word_log10(letters) - before);
    EXPECT_GE(model.word_log10(letters) - before, floor_log10);
    for (const std::string next : {"a", "b", "c", "z"}) {  // "z": never seen
      const double step = model.prefix_log10(letters + next) - before;
      EXPECT_GE(step, floor_log10) << next;
      sum += std::pow(10.0, step);
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
  // The floor takes a twentieth of each prediction: a near-certain letter
  // keeps more than nine tenths.
  EXPECT_GT(model.prefix_log10("ab"), 2 * std::log10(0.9));
  EXPECT_LT(model.prefix_log10("cc"), 2 * std::log10(0.5));
}

}  // namespace
