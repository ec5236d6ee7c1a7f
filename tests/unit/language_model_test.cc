// The language model adapter: the decoder's units, the word list, the
// partial-word penalty, the end of the utterance, and load failures.  The
// engine's scores, checked against KenLM elsewhere, serve as the oracle.
#include "language_model/language_model.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ngram/ngram.h"
#include "test_data.h"

namespace {

using quarn::LanguageModel;
using quarn::LanguageModelOptions;
using quarn::LmState;
namespace ngram = quarn::ngram;

constexpr double kLn10 = 2.302585092994046;

LanguageModelOptions options(bool sentence_boundaries = true) {
  LanguageModelOptions o;
  o.lm_weight = 0.5;
  o.word_bonus = 1.25;
  o.unknown_word_score = -10.0;
  o.sentence_boundaries = sentence_boundaries;
  return o;
}

bool same_bytes(const LmState& a, const LmState& b) {
  return a == b;
}

// test.arpa through the adapter and, as the oracle, through the engine.
class LanguageModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = quarn_test::repo_data("lm/test.arpa");
    engine_ = ngram::Model::load(path_);
  }

  std::unique_ptr<LanguageModel> make(const std::vector<std::string>& words,
                                      bool use_word_list,
                                      bool sentence_boundaries = true) {
    return std::unique_ptr<LanguageModel>(new LanguageModel(
        path_, words, use_word_list, options(sentence_boundaries)));
  }

  // log10 p(word | context) from the engine, the context given as words
  // after <s> (or after nothing).
  float engine_score(const std::vector<std::string>& context,
                     const std::string& word, bool begin = true) const {
    ngram::State state, next;
    if (begin) {
      engine_->begin_sentence_state(&state);
    } else {
      engine_->null_context_state(&state);
    }
    for (const std::string& w : context) {
      engine_->score(state, engine_->index(w), &next);
      state = next;
    }
    return engine_->score(state, word == "</s>" ? engine_->end_sentence()
                                                : engine_->index(word),
                          &next);
  }

  // The adapter's state after `words` from its start state.
  static LmState after(const LanguageModel& lm,
                       const std::vector<std::string>& words) {
    LmState state = lm.start_state();
    for (const std::string& w : words) {
      LmState next;
      lm.score(state, w, false, &next);
      state = next;
    }
    return state;
  }

  static double units(double log10_total) {
    return (log10_total * 0.5) * kLn10 + 1.25;
  }

  std::string path_;
  std::unique_ptr<ngram::Model> engine_;
};

TEST_F(LanguageModelTest, ScoresInDecoderUnitsFromTheRightStartState) {
  std::unique_ptr<LanguageModel> lm = make({}, false);
  EXPECT_TRUE(LanguageModel::available());
  EXPECT_EQ(lm->order(), 5);
  LmState start = lm->start_state(), out;
  EXPECT_DOUBLE_EQ(lm->score(start, "looking", false, &out),
                   units(engine_score({}, "looking")));
  // The bigram "<s> looking" applies only with sentence boundaries.
  EXPECT_FLOAT_EQ(engine_score({}, "looking"), -0.4846522f);
  std::unique_ptr<LanguageModel> open = make({}, false, false);
  LmState open_start = open->start_state();
  EXPECT_DOUBLE_EQ(open->score(open_start, "looking", false, &out),
                   units(-1.285941f));
  // States chain: "a little more" reaches the trigram.
  LmState state = after(*lm, {"looking", "on", "a", "little"});
  EXPECT_DOUBLE_EQ(lm->score(state, "more", false, &out),
                   units(engine_score({"looking", "on", "a", "little"}, "more")));
  EXPECT_FLOAT_EQ(engine_score({"looking", "on", "a", "little"}, "more"),
                  -0.001813953f);
}

TEST_F(LanguageModelTest, WithoutWordListOnlyModelUnknownsAreUnknown) {
  std::unique_ptr<LanguageModel> lm = make({"looking", "zebra"}, false);
  LmState start = lm->start_state(), out;
  EXPECT_DOUBLE_EQ(lm->score(start, "zebra", false, &out),
                   units(engine_score({}, "zebra") + -10.0));
  EXPECT_DOUBLE_EQ(lm->score(start, "watch", false, &out),
                   units(engine_score({}, "watch")));
  EXPECT_DOUBLE_EQ(lm->score_partial_token("look"), -10.0);
  EXPECT_DOUBLE_EQ(lm->score_partial_token(""), -10.0);
}

TEST_F(LanguageModelTest, WordListNarrowsTheKnownWords) {
  // "zebra" is not in the model and is dropped; "watch" is in the model but
  // not listed.
  std::unique_ptr<LanguageModel> lm =
      make({"looking", "zebra", "little", "looking", "on"}, true);
  LmState start = lm->start_state(), out;
  EXPECT_DOUBLE_EQ(lm->score(start, "looking", false, &out),
                   units(engine_score({}, "looking")));
  EXPECT_DOUBLE_EQ(lm->score(start, "watch", false, &out),
                   units(engine_score({}, "watch") + -10.0));
  EXPECT_DOUBLE_EQ(lm->score(start, "zebra", false, &out),
                   units(engine_score({}, "zebra") + -10.0));
  // Partial words: prefixes of listed words cost nothing, whatever their
  // length; others pay the penalty.
  EXPECT_EQ(lm->score_partial_token(""), 0.0);
  EXPECT_EQ(lm->score_partial_token("l"), 0.0);
  EXPECT_EQ(lm->score_partial_token("lookin"), 0.0);
  EXPECT_EQ(lm->score_partial_token("looking"), 0.0);
  EXPECT_EQ(lm->score_partial_token("o"), 0.0);
  EXPECT_DOUBLE_EQ(lm->score_partial_token("lookings"), -10.0 * 8 / 6);
  EXPECT_DOUBLE_EQ(lm->score_partial_token("zeb"), -10.0);
  EXPECT_DOUBLE_EQ(lm->score_partial_token("wat"), -10.0);
  // Between "little" and "looking" in byte order, a prefix of neither.
  EXPECT_DOUBLE_EQ(lm->score_partial_token("lo0"), -10.0);
}

TEST_F(LanguageModelTest, GivenButEmptyWordListMakesEveryWordUnknown) {
  std::unique_ptr<LanguageModel> lm = make({}, true);
  LmState start = lm->start_state(), out;
  EXPECT_DOUBLE_EQ(lm->score(start, "looking", false, &out),
                   units(engine_score({}, "looking") + -10.0));
  EXPECT_DOUBLE_EQ(lm->score_partial_token(""), -10.0);
  EXPECT_DOUBLE_EQ(lm->score_partial_token("looking"), -10.0 * 7 / 6);
}

TEST_F(LanguageModelTest, PartialPenaltyGrowsPastSixCharacters) {
  std::unique_ptr<LanguageModel> lm = make({}, false);
  struct Case {
    const char* partial;
    double penalty;
  };
  const Case cases[] = {
      {"abcd", -10.0},
      {"abcdef", -10.0},
      {"abcdefg", -10.0 * 7 / 6},
      {"abcdefghi", -15.0},
      {"abcdefghijkl", -20.0},
      // Characters, not bytes: nine two-byte letters.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       -15.0},
      // Six characters in twelve bytes are not scaled.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", -10.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(lm->score_partial_token(c.partial), c.penalty) << c.partial;
  }
}

TEST_F(LanguageModelTest, EndOfSentenceAddsTheEndTermOnlyWithBoundaries) {
  std::unique_ptr<LanguageModel> lm = make({}, false);
  LmState state = after(*lm, {"a", "little"});
  LmState out_final, out_plain;
  double final_score = lm->score(state, "more", true, &out_final);
  double plain = lm->score(state, "more", false, &out_plain);
  EXPECT_DOUBLE_EQ(final_score,
                   units(static_cast<double>(engine_score({"a", "little"}, "more")) +
                         engine_score({"a", "little", "more"}, "</s>")));
  EXPECT_DOUBLE_EQ(plain, units(engine_score({"a", "little"}, "more")));
  // The state is the one after the word, not after </s>.
  EXPECT_TRUE(same_bytes(out_final, out_plain));

  std::unique_ptr<LanguageModel> open = make({}, false, false);
  LmState open_state = after(*open, {"a", "little"});
  EXPECT_EQ(open->score(open_state, "more", true, &out_final),
            open->score(open_state, "more", false, &out_plain));
}

// A beam that ends with no word in progress scores no word: no word
// probability, no unknown-word score, no bonus; only </s> when boundaries
// are on.
TEST_F(LanguageModelTest, EmptyWordScoresNoWord) {
  for (bool use_word_list : {false, true}) {
    SCOPED_TRACE(use_word_list);
    std::unique_ptr<LanguageModel> lm = make({"a"}, use_word_list);
    LmState state = after(*lm, {"a", "little"});
    LmState out;
    EXPECT_EQ(lm->score(state, "", false, &out), 0.0);
    EXPECT_TRUE(same_bytes(out, state));
    LmState out_final;
    EXPECT_DOUBLE_EQ(lm->score(state, "", true, &out_final),
                     (static_cast<double>(engine_score({"a", "little"}, "</s>")) * 0.5) *
                         kLn10);
    EXPECT_TRUE(same_bytes(out_final, state));

    std::unique_ptr<LanguageModel> open = make({"a"}, use_word_list, false);
    LmState open_state = after(*open, {"a"});
    EXPECT_EQ(open->score(open_state, "", true, &out), 0.0);
    EXPECT_TRUE(same_bytes(out, open_state));
  }
}

TEST_F(LanguageModelTest, LoadFailuresNameThePathAndTheReason) {
  struct Case {
    std::string path;
    std::string reason_part;
  };
  const Case cases[] = {
      {quarn_test::repo_data_dir() + "/lm/no_such_model.arpa", "No such file"},
      {quarn_test::repo_data("lm/bad/nan_prob.arpa"), "line 21 "},
      {quarn_test::repo_data("lm/bad/binary_header_only.probing.bin"),
       "binary model is cut short"},
      {quarn_test::repo_data("lm"), "directory"},
  };
  for (const Case& c : cases) {
    try {
      LanguageModel lm(c.path, {"a"}, true, options());
      ADD_FAILURE() << c.path << " loaded";
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      std::string prefix = "could not load language model " + c.path + ": ";
      EXPECT_EQ(what.compare(0, prefix.size(), prefix), 0) << what;
      EXPECT_NE(what.find(c.reason_part, prefix.size()), std::string::npos)
          << what;
    }
  }
}

// A tuning grid makes a sharing model per setting: each spelling text is
// learnt once per load while some model holds it, and learnt again (to the
// same numbers) once none does.
TEST_F(LanguageModelTest, ModelsOfOneLoadLearnEachSpellingTextOnce) {
  const std::string text_path =
      (std::filesystem::temp_directory_path() /
       ("quarn_lm_spelling_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
        ".txt"))
          .string();
  std::ofstream(text_path, std::ios::binary) << "xqzj xqzj qqxz\n";
  auto spelling = [&](double weight, const std::string& text) {
    LanguageModelOptions o = options();
    o.spelling_weight = weight;
    o.spelling_text = text;
    return o;
  };
  std::unique_ptr<LanguageModel> base = make({}, false);
  EXPECT_FALSE(base->shares_spelling_with(*base));  // none to share
  auto a = std::make_unique<LanguageModel>(*base, spelling(0.6, ""));
  auto b = std::make_unique<LanguageModel>(*base, spelling(0.3, ""));
  const LanguageModel c(*base, spelling(0.6, text_path));
  const LanguageModel d(*b, spelling(0.3, text_path));
  EXPECT_TRUE(a->shares_spelling_with(*b));
  EXPECT_TRUE(c.shares_spelling_with(d));
  EXPECT_FALSE(a->shares_spelling_with(c));
  // A model that learnt a text at loading shares it with its sharing models.
  const LanguageModel loaded(path_, {}, false, spelling(0.5, text_path));
  const LanguageModel from_loaded(loaded, spelling(0.2, text_path));
  EXPECT_TRUE(loaded.shares_spelling_with(from_loaded));
  EXPECT_FALSE(loaded.shares_spelling_with(c));  // another load

  const double before = a->spelling_log10("xqzj");
  a.reset();
  b.reset();
  const LanguageModel again(*base, spelling(0.6, ""));
  EXPECT_EQ(again.spelling_log10("xqzj"), before);
  EXPECT_GT(c.spelling_log10("xqzj"), before);  // the text was learnt
  std::remove(text_path.c_str());
}

// Decoders are made on any thread: models made at once share one spelling.
TEST_F(LanguageModelTest, ModelsMadeAtOnceOnThreadsShareOneSpelling) {
  std::unique_ptr<LanguageModel> base = make({}, false);
  LanguageModelOptions o = options();
  o.spelling_weight = 0.5;
  std::vector<std::unique_ptr<LanguageModel>> made(4);
  std::vector<std::thread> threads;
  for (std::unique_ptr<LanguageModel>& slot : made)
    threads.emplace_back([&] { slot = std::make_unique<LanguageModel>(*base, o); });
  for (std::thread& thread : threads) thread.join();
  for (const std::unique_ptr<LanguageModel>& lm : made) EXPECT_TRUE(lm->shares_spelling_with(*made[0]));
}

}  // namespace
