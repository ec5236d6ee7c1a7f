// The extended interface: creation options, decoders sharing a model,
// compiled hotword sets and streaming decodes.  Each must reproduce, bit for
// bit, what the original functions give for the same settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/handles.h"
#include "api/packed_result.h"
#include "quarn.h"
#include "test_data.h"

namespace {

using quarn_test::PackedResult;
using quarn_test::pack_or_failure;
using quarn_test::DecoderPtr;
using quarn_test::OptionsPtr;
using quarn_test::HotwordsPtr;
using quarn_test::StreamPtr;
using quarn_test::ResultPtr;

// Six sentences that the tests spell into frames; the loops pick them with kSentences[round % 6]
// and kSentences[i % 6], so the array must keep six entries.
const char* const kSentences[] = {
    "in the beginning god", "the earth was void", "let there be light",
    "god saw the light",    "zebras don't read",  "face of the waters",
};

// Every model-backed decoder here loads this one file, so a fresh load and a sharing decoder score
// against the same model.
std::string lm_path() { return quarn_test::repo_data("lm/tiny_3gram.arpa"); }

// Loads the model with no word list (null words, count 0). EXPECT is used rather than ASSERT
// because gtest's ASSERT macros need a void function, so a failed load returns an empty DecoderPtr
// and the caller's later checks fail.
DecoderPtr decoder_with_lm(double weight, double bonus, double unknown, int boundaries) {
  const std::vector<const char*> labels = quarn_test::character_labels();
  char err[256] = "";
  quarn_decoder* d = quarn_create_with_lm(labels.data(), static_cast<int>(labels.size()),
                                          lm_path().c_str(), nullptr, 0, weight, bonus, unknown,
                                          boundaries, err, sizeof err);
  EXPECT_NE(d, nullptr) << err;
  return DecoderPtr(d);
}

// A decoder with no language model over the shared character labels; null options and compiled
// hotword sets are compared against it.
DecoderPtr plain_decoder() {
  const std::vector<const char*> labels = quarn_test::character_labels();
  char err[256] = "";
  quarn_decoder* d = quarn_create(labels.data(), static_cast<int>(labels.size()), err, sizeof err);
  EXPECT_NE(d, nullptr) << err;
  return DecoderPtr(d);
}

// The settings of one decode call.
struct Settings {
  // Defaults of one decode are beam 8, no history pruning and no hotwords; each test overwrites
  // only the fields it varies.
  int beam_width = 8;
  int prune_history = 0;
  double hotword_weight = 0.0;
  // May hold null entries taken from random_phrases; data() and size() go to the call together, so
  // an empty vector is passed with count 0.
  std::vector<const char*> hotwords;
};

// Runs one whole-matrix quarn_decode with the decoder's own column count as the row width, and
// with the fixed -30.0 and -6.0 arguments that the streams below also use. It packs the result or
// the error text so that two decodes compare with EXPECT_EQ.
PackedResult decode(const quarn_decoder* d, const std::vector<float>& m, int frames,
                    const Settings& s) {
  char err[256] = "";
  return pack_or_failure(quarn_decode(d, m.data(), frames, quarn_n_columns(d), s.beam_width, -30.0, -6.0,
                             s.prune_history, s.hotword_weight, s.hotwords.data(),
                             static_cast<int>(s.hotwords.size()), err, sizeof err),
                err);
}

// ---------------------------------------------------------------- options

TEST(CreationOptions, DefaultsAndModelSettingsDecodeAsTheOriginalFunctions) {
  const std::vector<const char*> labels = quarn_test::character_labels();
  const int n = static_cast<int>(labels.size());
  char err[256] = "";
  // Null options must give the library's defaults; this decoder is compared below against
  // quarn_create's.
  DecoderPtr by_defaults(quarn_create_with_options(labels.data(), n, nullptr, err, sizeof err));
  ASSERT_TRUE(by_defaults) << err;
  OptionsPtr o(quarn_options_create());
  quarn_options_set_lm_path(o.get(), lm_path().c_str());
  // The null entry at index 2 is passed with count 4 to both creation paths, so both must treat it
  // the same way.
  const char* words[] = {"god", "the", nullptr, "light"};
  quarn_options_set_words(o.get(), words, 4);
  quarn_options_set_lm_weight(o.get(), 0.7);
  quarn_options_set_word_bonus(o.get(), 0.3);
  quarn_options_set_unknown_word_score(o.get(), -4.0);
  quarn_options_set_sentence_boundaries(o.get(), 0);
  DecoderPtr by_options(quarn_create_with_options(labels.data(), n, o.get(), err, sizeof err));
  ASSERT_TRUE(by_options) << err;
  o.reset();  // the decoder keeps nothing of the options object
  DecoderPtr plain = plain_decoder();
  DecoderPtr with_lm(quarn_create_with_lm(labels.data(), n, lm_path().c_str(), words, 4, 0.7, 0.3,
                                          -4.0, 0, err, sizeof err));
  ASSERT_TRUE(with_lm) << err;
  // Seeds 3 to 8 are used, one per sentence: each sentence gets its own noise, and every decoder
  // being compared gets the same matrix.
  uint32_t seed = 3;
  for (const char* sentence : kSentences) {
    int frames = 0;
    const std::vector<float> m = quarn_test::spelled_frames(sentence, seed++, &frames);
    Settings s;
    EXPECT_EQ(decode(by_defaults.get(), m, frames, s), decode(plain.get(), m, frames, s));
    const PackedResult expected = decode(with_lm.get(), m, frames, s);
    // Guards against two decodes that agree only because both returned no beams.
    EXPECT_GT(expected.n_beams, 0);
    EXPECT_EQ(decode(by_options.get(), m, frames, s), expected) << sentence;
  }
}

// Labels of a fairseq letter dictionary: "<s>" is the blank and "<pad>" a
// column that is never emitted; by the conventions "<pad>" is the blank.
TEST(CreationOptions, ExplicitBlankLeavesEveryOtherLabelAsItIs) {
  // Blank 0 is not what the conventions choose: quarn_create picks column 1, as checked next.
  const std::vector<const char*> labels = {"<s>", "<pad>", "</s>", "<unk>", "|", "a", "b", "_"};
  const int n = static_cast<int>(labels.size());
  char err[256] = "";
  DecoderPtr by_convention(quarn_create(labels.data(), n, err, sizeof err));
  ASSERT_TRUE(by_convention) << err;
  EXPECT_EQ(quarn_blank_id(by_convention.get()), 1);  // "<pad>"

  OptionsPtr o(quarn_options_create());
  quarn_options_set_blank(o.get(), 0);
  DecoderPtr d(quarn_create_with_options(labels.data(), n, o.get(), err, sizeof err));
  ASSERT_TRUE(d) << err;
  EXPECT_EQ(quarn_n_columns(d.get()), n);  // no column appended
  EXPECT_EQ(quarn_blank_id(d.get()), 0);
  // a, <pad>, _, |, b, blank: "<pad>" and "_" are letters, "|" the space.
  const int path[] = {5, 1, 7, 4, 6, 0};
  // Every logit starts at -30, and the path column of each frame is set to 0, so the best beam
  // follows path frame by frame.
  std::vector<float> m(6 * n, -30.0f);
  for (int t = 0; t < 6; ++t) m[t * n + path[t]] = 0.0f;
  Settings s;
  const PackedResult r = decode(d.get(), m, 6, s);
  ASSERT_GT(r.n_beams, 0);
  EXPECT_EQ(r.best_text(), "a<pad>_ b");

  // The same list with the blank named by the conventions: "_" would be
  // the blank if no "<pad>" existed; with an explicit blank it never is.
  const std::vector<const char*> underscore = {"<blank>", "_", "a", " "};
  // The options object is reused for a second creation, with the blank set to column 0 again for
  // these four labels.
  quarn_options_set_blank(o.get(), 0);
  DecoderPtr u(quarn_create_with_options(underscore.data(), 4, o.get(), err, sizeof err));
  ASSERT_TRUE(u) << err;
  // The explicit blank holds although "_" is among the labels, and no blank column is appended.
  EXPECT_EQ(quarn_blank_id(u.get()), 0);
  EXPECT_EQ(quarn_n_columns(u.get()), 4);
}

TEST(CreationOptions, InvalidSettingsAreRefusedWithTheirReason) {
  // The empty label is at column 0 and there are 4 labels, so blank 4 and blank -2 are both out of
  // range.
  const std::vector<const char*> labels = {"", "a", "b", " "};
  // With the blank set to column 0, "x", the empty label at column 1 is refused.
  const std::vector<const char*> two_empty = {"x", "", "a", " "};
  // No options are set for this list; the null at index 1 alone makes creation fail.
  const std::vector<const char*> with_null = {"", nullptr, "a"};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const char* words[] = {"a"};
  struct Case {
    const char* name;
    std::vector<const char*> labels;
    // A plain function pointer, so only capture-free lambdas fit; they read the failing value
    // through the static below instead of capturing it.
    void (*configure)(quarn_options*);
    std::string message;
  };
  // Static so that the capture-free lambdas can read it; each pass of the loop below stores NaN,
  // then infinity.
  static double bad;  // read by the configure functions below
  const std::vector<Case> cases = {
      {"blank beyond the labels", labels, [](quarn_options* o) { quarn_options_set_blank(o, 4); },
       "blank column 4 is out of range for 4 labels"},
      {"negative blank", labels, [](quarn_options* o) { quarn_options_set_blank(o, -2); },
       "blank column -2 is out of range for 4 labels"},
      {"second empty label", two_empty, [](quarn_options* o) { quarn_options_set_blank(o, 0); },
       "label 1 is empty, but the blank is column 0"},
      {"null label", with_null, [](quarn_options*) {}, "null label"},
      {"weight", labels, [](quarn_options* o) { quarn_options_set_lm_weight(o, bad); },
       "lm_weight must be a finite number"},
      {"bonus", labels, [](quarn_options* o) { quarn_options_set_word_bonus(o, bad); },
       "word_bonus must be a finite number"},
      {"unknown", labels, [](quarn_options* o) { quarn_options_set_unknown_word_score(o, bad); },
       "unknown_word_score must be a finite number"},
      {"word list without model", labels,
       [](quarn_options* o) {
         static const char* w[] = {"a"};
         quarn_options_set_words(o, w, 1);
       },
       "a word list needs a language model path"},
      {"read whole without model", labels,
       [](quarn_options* o) { quarn_options_set_lm_read_whole(o, 1); },
       "reading the model whole needs a language model path"},
      {"missing model", labels,
       [](quarn_options* o) { quarn_options_set_lm_path(o, "/nonexistent/model.arpa"); },
       "could not load language model /nonexistent/model.arpa"},
  };
  (void)words;
  // Every case runs once for each bad value; cases that never read bad simply run twice.
  for (double value : {nan, inf}) {
    bad = value;
    for (const Case& c : cases) {
      OptionsPtr o(quarn_options_create());
      c.configure(o.get());
      // Seeded with text, so a creation that fails without writing a message fails the prefix
      // check.
      char err[256] = "unchanged";
      quarn_decoder* d = quarn_create_with_options(c.labels.data(), static_cast<int>(c.labels.size()),
                                                   o.get(), err, sizeof err);
      EXPECT_EQ(d, nullptr) << c.name;
      quarn_free(d);
      // Only a prefix is compared, so a message may carry more text after the expected part.
      EXPECT_EQ(std::string(err).substr(0, c.message.size()), c.message) << c.name;
    }
  }
  char err[64] = "";
  // Null labels with a nonzero count are refused with this exact message.
  EXPECT_EQ(quarn_create_with_options(nullptr, 3, nullptr, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "no labels given");
  // Setters ignore a null options object.
  quarn_options_set_blank(nullptr, 0);
  quarn_options_set_words(nullptr, words, 1);
  quarn_options_set_lm_read_whole(nullptr, 1);
  quarn_options_destroy(nullptr);
}

// ---------------------------------------------------------- shared models

TEST(SharedModels, SharingDecoderScoresAsAFreshLoadWithItsWeights) {
  // The source decoder; the first settings row repeats its own weights, so sharing with unchanged
  // weights is compared as well.
  DecoderPtr base = decoder_with_lm(0.5, 1.0, -4.0, 1);
  char err[256] = "";
  // Each row holds lm weight, word bonus, unknown-word score and sentence boundaries, the last
  // stored as a double and cast to int.
  const double settings[][4] = {{0.5, 1.0, -4.0, 1}, {1.2, -0.5, -8.0, 0}, {0.0, 2.0, -1.0, 1}};
  for (const auto& w : settings) {
    // Only the weights differ from base; the shared decoder must score as a fresh load of the same
    // file with these weights.
    DecoderPtr shared(quarn_create_sharing_model(base.get(), w[0], w[1], w[2],
                                                 static_cast<int>(w[3]), err, sizeof err));
    ASSERT_TRUE(shared) << err;
    DecoderPtr fresh = decoder_with_lm(w[0], w[1], w[2], static_cast<int>(w[3]));
    uint32_t seed = 11;
    for (const char* sentence : kSentences) {
      int frames = 0;
      const std::vector<float> m = quarn_test::spelled_frames(sentence, seed++, &frames);
      Settings s;
      // seed has already been incremented, so the first sentence, seeded 11, gets prune_history 12
      // % 2 = 0, the next gets 1, and so on alternately.
      s.prune_history = static_cast<int>(seed % 2);
      EXPECT_EQ(decode(shared.get(), m, frames, s), decode(fresh.get(), m, frames, s))
          << sentence << " weight " << w[0];
    }
  }
  // The base released first: the sharing decoder keeps the model.
  DecoderPtr survivor(quarn_create_sharing_model(base.get(), 1.2, -0.5, -8.0, 0, err, sizeof err));
  ASSERT_TRUE(survivor) << err;
  base.reset();
  // A fresh load with the survivor's weights serves as the reference.
  DecoderPtr fresh = decoder_with_lm(1.2, -0.5, -8.0, 0);
  int frames = 0;
  const std::vector<float> m = quarn_test::spelled_frames("let there be light", 5, &frames);
  EXPECT_EQ(decode(survivor.get(), m, frames, Settings{}), decode(fresh.get(), m, frames, Settings{}));
}

TEST(SharedModels, RefusesWhatItCannotShare) {
  DecoderPtr plain = plain_decoder();
  DecoderPtr base = decoder_with_lm(0.5, 1.0, -4.0, 1);
  char err[128] = "";
  // The checks run in this order: null decoder, then a decoder without a model, then the weights.
  EXPECT_EQ(quarn_create_sharing_model(nullptr, 1, 1, 1, 1, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "null decoder");
  EXPECT_EQ(quarn_create_sharing_model(plain.get(), 1, 1, 1, 1, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "the decoder has no language model to share");
  // Weight 1 passes, so the NaN bonus is the first failure.
  EXPECT_EQ(quarn_create_sharing_model(base.get(), 1, std::nan(""), 1, 1, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "word_bonus must be a finite number");
}

// --------------------------------------------------------------- hotwords

// Random phrase lists drawn from words, prefixes and malformed bytes.
std::vector<const char*> random_phrases(uint32_t* state) {
  static const char* const kPool[] = {"god",   "go",    "the earth", "light", "li",
                                      "void",  "zebra", "heaven",    "w",     "\xFF\xFE",
                                      "waters", nullptr, "let there"};
  std::vector<const char*> out;
  *state = *state * 1664525u + 1013904223u;
  // The top byte picks 0 to 5 phrases. From state 7 the step gives 1025555898, whose top byte is
  // 61, and 61 % 6 = 1 phrase.
  const int n = static_cast<int>((*state >> 24) % 6);
  for (int i = 0; i < n; ++i) {
    *state = *state * 1664525u + 1013904223u;
    // The index ranges over all 13 pool entries, the null one included, so a list may hold nulls
    // and repeats.
    out.push_back(kPool[(*state >> 16) % (sizeof kPool / sizeof kPool[0])]);
  }
  return out;
}

TEST(CompiledHotwords, DecodeAsThePhrasesGivenPerCall) {
  DecoderPtr plain = plain_decoder();
  DecoderPtr with_lm = decoder_with_lm(0.5, 1.0, -4.0, 1);
  uint32_t state = 7;
  char err[128] = "";
  for (int round = 0; round < 24; ++round) {
    Settings s;
    s.hotwords = random_phrases(&state);
    // Over the 24 rounds the weight cycles through 0, 2.5 and 5.0, and the beam runs from 1 to 10.
    s.hotword_weight = (round % 3) * 2.5;
    s.beam_width = 1 + round % 10;
    s.prune_history = round % 2;
    // One compiled set per round, made without a decoder and then used with both the plain and the
    // model decoder.
    HotwordsPtr set(quarn_hotwords_create(s.hotwords.data(), static_cast<int>(s.hotwords.size()),
                                          s.hotword_weight, err, sizeof err));
    ASSERT_TRUE(set) << err;
    for (const quarn_decoder* d : {plain.get(), with_lm.get()}) {
      int frames = 0;
      // The seed is the round number, so both decoders in a round see the same matrix.
      const std::vector<float> m =
          quarn_test::spelled_frames(kSentences[round % 6], static_cast<uint32_t>(round), &frames);
      const PackedResult compiled =
          pack_or_failure(quarn_decode_with_hotwords(d, m.data(), frames, quarn_n_columns(d), s.beam_width,
                                            -30.0, -6.0, s.prune_history, set.get(), err,
                                            sizeof err),
                 err);
      // The compiled set must decode as quarn_decode does when given the same phrases and weight
      // in the call.
      EXPECT_EQ(compiled, decode(d, m, frames, s)) << "round " << round;
    }
  }
  // The checks of quarn_decode, in its order.
  HotwordsPtr set(quarn_hotwords_create(nullptr, 0, 1.0, err, sizeof err));
  ASSERT_TRUE(set);
  // 29 zero logits; 29 is the plain decoder's column count, as the message below states.
  float row[29] = {};
  EXPECT_EQ(quarn_decode_with_hotwords(nullptr, row, 1, 29, 1, 0, 0, 0, set.get(), err, sizeof err),
            nullptr);
  EXPECT_STREQ(err, "null decoder or logits");
  // Each call passes every check before the one it fails, so these calls also pin down the order
  // of the checks.
  EXPECT_EQ(quarn_decode_with_hotwords(plain.get(), row, 1, 28, 1, 0, 0, 0, set.get(), err,
                                       sizeof err),
            nullptr);
  EXPECT_STREQ(err, "logits have 28 columns, vocabulary needs 29");
  EXPECT_EQ(quarn_decode_with_hotwords(plain.get(), row, 1, 29, 0, 0, 0, 0, set.get(), err,
                                       sizeof err),
            nullptr);
  EXPECT_STREQ(err, "beam_width must be positive");
}

// -------------------------------------------------------------- streaming

// Pushes `m` in random pieces (one-frame pieces when `one_frame`) and
// returns the finished result.
PackedResult streamed(const quarn_decoder* d, const std::vector<float>& m, int frames,
                      const Settings& s, const quarn_hotwords* set, uint32_t* state,
                      bool one_frame) {
  char err[256] = "";
  // Decoding settings are fixed once at begin; the hotword set comes compiled and may be null.
  StreamPtr stream(quarn_stream_begin(d, s.beam_width, -30.0, -6.0, s.prune_history, set, err,
                                      sizeof err));
  // A failure at begin or push goes back through pack_or_failure with no result and err, so the
  // caller's comparison reports the message.
  if (!stream) return pack_or_failure(nullptr, err);
  const int n = quarn_n_columns(d);
  for (int at = 0; at < frames;) {
    *state = *state * 1664525u + 1013904223u;
    // Pieces of zero frames are pushed too; shifting by 20 and taking modulo 9 gives 0 to 8.
    int piece = one_frame ? 1 : static_cast<int>((*state >> 20) % 9);  // 0 to 8 frames
    // Clamped so that the last piece ends exactly at frames.
    if (piece > frames - at) piece = frames - at;
    // Each piece starts at row at, which is at * n floats into the row-major matrix.
    if (quarn_stream_push(stream.get(), m.data() + static_cast<std::size_t>(at) * n, piece, n, err,
                          sizeof err) != 0)
      return pack_or_failure(nullptr, err);
    at += piece;
    // Asking for the best changes nothing.
    if (*state % 3 == 0) quarn_result_free(quarn_stream_best(stream.get(), err, sizeof err));
  }
  // The stream counts every pushed frame, and zero-frame pieces add none.
  EXPECT_EQ(quarn_stream_frames(stream.get()), frames);
  return pack_or_failure(quarn_stream_finish(stream.get(), err, sizeof err), err);
}

TEST(Streaming, AnySplitFinishesAsTheWholeMatrix) {
  DecoderPtr plain = plain_decoder();
  DecoderPtr with_lm = decoder_with_lm(0.5, 1.0, -4.0, 1);
  uint32_t state = 99;
  char err[128] = "";
  for (int round = 0; round < 24; ++round) {
    Settings s;
    // Beam is 1 + (round * 7) % 16: round 0 gives 1, round 3 gives 1 + 21 % 16 = 6.
    s.beam_width = 1 + (round * 7) % 16;
    // prune_history changes every two rounds: 0, 0, 1, 1, 0, ...
    s.prune_history = (round / 2) % 2;
    // Rounds 0, 3, 6 and so on decode without hotwords.
    if (round % 3 != 0) {
      s.hotwords = random_phrases(&state);
      s.hotword_weight = 3.0;
    }
    // The set is built even from an empty list, so the streams always get a set made from the same
    // phrases and weight that decode receives.
    HotwordsPtr set(quarn_hotwords_create(s.hotwords.data(), static_cast<int>(s.hotwords.size()),
                                          s.hotword_weight, err, sizeof err));
    for (const quarn_decoder* d : {plain.get(), with_lm.get()}) {
      int frames = 0;
      const std::vector<float> m = quarn_test::spelled_frames(
          kSentences[round % 6], static_cast<uint32_t>(round + 40), &frames);
      const PackedResult whole = decode(d, m, frames, s);
      ASSERT_GT(whole.n_beams, 0);
      // state is shared, so the random split and the one-frame run draw different numbers, and
      // each call splits the frames differently.
      EXPECT_EQ(streamed(d, m, frames, s, set.get(), &state, false), whole) << "round " << round;
      EXPECT_EQ(streamed(d, m, frames, s, set.get(), &state, true), whole) << "round " << round;
    }
  }
}

TEST(Streaming, BestShowsTheWordInProgressWithoutEndingTheStream) {
  DecoderPtr plain = plain_decoder();
  const int n = quarn_n_columns(plain.get());
  // "go d": g g o o blank space d d, one-hot.
  const int path[] = {9, 9, 17, 17, 0, 1, 6, 6};
  std::vector<float> m(8 * n, -30.0f);
  for (int t = 0; t < 8; ++t) m[t * n + path[t]] = 0.0f;
  char err[128] = "";
  // Beam 4, no pruning and a null hotword set.
  StreamPtr stream(quarn_stream_begin(plain.get(), 4, -30.0, -6.0, 0, nullptr, err, sizeof err));
  ASSERT_TRUE(stream) << err;
  // Before any push, best already returns one beam with empty text.
  PackedResult before = pack_or_failure(quarn_stream_best(stream.get(), err, sizeof err), err);
  EXPECT_EQ(before.n_beams, 1);
  EXPECT_EQ(before.best_text(), "");
  // Three frames, g g o: the repeated g collapses, so best shows "go".
  ASSERT_EQ(quarn_stream_push(stream.get(), m.data(), 3, n, err, sizeof err), 0) << err;
  PackedResult partial = pack_or_failure(quarn_stream_best(stream.get(), err, sizeof err), err);
  EXPECT_EQ(partial.best_text(), "go");
  EXPECT_EQ(partial.pairs, (std::vector<int>{0, 3}));
  // The remaining five frames, pushed from row 3.
  ASSERT_EQ(quarn_stream_push(stream.get(), m.data() + 3 * n, 5, n, err, sizeof err), 0) << err;
  partial = pack_or_failure(quarn_stream_best(stream.get(), err, sizeof err), err);
  EXPECT_EQ(partial.best_text(), "go d");
  EXPECT_EQ(partial.pairs, (std::vector<int>{0, 4, 6, 8}));
  // Finishing after the best calls gives the same text, so best neither ended nor altered the
  // stream.
  PackedResult done = pack_or_failure(quarn_stream_finish(stream.get(), err, sizeof err), err);
  EXPECT_EQ(done.best_text(), "go d");
  // Checked first, so that begin() + 4 below stays inside the vector.
  ASSERT_GE(done.pairs.size(), 4u);
  EXPECT_EQ(std::vector<int>(done.pairs.begin(), done.pairs.begin() + 4),
            (std::vector<int>{0, 4, 6, 8}));
}

TEST(Streaming, MisuseIsRefusedWithItsReason) {
  DecoderPtr plain = plain_decoder();
  const int n = quarn_n_columns(plain.get());
  std::vector<float> row(n, -1.0f);
  char err[128] = "";
  EXPECT_EQ(quarn_stream_begin(nullptr, 4, 0, 0, 0, nullptr, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "null decoder");
  // A beam of 0 is refused at begin, before any stream exists.
  EXPECT_EQ(quarn_stream_begin(plain.get(), 0, 0, 0, 0, nullptr, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "beam_width must be positive");
  StreamPtr stream(quarn_stream_begin(plain.get(), 4, 0, 0, 0, nullptr, err, sizeof err));
  ASSERT_TRUE(stream);
  // Finishing before any frame fails, but the stream stays usable: the pushes below still act on
  // it.
  EXPECT_EQ(quarn_stream_finish(stream.get(), err, sizeof err), nullptr);
  EXPECT_STREQ(err, "no frames to decode");
  EXPECT_EQ(quarn_stream_push(stream.get(), row.data(), -1, n, err, sizeof err), -1);
  EXPECT_STREQ(err, "negative frame count");
  EXPECT_EQ(quarn_stream_push(stream.get(), nullptr, 1, n, err, sizeof err), -1);
  EXPECT_STREQ(err, "null logits");
  EXPECT_EQ(quarn_stream_push(stream.get(), row.data(), 1, n - 1, err, sizeof err), -1);
  EXPECT_EQ(std::string(err), "logits have " + std::to_string(n - 1) +
                                  " columns, vocabulary needs " + std::to_string(n));
  // A null pointer is accepted when zero frames are pushed; the null check applies only to a
  // positive count.
  EXPECT_EQ(quarn_stream_push(stream.get(), nullptr, 0, n, err, sizeof err), 0);
  EXPECT_EQ(quarn_stream_push(stream.get(), row.data(), 1, n, err, sizeof err), 0);
  // The stream is now finished. Its result is freed at once, and the handle itself stays for
  // StreamPtr to free.
  quarn_result_free(quarn_stream_finish(stream.get(), err, sizeof err));
  EXPECT_EQ(quarn_stream_push(stream.get(), row.data(), 1, n, err, sizeof err), -1);
  EXPECT_STREQ(err, "the stream is finished");
  // best is refused too once the stream is finished.
  EXPECT_EQ(quarn_stream_best(stream.get(), err, sizeof err), nullptr);
  EXPECT_STREQ(err, "the stream is finished");
  EXPECT_EQ(quarn_stream_push(nullptr, row.data(), 1, n, err, sizeof err), -1);
  EXPECT_STREQ(err, "null stream");
  // A null stream reports 0 frames.
  EXPECT_EQ(quarn_stream_frames(nullptr), 0);
  quarn_stream_free(nullptr);
}

// ------------------------------------------- threads (run under TSan too)

// Decoders sharing one model are made, used and freed on several threads,
// the base among them, while streams on one decoder run alongside.
TEST(ConcurrentExtended, SharedModelsAndStreamsOnManyThreads) {
  // Each thread indexes only its own entries of the vectors below.
  constexpr int kThreads = 6;
  DecoderPtr base = decoder_with_lm(0.5, 1.0, -4.0, 1);
  ASSERT_TRUE(base);
  char err[128] = "";
  // Each thread's expected results, computed alone.
  std::vector<DecoderPtr> own;
  std::vector<std::vector<float>> matrices;
  std::vector<int> frames(kThreads);
  std::vector<PackedResult> expected;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread's decoder shares base's model with its own weights: lm weight 0.2 * i and
    // boundaries i % 2.
    own.emplace_back(quarn_create_sharing_model(base.get(), 0.2 * i, 0.5, -4.0, i % 2, err,
                                                sizeof err));
    ASSERT_TRUE(own.back()) << err;
    matrices.push_back(quarn_test::spelled_frames(kSentences[i % 6], 60 + i, &frames[i]));
    // Expected results are computed here on the main thread before any thread starts.
    expected.push_back(decode(own.back().get(), matrices[i], frames[i], Settings{}));
  }
  const char* phrases[] = {"light", "god"};
  // Same phrases and weight 2.0 as the Settings below, so the threads' streams can be compared
  // with the one-shot decode.
  HotwordsPtr set(quarn_hotwords_create(phrases, 2, 2.0, err, sizeof err));
  std::vector<PackedResult> got(kThreads), streamed_got(kThreads), streamed_expected(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    Settings s;
    s.hotwords = {"light", "god"};
    s.hotword_weight = 2.0;
    // Every stream runs on own[0], which no thread frees; default beam and pruning, with the
    // hotwords given per call.
    streamed_expected[i] = decode(own[0].get(), matrices[i], frames[i], s);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Everything is captured by reference and i by value. Each thread writes only got[i] and
    // streamed_got[i], and no vector is resized while the threads run.
    threads.emplace_back([&, i] {
      // A new sharing decoder on this thread, used and freed here; the
      // thread's prepared decoder is freed here as well.
      char e[128] = "";
      // own[i] is freed only by this same thread, after mine is made from it; e is per thread
      // instead of the shared err.
      DecoderPtr mine(quarn_create_sharing_model(own[i].get(), 0.2 * i, 0.5, -4.0, i % 2, e,
                                                 sizeof e));
      got[i] = decode(mine.get(), matrices[i], frames[i], Settings{});
      uint32_t state = 5u + static_cast<uint32_t>(i);
      Settings s;
      // Odd threads push one frame at a time (i % 2 converts to true), even ones push random
      // pieces; all threads stream on own[0] at once.
      streamed_got[i] = streamed(own[0].get(), matrices[i], frames[i], s, set.get(), &state, i % 2);
      // Decoders are freed while other threads still decode with decoders sharing the same model.
      if (i != 0) own[i].reset();
      // Thread 3 drops the base decoder mid-run; the sharing decoders must keep its model.
      if (i == 3) base.reset();
    });
  }
  // Results are compared only after every thread has joined.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(got[i], expected[i]) << "thread " << i;
    EXPECT_EQ(streamed_got[i], streamed_expected[i]) << "thread " << i;
  }
}

}  // namespace
