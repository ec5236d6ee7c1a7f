// Decode options and error codes: decoding through an options object must
// give, bit for bit, what the positional functions give, and every function
// that takes a code must report the code of each of its failures beside the
// message the earlier functions write.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "api/handles.h"
#include "api/packed_result.h"
#include "quarn.h"
#include "test_data.h"

namespace {

using quarn_test::DecodeOptionsPtr;
using quarn_test::DecoderPtr;
using quarn_test::HotwordsPtr;
using quarn_test::OptionsPtr;
using quarn_test::PackedResult;
using quarn_test::pack_or_failure;
using quarn_test::ResultPtr;
using quarn_test::StreamPtr;
using quarn_test::WorkspacePtr;

// Six sentences, picked by `round % 6` in the first test and decoded once each in the threads
// test. The words of "zebras don't read" are absent from the closed word list in `decoders()`, so
// that decoder also sees a sentence it cannot spell from its vocabulary.
const char* const kSentences[] = {
    "in the beginning god", "the earth was void", "let there be light",
    "god saw the light",    "zebras don't read",  "face of the waters",
};

std::string lm_path() { return quarn_test::repo_data("lm/tiny_3gram.arpa"); }

// Builds a decoder over the test's character labels. A null `o` is passed straight through to
// creation. If creation fails, the message is recorded as a non-fatal failure and the returned
// handle is null, so callers keep running.
DecoderPtr make_decoder(quarn_options* o) {
  const std::vector<const char*> labels = quarn_test::character_labels();
  char err[256] = "";
  // The error buffer and its size go together; `sizeof err` is 256 here.
  quarn_decoder* d = quarn_create_with_options(labels.data(), static_cast<int>(labels.size()), o,
                                               err, sizeof err);
  EXPECT_NE(d, nullptr) << err;
  return DecoderPtr(d);
}

// The decoders every comparison runs on: no model, a model, and a closed
// vocabulary without a model.
std::vector<DecoderPtr> decoders() {
  std::vector<DecoderPtr> out;
  // Index 0 is the plain decoder, index 1 the one with a language model, index 2 the closed
  // vocabulary; the error-code test relies on the first two positions.
  out.push_back(make_decoder(nullptr));
  // Each options object is freed when its `OptionsPtr` goes out of scope at the end of this
  // function, after it has been used to create its decoder.
  OptionsPtr with_lm(quarn_options_create());
  quarn_options_set_lm_path(with_lm.get(), lm_path().c_str());
  quarn_options_set_lm_weight(with_lm.get(), 0.8);
  out.push_back(make_decoder(with_lm.get()));
  OptionsPtr closed(quarn_options_create());
  // Static, so the phrase pointers stay valid for as long as the options object might refer to
  // them.
  static const char* const kWords[] = {"god", "the", "light", "earth", "was", "void", "let",
                                       "there", "be", "saw", "of", "waters", "face", "in"};
  quarn_options_set_words(closed.get(), kWords, static_cast<int>(std::size(kWords)));
  quarn_options_set_closed_vocabulary(closed.get(), 1);
  out.push_back(make_decoder(closed.get()));
  return out;
}

// Frames with no sentence in them: every column uniform noise.
std::vector<float> noise_frames(uint32_t seed, int frames, int columns) {
  // Widened to `std::size_t` before multiplying so that `frames * columns` is not computed in
  // `int`.
  std::vector<float> m(static_cast<std::size_t>(frames) * columns);
  // Mixes the seed so that nearby rounds (0, 1, 2…) start from different states. All arithmetic is
  // on `uint32_t`, so it wraps modulo 2^32 rather than overflowing.
  uint32_t state = seed * 2654435761u + 7u;
  for (float& v : m) {
    // One multiply-add step per value, so the sequence depends only on `seed`, and equal seeds
    // give equal matrices.
    state = state * 1664525u + 1013904223u;
    // `state >> 8` keeps the top 24 bits, a value in [0, 2^24). Dividing by 16777216 (2^24) gives
    // [0, 1), and the factor 6 gives [0, 6). A state of 0x80000000, for example, yields 0x800000 /
    // 2^24 = 0.5, hence 3.0.
    v = 6.0f * static_cast<float>(state >> 8) / 16777216.0f;
  }
  // Every matrix goes through `quarn_prepare` before any decode, as the spelled frames are assumed
  // to.
  quarn_prepare(m.data(), frames, columns);
  return m;
}

// Draws 1 to 4 hotword phrases from a fixed pool, advancing the caller's generator state, so
// successive rounds get different but reproducible lists.
std::vector<const char*> random_phrases(uint32_t* state) {
  // The pool holds 10 entries, including a null pointer, so drawn lists can contain null phrases.
  // The options setter does not count those (see the check of `get_n_hotwords` in the defaults
  // test).
  static const char* const kPool[] = {"god",  "go",    "the earth", "light",  "li",
                                      "void", "zebra", "w",         "waters", nullptr};
  std::vector<const char*> out;
  *state = *state * 1664525u + 1013904223u;
  // The top 8 bits modulo 4 give 0 to 3, so `n` is 1 to 4.
  const int n = 1 + static_cast<int>((*state >> 24) % 4);
  for (int i = 0; i < n; ++i) {
    *state = *state * 1664525u + 1013904223u;
    // Bits 16 and up modulo 10 choose any pool entry, the trailing null included. Phrases may
    // repeat within one list.
    out.push_back(kPool[(*state >> 16) % std::size(kPool)]);
  }
  return out;
}

// The positional decode arguments, in the order `quarn_decode` takes them. The same struct feeds
// both the options object and the positional call, so the two are set up from identical values.
struct Positional {
  int beam_width;
  double beam_threshold;
  double token_threshold;
  int prune_history;
  double hotword_weight;
  std::vector<const char*> hotwords;
};

// Copies each positional field into a fresh decode options object. `hotwords` holds borrowed
// pointers, and phrases and weight are set separately.
DecodeOptionsPtr options_of(const Positional& p) {
  DecodeOptionsPtr o(quarn_decode_options_create());
  quarn_decode_options_set_beam_width(o.get(), p.beam_width);
  quarn_decode_options_set_beam_threshold(o.get(), p.beam_threshold);
  quarn_decode_options_set_token_threshold(o.get(), p.token_threshold);
  quarn_decode_options_set_prune_history(o.get(), p.prune_history);
  quarn_decode_options_set_hotwords(o.get(), p.hotwords.data(),
                                    static_cast<int>(p.hotwords.size()));
  quarn_decode_options_set_hotword_weight(o.get(), p.hotword_weight);
  return o;
}

// The reference decode through the positional function. The column count always comes from the
// decoder, so these calls never fail on the column check.
PackedResult decode_positional(const quarn_decoder* d, const std::vector<float>& m, int frames,
                               const Positional& p) {
  char err[256] = "";
  // `pack_or_failure` is given the error text as well, so a failing call still yields a
  // `PackedResult` that can be compared and printed.
  return pack_or_failure(quarn_decode(d, m.data(), frames, quarn_n_columns(d), p.beam_width,
                             p.beam_threshold, p.token_threshold, p.prune_history,
                             p.hotword_weight, p.hotwords.data(),
                             static_cast<int>(p.hotwords.size()), err, sizeof err),
                err);
}

// Decodes through an options object (null allowed) and also checks that the call reported
// `QUARN_OK`.
PackedResult decode_with(const quarn_decoder* d, const std::vector<float>& m, int frames,
                         const quarn_decode_options* o) {
  char err[256] = "";
  // Primed with -1, which a successful call must overwrite with `QUARN_OK` for the check below to
  // pass.
  int code = -1;
  PackedResult r = pack_or_failure(
      quarn_decode_with_options(d, m.data(), frames, quarn_n_columns(d), o, &code, err, sizeof err),
      err);
  EXPECT_EQ(code, QUARN_OK) << err;
  return r;
}

// Pushes `m` in pieces of 1 to 7 frames and finishes.
PackedResult streamed(quarn_stream* raw, const quarn_decoder* d, const std::vector<float>& m,
                      int frames, const char* begin_err) {
  // Takes ownership of the stream at once, so it is freed on every return path, including the
  // early failure returns.
  StreamPtr stream(raw);
  // A null stream means the begin call failed. The failure is packed with the message the begin
  // call wrote into `begin_err`.
  if (!stream) return pack_or_failure(nullptr, begin_err);
  const int n = quarn_n_columns(d);
  char err[256] = "";
  int code = -1;
  // Piece sizes cycle 1, 2, …, 7, 1, …, because `piece % 7 + 1` maps 7 back to 1. With 8 frames,
  // the starts are 0, 1, 3 and 6, and the fourth piece of 4 is cut to 2.
  for (int at = 0, piece = 1; at < frames; at += piece, piece = piece % 7 + 1) {
    // Clamps the last piece to the frames that remain, so no push reads past the matrix.
    if (piece > frames - at) piece = frames - at;
    // The offset is computed in `std::size_t`, `at` rows of `n` floats each. A non-zero return
    // ends the stream early with the push's own message.
    if (quarn_stream_push_v2(stream.get(), m.data() + static_cast<std::size_t>(at) * n, piece, n,
                             &code, err, sizeof err) != 0)
      return pack_or_failure(nullptr, err);
    EXPECT_EQ(code, QUARN_OK);
  }
  // `finish` gives the final result, which must equal the one-shot decode's result bit for bit.
  return pack_or_failure(quarn_stream_finish_v2(stream.get(), &code, err, sizeof err), err);
}

// Also through one workspace carried over every decoder and setting (and
// set on the stream's options, which streams do not read): a call gets what
// it gets without one, whatever the calls before it left there.
TEST(DecodeOptions, DecodeAndStreamAsThePositionalFunctions) {
  // All three decoders share one workspace across every setting, round and call below. This lets
  // state left by one call show up in another if the results depended on it.
  const std::vector<DecoderPtr> ds = decoders();
  const WorkspacePtr workspace(quarn_workspace_create());
  ASSERT_TRUE(workspace);
  uint32_t state = 17;
  const double inf = std::numeric_limits<double>::infinity();
  // Covers a beam width of 1, a width equal to the default of 100, infinite thresholds, a zero
  // beam threshold, a negative hotword weight, and both `prune_history` values.
  const Positional settings[] = {
      {1, -10.0, -5.0, 0, 10.0, {}},   {8, -30.0, -6.0, 1, 0.0, {}},
      {16, -inf, -inf, 0, 3.5, {}},    {4, 0.0, -2.0, 1, -1.0, {}},
      {100, -10.0, -5.0, 0, 10.0, {}}, {3, -12.0, -8.0, 1, 7.0, {}},
  };
  int round = 0;
  // `p` is a copy, so assigning its `hotwords` does not change `settings`.
  for (Positional p : settings) {
    // Each setting runs once without and once with hotwords. `round` counts both, so it runs from
    // 0 to 11 and picks the sentence and the noise seed.
    for (int with_hotwords = 0; with_hotwords < 2; ++with_hotwords, ++round) {
      // The drawn pointers point into the static pool, so they outlive every options object that
      // borrows them.
      p.hotwords = with_hotwords ? random_phrases(&state) : std::vector<const char*>{};
      const DecodeOptionsPtr by_phrases = options_of(p);
      const DecodeOptionsPtr in_workspace = options_of(p);
      quarn_decode_options_set_workspace(in_workspace.get(), workspace.get());
      ASSERT_EQ(quarn_decode_options_get_workspace(in_workspace.get()), workspace.get());
      char err[256] = "";
      // The compiled set is built from the same phrases and weight as `p`, so decoding with it
      // should match the positional decode. A null or empty list is accepted (the success checks
      // at the end also create an empty set).
      HotwordsPtr set(quarn_hotwords_create(p.hotwords.data(), static_cast<int>(p.hotwords.size()),
                                            p.hotword_weight, err, sizeof err));
      ASSERT_TRUE(set) << err;
      // A compiled set wins over phrases and weight that would differ.
      const DecodeOptionsPtr by_set = options_of(p);
      // Phrases and weight deliberately unlike `p`'s. If they were used in place of the set, the
      // result would differ from `expected`.
      const char* other[] = {"zebra"};
      quarn_decode_options_set_hotwords(by_set.get(), other, 1);
      quarn_decode_options_set_hotword_weight(by_set.get(), 99.0);
      quarn_decode_options_set_hotword_set(by_set.get(), set.get());
      quarn_decode_options_set_workspace(by_set.get(), workspace.get());
      // The decoders have different column counts, so the noise is made per decoder, with its own
      // `columns`.
      for (const DecoderPtr& d : ds) {
        int frames = 0;
        const int columns = quarn_n_columns(d.get());
        const std::vector<float> spelled = quarn_test::spelled_frames(
            kSentences[round % 6], static_cast<uint32_t>(round), &frames);
        // Forty frames of uniform noise, seeded by `round`, so the comparison also covers input in
        // which no sentence can be read.
        const std::vector<float> noise = noise_frames(static_cast<uint32_t>(round), 40, columns);
        // Binds each matrix (by pointer) together with its frame count, so the same checks run for
        // the spelled frames and for the noise.
        for (const auto& [m, n] : {std::make_pair(&spelled, frames), std::make_pair(&noise, 40)}) {
          const PackedResult expected = decode_positional(d.get(), *m, n, p);
          // The reference decode must succeed first; otherwise every equality below would just
          // compare failures.
          ASSERT_GE(expected.n_beams, 0) << expected.best_text();
          EXPECT_EQ(decode_with(d.get(), *m, n, by_phrases.get()), expected) << "round " << round;
          EXPECT_EQ(decode_with(d.get(), *m, n, by_set.get()), expected) << "round " << round;
          EXPECT_EQ(decode_with(d.get(), *m, n, in_workspace.get()), expected)
              << "round " << round;
          char begin_err[256] = "";
          int code = -1;
          // Streaming with the phrases-only options must give the one-shot result, whatever the
          // piece sizes.
          EXPECT_EQ(streamed(quarn_stream_begin_with_options(d.get(), by_phrases.get(), &code,
                                                             begin_err, sizeof begin_err),
                             d.get(), *m, n, begin_err),
                    expected)
              << "round " << round;
          // The workspace set on these options is not read by streams, so the result must still
          // match.
          EXPECT_EQ(streamed(quarn_stream_begin_with_options(d.get(), in_workspace.get(), &code,
                                                             begin_err, sizeof begin_err),
                             d.get(), *m, n, begin_err),
                    expected)
              << "round " << round;
          // The positional begin takes a compiled set instead of phrases and a weight. Its result
          // must be the same as passing them one by one to `quarn_decode`.
          EXPECT_EQ(streamed(quarn_stream_begin(d.get(), p.beam_width, p.beam_threshold,
                                                p.token_threshold, p.prune_history, set.get(),
                                                begin_err, sizeof begin_err),
                             d.get(), *m, n, begin_err),
                    expected)
              << "round " << round;
          // A stream keeps what it needs: the options, and their hotword
          // set, may go as soon as it has begun.
          HotwordsPtr own_set(quarn_hotwords_create(p.hotwords.data(),
                                                    static_cast<int>(p.hotwords.size()),
                                                    p.hotword_weight, err, sizeof err));
          // These options borrow `own_set`. Both are freed below while the stream `early` is still
          // alive.
          DecodeOptionsPtr own = options_of(p);
          quarn_decode_options_set_hotword_set(own.get(), own_set.get());
          StreamPtr early(quarn_stream_begin_with_options(d.get(), own.get(), &code, begin_err,
                                                          sizeof begin_err));
          // Asserted, because `early` is used after `own` and `own_set` are freed. A null stream
          // there would make the test compare failures.
          ASSERT_TRUE(early) << begin_err;
          // The options go first and then their set. From here on, the stream can rely only on
          // what it copied or kept for itself.
          own.reset();
          own_set.reset();
          // A second stream on the same decoder, whose options are freed right after it begins. It
          // is open at the same time as `early`.
          DecodeOptionsPtr gone = options_of(p);
          StreamPtr late(quarn_stream_begin_with_options(d.get(), gone.get(), &code, begin_err,
                                                         sizeof begin_err));
          gone.reset();
          // `release` hands ownership to `streamed`, which frees the stream. `late` is pushed and
          // finished first, and `early` after it.
          EXPECT_EQ(streamed(late.release(), d.get(), *m, n, begin_err), expected);
          EXPECT_EQ(streamed(early.release(), d.get(), *m, n, begin_err), expected);
        }
      }
    }
  }
}

// The documented defaults are what a fresh object holds, what a null one
// reads as and what a null options argument decodes with.
TEST(DecodeOptions, DefaultsAreTheDocumentedOnes) {
  // A newly created decode options object must read back exactly the documented defaults.
  DecodeOptionsPtr fresh(quarn_decode_options_create());
  ASSERT_TRUE(fresh);
  // The same getters are also run on a null pointer, which must read as the defaults instead of
  // failing.
  for (const quarn_decode_options* o : {static_cast<const quarn_decode_options*>(fresh.get()),
                                        static_cast<const quarn_decode_options*>(nullptr)}) {
    EXPECT_EQ(quarn_decode_options_get_beam_width(o), 100);
    EXPECT_EQ(quarn_decode_options_get_beam_threshold(o), -10.0);
    EXPECT_EQ(quarn_decode_options_get_token_threshold(o), -5.0);
    EXPECT_EQ(quarn_decode_options_get_prune_history(o), 0);
    EXPECT_EQ(quarn_decode_options_get_n_hotwords(o), 0);
    EXPECT_EQ(quarn_decode_options_get_hotword_weight(o), 10.0);
    EXPECT_EQ(quarn_decode_options_get_hotword_set(o), nullptr);
    EXPECT_EQ(quarn_decode_options_get_workspace(o), nullptr);
  }
  // Freeing a null workspace and setting a workspace on null options must both return without
  // effect.
  quarn_workspace_free(nullptr);
  quarn_decode_options_set_workspace(nullptr, nullptr);
  OptionsPtr creation(quarn_options_create());
  for (const quarn_options* o : {static_cast<const quarn_options*>(creation.get()),
                                 static_cast<const quarn_options*>(nullptr)}) {
    // The creation options have defaults of their own, checked the same way for a fresh object and
    // for null.
    EXPECT_EQ(quarn_options_get_lm_weight(o), 0.5);
    EXPECT_EQ(quarn_options_get_word_bonus(o), 1.5);
    EXPECT_EQ(quarn_options_get_unknown_word_score(o), -10.0);
    EXPECT_EQ(quarn_options_get_sentence_boundaries(o), 1);
  }
  // What is set is what is read back and used.
  const char* phrases[] = {"god", nullptr, "light"};
  // Three entries, one of them null: only the two non-null phrases are counted.
  quarn_decode_options_set_hotwords(fresh.get(), phrases, 3);
  EXPECT_EQ(quarn_decode_options_get_n_hotwords(fresh.get()), 2);
  // A null array with a positive count leaves no hotwords, rather than reading from the null
  // pointer.
  quarn_decode_options_set_hotwords(fresh.get(), nullptr, 5);
  EXPECT_EQ(quarn_decode_options_get_n_hotwords(fresh.get()), 0);
  // Any non-zero `prune_history` is stored as 1, so 7 reads back as 1.
  quarn_decode_options_set_prune_history(fresh.get(), 7);
  EXPECT_EQ(quarn_decode_options_get_prune_history(fresh.get()), 1);
  quarn_options_set_sentence_boundaries(creation.get(), 0);
  quarn_options_set_lm_weight(creation.get(), 0.25);
  EXPECT_EQ(quarn_options_get_sentence_boundaries(creation.get()), 0);
  EXPECT_EQ(quarn_options_get_lm_weight(creation.get()), 0.25);

  // Each decoder must decode with null options exactly as with an untouched options object, and
  // both as with the default positional arguments.
  const std::vector<DecoderPtr> ds = decoders();
  for (const DecoderPtr& d : ds) {
    int frames = 0;
    const std::vector<float> m = quarn_test::spelled_frames("let there be light", 4, &frames);
    // The documented defaults written out positionally, the same values as the getters checked
    // above.
    const Positional defaults{100, -10.0, -5.0, 0, 10.0, {}};
    DecodeOptionsPtr untouched(quarn_decode_options_create());
    EXPECT_EQ(decode_with(d.get(), m, frames, nullptr), decode_positional(d.get(), m, frames, defaults));
    EXPECT_EQ(decode_with(d.get(), m, frames, untouched.get()),
              decode_positional(d.get(), m, frames, defaults));
  }
  // A sharing decoder given creation options scores with their model
  // settings, as the positional function does.
  DecoderPtr base = std::move(decoders()[1]);
  char err[256] = "";
  int code = -1;
  // A null options argument must give the default model settings and still report `QUARN_OK`.
  DecoderPtr by_default(
      quarn_create_sharing_model_with_options(base.get(), nullptr, &code, err, sizeof err));
  ASSERT_TRUE(by_default) << err;
  EXPECT_EQ(code, QUARN_OK);
  DecoderPtr by_set(
      quarn_create_sharing_model_with_options(base.get(), creation.get(), &code, err, sizeof err));
  ASSERT_TRUE(by_set) << err;
  // The positional defaults 0.5, 1.5, -10.0 and 1 match the creation-option defaults checked
  // above.
  DecoderPtr positional_default(quarn_create_sharing_model(base.get(), 0.5, 1.5, -10.0, 1, err, sizeof err));
  // The 0.25 weight and 0 sentence boundaries mirror what was set on `creation`, with its other
  // two fields at their defaults.
  DecoderPtr positional_set(quarn_create_sharing_model(base.get(), 0.25, 1.5, -10.0, 0, err, sizeof err));
  int frames = 0;
  const std::vector<float> m = quarn_test::spelled_frames("god saw the light", 9, &frames);
  EXPECT_EQ(decode_with(by_default.get(), m, frames, nullptr),
            decode_with(positional_default.get(), m, frames, nullptr));
  EXPECT_EQ(decode_with(by_set.get(), m, frames, nullptr),
            decode_with(positional_set.get(), m, frames, nullptr));
  // The two settings must give different results; otherwise the equalities above could not tell
  // the option values apart.
  EXPECT_NE(decode_with(by_set.get(), m, frames, nullptr),
            decode_with(by_default.get(), m, frames, nullptr));
}

// One options object, set once, read by decodes and stream starts on
// several threads at once (run under TSan too).
TEST(DecodeOptions, OneObjectServesManyThreadsAtOnce) {
  const std::vector<DecoderPtr> ds = decoders();
  // The language-model decoder, so the shared options meet the costlier scoring path.
  const quarn_decoder* d = ds[1].get();
  const char* phrases[] = {"light", "zebra", "the earth"};
  // All fields differ from the defaults, and the hotwords include a phrase outside the sentences
  // ("zebra").
  Positional p{12, -20.0, -7.0, 1, 4.0, {phrases, phrases + 3}};
  // Set once here and only read from then on. The threads read it through `get()` while it is
  // alive, and the threads are joined before it is freed.
  const DecodeOptionsPtr shared = options_of(p);
  constexpr int kThreads = 4;
  std::vector<std::vector<float>> matrices;
  std::vector<int> frames(std::size(kSentences));
  std::vector<PackedResult> expected;
  // All expected results are computed one at a time, before any thread starts, so they do not
  // depend on concurrency.
  for (std::size_t i = 0; i < std::size(kSentences); ++i) {
    matrices.push_back(quarn_test::spelled_frames(kSentences[i], 50 + static_cast<uint32_t>(i),
                                                  &frames[i]));
    expected.push_back(decode_positional(d, matrices[i], frames[i], p));
  }
  // One result list per thread. Only thread `t` writes `got[t]`, so the lists need no lock.
  std::vector<std::vector<PackedResult>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop variable changes while the threads run. Everything
    // else is captured by reference and outlives the join below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < matrices.size(); ++i) {
          char err[256] = "";
          int code = -1;
          // The parity of `t + round + i` alternates between one-shot decodes and streams, so the
          // same options object is read both ways at once. For a given `round` and `i`, threads 0
          // and 2 take one path and threads 1 and 3 take the other.
          if ((t + round + static_cast<int>(i)) % 2 == 0) {
            got[t].push_back(pack_or_failure(quarn_decode_with_options(d, matrices[i].data(), frames[i],
                                                              quarn_n_columns(d), shared.get(),
                                                              &code, err, sizeof err),
                                    err));
          } else {
            got[t].push_back(streamed(quarn_stream_begin_with_options(d, shared.get(), &code, err,
                                                                      sizeof err),
                                      d, matrices[i], frames[i], err));
          }
        }
      }
    });
  }
  // All threads are joined before `got` is read and before `shared` goes out of scope.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    // Each thread makes 3 rounds of 6 calls, 18 results in all.
    ASSERT_EQ(got[t].size(), 3 * matrices.size());
    // Results are appended round by round, sentence by sentence, so call `k` decoded sentence `k %
    // 6`.
    for (std::size_t k = 0; k < got[t].size(); ++k)
      EXPECT_EQ(got[t][k], expected[k % matrices.size()]) << "thread " << t << " call " << k;
  }
}

// ---------------------------------------------------------------- codes

std::string write_file(const std::string& name, const std::string& content) {
  // The file lives under the test framework's temporary directory, with `name` appended to it
  // directly.
  const std::string path = ::testing::TempDir() + name;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before its path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Each case fails once through the coded function and once through the earlier one. It must report
// its code, a message beginning with the expected text, and the same full message from both.
TEST(ErrorCodes, EveryFailureHasItsCodeBesideTheEarlierMessage) {
  const std::vector<DecoderPtr> ds = decoders();
  // Relies on the order from `decoders()`: index 0 has no language model, index 1 has one.
  const quarn_decoder* plain = ds[0].get();
  const quarn_decoder* with_lm = ds[1].get();
  const int n = quarn_n_columns(plain);
  // A single frame of `n` columns, all -1. It is the matrix for every decode and push case, so
  // only the argument under test is wrong.
  const std::vector<float> row(static_cast<std::size_t>(n), -1.0f);
  const std::vector<const char*> labels = quarn_test::character_labels();
  const int n_labels = static_cast<int>(labels.size());
  // A file that exists but is not a model, so loading it fails differently from a missing path.
  const std::string bad_model = write_file("quarn_not_a_model.arpa", "this is no model\n");
  // NaN is rejected where a finite number is required (language model weight, word bonus).
  const double nan = std::numeric_limits<double>::quiet_NaN();

  // A failing call through the function with a code, and (when there is
  // one) the same failure through the earlier function without it.
  using Coded = std::function<bool(int* code, char* err, int err_len)>;
  using Earlier = std::function<bool(char* err, int err_len)>;
  using Calls = std::pair<Coded, Earlier>;
  // One failing case: its label, the two calls, the expected code, and the expected start of the
  // message.
  struct Case {
    const char* name;
    Calls calls;
    int code;
    std::string message;  // a prefix for messages naming a path
  };
  // Pairs a coded and an earlier creation call that use the same labels and the same option setup.
  // `ls` and `configure` are copied into each closure, so the returned pair does not refer to
  // locals.
  auto create = [&](std::vector<const char*> ls, std::function<void(quarn_options*)> configure) {
    return Calls(
        Coded([=](int* code, char* err, int len) {
          // Each call makes its own fresh options, so running the coded call first cannot change
          // what the earlier call sees.
          OptionsPtr o(quarn_options_create());
          configure(o.get());
          DecoderPtr d(quarn_create_with_options_v2(ls.data(), static_cast<int>(ls.size()),
                                                    o.get(), code, err, len));
          // True only on success. A decoder that is made is freed when `d` goes out of scope.
          return d != nullptr;
        }),
        Earlier([=](char* err, int len) {
          OptionsPtr o(quarn_options_create());
          configure(o.get());
          DecoderPtr d(quarn_create_with_options(ls.data(), static_cast<int>(ls.size()), o.get(),
                                                 err, len));
          return d != nullptr;
        }));
  };
  auto no_options = [](quarn_options*) {};
  // A null pointer among the labels.
  const auto null_label = create({"", nullptr, "a"}, no_options);
  // Label "a" occurs twice.
  const auto duplicates = create({"", "a", "a"}, no_options);
  // A label starting with `##`.
  const auto hashes = create({"", "a", "##b"}, no_options);
  // The blank is set to column 0, which holds "x", while column 1 is the empty label.
  const auto empty_beside_blank =
      create({"x", "", "a"}, [](quarn_options* o) { quarn_options_set_blank(o, 0); });
  // 99 is at least the number of labels, so the blank column is out of range.
  const auto blank_range = create(labels, [](quarn_options* o) { quarn_options_set_blank(o, 99); });
  const auto weight = create(labels, [=](quarn_options* o) { quarn_options_set_lm_weight(o, nan); });
  // A word list is set with no language model path.
  const auto words_alone = create(labels, [](quarn_options* o) {
    static const char* w[] = {"a"};
    quarn_options_set_words(o, w, 1);
  });
  const auto closed_alone =
      create(labels, [](quarn_options* o) { quarn_options_set_closed_vocabulary(o, 1); });
  const auto read_whole =
      create(labels, [](quarn_options* o) { quarn_options_set_lm_read_whole(o, 1); });
  // 3 is not in the accepted set 0, 1, 2, 4, 5, 6 named by the expected message.
  const auto form = create(labels, [](quarn_options* o) { quarn_options_set_model_words(o, 3); });
  // A valid form, but with no model to apply it to.
  const auto form_alone = create(labels, [](quarn_options* o) {
    quarn_options_set_model_words(o, QUARN_MODEL_WORDS_LOWER_CASE);
  });
  // A path that does not exist. The expected message ends at ": " because the loader's own reason
  // follows it.
  const auto missing_model = create(
      labels, [](quarn_options* o) { quarn_options_set_lm_path(o, "/nonexistent/model.arpa"); });
  const auto garbled_model =
      create(labels, [=](quarn_options* o) { quarn_options_set_lm_path(o, bad_model.c_str()); });

  // Calls of functions that make a handle, failing when they make none
  // (one they make is freed at once).
  auto making = [](auto coded, auto earlier) {
    // The handle wrapper frees whatever was made, and only whether it is null counts.
    return Calls(
        Coded([=](int* code, char* err, int len) { return coded(code, err, len) != nullptr; }),
        Earlier([=](char* err, int len) { return earlier(err, len) != nullptr; }));
  };
  // Options left at their defaults except the beam width, so each decode case varies one argument.
  auto beam_options = [](int beam_width) {
    DecodeOptionsPtr o(quarn_decode_options_create());
    quarn_decode_options_set_beam_width(o.get(), beam_width);
    return o;
  };

  // Both calls get the same decoder, matrix, frame count, column count and beam width. The
  // positional call fills the other arguments with the defaults, so it matches `beam_options`.
  auto decode = [&](const quarn_decoder* d, const float* m, int frames, int columns,
                    int beam_width) {
    return making(
        [=](int* code, char* err, int len) {
          const DecodeOptionsPtr o = beam_options(beam_width);
          return ResultPtr(quarn_decode_with_options(d, m, frames, columns, o.get(), code, err, len));
        },
        [=](char* err, int len) {
          return ResultPtr(quarn_decode(d, m, frames, columns, beam_width, -10.0, -5.0, 0, 10.0,
                                        nullptr, 0, err, len));
        });
  };
  // Each of these five cases breaks exactly one argument of an otherwise valid decode on `plain`.
  const auto null_decoder = decode(nullptr, row.data(), 1, n, 4);
  const auto null_logits = decode(plain, nullptr, 1, n, 4);
  const auto no_frames = decode(plain, row.data(), 0, n, 4);
  const auto columns = decode(plain, row.data(), 1, n + 1, 4);
  const auto beam = decode(plain, row.data(), 1, n, 0);

  // Stream begins with a given decoder and beam width; the positional call uses defaults and no
  // hotword set.
  auto begin = [&](const quarn_decoder* d, int beam_width) {
    return making(
        [=](int* code, char* err, int len) {
          const DecodeOptionsPtr o = beam_options(beam_width);
          return StreamPtr(quarn_stream_begin_with_options(d, o.get(), code, err, len));
        },
        [=](char* err, int len) {
          return StreamPtr(quarn_stream_begin(d, beam_width, -10.0, -5.0, 0, nullptr, err, len));
        });
  };
  const auto begin_null = begin(nullptr, 4);
  const auto begin_beam = begin(plain, 0);

  // Sharing calls with a given base decoder and word bonus. The positional call passes the other
  // three model settings at their defaults.
  auto share = [&](const quarn_decoder* base, double bonus) {
    return making(
        [=](int* code, char* err, int len) {
          OptionsPtr o(quarn_options_create());
          quarn_options_set_word_bonus(o.get(), bonus);
          return DecoderPtr(quarn_create_sharing_model_with_options(base, o.get(), code, err, len));
        },
        [=](char* err, int len) {
          return DecoderPtr(quarn_create_sharing_model(base, 0.5, bonus, -10.0, 1, err, len));
        });
  };
  const auto share_null = share(nullptr, 1.0);
  const auto share_no_model = share(plain, 1.0);
  // The base has a model here, so only the NaN bonus is wrong.
  const auto share_bonus = share(with_lm, nan);

  // Stream calls in a given state: fresh (no frames), after one frame,
  // finished; `push` frames of `columns` columns from `logits`.
  enum class State { kFresh, kOneFrame, kFinished, kNull };
  // Builds a stream on `plain` in the asked-for state. Errors are ignored here (null buffer, size
  // 0) because these setup calls are valid.
  auto stream_at = [=](State state) {
    if (state == State::kNull) return StreamPtr();
    StreamPtr s(quarn_stream_begin(plain, 4, -10.0, -5.0, 0, nullptr, nullptr, 0));
    // Both `kOneFrame` and `kFinished` get one frame, so finishing succeeds and the finished state
    // is reached.
    if (state != State::kFresh) quarn_stream_push(s.get(), row.data(), 1, n, nullptr, 0);
    // The result of the finishing call is freed at once; only the stream's finished state is
    // wanted.
    if (state == State::kFinished)
      quarn_result_free(quarn_stream_finish(s.get(), nullptr, 0));
    return s;
  };
  // One call on a stream in a given state, through both functions.
  using CodedOnStream = std::function<bool(quarn_stream*, int* code, char* err, int err_len)>;
  using EarlierOnStream = std::function<bool(quarn_stream*, char* err, int err_len)>;
  // Each call builds its own stream in `state`, so the coded and the earlier call start from the
  // same situation, and the first failure cannot affect the second.
  auto on_stream = [=](State state, CodedOnStream coded, EarlierOnStream earlier) {
    return Calls(Coded([=](int* code, char* err, int len) {
                   StreamPtr s = stream_at(state);
                   return coded(s.get(), code, err, len);
                 }),
                 Earlier([=](char* err, int len) {
                   StreamPtr s = stream_at(state);
                   return earlier(s.get(), err, len);
                 }));
  };
  // A push through both functions. Both return 0 on success, so the pair reports true only if the
  // push succeeded.
  auto push = [=](State state, const float* m, int frames, int columns) {
    return on_stream(
        state,
        [=](quarn_stream* s, int* code, char* err, int len) {
          // Success is a return of 0, as for the earlier push.
          return quarn_stream_push_v2(s, m, frames, columns, code, err, len) == 0;
        },
        [=](quarn_stream* s, char* err, int len) {
          return quarn_stream_push(s, m, frames, columns, err, len) == 0;
        });
  };
  // quarn_stream_best or quarn_stream_finish: a call returning a result.
  auto result_of = [=](State state, auto coded, auto earlier) {
    // `auto` parameters let the function names below be passed in directly. Results that are made
    // are freed through `ResultPtr`.
    return on_stream(
        state,
        [=](quarn_stream* s, int* code, char* err, int len) {
          return ResultPtr(coded(s, code, err, len)) != nullptr;
        },
        [=](quarn_stream* s, char* err, int len) {
          return ResultPtr(earlier(s, err, len)) != nullptr;
        });
  };
  // The current best result without finishing.
  auto best = [=](State state) {
    return result_of(state, quarn_stream_best_v2, quarn_stream_best);
  };
  auto finish = [=](State state) {
    return result_of(state, quarn_stream_finish_v2, quarn_stream_finish);
  };
  // A push on no stream, a finished stream, a negative count, null logits, and one column too few.
  const auto push_null = push(State::kNull, row.data(), 1, n);
  const auto push_finished = push(State::kFinished, row.data(), 1, n);
  const auto push_negative = push(State::kFresh, row.data(), -1, n);
  const auto push_null_logits = push(State::kFresh, nullptr, 1, n);
  const auto push_columns = push(State::kFresh, row.data(), 1, n - 1);
  // Checked before any row is read: the single row is never overrun.
  const auto push_too_many = push(State::kOneFrame, row.data(), INT_MAX, n);
  // Asking for the best result fails on a null stream and on a finished stream.
  const auto best_null = best(State::kNull);
  const auto best_finished = best(State::kFinished);
  const auto finish_null = finish(State::kNull);
  // A fresh stream has no frames, so finishing it fails with the same message as a decode given
  // zero frames.
  const auto finish_empty = finish(State::kFresh);
  const auto finish_finished = finish(State::kFinished);

  // Both counts appear in the message. With `n` = 30, for example, it reads "logits have 31
  // columns, vocabulary needs 30".
  const std::string columns_message =
      "logits have " + std::to_string(n + 1) + " columns, vocabulary needs " + std::to_string(n);
  const std::string push_columns_message =
      "logits have " + std::to_string(n - 1) + " columns, vocabulary needs " + std::to_string(n);
  // The cases cover creation, sharing, decoding, beginning, pushing, best results and finishing.
  // Argument errors expect `QUARN_ERR_ARGUMENT`, bad label sets and the frame-count limit expect
  // `QUARN_ERR_INPUT`, and model files that cannot be loaded expect `QUARN_ERR_MODEL_FILE`.
  const std::vector<Case> cases = {
      {"no labels",
       Calls(
           [&](int* code, char* err, int len) {
             return quarn_create_with_options_v2(nullptr, 3, nullptr, code, err, len) != nullptr;
           },
           [&](char* err, int len) {
             return quarn_create_with_options(nullptr, 3, nullptr, err, len) != nullptr;
           }),
       QUARN_ERR_ARGUMENT, "no labels given"},
      {"null label", null_label, QUARN_ERR_ARGUMENT, "null label"},
      {"blank out of range", blank_range, QUARN_ERR_ARGUMENT,
       "blank column 99 is out of range for " + std::to_string(n_labels) + " labels"},
      {"weight", weight, QUARN_ERR_ARGUMENT,
       "lm_weight must be a finite number"},
      {"words alone", words_alone, QUARN_ERR_ARGUMENT,
       "a word list needs a language model path"},
      {"closed alone", closed_alone, QUARN_ERR_ARGUMENT,
       "a closed vocabulary needs a word list or a language model path"},
      {"read whole alone", read_whole, QUARN_ERR_ARGUMENT,
       "reading the model whole needs a language model path"},
      {"unknown form", form, QUARN_ERR_ARGUMENT,
       "model_words must be 0, 1, 2, 4, 5 or 6"},
      {"form alone", form_alone, QUARN_ERR_ARGUMENT,
       "model words need a language model path"},
      {"duplicates", duplicates, QUARN_ERR_INPUT,
       "vocabulary contains duplicate labels"},
      {"## pieces", hashes, QUARN_ERR_INPUT,
       "'##'-style sub-word vocabularies are not supported"},
      {"empty beside blank", empty_beside_blank,
       QUARN_ERR_INPUT, "label 1 is empty, but the blank is column 0"},
      {"missing model", missing_model, QUARN_ERR_MODEL_FILE,
       "could not load language model /nonexistent/model.arpa: "},
      {"garbled model", garbled_model, QUARN_ERR_MODEL_FILE,
       "could not load language model " + bad_model + ": "},
      {"share null", share_null, QUARN_ERR_ARGUMENT, "null decoder"},
      {"share without model", share_no_model, QUARN_ERR_ARGUMENT,
       "the decoder has no language model to share"},
      {"share bonus", share_bonus, QUARN_ERR_ARGUMENT,
       "word_bonus must be a finite number"},
      {"decode null decoder", null_decoder, QUARN_ERR_ARGUMENT,
       "null decoder or logits"},
      {"decode null logits", null_logits, QUARN_ERR_ARGUMENT,
       "null decoder or logits"},
      {"decode no frames", no_frames, QUARN_ERR_ARGUMENT,
       "no frames to decode"},
      {"decode columns", columns, QUARN_ERR_ARGUMENT, columns_message},
      {"decode beam width", beam, QUARN_ERR_ARGUMENT,
       "beam_width must be positive"},
      {"begin null", begin_null, QUARN_ERR_ARGUMENT, "null decoder"},
      {"begin beam width", begin_beam, QUARN_ERR_ARGUMENT,
       "beam_width must be positive"},
      {"push null", push_null, QUARN_ERR_ARGUMENT, "null stream"},
      {"push finished", push_finished, QUARN_ERR_ARGUMENT,
       "the stream is finished"},
      {"push negative", push_negative, QUARN_ERR_ARGUMENT,
       "negative frame count"},
      {"push null logits", push_null_logits, QUARN_ERR_ARGUMENT,
       "null logits"},
      {"push columns", push_columns, QUARN_ERR_ARGUMENT,
       push_columns_message},
      {"push too many", push_too_many, QUARN_ERR_INPUT,
       "too many frames for one stream"},
      {"best null", best_null, QUARN_ERR_ARGUMENT, "null stream"},
      {"best finished", best_finished, QUARN_ERR_ARGUMENT,
       "the stream is finished"},
      {"finish null", finish_null, QUARN_ERR_ARGUMENT, "null stream"},
      {"finish empty", finish_empty, QUARN_ERR_ARGUMENT,
       "no frames to decode"},
      {"finish finished", finish_finished, QUARN_ERR_ARGUMENT,
       "the stream is finished"},
  };
  // Every case gets fresh buffers and a code of -1, so each check sees only what that call wrote.
  for (const Case& c : cases) {
    // "unchanged" shows in the failure output if a call writes no message.
    char err[512] = "unchanged";
    int code = -1;
    // The pair returns true on success, so every case must return false.
    EXPECT_FALSE(c.calls.first(&code, err, sizeof err)) << c.name;
    EXPECT_EQ(code, c.code) << c.name << ": " << err;
    // A prefix match, so messages that end in a loader's reason still pass. A shorter message just
    // compares unequal.
    EXPECT_EQ(std::string(err).substr(0, c.message.size()), c.message) << c.name;
    char earlier[512] = "unchanged";
    // The earlier function must fail too, with exactly the same full message, including any text
    // after a path.
    EXPECT_FALSE(c.calls.second(earlier, sizeof earlier)) << c.name;
    // Whole-string equality: the code is reported beside the message and leaves the text
    // unchanged.
    EXPECT_STREQ(earlier, err) << c.name;
    // A null code is allowed, and the message is the same without it.
    char uncoded[512] = "unchanged";
    // Fails with no code pointer and writes the same message again.
    EXPECT_FALSE(c.calls.first(nullptr, uncoded, sizeof uncoded)) << c.name;
    EXPECT_STREQ(uncoded, err) << c.name;
  }

  // Success writes QUARN_OK over whatever the code held, and leaves the
  // error buffer alone.
  char err[64] = "unchanged";
  int code = -1;
  // An empty hotword list is valid and still produces a set.
  HotwordsPtr set(quarn_hotwords_create_v2(nullptr, 0, 1.0, &code, err, sizeof err));
  EXPECT_TRUE(set);
  EXPECT_EQ(code, QUARN_OK);
  code = -1;
  // Null creation options mean the defaults, as for the other creation function.
  DecoderPtr d(quarn_create_with_options_v2(labels.data(), n_labels, nullptr, &code, err,
                                            sizeof err));
  EXPECT_TRUE(d);
  EXPECT_EQ(code, QUARN_OK);
  code = -1;
  // Null decode options begin a stream with the defaults.
  StreamPtr s(quarn_stream_begin_with_options(plain, nullptr, &code, err, sizeof err));
  EXPECT_EQ(code, QUARN_OK);
  code = -1;
  // One valid frame on the fresh stream returns 0.
  EXPECT_EQ(quarn_stream_push_v2(s.get(), row.data(), 1, n, &code, err, sizeof err), 0);
  EXPECT_EQ(code, QUARN_OK);
  code = -1;
  // After one frame, a best result is available.
  ResultPtr r(quarn_stream_best_v2(s.get(), &code, err, sizeof err));
  EXPECT_TRUE(r);
  EXPECT_EQ(code, QUARN_OK);
  // `err` was shared by all five successful calls, so none of them wrote to it.
  EXPECT_STREQ(err, "unchanged");
}

}  // namespace
