// Context words: the language model starts after words said before the
// frames.  A small 3-gram model where the word before decides between two
// spellings the frames leave open ("ball" / "bill"), so every case shows
// which state the search started in; and segmenters that carry the last
// words of one segment into the next.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/handles.h"
#include "api/packed_result.h"
#include "quarn.h"
#include "words.h"

namespace {

using quarn_test::DecodeOptionsPtr;
using quarn_test::DecoderPtr;
using quarn_test::last_words;
using quarn_test::OptionsPtr;
using quarn_test::PackedResult;
using quarn_test::ResultPtr;
using quarn_test::RulesPtr;
using quarn_test::SegmenterPtr;
using quarn_test::StreamPtr;

// Alone, "bill" beats "ball" (unigrams); after "red" or "blue" (bigrams)
// "ball" wins, but right after "<s> blue" (a trigram) "bill" does again.
const char kModel[] =
    "\\data\\\n"
    "ngram 1=7\nngram 2=5\nngram 3=2\n\n"
    "\\1-grams:\n"
    "-1.0\t<unk>\t-0.3\n-99\t<s>\t-0.3\n-1.0\t</s>\n"
    "-1.0\tred\t-0.3\n-1.0\tblue\t-0.3\n-1.2\tball\t-0.3\n-0.8\tbill\t-0.3\n\n"
    "\\2-grams:\n"
    "-0.5\t<s> blue\t-0.2\n"
    "-0.1\tred ball\n-1.5\tred bill\n-0.1\tblue ball\n-1.5\tblue bill\n\n"
    "\\3-grams:\n"
    "-0.1\t<s> blue bill\n-1.5\t<s> blue ball\n\n"
    "\\end\\\n";

// One file per process, written once and removed at exit: CTest runs this
// suite's tests at the same time, and a file another test is rewriting can
// be read empty.
struct ModelFile {
  const std::string path = ::testing::TempDir() + "quarn_context_words_" +
                           std::to_string(getpid()) + ".arpa";
  ModelFile() { std::ofstream(path, std::ios::binary) << kModel; }
  ~ModelFile() { std::remove(path.c_str()); }
};

std::string model_path() {
  static const ModelFile file;
  return file.path;
}

// Model weight 1 and no word bonus, so a best beam's score is its
// log-probability plus ln 10 times its words' log10 probabilities.
DecoderPtr decoder(bool with_model, bool boundaries, int form = QUARN_MODEL_WORDS_AS_SPELLED) {
  const std::vector<const char*> labels = quarn_test::character_labels();
  OptionsPtr o(quarn_options_create());
  const std::string path = model_path();
  if (with_model) {
    quarn_options_set_lm_path(o.get(), path.c_str());
    quarn_options_set_model_words(o.get(), form);
  }
  quarn_options_set_lm_weight(o.get(), 1.0);
  quarn_options_set_word_bonus(o.get(), 0.0);
  quarn_options_set_unknown_word_score(o.get(), 0.0);
  quarn_options_set_sentence_boundaries(o.get(), boundaries ? 1 : 0);
  char err[256] = "";
  int code = -1;
  DecoderPtr d(quarn_create_with_options_v2(labels.data(), static_cast<int>(labels.size()), o.get(),
                                            &code, err, sizeof err));
  EXPECT_NE(d, nullptr) << err;
  return d;
}

constexpr int kColumns = 29;  // blank, space, apostrophe, a..z

void push_row(std::vector<float>* rows, int column, int second = -1) {
  for (int k = 0; k < kColumns; ++k) {
    double p = 0.001;
    if (k == column) p = second < 0 ? 0.97 : 0.485;
    if (k == second) p = 0.485;
    rows->push_back(static_cast<float>(std::log(p)));
  }
}

// Two frames a character and a blank after each; '?' is "a" or "i", equally.
void spell(std::vector<float>* rows, const std::string& text) {
  for (char c : text) {
    for (int i = 0; i < 2; ++i) {
      if (c == '?')
        push_row(rows, 3 + ('a' - 'a'), 3 + ('i' - 'a'));
      else
        push_row(rows, c == ' ' ? 1 : 3 + (c - 'a'));
    }
    push_row(rows, 0);
  }
}

void silence(std::vector<float>* rows, int frames) {
  for (int i = 0; i < frames; ++i) push_row(rows, 0);
}

DecodeOptionsPtr options_with(const std::vector<const char*>& context) {
  DecodeOptionsPtr o(quarn_decode_options_create());
  quarn_decode_options_set_beam_width(o.get(), 16);
  quarn_decode_options_set_context_words(o.get(), context.data(), static_cast<int>(context.size()));
  return o;
}

PackedResult decode(const quarn_decoder* d, const std::vector<float>& rows,
                    const quarn_decode_options* o) {
  char err[256] = "";
  int code = -1;
  ResultPtr r(quarn_decode_with_options(d, rows.data(), static_cast<int>(rows.size()) / kColumns,
                                        kColumns, o, &code, err, sizeof err));
  EXPECT_NE(r, nullptr) << err;
  return r != nullptr ? quarn_test::pack_result(r.get()) : PackedResult();
}

// Which word the open spelling becomes tells the state the model started
// in: after <s> (or nothing), the words in order, unknown words as the
// unknown word, empty words and words with no model form skipped, and the
// words put in the model's word form first.
TEST(ContextWords, TheModelStartsAfterTheWordsInItsWordForm) {
  const int kStrip = QUARN_MODEL_WORDS_STRIP_BOTH_ENDS | QUARN_MODEL_WORDS_LOWER_CASE;
  struct Case {
    bool boundaries;
    int form;
    std::vector<const char*> context;
    const char* best;
  };
  const Case cases[] = {
      {true, 0, {}, "bill"},
      {true, 0, {"red"}, "ball"},
      {true, 0, {"blue"}, "bill"},          // <s> blue: the trigram
      {false, 0, {"blue"}, "ball"},         // no <s>: the bigram
      {false, 0, {}, "bill"},
      {true, 0, {"red", "blue"}, "ball"},   // the last words count
      {true, 0, {"blue", "red"}, "ball"},
      {true, 0, {"red", "zebra"}, "bill"},  // unknown, not skipped
      {true, 0, {nullptr, "", "red"}, "ball"},
      {true, 0, {"Red!"}, "bill"},          // unknown as spelled
      {true, kStrip, {"Red!"}, "ball"},
      {true, kStrip, {"(Blue)"}, "bill"},
      {true, kStrip, {"red", "--"}, "ball"},  // no model form: skipped
  };
  std::vector<float> rows;
  spell(&rows, "b?ll");
  for (const Case& c : cases) {
    std::string trace = std::string("boundaries ") + (c.boundaries ? "on" : "off") + ", form " +
                        std::to_string(c.form) + ", context";
    for (const char* w : c.context) trace += std::string(" '") + (w != nullptr ? w : "NULL") + "'";
    SCOPED_TRACE(trace);
    const DecoderPtr d = decoder(true, c.boundaries, c.form);
    ASSERT_NE(d, nullptr);
    const DecodeOptionsPtr o = options_with(c.context);
    int kept = 0;
    for (const char* w : c.context) kept += w != nullptr ? 1 : 0;
    EXPECT_EQ(quarn_decode_options_get_n_context_words(o.get()), kept);
    const PackedResult got = decode(d.get(), rows, o.get());
    ASSERT_GT(got.n_beams, 0);
    EXPECT_EQ(got.best_text(), c.best);
  }
}

// The context words are not scored: after "red" without boundaries the
// best beam's model term is log10 p(ball | red) alone.  Streams take the
// option as decodes do, and without a model it changes nothing.
TEST(ContextWords, OnlyTheDecodedWordsAreScoredStreamsAgreeAndNoModelIgnoresThem) {
  std::vector<float> rows;
  spell(&rows, "b?ll");
  const DecoderPtr d = decoder(true, false);
  const DecodeOptionsPtr red = options_with({"red"});
  const PackedResult got = decode(d.get(), rows, red.get());
  ASSERT_EQ(got.best_text(), "ball");
  EXPECT_NEAR(got.scores[0] - got.log_probs[0], static_cast<double>(-0.1f) * std::log(10.0), 1e-9);

  char err[256] = "";
  int code = -1;
  for (uint32_t seed : {1u, 2u}) {
    StreamPtr s(quarn_stream_begin_with_options(d.get(), red.get(), &code, err, sizeof err));
    ASSERT_NE(s, nullptr) << err;
    std::mt19937 rng(seed);
    const int n = static_cast<int>(rows.size()) / kColumns;
    for (int at = 0; at < n;) {
      const int piece = std::min(n - at, static_cast<int>(rng() % 4));
      ASSERT_EQ(quarn_stream_push_v2(s.get(), rows.data() + static_cast<std::size_t>(at) * kColumns,
                                     piece, kColumns, &code, err, sizeof err),
                0)
          << err;
      at += piece;
    }
    ResultPtr r(quarn_stream_finish_v2(s.get(), &code, err, sizeof err));
    ASSERT_NE(r, nullptr) << err;
    EXPECT_EQ(quarn_test::pack_result(r.get()), got);
  }

  const DecoderPtr plain = decoder(false, true);
  const DecodeOptionsPtr none = options_with({});
  EXPECT_EQ(decode(plain.get(), rows, red.get()), decode(plain.get(), rows, none.get()));
}

struct Segment {
  int64_t first = -1, end = -1;
  PackedResult packed;
};

std::vector<Segment> segment(const quarn_decoder* d, const std::vector<float>& rows,
                             const quarn_decode_options* o, const quarn_endpoint_rules* rules,
                             uint32_t seed) {
  std::vector<Segment> out;
  char err[256] = "";
  int code = -1;
  SegmenterPtr s(quarn_segmenter_begin(d, o, rules, &code, err, sizeof err));
  EXPECT_NE(s, nullptr) << err;
  if (s == nullptr) return out;
  auto take_all = [&] {
    while (quarn_segmenter_waiting(s.get()) > 0) {
      Segment seg;
      ResultPtr r(quarn_segmenter_take(s.get(), &seg.first, &seg.end, nullptr, &code, err,
                                       sizeof err));
      EXPECT_NE(r, nullptr) << err;
      if (r == nullptr) return;
      seg.packed = quarn_test::pack_result(r.get());
      out.push_back(seg);
    }
  };
  std::mt19937 rng(seed);
  const int n = static_cast<int>(rows.size()) / kColumns;
  for (int at = 0; at < n;) {
    const int piece = seed == 0 ? n : std::min(n - at, static_cast<int>(rng() % 40));
    EXPECT_GE(quarn_segmenter_push(s.get(), rows.data() + static_cast<std::size_t>(at) * kColumns,
                                   piece, kColumns, &code, err, sizeof err),
              0)
        << err;
    at += piece;
    if (rng() % 3 == 0) take_all();
  }
  EXPECT_GE(quarn_segmenter_end_segment(s.get(), &code, err, sizeof err), 0) << err;
  take_all();
  return out;
}

// Utterances cut by pauses, the open spelling after "red" and after
// "blue": the number of words carried decides the texts, and every segment
// is the one-shot decode of its frames with the previous segment's last
// words as its context (the first with the options' own), for any split of
// the pushes and under rules that also cut by length.
TEST(ContextWords, EachSegmentContinuesThePreviousOnesLastWords) {
  std::vector<float> rows;
  const char* const utterances[] = {"red", "b?ll", "blue", "b?ll", "red blue", "b?ll"};
  for (const char* u : utterances) {
    spell(&rows, u);
    silence(&rows, 8);
  }
  const DecoderPtr d = decoder(true, true);
  struct Case {
    int context_words;
    std::vector<const char*> first_context;
    std::vector<std::string> texts;
  };
  // "bill" after nothing or after <s> blue; "ball" after red, or after
  // blue not at the start.  The words come from the previous segment only.
  const Case cases[] = {
      {0, {}, {"red", "bill", "blue", "bill", "red blue", "bill"}},
      {1, {}, {"red", "ball", "blue", "bill", "red blue", "bill"}},
      {2, {}, {"red", "ball", "blue", "bill", "red blue", "ball"}},
      {4, {}, {"red", "ball", "blue", "bill", "red blue", "ball"}},
      {0, {"red"}, {"red", "ball", "blue", "ball", "red blue", "ball"}},
      {1, {"blue"}, {"red", "ball", "blue", "bill", "red blue", "bill"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("context_words " + std::to_string(c.context_words));
    RulesPtr rules(quarn_endpoint_rules_create());
    quarn_endpoint_rules_set_frame_seconds(rules.get(), 0.1);
    quarn_endpoint_rules_set_trailing_silence(rules.get(), 0.5);
    quarn_endpoint_rules_set_context_words(rules.get(), c.context_words);
    EXPECT_EQ(quarn_endpoint_rules_get_context_words(rules.get()), c.context_words);
    const DecodeOptionsPtr o = options_with(c.first_context);
    for (uint32_t seed : {0u, 1u, 2u}) {
      const std::vector<Segment> segments = segment(d.get(), rows, o.get(), rules.get(), seed);
      ASSERT_EQ(segments.size(), c.texts.size());
      for (std::size_t i = 0; i < segments.size(); ++i)
        EXPECT_EQ(segments[i].packed.best_text(), c.texts[i]) << "segment " << i;
    }
  }

  // The defining property under random rules, cuts by length included.
  std::mt19937 rng(28);
  for (uint32_t trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    RulesPtr rules(quarn_endpoint_rules_create());
    const int n = 1 + static_cast<int>(rng() % 3);
    quarn_endpoint_rules_set_frame_seconds(rules.get(), 0.1);
    quarn_endpoint_rules_set_trailing_silence(rules.get(), 0.3 + 0.1 * (rng() % 4));
    quarn_endpoint_rules_set_max_length(rules.get(), 1.0 + 0.5 * (rng() % 6));
    quarn_endpoint_rules_set_context_words(rules.get(), n);
    const DecodeOptionsPtr o = options_with({});
    const std::vector<Segment> segments = segment(d.get(), rows, o.get(), rules.get(), trial + 1);
    ASSERT_FALSE(segments.empty());
    std::vector<std::string> context;
    for (const Segment& seg : segments) {
      std::vector<const char*> pointers;
      for (const std::string& w : context) pointers.push_back(w.c_str());
      const DecodeOptionsPtr with = options_with(pointers);
      const std::vector<float> part(rows.begin() + seg.first * kColumns,
                                    rows.begin() + seg.end * kColumns);
      PackedResult want = decode(d.get(), part, with.get());
      for (int& f : want.pairs) f += static_cast<int>(seg.first);
      EXPECT_EQ(seg.packed, want) << "segment [" << seg.first << ", " << seg.end << ")";
      context = last_words(seg.packed.best_text(), n);
    }
  }
}

TEST(ContextWords, DefaultsAndBadRules) {
  EXPECT_EQ(quarn_decode_options_get_n_context_words(nullptr), 0);
  EXPECT_EQ(quarn_endpoint_rules_get_context_words(nullptr), 0);
  quarn_decode_options_set_context_words(nullptr, nullptr, 3);  // ignored
  quarn_endpoint_rules_set_context_words(nullptr, 3);           // ignored
  DecodeOptionsPtr o(quarn_decode_options_create());
  EXPECT_EQ(quarn_decode_options_get_n_context_words(o.get()), 0);
  const char* const words[] = {"a", "b"};
  quarn_decode_options_set_context_words(o.get(), words, 2);
  EXPECT_EQ(quarn_decode_options_get_n_context_words(o.get()), 2);
  quarn_decode_options_set_context_words(o.get(), words, -1);
  EXPECT_EQ(quarn_decode_options_get_n_context_words(o.get()), 0);

  RulesPtr rules(quarn_endpoint_rules_create());
  EXPECT_EQ(quarn_endpoint_rules_get_context_words(rules.get()), 0);
  quarn_endpoint_rules_set_context_words(rules.get(), -1);
  const DecoderPtr d = decoder(false, true);
  char err[128] = "";
  int code = -1;
  EXPECT_EQ(quarn_segmenter_begin(d.get(), nullptr, rules.get(), &code, err, sizeof err), nullptr);
  EXPECT_EQ(code, QUARN_ERR_ARGUMENT);
  EXPECT_STREQ(err, "context_words must not be negative");
}

}  // namespace
