// Candidate scoring: the formulas with and without a model, and the caches
// that let each text and each word in progress be scored once per call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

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
  // Two non-empty texts, three distinct words in progress, each once.
  EXPECT_EQ(scorer.stats().hotword_scans, 2u);
  EXPECT_EQ(scorer.stats().partial_terms, 3u);
}

// Words in progress spelled by the search are found by the node they were
// spelled from and one column.  Equal words reached by different columns
// share one computed term unless the vocabulary promised unique spellings.
TEST(Scoring, WordsInProgressFoundByTheirSpelling) {
  TextPool pool;
  const double w = 3.0;
  auto spelled = [](const std::string& partial, int32_t from, int32_t column) {
    Beam b = beam_of(0, 0, "", partial, -1.0);
    b.partial_node = from;
    b.partial_step = column;
    return b;
  };
  for (bool unique : {false, true}) {
    BeamScorer scorer(nullptr, pool, {"red", "redwood"}, w, 8, unique);
    std::vector<Beam> first = {spelled("r", PartialTrie::kEmptyWord, 5)};
    scorer.score_beams(first, false);
    const int32_t r = first[0].partial_node;
    EXPECT_GE(r, 2);
    EXPECT_EQ(first[0].partial_step, -1);
    std::vector<Beam> beams = {spelled("re", r, 6), spelled("re", r, 6)};
    if (!unique) beams.push_back(spelled("re", PartialTrie::kEmptyWord, 9));  // "re" is one label
    scorer.score_beams(beams, false);
    for (const Beam& b : beams) EXPECT_EQ(b.score, (-1.0 + 0.0) + w * 2 / 3);
    EXPECT_EQ(beams[0].partial_node, beams[1].partial_node);
    if (!unique) {
      EXPECT_NE(beams[0].partial_node, beams[2].partial_node);
    }
    EXPECT_EQ(scorer.stats().partial_terms, 2u) << unique;  // "r" and "re"
  }
}

// The scorer counts a text's hotwords from its parent's count plus its last
// word; on any bytes that must equal a scan of the whole text.
TEST(Scoring, IncrementalHotwordCountsEqualWholeTextScans) {
  const std::vector<std::string> alphabet = {
      "a", "b", "ab", " ", "\t", "\xC2\xA0", "\xA0", "\x85", "\xE3\x80\x80",
      "\xE3\x80", "\x80", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xC0\xA0"};
  std::mt19937 rng(2024);
  auto random_string = [&](int max_parts) {
    std::string s;
    const int parts = 1 + static_cast<int>(rng() % max_parts);
    for (int i = 0; i < parts; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> phrases;
    for (int i = 0; i < 6; ++i) phrases.push_back(random_string(3));
    TextPool pool;
    std::vector<int32_t> ids = {0};
    for (int i = 0; i < 60; ++i)
      ids.push_back(pool.append_word(ids[rng() % ids.size()], random_string(4)));
    BeamScorer scorer(nullptr, pool, phrases, 1.25, 8);
    const HotwordScorer whole(phrases, 1.25);
    std::vector<Beam> beams;
    for (int32_t id : ids) beams.push_back(beam_of(id, 0, "", "", 0.0));
    scorer.score_beams(beams, false);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string text = pool.text_of(ids[i]);
      ASSERT_EQ(beams[i].score, (0.0 + whole.score(text)) + 0.0)
          << "round " << round << " text of " << text.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace quarn
