// The language model at work in the search: scores recomputed independently
// from the n-gram engine, the per-call text cache, the end of the utterance,
// and history pruning at the model's order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "beam_search/decoder.h"
#include "beam_search/scoring.h"
#include "language_model/language_model.h"
#include "ngram/ngram.h"
#include "test_data.h"
#include "unit/char_frames.h"
#include "unit/search_tables.h"

namespace quarn {
namespace {

using quarn_test::char_labels;
using quarn_test::spell_frames;

constexpr double kLn10 = 2.302585092994046;

LanguageModelOptions lm_options(bool sentence_boundaries = true) {
  LanguageModelOptions o;
  o.lm_weight = 0.5;
  o.word_bonus = 1.5;
  o.unknown_word_score = -10;
  o.sentence_boundaries = sentence_boundaries;
  return o;
}

DecodeOptions search_options() {
  DecodeOptions o;
  o.beam_width = 32;
  o.beam_threshold = -40;
  o.token_threshold = -5;
  return o;
}

// The text's language-model score, summed word by word from the engine the
// way the decoder must: each word weighted, converted and given the bonus,
// the last one with </s>.
double independent_lm_score(const ngram::Model& model,
                            const std::vector<std::string>& words,
                            const LanguageModelOptions& o) {
  ngram::State state, next, scratch;
  model.begin_sentence_state(&state);
  double lm = 0.0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const ngram::WordIndex index = model.index(words[i]);
    double total = model.score(state, index, &next);
    if (index == 0) total += o.unknown_word_score;
    if (i + 1 == words.size())
      total += model.score(next, model.end_sentence(), &scratch);
    lm = lm + ((total * o.lm_weight) * kLn10 + o.word_bonus);
    state = next;
  }
  return lm;
}

class LmSearch : public ::testing::Test {
 protected:
  void SetUp() override { path_ = quarn_test::repo_data("lm/tiny_3gram.arpa"); }
  std::unique_ptr<Decoder> decoder_with_model(const LanguageModelOptions& o) {
    return std::make_unique<Decoder>(
        Vocabulary(char_labels()),
        std::make_unique<LanguageModel>(path_, std::vector<std::string>{}, false, o));
  }
  std::string path_;
};

TEST_F(LmSearch, ModelMendsAMisspellingAndScoresMatchTheEngine) {
  // The acoustics prefer "liqht"; "light" is 1.45 behind at one frame.
  int n_frames = 0;
  std::vector<float> m =
      spell_frames("let there be liqht", {{15, 'g', -1.5f}}, &n_frames);

  Decoder plain(char_labels());
  EXPECT_EQ(plain.decode(m.data(), n_frames, {}, search_options())[0].text,
            "let there be liqht");

  const LanguageModelOptions o = lm_options();
  std::unique_ptr<Decoder> guided = decoder_with_model(o);
  std::vector<OutputBeam> out = guided->decode(m.data(), n_frames, {}, search_options());
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0].text, "let there be light");

  std::unique_ptr<ngram::Model> engine = ngram::Model::load(path_);
  for (const OutputBeam& beam : {out[0], out[1]}) {
    std::vector<std::string> words;
    std::size_t start = 0, space;
    while ((space = beam.text.find(' ', start)) != std::string::npos) {
      words.push_back(beam.text.substr(start, space - start));
      start = space + 1;
    }
    words.push_back(beam.text.substr(start));
    EXPECT_EQ(beam.score, independent_lm_score(*engine, words, o) + beam.log_prob)
        << beam.text;
  }
}

TEST_F(LmSearch, TextsAreScoredFromTheirParentAndTheEndForEveryBeam) {
  const LanguageModelOptions o = lm_options();
  LanguageModel lm(path_, {}, false, o);
  quarn_test::Tables t;
  const int32_t god = t.append(0, "god");
  const int32_t god_saw = t.append(god, "saw");
  BeamScorer scorer(&lm, t.tables, {}, 0.0, 8);
  auto make = [&t](int32_t text, int32_t prev, const std::string& word,
                   const std::string& partial, double log_prob) {
    return t.beam(text, prev, word, partial, log_prob);
  };
  // The empty text contributes exactly 0 during the frames; two beams with
  // the same text and word in progress get the same terms.
  std::vector<Beam> frame1 = {make(0, 0, "", "", -0.5), make(god, 0, "god", "", -1.0),
                              make(god, 0, "god", "s", -2.0), make(god, 0, "god", "s", -3.0)};
  scorer.score(frame1, false);
  EXPECT_EQ(frame1[0].score, -0.5);
  LmState after_god;
  const double god_score = lm.score(lm.start_state(), "god", false, &after_god);
  const double s_penalty = lm.score_partial_token("s");
  EXPECT_EQ(s_penalty, -10.0);
  EXPECT_EQ(frame1[1].score, (0.0 + god_score + 0.0) + -1.0);
  EXPECT_EQ(frame1[2].score, ((0.0 + god_score) + s_penalty) + -2.0);
  EXPECT_EQ(frame1[2].score - frame1[2].log_prob, frame1[3].score - frame1[3].log_prob);

  std::vector<Beam> frame2 = {make(god_saw, god, "saw", "", -1.5), make(god, god, "", "", -1.0)};
  scorer.score(frame2, false);
  EXPECT_EQ(frame2[1].score, (0.0 + god_score) + -1.0);

  // Final: every text is closed with </s>, also one whose last step
  // committed nothing (it is charged no word, only the end).
  std::vector<Beam> last = {make(god_saw, god_saw, "", "", -1.5), make(god, god, "", "", -1.0),
                            make(0, 0, "", "", -4.0)};
  scorer.score(last, true);
  LmState unused;
  const double end_after_god = lm.score(after_god, "", true, &unused);
  EXPECT_EQ(last[1].score, (god_score + end_after_god) + -1.0);
  const double end_at_start = lm.score(lm.start_state(), "", true, &unused);
  EXPECT_LT(end_at_start, 0.0);
  EXPECT_EQ(last[2].score, (0.0 + end_at_start) + -4.0);

  // A text whose parent was never scored has no state to extend: the call
  // fails rather than scoring from a wrong state.
  const int32_t saw = t.append(0, "saw");
  const int32_t saw_god = t.append(saw, "god");
  std::vector<Beam> orphan = {make(saw_god, saw, "god", "", -1.0)};
  EXPECT_THROW(scorer.score(orphan, false), std::out_of_range);
  EXPECT_THROW(scorer.score(orphan, true), std::out_of_range);
}

TEST_F(LmSearch, PartialWordOfAHotwordEarnsTheBoostNotThePenalty) {
  LanguageModel lm(path_, {}, false, lm_options());
  quarn_test::Tables t;
  BeamScorer scorer(&lm, t.tables, {"firmament"}, 9.0, 4);
  Beam hot, cold;
  hot.word = t.word("firm");
  cold.word = t.word("xyz");
  std::vector<Beam> beams = {hot, cold};
  scorer.score(beams, false);
  EXPECT_EQ(beams[0].score, (0.0 + 9.0 * 4 / 9) + 0.0);
  EXPECT_EQ(beams[1].score, (0.0 + -10.0) + 0.0);
}

TEST_F(LmSearch, HistoryPruningComparesModelOrderMinusOneWords) {
  // "a b c" and "x b c" differ only in their first word.
  int n_frames = 0;
  std::vector<float> m = spell_frames("a b c", {{0, 'x', -0.2f}}, &n_frames);
  DecodeOptions o = search_options();
  o.prune_history = true;

  auto texts = [&](const Decoder& d) {
    std::vector<std::string> out;
    for (const OutputBeam& b : d.decode(m.data(), n_frames, {}, o)) out.push_back(b.text);
    return out;
  };
  // Without a model one word of history: the two collapse after "b".
  Decoder plain(char_labels());
  EXPECT_EQ(texts(plain), std::vector<std::string>{"a b c"});
  // The 3-gram model keeps two words of history, so both survive.
  std::unique_ptr<Decoder> guided = decoder_with_model(lm_options());
  std::vector<std::string> both = texts(*guided);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], "a b c");
  EXPECT_EQ(both[1], "x b c");
  // Off, nothing is pruned.
  o.prune_history = false;
  EXPECT_EQ(texts(plain).size(), 2u);
}

}  // namespace
}  // namespace quarn
