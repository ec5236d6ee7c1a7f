// The spelling of unknown words through the C interface: the setting's
// default and checks, its effect on a decode, and that 0 changes nothing;
// the spelling text's checks and effect.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "api/handles.h"
#include "api/packed_result.h"
#include "quarn.h"
#include "test_data.h"

namespace {

using quarn_test::DecoderPtr;
using quarn_test::OptionsPtr;
using quarn_test::PackedResult;
using quarn_test::ResultPtr;

constexpr float kFloor = -34.538776f;

std::string model_path() { return quarn_test::repo_data("lm/bible_small_2gram.arpa"); }

std::vector<std::string> letters() {
  std::vector<std::string> labels = {"", " "};
  for (char c = 'a'; c <= 'z'; ++c) labels.emplace_back(1, c);
  return labels;
}

// Frames that spell `text` with certainty, a blank between characters.
std::vector<float> frames(const std::string& text, int* n_frames) {
  const std::size_t columns = letters().size();
  std::vector<float> out;
  auto frame = [&](std::size_t column) {
    out.insert(out.end(), columns, kFloor);
    out[out.size() - columns + column] = 0.0f;
  };
  frame(0);
  for (char c : text) {
    frame(c == ' ' ? 1 : static_cast<std::size_t>(c - 'a') + 2);
    frame(0);
  }
  *n_frames = static_cast<int>(out.size() / columns);
  return out;
}

DecoderPtr make(const quarn_options* options, std::string* err_out = nullptr,
                int* code_out = nullptr) {
  std::vector<std::string> labels = letters();
  std::vector<const char*> ptrs;
  for (const std::string& l : labels) ptrs.push_back(l.c_str());
  char err[256] = "";
  int code = QUARN_OK;
  quarn_decoder* d = quarn_create_with_options_v2(ptrs.data(), static_cast<int>(ptrs.size()),
                                                  options, &code, err, sizeof err);
  if (err_out != nullptr) *err_out = err;
  if (code_out != nullptr) *code_out = code;
  return DecoderPtr(d);
}

OptionsPtr with_model(double spelling_weight, bool set = true) {
  OptionsPtr options(quarn_options_create());
  quarn_options_set_lm_path(options.get(), model_path().c_str());
  quarn_options_set_unknown_word_score(options.get(), -2.0);
  if (set) quarn_options_set_spelling_weight(options.get(), spelling_weight);
  return options;
}

PackedResult decode(const quarn_decoder* decoder, const std::string& text) {
  int n_frames = 0;
  const std::vector<float> f = frames(text, &n_frames);
  char err[256] = "";
  ResultPtr result(quarn_decode(decoder, f.data(), n_frames, static_cast<int>(letters().size()),
                                8, -10.0, -5.0, 0, 0.0, nullptr, 0, err, sizeof err));
  EXPECT_NE(result, nullptr) << err;
  return quarn_test::pack_result(result.get());
}

// What the model adds to the best beam, which must be `text`.
double term(const quarn_decoder* decoder, const std::string& text) {
  const PackedResult p = decode(decoder, text);
  EXPECT_EQ(p.best_text(), text);
  return p.n_beams >= 1 ? p.scores[0] - p.log_probs[0] : NAN;
}

TEST(SpellingWeightTest, DefaultIsOffAndTheGetterReadsTheSetting) {
  EXPECT_EQ(quarn_options_get_spelling_weight(nullptr), 0.0);
  OptionsPtr options(quarn_options_create());
  EXPECT_EQ(quarn_options_get_spelling_weight(options.get()), 0.0);
  quarn_options_set_spelling_weight(options.get(), 0.75);
  EXPECT_EQ(quarn_options_get_spelling_weight(options.get()), 0.75);
  quarn_options_set_spelling_weight(nullptr, 1.0);  // ignored
}

TEST(SpellingWeightTest, BadSettingsAreRefusedWithAClearMessage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double weight : {nan, inf, -inf, -0.5}) {
    SCOPED_TRACE(weight);
    std::string err;
    int code = QUARN_OK;
    EXPECT_EQ(make(with_model(weight).get(), &err, &code), nullptr);
    EXPECT_EQ(err, "spelling_weight must be a finite number of at least 0");
    EXPECT_EQ(code, QUARN_ERR_ARGUMENT);
  }
  OptionsPtr no_model(quarn_options_create());
  quarn_options_set_spelling_weight(no_model.get(), 0.5);
  std::string err;
  int code = QUARN_OK;
  EXPECT_EQ(make(no_model.get(), &err, &code), nullptr);
  EXPECT_EQ(err, "a spelling weight needs a language model path");
  EXPECT_EQ(code, QUARN_ERR_ARGUMENT);
  // A sharing decoder checks the weight it is given.
  DecoderPtr base = make(with_model(0.0).get());
  ASSERT_NE(base, nullptr);
  char buffer[256] = "";
  EXPECT_EQ(quarn_create_sharing_model_with_options(base.get(), with_model(-1.0).get(), &code,
                                                    buffer, sizeof buffer),
            nullptr);
  EXPECT_STREQ(buffer, "spelling_weight must be a finite number of at least 0");
}

TEST(SpellingWeightTest, PlausibleUnknownWordOutscoresGarbageOnlyWhenOn) {
  DecoderPtr off = make(with_model(0.0, false).get());
  DecoderPtr zero = make(with_model(0.0).get());
  DecoderPtr on = make(with_model(0.6).get());
  ASSERT_NE(off, nullptr);
  ASSERT_NE(zero, nullptr);
  ASSERT_NE(on, nullptr);
  // Same length, both unknown to the model after "said".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"said gnus", "said xqzj"}, {"and software", "and qqxzpvjk"}};
  for (const auto& [plausible, garbage] : cases) {
    SCOPED_TRACE(plausible);
    EXPECT_EQ(term(off.get(), plausible), term(off.get(), garbage));
    EXPECT_GT(term(on.get(), plausible), term(on.get(), garbage));
    // 0 set is the setting left alone, bit for bit.
    EXPECT_TRUE(decode(off.get(), plausible) == decode(zero.get(), plausible));
    EXPECT_TRUE(decode(off.get(), garbage) == decode(zero.get(), garbage));
  }
  // Stripping trailing marks keeps a word's spelling from label to label
  // instead of spelling it again; on words without marks the results are
  // those of the words as spelled, bit for bit.
  OptionsPtr trailing = with_model(0.6);
  quarn_options_set_model_words(trailing.get(), QUARN_MODEL_WORDS_STRIP_TRAILING);
  DecoderPtr kept = make(trailing.get());
  ASSERT_NE(kept, nullptr);
  for (const std::string text : {"said gnus", "said xqzj", "and software", "zzzzzz zzz"})
    EXPECT_TRUE(decode(kept.get(), text) == decode(on.get(), text)) << text;
  // A sharing decoder with the weight scores as one built with it.
  int code = QUARN_OK;
  char err[256] = "";
  DecoderPtr shared(quarn_create_sharing_model_with_options(off.get(), with_model(0.6).get(),
                                                            &code, err, sizeof err));
  ASSERT_NE(shared, nullptr) << err;
  EXPECT_EQ(term(shared.get(), "said gnus"), term(on.get(), "said gnus"));
}

// A text file for the spelling model, removed at the end of the test.
class SpellingText {
 public:
  explicit SpellingText(const std::string& text)
      : path_((std::filesystem::temp_directory_path() /
               ("quarn_spelling_text_" + std::to_string(::testing::UnitTest::GetInstance()
                                                              ->random_seed()) +
                "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt"))
                  .string()) {
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~SpellingText() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

OptionsPtr with_text(double spelling_weight, const char* text_path) {
  OptionsPtr options = with_model(spelling_weight);
  quarn_options_set_spelling_text(options.get(), text_path);
  return options;
}

TEST(SpellingTextTest, BadSettingsAreRefusedWithAClearMessage) {
  const SpellingText text("xqzj xqzj\n");
  const std::string missing = text.path() + ".missing";
  const std::string folder = std::filesystem::temp_directory_path().string();
  struct Case {
    double weight;
    std::string path;
    std::string message;
    int code;
  };
  const std::vector<Case> cases = {
      {0.0, text.path(), "a spelling text needs a spelling weight", QUARN_ERR_ARGUMENT},
      {0.6, missing, "could not read spelling text " + missing, QUARN_ERR_MODEL_FILE},
      {0.6, folder, "could not read spelling text " + folder, QUARN_ERR_MODEL_FILE},
  };
  DecoderPtr base = make(with_model(0.6).get());
  ASSERT_NE(base, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string err;
    int code = QUARN_OK;
    EXPECT_EQ(make(with_text(c.weight, c.path.c_str()).get(), &err, &code), nullptr);
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(code, c.code);
    // A sharing decoder reads and checks the text of its options.
    char buffer[256] = "";
    code = QUARN_OK;
    EXPECT_EQ(quarn_create_sharing_model_with_options(
                  base.get(), with_text(c.weight, c.path.c_str()).get(), &code, buffer,
                  sizeof buffer),
              nullptr);
    EXPECT_EQ(std::string(buffer), c.message);
    EXPECT_EQ(code, c.code);
  }
  quarn_options_set_spelling_text(nullptr, "x");  // ignored
}

TEST(SpellingTextTest, TextWordsBecomePlausibleAndKnownWordsScoreAsBefore) {
  const SpellingText text("xqzj xqzj xqzj\n\tqqxzpvjk xqzj\r\n");
  DecoderPtr on = make(with_model(0.6).get());
  DecoderPtr learnt = make(with_text(0.6, text.path().c_str()).get());
  ASSERT_NE(on, nullptr);
  ASSERT_NE(learnt, nullptr);
  for (const std::string garbage : {"said xqzj", "and qqxzpvjk"}) {
    SCOPED_TRACE(garbage);
    EXPECT_GT(term(learnt.get(), garbage), term(on.get(), garbage));
  }
  // Known words: no spelling term, with or without the text.
  EXPECT_EQ(term(learnt.get(), "said unto"), term(on.get(), "said unto"));
  // No text (NULL or "") is the setting left alone, bit for bit.
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    DecoderPtr plain = make(with_text(0.6, none).get());
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(decode(plain.get(), "said xqzj") == decode(on.get(), "said xqzj"));
  }
  // A sharing decoder learns the text of its own options: the same text
  // scores as the base, none as a decoder without one, and the reverse.
  int code = QUARN_OK;
  char err[256] = "";
  DecoderPtr same(quarn_create_sharing_model_with_options(
      learnt.get(), with_text(0.6, text.path().c_str()).get(), &code, err, sizeof err));
  DecoderPtr without(quarn_create_sharing_model_with_options(learnt.get(), with_model(0.6).get(),
                                                             &code, err, sizeof err));
  DecoderPtr added(quarn_create_sharing_model_with_options(
      on.get(), with_text(0.6, text.path().c_str()).get(), &code, err, sizeof err));
  ASSERT_NE(same, nullptr) << err;
  ASSERT_NE(without, nullptr) << err;
  ASSERT_NE(added, nullptr) << err;
  EXPECT_TRUE(decode(same.get(), "said xqzj") == decode(learnt.get(), "said xqzj"));
  EXPECT_TRUE(decode(without.get(), "said xqzj") == decode(on.get(), "said xqzj"));
  EXPECT_TRUE(decode(added.get(), "said xqzj") == decode(learnt.get(), "said xqzj"));
}

}  // namespace
