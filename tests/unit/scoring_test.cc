// Candidate scoring: the formulas with and without a model, and the caches
// that let each text and each word in progress be scored once per call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "beam_search/scoring.h"

namespace quarn {
namespace {

Beam beam_of(int32_t text, int32_t prev_text, const std::string& last_word,
             const std::string& partial, double log_prob) {
  Beam b;
  b.text = text;
  b.prev_text = prev_text;
  b.last_word = last_word;
  b.partial = partial;
  b.log_prob = log_prob;
  return b;
}

TEST(Scoring, WithoutModelOrHotwordsScoreIsLogProbAndNoCacheIsTouched) {
  TextPool pool;
  const int32_t red = pool.append_word(0, "red");
  for (const std::vector<std::string>& phrases :
       {std::vector<std::string>{}, {"", " \t\xE3\x80\x80"}}) {
    BeamScorer scorer(nullptr, pool, phrases, 10.0, 8);
    std::vector<Beam> beams = {beam_of(red, 0, "red", "re", -1.25),
                               beam_of(0, 0, "", "", -0.5)};
    for (bool final : {false, true}) {
      scorer.score_beams(beams, final);
      EXPECT_EQ(beams[0].score, -1.25);
      EXPECT_EQ(beams[1].score, -0.5);
    }
    EXPECT_EQ(scorer.stats().hotword_scans, 0u);
    EXPECT_EQ(scorer.stats().partial_terms, 0u);
    EXPECT_EQ(scorer.stats().model_queries, 0u);
  }
}

TEST(Scoring, HotwordsWithoutModel) {
  TextPool pool;
  const int32_t big = pool.append_word(0, "big");
  const int32_t big_red = pool.append_word(big, "red");
  const double w = 3.0;
  BeamScorer scorer(nullptr, pool, {"red big", "redwood"}, w, 8);
  std::vector<Beam> beams = {
      beam_of(big_red, big, "red", "", -1.0),     // two whole hotwords
      beam_of(big, 0, "big", "re", -2.0),         // one, plus "re" of "red"
      beam_of(big, 0, "big", "redw", -3.0),       // "redw" of "redwood"
      beam_of(0, 0, "", "x", -4.0),               // no hotword prefix
      beam_of(big_red, big, "red", "re", -5.0),   // repeats: cached
  };
  for (int round = 0; round < 2; ++round) {
    scorer.score_beams(beams, round == 1);
    EXPECT_EQ(beams[0].score, (-1.0 + 2 * w) + 0.0);
    EXPECT_EQ(beams[1].score, (-2.0 + w) + w * 2 / 3);
    EXPECT_EQ(beams[2].score, (-3.0 + w) + w * 4 / 7);
    EXPECT_EQ(beams[3].score, (-4.0 + 0.0) + 0.0);
    EXPECT_EQ(beams[4].score, (-5.0 + 2 * w) + w * 2 / 3);
  }
  // Three distinct texts, three distinct words in progress, each once.
  EXPECT_EQ(scorer.stats().hotword_scans, 3u);
  EXPECT_EQ(scorer.stats().partial_terms, 3u);
}

}  // namespace
}  // namespace quarn
