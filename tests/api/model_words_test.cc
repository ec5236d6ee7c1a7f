// Model words: a decoder may look words up in the language model, the word
// list and the hotwords without the punctuation and symbols around them and
// in lower case, while the text it returns keeps every character.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/handles.h"
#include "api/packed_result.h"
#include "quarn.h"
#include "test_data.h"

namespace {

using quarn_test::PackedResult;
using quarn_test::DecoderPtr;
using quarn_test::OptionsPtr;
using quarn_test::HotwordsPtr;
using quarn_test::StreamPtr;
using quarn_test::ResultPtr;

constexpr int kAsSpelled = QUARN_MODEL_WORDS_AS_SPELLED;
constexpr int kTrailing = QUARN_MODEL_WORDS_STRIP_TRAILING;
constexpr int kBothEnds = QUARN_MODEL_WORDS_STRIP_BOTH_ENDS;
constexpr int kLower = QUARN_MODEL_WORDS_LOWER_CASE;
constexpr double kHotwordWeight = 4.0;
constexpr float kFloor = -34.538776f;  // ln(1e-15), as quarn_prepare bounds

std::string model_path() { return quarn_test::repo_data("lm/model_words.arpa"); }

// The UTF-8 characters of `text`, in order.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// A character vocabulary for a set of texts (blank, space, then every
// character they use) and frames that spell one of them with certainty:
// each character for one frame, a blank between characters.  Only the
// spelled column reaches the token threshold, so the search follows the
// text alone and its model terms are what tells one form from another.
class Spelling {
 public:
  explicit Spelling(const std::vector<std::string>& texts) {
    labels_ = {"", " "};
    std::set<std::string> seen;
    for (const std::string& text : texts) {
      for (const std::string& c : characters(text)) {
        if (c != " " && seen.insert(c).second) labels_.push_back(c);
      }
    }
    for (std::size_t i = 0; i < labels_.size(); ++i) columns_[labels_[i]] = static_cast<int>(i);
  }

  int n_columns() const { return static_cast<int>(labels_.size()); }

  std::vector<float> frames(const std::string& text, int* n_frames) const {
    std::vector<float> out;
    auto frame = [&](int column) {
      out.insert(out.end(), labels_.size(), kFloor);
      out[out.size() - labels_.size() + static_cast<std::size_t>(column)] = 0.0f;
    };
    frame(0);
    for (const std::string& c : characters(text)) {
      frame(columns_.at(c));
      frame(0);
    }
    *n_frames = static_cast<int>(out.size() / labels_.size());
    return out;
  }

  // A decoder over these labels with the model fixture; `words` null for
  // no word list.
  DecoderPtr decoder(int form, const std::vector<const char*>* words = nullptr) const {
    OptionsPtr options(quarn_options_create());
    quarn_options_set_lm_path(options.get(), model_path().c_str());
    quarn_options_set_model_words(options.get(), form);
    if (words != nullptr) {
      quarn_options_set_words(options.get(), words->data(), static_cast<int>(words->size()));
    }
    std::vector<const char*> labels;
    for (const std::string& label : labels_) labels.push_back(label.c_str());
    char err[256] = "";
    quarn_decoder* d = quarn_create_with_options(labels.data(), static_cast<int>(labels.size()),
                                                 options.get(), err, sizeof err);
    EXPECT_NE(d, nullptr) << err;
    return DecoderPtr(d);
  }

  PackedResult decode(const quarn_decoder* decoder, const std::string& text,
                      const std::vector<const char*>& hotwords = {}) const {
    int n_frames = 0;
    const std::vector<float> frames = this->frames(text, &n_frames);
    char err[256] = "";
    ResultPtr result(quarn_decode(decoder, frames.data(), n_frames, n_columns(), 8, -10.0, -5.0,
                                  0, kHotwordWeight, hotwords.data(),
                                  static_cast<int>(hotwords.size()), err, sizeof err));
    EXPECT_NE(result, nullptr) << err;
    return quarn_test::pack_result(result.get());
  }

  // What the model and the hotwords add to the best beam of `text`.
  double term(const quarn_decoder* decoder, const std::string& text,
              const std::vector<const char*>& hotwords = {}) const {
    const PackedResult p = decode(decoder, text, hotwords);
    EXPECT_GE(p.n_beams, 1);
    EXPECT_EQ(p.best_text(), text);
    return p.n_beams >= 1 ? p.scores[0] - p.log_probs[0] : NAN;
  }

  // The same for the word still being spelled after `text`'s frames.
  double term_in_progress(const quarn_decoder* decoder, const std::string& text,
                          const quarn_hotwords* hotwords = nullptr) const {
    int n_frames = 0;
    const std::vector<float> frames = this->frames(text, &n_frames);
    char err[256] = "";
    StreamPtr stream(quarn_stream_begin(decoder, 8, -10.0, -5.0, 0, hotwords, err, sizeof err));
    EXPECT_NE(stream, nullptr) << err;
    EXPECT_EQ(quarn_stream_push(stream.get(), frames.data(), n_frames, n_columns(), err,
                                sizeof err),
              0)
        << err;
    ResultPtr best(quarn_stream_best(stream.get(), err, sizeof err));
    const PackedResult p = quarn_test::pack_result(best.get());
    EXPECT_EQ(p.best_text(), text);
    return p.n_beams == 1 ? p.scores[0] - p.log_probs[0] : NAN;
  }

 private:
  std::vector<std::string> labels_;
  std::map<std::string, int> columns_;
};

struct WordCase {
  const char* word;   // as decoded, and as the result must show it
  int form;
  const char* model;  // the word the model sees; "" for none
};

// Each word decoded under its form must get exactly the model's terms of
// its model word decoded as spelled; a word with no model form, those of no
// word at all (only the end of the sentence).
const WordCase kWordCases[] = {
    {"brain", kTrailing, "brain"},
    {"brain.", kTrailing, "brain"},
    {"brain.,", kTrailing, "brain"},
    {"brain.", kAsSpelled, "brain."},
    {"(brain)", kTrailing, "(brain"},
    {"(brain)", kBothEnds, "brain"},
    {"\xC2\xAB" "brain\xC2\xBB", kBothEnds, "brain"},  // «brain»
    {"don't", kBothEnds, "don't"},                     // inner apostrophe stays
    {"'don't'", kBothEnds, "don't"},
    {"e.g.", kTrailing, "e.g"},                        // inner dot stays
    {"3.14", kBothEnds, "3.14"},                       // digits are letters
    {"$3.14,", kBothEnds, "3.14"},                     // $ is a symbol
    {"Paris,", kTrailing, "Paris"},                    // no case folding asked
    {"Paris,", kTrailing | kLower, "paris"},
    {"PARIS", kLower, "paris"},
    {"(PaRiS)", kBothEnds | kLower, "paris"},
    {"\xCE\x95\xCE\x9B\xCE\x9B\xCE\x86\xCE\x94\xCE\x91", kLower,           // ΕΛΛΆΔΑ
     "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1"},                   // ελλάδα
    {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0!", kTrailing | kLower,  // Москва!
     "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},                   // москва
    {"\xE3\x80\x8C\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x80\x8D", kBothEnds,        // 「東京」
     "\xE6\x9D\xB1\xE4\xBA\xAC"},
    {"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7\xD8\x9F", kTrailing,        // مرحبا؟
     "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"},
    {"Stra\xC3\x9F" "e.", kTrailing | kLower, "stra\xC3\x9F" "e"},         // Straße.
    {"\xE2\x80\x94", kTrailing, ""},                   // a lone dash
    {",", kBothEnds | kLower, ""},
    {"...", kTrailing, ""},
    {"?!", kBothEnds, ""},
};

TEST(ModelWords, EachWordMeetsTheModelInItsForm) {
  std::vector<std::string> texts;
  for (const WordCase& c : kWordCases) {
    texts.push_back(c.word);
    texts.push_back(c.model);
  }
  const Spelling spelling(texts);
  const DecoderPtr as_spelled = spelling.decoder(kAsSpelled);
  std::map<int, DecoderPtr> by_form;
  for (const WordCase& c : kWordCases) {
    SCOPED_TRACE(std::string(c.word) + " form " + std::to_string(c.form));
    DecoderPtr& decoder = by_form[c.form];
    if (!decoder) decoder = spelling.decoder(c.form);
    const double term = spelling.term(decoder.get(), c.word);
    const double expected = spelling.term(as_spelled.get(), c.model);
    EXPECT_NEAR(term, expected, 1e-9);
  }
}

TEST(ModelWords, AWordWithNoModelFormLeavesTheHistoryAlone) {
  const Spelling spelling({"the - brain the brain"});
  const DecoderPtr stripped = spelling.decoder(kTrailing);
  const DecoderPtr as_spelled = spelling.decoder(kAsSpelled);
  // "the brain" is a bigram of the model: the dash in between must not
  // break it, nor earn a word bonus or an unknown-word score.
  EXPECT_NEAR(spelling.term(stripped.get(), "the - brain"),
              spelling.term(as_spelled.get(), "the brain"), 1e-9);
  EXPECT_NE(spelling.term(as_spelled.get(), "the - brain"),
            spelling.term(as_spelled.get(), "the brain"));
}

TEST(ModelWords, HotwordsMatchInTheSameForm) {
  const Spelling spelling({"Paris, is paris (PARIS)"});
  struct Case {
    int form;
    const char* hotword;
    const char* text;
    int matches;
  };
  const Case cases[] = {
      {kAsSpelled, "Paris", "Paris,", 0},
      {kTrailing, "Paris", "Paris,", 1},
      {kTrailing, "Paris,", "Paris", 1},  // the hotword is put in the form too
      {kTrailing, "Paris", "paris", 0},
      {kTrailing | kLower, "Paris", "paris", 1},
      {kBothEnds | kLower, "Paris", "(PARIS) is paris", 2},
      {kTrailing, ",", ",", 0},  // a hotword with no model form matches nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.hotword + " form " + std::to_string(c.form));
    const DecoderPtr decoder = spelling.decoder(c.form);
    const double plain = spelling.term(decoder.get(), c.text);
    EXPECT_NEAR(spelling.term(decoder.get(), c.text, {c.hotword}) - plain,
                c.matches * kHotwordWeight, 1e-9);
    // A compiled set gives what the same phrases give.
    const char* const phrases[] = {c.hotword};
    char err[256] = "";
    HotwordsPtr set(quarn_hotwords_create(phrases, 1, kHotwordWeight, err, sizeof err));
    ASSERT_NE(set, nullptr) << err;
    int n_frames = 0;
    const std::vector<float> frames = spelling.frames(c.text, &n_frames);
    ResultPtr compiled(quarn_decode_with_hotwords(decoder.get(), frames.data(), n_frames,
                                                  spelling.n_columns(), 8, -10.0, -5.0, 0,
                                                  set.get(), err, sizeof err));
    ASSERT_NE(compiled, nullptr) << err;
    EXPECT_EQ(quarn_test::pack_result(compiled.get()),
              spelling.decode(decoder.get(), c.text, {c.hotword}));
  }
}

TEST(ModelWords, TheWordInProgressIsPenalisedAndBoostedInTheForm) {
  const Spelling spelling({"(bra (Pari ("});
  const std::vector<const char*> list = {"brain"};
  constexpr double kUnknown = -10.0;  // the default unknown_word_score
  // With a word list, "(bra" is on its way to "brain" once the bracket is
  // left out; as spelled no listed word begins with it.
  EXPECT_EQ(spelling.term_in_progress(spelling.decoder(kBothEnds, &list).get(), "(bra"), 0.0);
  EXPECT_EQ(spelling.term_in_progress(spelling.decoder(kAsSpelled, &list).get(), "(bra"),
            kUnknown);
  // A word with no model form yet is charged as a word of no letters: not
  // at all with a word list, the unknown-word score without one (as every
  // word being spelled is), so that it is not preferred to letters.
  EXPECT_EQ(spelling.term_in_progress(spelling.decoder(kBothEnds, &list).get(), "("), 0.0);
  EXPECT_EQ(spelling.term_in_progress(spelling.decoder(kBothEnds).get(), "("), kUnknown);
  // Hotword boost: "(Pari" has spelled four of the five letters of "paris".
  const char* const phrases[] = {"PARIS"};
  char err[256] = "";
  HotwordsPtr set(quarn_hotwords_create(phrases, 1, kHotwordWeight, err, sizeof err));
  ASSERT_NE(set, nullptr) << err;
  EXPECT_NEAR(spelling.term_in_progress(spelling.decoder(kBothEnds | kLower).get(), "(Pari",
                                        set.get()),
              kHotwordWeight * 4 / 5, 1e-12);
  EXPECT_EQ(spelling.term_in_progress(spelling.decoder(kAsSpelled).get(), "(Pari", set.get()),
            kUnknown);
}

TEST(ModelWords, TheWordListIsHeldInTheForm) {
  const Spelling spelling({"brain"});
  const std::vector<const char*> listed = {"Brain.", "BRAIN", "\xE2\x80\x94", "brain"};
  const std::vector<const char*> plain = {"brain"};
  const std::vector<const char*> none = {"fake"};
  const double known = spelling.term(spelling.decoder(kAsSpelled, &plain).get(), "brain");
  const double unknown = spelling.term(spelling.decoder(kAsSpelled, &none).get(), "brain");
  ASSERT_NE(known, unknown);
  EXPECT_NEAR(spelling.term(spelling.decoder(kTrailing | kLower, &listed).get(), "brain"), known,
              1e-9);
  // As spelled, "Brain." and "BRAIN" are other words: "brain" is known only
  // through its own entry.
  const std::vector<const char*> cased = {"Brain.", "BRAIN"};
  EXPECT_NEAR(spelling.term(spelling.decoder(kAsSpelled, &cased).get(), "brain"), unknown, 1e-9);
  EXPECT_NEAR(spelling.term(spelling.decoder(kTrailing | kLower, &cased).get(), "brain"), known,
              1e-9);
}

TEST(ModelWords, ADecoderSharingTheModelKeepsTheForm) {
  const Spelling spelling({"the brain."});
  const DecoderPtr base = spelling.decoder(kTrailing);
  char err[256] = "";
  DecoderPtr shared(quarn_create_sharing_model(base.get(), 0.5, 1.5, -10.0, 1, err, sizeof err));
  ASSERT_NE(shared, nullptr) << err;
  EXPECT_EQ(spelling.decode(shared.get(), "the brain."), spelling.decode(base.get(), "the brain."));
  EXPECT_NE(spelling.decode(spelling.decoder(kAsSpelled).get(), "the brain."),
            spelling.decode(base.get(), "the brain."));
}

TEST(ModelWords, RefusedSettings) {
  const char* const labels[] = {"", " ", "a"};
  struct Case {
    int form;
    bool with_model;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {0, true, nullptr},
      {kTrailing, true, nullptr},
      {kBothEnds | kLower, true, nullptr},
      {kLower, true, nullptr},
      {kAsSpelled, false, nullptr},
      {3, true, "model_words must be 0, 1, 2, 4, 5 or 6"},
      {7, true, "model_words must be 0, 1, 2, 4, 5 or 6"},
      {8, true, "model_words must be 0, 1, 2, 4, 5 or 6"},
      {-1, true, "model_words must be 0, 1, 2, 4, 5 or 6"},
      {kTrailing, false, "model words need a language model path"},
      {kLower, false, "model words need a language model path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    OptionsPtr options(quarn_options_create());
    if (c.with_model) quarn_options_set_lm_path(options.get(), model_path().c_str());
    quarn_options_set_model_words(options.get(), c.form);
    char err[128] = "";
    DecoderPtr d(quarn_create_with_options(labels, 3, options.get(), err, sizeof err));
    if (c.message == nullptr) {
      EXPECT_NE(d, nullptr) << err;
    } else {
      EXPECT_EQ(d, nullptr);
      EXPECT_STREQ(err, c.message);
    }
  }
  quarn_options_set_model_words(nullptr, kTrailing);  // ignored
}

// A handwriting line whose reference is "brain.": with the model looking
// words up as spelled, "brain." is unknown and the search drops the full
// stop; looked up without it, the word is known and the stop stays.
TEST(ModelWords, HandwrittenBrainKeepsItsFullStop) {
  const std::string base =
      quarn_test::repo_data_dir() + "/emissions/htr-ctcwordbeamsearch/bentham_0";
  quarn_test::repo_data("emissions/htr-ctcwordbeamsearch/bentham_0.f32");
  int frames = 0, columns = 0;
  std::ifstream(base + ".shape") >> frames >> columns;
  ASSERT_GT(frames * columns, 0);
  std::vector<float> matrix(static_cast<std::size_t>(frames) * columns);
  std::ifstream(base + ".f32", std::ios::binary)
      .read(reinterpret_cast<char*>(matrix.data()),
            static_cast<std::streamsize>(matrix.size() * sizeof(float)));
  std::ifstream label_file(base + ".labels");
  std::vector<std::string> labels;
  for (std::string line; std::getline(label_file, line);) labels.push_back(line);
  ASSERT_EQ(static_cast<int>(labels.size()), columns);
  std::vector<const char*> label_ptrs;
  for (const std::string& label : labels) label_ptrs.push_back(label.c_str());

  auto best = [&](int form) {
    OptionsPtr options(quarn_options_create());
    quarn_options_set_lm_path(options.get(), model_path().c_str());
    quarn_options_set_model_words(options.get(), form);
    char err[256] = "";
    DecoderPtr d(quarn_create_with_options(label_ptrs.data(), columns, options.get(), err,
                                           sizeof err));
    EXPECT_NE(d, nullptr) << err;
    ResultPtr r(quarn_decode(d.get(), matrix.data(), frames, columns, 100, -10.0, -5.0, 0, 0.0,
                             nullptr, 0, err, sizeof err));
    EXPECT_NE(r, nullptr) << err;
    return quarn_test::pack_result(r.get()).best_text();
  };
  EXPECT_EQ(best(kAsSpelled), "brain");
  EXPECT_EQ(best(kTrailing), "brain.");
  EXPECT_EQ(best(kBothEnds | kLower), "brain.");
}

}  // namespace
