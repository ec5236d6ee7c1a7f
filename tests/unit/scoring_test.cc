// Candidate scoring: the formulas with and without a model, and the caches
// that let each text and each word in progress be scored once per call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "beam_search/scoring.h"
#include "language_model/language_model.h"
#include "test_data.h"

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

// Words spelled label by label, as the search spells them, and committed
// into texts: every beam's hotword terms equal the queries on its whole
// letters, also where a label's bytes read as whitespace, split a character
// or begin with a continuation byte, in a vocabulary where every word has
// one spelling and in one where words can be spelled two ways.
TEST(Scoring, SpelledWordsEarnWhatTheirLettersEarn) {
  const std::vector<std::vector<std::string>> vocabularies = {
      {"", "a", "b", "\xC3", "\xA9", "\xA0", "\x85", "\xC2", "\xE3\x80", "\x80", "\t",
       "\xF0\x9F", "\xE4\xB8\xAD"},
      {"", "a", "b", "ab", "\xC3\xA9", "\xC3", "\xA9", "\xC2\xA0", "\xA0", "\x80", "\x1C"}};
  std::mt19937 rng(7);
  for (const std::vector<std::string>& labels : vocabularies) {
    const Vocabulary vocabulary(labels);
    for (int round = 0; round < 40; ++round) {
      SearchTables tables(vocabulary);
      std::vector<int32_t> words = {WordTable::kEmpty};
      for (int i = 0; i < 80; ++i) {
        const auto column = static_cast<int32_t>(1 + rng() % (labels.size() - 1));
        words.push_back(tables.words.append(words[rng() % words.size()], column));
      }
      std::vector<int32_t> texts = {0};
      for (int i = 0; i < 40; ++i)
        texts.push_back(tables.texts.append_word(texts[rng() % texts.size()], words[rng() % words.size()]));
      // Hotwords: some spelled words, some cut short, some joined.
      std::vector<std::string> phrases;
      std::string scratch;
      for (int i = 0; i < 8; ++i) {
        std::string w(tables.words.letters(words[rng() % words.size()], &scratch));
        if (rng() % 3 == 0) w.resize(rng() % (w.size() + 1));
        if (rng() % 4 == 0) w += " " + std::string(tables.words.letters(words[rng() % words.size()], &scratch));
        phrases.push_back(w);
      }
      const double weight = 1.25;
      BeamScorer scorer(nullptr, tables, phrases, weight, 8);
      const HotwordScorer reference(phrases, weight);
      std::vector<Beam> beams(60);
      for (Beam& beam : beams) {
        beam.text = texts[rng() % texts.size()];
        beam.word = words[rng() % words.size()];
      }
      scorer.score(beams, false);
      for (const Beam& beam : beams) {
        const std::string text = tables.texts.text_of(beam.text);
        const double text_term =
            reference.empty() ? 0.0 : static_cast<double>(reference.count_matches(text)) * weight;
        double word_term = 0.0;
        const std::string letters(tables.words.letters(beam.word, &scratch));
        if (beam.word != WordTable::kEmpty && !reference.empty()) {
          HotwordRange range = reference.all_words();
          reference.boost_partial(letters, &range, &word_term);
        }
        ASSERT_EQ(beam.score, (0.0 + text_term) + word_term)
            << "vocabulary " << labels.size() << ", round " << round << ", text of " << text.size()
            << " bytes, word of " << letters.size();
      }
    }
  }
}

// The partial-word penalty of a model without a word list reads only how
// many characters a word holds, counted along the words it was spelled
// from; on any bytes (continuation bytes alone, words begun by a marker
// piece, words far past six characters, words whose shorter ones were never
// scored) it must equal the model's penalty of the letters themselves, and
// with a word list the letters are read as before.
TEST(Scoring, PartialWordPenaltyCountsCharactersOfAnySpelling) {
  const std::string marker = "\xE2\x96\x81";
  const std::vector<std::vector<std::string>> vocabularies = {
      {"", "a", "b", "\xC3", "\xA9", "\xE4\xB8\xAD", "ab", "\x80"},
      {"", marker + "a", "b", marker + "\xC3\xA9", "\xA9", "c" + marker}};
  std::mt19937 rng(11);
  // With a spelling weight and no word list, a word's spelling is kept per
  // word and extended by the letters a longer word adds, as spelled and in
  // a form that strips trailing marks; a character split between labels
  // ("\xC3" "\xA9") must still read as one character.
  ModelWordForm trailing;
  trailing.strip = ModelWordForm::Strip::kTrailing;
  struct Case {
    bool word_list;
    double spelling;
    ModelWordForm form;
  };
  for (const Case& c : std::vector<Case>{{false, 0.0, {}},
                                         {true, 0.0, {}},
                                         {false, 0.6, {}},
                                         {true, 0.6, {}},
                                         {false, 0.6, trailing}}) {
    const bool word_list = c.word_list;
    const double spelling = c.spelling;
    LanguageModelOptions o{0.5, 1.5, -7.0, true, spelling};
    const LanguageModel lm(quarn_test::repo_data("lm/bible_small_2gram.arpa"),
                           word_list ? std::vector<std::string>{"ab", "a\xC3\xA9", "b"}
                                     : std::vector<std::string>{},
                           word_list, o, ModelLoading::kMapped, c.form);
    for (const std::vector<std::string>& labels : vocabularies) {
      const Vocabulary vocabulary(labels);
      for (int round = 0; round < 20; ++round) {
        SearchTables tables(vocabulary);
        std::vector<int32_t> words = {WordTable::kEmpty};
        for (int i = 0; i < 120; ++i) {
          const auto column = static_cast<int32_t>(1 + rng() % (labels.size() - 1));
          const int32_t from = words[rng() % words.size()];
          words.push_back(vocabulary.role(column) == ColumnRole::kMarkerPiece
                              ? tables.words.start(column)
                              : tables.words.append(from, column));
        }
        // The longest words first (their shorter ones are not scored yet),
        // then in the order they were made (each extends a scored one).
        for (const bool longest_first : {true, false}) {
          BeamScorer scorer(&lm, tables, std::vector<std::string>{}, 0.0, 8);
          std::vector<Beam> beams(words.size());
          for (std::size_t i = 0; i < words.size(); ++i)
            beams[i].word = words[longest_first ? words.size() - 1 - i : i];
          scorer.score(beams, false);
          std::string scratch;
          std::string formed;
          for (const Beam& beam : beams) {
            const std::string letters(tables.words.letters(beam.word, &scratch));
            const double term = beam.word == WordTable::kEmpty
                                    ? 0.0
                                    : lm.score_partial_token(model_word(letters, c.form, &formed));
            ASSERT_EQ(beam.score, (0.0 + term) + 0.0)
                << "labels " << labels.size() << ", word of " << letters.size()
                << " bytes, spelling " << spelling << ", word list " << word_list;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarn
