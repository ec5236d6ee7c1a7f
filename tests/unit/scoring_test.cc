// Candidate scoring: the formulas with and without a model, and the caches
// that let each text and each word in progress be scored once per call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "beam_search/scoring.h"

#include "unit/search_tables.h"

namespace quarn {
namespace {

using quarn_test::Tables;

TEST(Scoring, WithoutModelOrHotwordsScoreIsLogProb) {
  Tables t;
  const int32_t red = t.append(0, "red");
  for (const std::vector<std::string>& phrases :
       {std::vector<std::string>{}, {"", " \t\xE3\x80\x80"}}) {
    BeamScorer scorer(nullptr, t.tables, phrases, 10.0, 8);
    std::vector<Beam> beams = {t.beam(red, 0, "red", "re", -1.25), t.beam(0, 0, "", "", -0.5)};
    for (bool final : {false, true}) {
      scorer.score(beams, final);
      EXPECT_EQ(beams[0].score, -1.25);
      EXPECT_EQ(beams[1].score, -0.5);
    }
  }
}

TEST(Scoring, HotwordsWithoutModel) {
  Tables t;
  const int32_t big = t.append(0, "big");
  const int32_t big_red = t.append(big, "red");
  const double w = 3.0;
  BeamScorer scorer(nullptr, t.tables, {"red big", "redwood"}, w, 8);
  std::vector<Beam> beams = {
      t.beam(big_red, big, "red", "", -1.0),     // two whole hotwords
      t.beam(big, 0, "big", "re", -2.0),         // one, plus "re" of "red"
      t.beam(big, 0, "big", "redw", -3.0),       // "redw" of "redwood"
      t.beam(0, 0, "", "x", -4.0),               // no hotword prefix
      t.beam(big_red, big, "red", "re", -5.0),   // repeats: remembered
  };
  for (int round = 0; round < 2; ++round) {
    scorer.score(beams, round == 1);
    EXPECT_EQ(beams[0].score, (-1.0 + 2 * w) + 0.0);
    EXPECT_EQ(beams[1].score, (-2.0 + w) + w * 2 / 3);
    EXPECT_EQ(beams[2].score, (-3.0 + w) + w * 4 / 7);
    EXPECT_EQ(beams[3].score, (-4.0 + 0.0) + 0.0);
    EXPECT_EQ(beams[4].score, (-5.0 + 2 * w) + w * 2 / 3);
  }
}

// A word's term narrows the hotwords of the shorter word it was spelled
// from; words spelled along two column paths ("r" "e" and "re") are one id
// and one term, also when the longer one is scored first.
TEST(Scoring, WordsInProgressAlongAnyPath) {
  Tables t;
  const double w = 3.0;
  WordTable& words = t.tables.words;
  const int32_t r = words.append(WordTable::kEmpty, 1);
  const int32_t re = words.append(r, 3);
  const int32_t red_path = words.append(WordTable::kEmpty, 2);
  EXPECT_EQ(re, red_path);
  BeamScorer scorer(nullptr, t.tables, {"red", "redwood", "x"}, w, 8);
  std::vector<Beam> beams(3);
  beams[0].word = re;
  beams[1].word = r;
  beams[2].word = words.append(re, 1);  // "rer": no hotword
  scorer.score(beams, false);
  EXPECT_EQ(beams[0].score, (0.0 + 0.0) + w * 2 / 3);
  EXPECT_EQ(beams[1].score, (0.0 + 0.0) + w * 1 / 3);
  EXPECT_EQ(beams[2].score, 0.0);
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
    Tables t;
    std::vector<int32_t> ids = {0};
    for (int i = 0; i < 60; ++i) ids.push_back(t.append(ids[rng() % ids.size()], random_string(4)));
    BeamScorer scorer(nullptr, t.tables, phrases, 1.25, 8);
    const HotwordScorer whole(phrases, 1.25);
    std::vector<Beam> beams;
    for (int32_t id : ids) beams.push_back(t.beam(id, 0, "", "", 0.0));
    scorer.score(beams, false);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string text = t.tables.texts.text_of(ids[i]);
      const double whole_score =
          whole.empty() ? 0.0 : static_cast<double>(whole.count_matches(text)) * whole.weight();
      ASSERT_EQ(beams[i].score, (0.0 + whole_score) + 0.0)
          << "round " << round << " text of " << text.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace quarn
