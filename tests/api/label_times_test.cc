// Label times through the C interface: asked for by a decode option, they
// change no other byte of a result (with or without a language model,
// one-shot or streamed), they are read back by measuring then packing, and
// every bad call is refused with a message and a code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/handles.h"
#include "api/packed_result.h"
#include "quarn.h"
#include "test_data.h"

namespace {

using quarn_test::DecodeOptionsPtr;
using quarn_test::DecoderPtr;
using quarn_test::OptionsPtr;
using quarn_test::PackedResult;
using quarn_test::ResultPtr;
using quarn_test::StreamPtr;

// The labels of every beam are laid end to end: counts holds one entry per beam, and columns,
// first and last hold one entry per label, giving its label column and its first and last frame.
struct Labels {
  std::vector<int> counts, columns, first, last;
};

// Measures first with quarn_result_label_sizes, then sizes the vectors and fills them with
// quarn_result_pack_labels, because the pack call needs buffers already large enough. Each failing
// call is recorded as a test failure, with the returned message attached.
Labels read_labels(const quarn_result* result) {
  Labels l;
  int n_beams = 0, n_labels = -1, code = -1;
  char err[200] = "";
  // The beam count comes from quarn_sizes because counts needs one slot per beam, while
  // label_sizes only reports the total number of labels.
  quarn_sizes(result, &n_beams, nullptr, nullptr);
  EXPECT_EQ(quarn_result_label_sizes(result, &n_labels, &code, err, sizeof err), 0) << err;
  EXPECT_EQ(code, QUARN_OK);
  // Every slot starts at -1, so an entry the pack call leaves unwritten cannot pass for a real
  // column or frame in the later comparisons.
  l.counts.assign(static_cast<std::size_t>(n_beams), -1);
  l.columns.assign(static_cast<std::size_t>(n_labels), -1);
  l.first.assign(static_cast<std::size_t>(n_labels), -1);
  l.last.assign(static_cast<std::size_t>(n_labels), -1);
  EXPECT_EQ(quarn_result_pack_labels(result, l.counts.data(), l.columns.data(), l.first.data(),
                                     l.last.data(), &code, err, sizeof err),
            0)
      << err;
  EXPECT_EQ(code, QUARN_OK);
  return l;
}

// Builds a decoder over the character labels, loading the tiny 3-gram model only when with_model
// is set. A failed build is recorded and returns null, which is why callers assert on the result.
DecoderPtr make_decoder(bool with_model) {
  const std::vector<const char*> labels = quarn_test::character_labels();
  OptionsPtr o(quarn_options_create());
  const std::string path = quarn_test::repo_data("lm/tiny_3gram.arpa");
  if (with_model) quarn_options_set_lm_path(o.get(), path.c_str());
  char err[200] = "";
  int code = -1;
  DecoderPtr d(quarn_create_with_options_v2(labels.data(), static_cast<int>(labels.size()),
                                            o.get(), &code, err, sizeof err));
  EXPECT_NE(d, nullptr) << err;
  return d;
}

// With and without a model: the packed result is the same bit for bit with
// label times asked for; each beam's labels spell its text and bound its
// word spans; a stream in uneven pieces gives the same labels.
TEST(LabelTimesInterface, ChangeNothingElseAndMatchTextSpansAndStreams) {
  // Each check below runs once without a language model and once with one, because label times
  // must hold in both searches.
  for (bool with_model : {false, true}) {
    SCOPED_TRACE(with_model ? "with a model" : "without a model");
    DecoderPtr d = make_decoder(with_model);
    ASSERT_NE(d, nullptr);
    const int columns = quarn_n_columns(d.get());
    const std::vector<const char*> labels = quarn_test::character_labels();
    for (uint32_t seed : {3u, 4u}) {
      int n = 0;
      const std::vector<float> m = quarn_test::spelled_frames("let there be light", seed, &n);
      DecodeOptionsPtr off(quarn_decode_options_create());
      DecodeOptionsPtr on(quarn_decode_options_create());
      quarn_decode_options_set_beam_width(off.get(), 12);
      quarn_decode_options_set_beam_width(on.get(), 12);
      // A value of 7 reads back as 1, so any nonzero value is expected to turn label times on.
      quarn_decode_options_set_label_times(on.get(), 7);
      EXPECT_EQ(quarn_decode_options_get_label_times(on.get()), 1);
      EXPECT_EQ(quarn_decode_options_get_label_times(off.get()), 0);
      int code = -1;
      char err[200] = "";
      ResultPtr plain(quarn_decode_with_options(d.get(), m.data(), n, columns, off.get(), &code,
                                                err, sizeof err));
      ResultPtr timed(quarn_decode_with_options(d.get(), m.data(), n, columns, on.get(), &code,
                                                err, sizeof err));
      ASSERT_NE(timed, nullptr) << err;
      const PackedResult packed = quarn_test::pack_result(timed.get());
      // The one-shot results with and without label times must pack to the same bytes, which shows
      // the option adds labels and changes nothing else.
      EXPECT_TRUE(packed == quarn_test::pack_result(plain.get()));
      const Labels l = read_labels(timed.get());
      // at walks the flattened label arrays across all beams, and pair walks the word span pairs
      // in packed.pairs, which are also laid out beam after beam.
      std::size_t at = 0, pair = 0;
      const char* text = packed.texts.data();
      for (int b = 0; b < packed.n_beams; ++b) {
        std::string spelled;
        std::vector<int> starts, ends;
        bool in_word = false;
        for (int i = 0; i < l.counts[static_cast<std::size_t>(b)]; ++i, ++at) {
          // Within a beam, each label spans at least one frame, ends inside the input, and starts
          // after the previous label ends, so labels never overlap.
          ASSERT_LE(l.first[at], l.last[at]);
          ASSERT_LT(l.last[at], n);
          if (i > 0) {
            ASSERT_LT(l.last[at - 1], l.first[at]);
          }
          const char* label = labels[static_cast<std::size_t>(l.columns[at])];
          // A space closes the current word and adds at most one space to spelled. Repeated spaces
          // therefore collapse into one, no space is added at the start, and a trailing space is
          // trimmed after the loop.
          if (std::strcmp(label, " ") == 0) {
            in_word = false;
            if (!spelled.empty() && spelled.back() != ' ') spelled += ' ';
            continue;
          }
          spelled += label;
          // The first letter after a space opens a word span at its first frame, and each later
          // letter moves the end to one past its last frame. For letters at frames 2–3 and 5, the
          // span is [2, 6).
          if (!in_word) starts.push_back(l.first[at]), ends.push_back(0);
          ends.back() = l.last[at] + 1;
          in_word = true;
        }
        while (!spelled.empty() && spelled.back() == ' ') spelled.pop_back();
        EXPECT_EQ(spelled, text) << "beam " << b;
        // The words rebuilt from the labels must match the beam's word count, one span per word.
        ASSERT_EQ(static_cast<int>(starts.size()), packed.counts[static_cast<std::size_t>(b)]);
        for (std::size_t w = 0; w < starts.size(); ++w, ++pair) {
          EXPECT_EQ(starts[w], packed.pairs[2 * pair]);
          EXPECT_EQ(ends[w], packed.pairs[2 * pair + 1]);
        }
        // packed.texts holds the beam texts back to back, each followed by a NUL byte, so this
        // line steps to the next beam's text.
        text += std::strlen(text) + 1;
      }
      // The stream, pushed in pieces of 5 frames.
      StreamPtr s(quarn_stream_begin_with_options(d.get(), on.get(), &code, err, sizeof err));
      ASSERT_NE(s, nullptr) << err;
      // The last piece is shorter when n is not a multiple of 5; for example, n = 23 is pushed as
      // 5, 5, 5, 5 and 3 frames.
      for (int t = 0; t < n; t += 5) {
        ASSERT_EQ(quarn_stream_push_v2(s.get(), m.data() + static_cast<std::size_t>(t) * columns,
                                       std::min(5, n - t), columns, &code, err, sizeof err),
                  0)
            << err;
        // The best result after each push must already carry label times, not only the finished
        // result.
        ResultPtr best(quarn_stream_best_v2(s.get(), &code, err, sizeof err));
        ASSERT_NE(best, nullptr) << err;
        int n_best = -1;
        EXPECT_EQ(quarn_result_label_sizes(best.get(), &n_best, &code, err, sizeof err), 0);
        EXPECT_GT(n_best, 0);
      }
      ResultPtr streamed(quarn_stream_finish_v2(s.get(), &code, err, sizeof err));
      ASSERT_NE(streamed, nullptr) << err;
      // The finished stream must match the one-shot decode byte for byte and label for label.
      EXPECT_TRUE(quarn_test::pack_result(streamed.get()) == packed);
      const Labels ls = read_labels(streamed.get());
      EXPECT_EQ(ls.counts, l.counts);
      EXPECT_EQ(ls.columns, l.columns);
      EXPECT_EQ(ls.first, l.first);
      EXPECT_EQ(ls.last, l.last);
    }
  }
}

// Refusals: a null result, a result decoded without label times (one-shot,
// positional or streamed), each with its message and code, writing nothing.
TEST(LabelTimesInterface, RefusesResultsWithoutLabelTimes) {
  DecoderPtr d = make_decoder(false);
  ASSERT_NE(d, nullptr);
  const int columns = quarn_n_columns(d.get());
  int n = 0;
  const std::vector<float> m = quarn_test::spelled_frames("god", 1, &n);
  char err[200] = "";
  // The positional call takes no decode options, so its result never has label times.
  ResultPtr positional(quarn_decode(d.get(), m.data(), n, columns, 4, -10.0, -5.0, 0, 0.0,
                                    nullptr, 0, err, sizeof err));
  ResultPtr with_defaults(
      quarn_decode_with_options(d.get(), m.data(), n, columns, nullptr, nullptr, err, sizeof err));
  // Null options and a null code pointer: the stream uses default options, which leave label times
  // off.
  StreamPtr s(quarn_stream_begin_with_options(d.get(), nullptr, nullptr, err, sizeof err));
  ASSERT_EQ(quarn_stream_push_v2(s.get(), m.data(), n, columns, nullptr, err, sizeof err), 0);
  ResultPtr streamed(quarn_stream_finish_v2(s.get(), nullptr, err, sizeof err));
  // All three results must exist, or the refusals below would not be testing results that lack
  // label times.
  ASSERT_TRUE(positional && with_defaults && streamed);
  struct Case {
    const char* what;
    const quarn_result* result;
    const char* message;
  };
  const char* const kWithout =
      "the result was decoded without label times (see quarn_decode_options_set_label_times)";
  const Case cases[] = {
      {"null", nullptr, "null result"},
      {"positional", positional.get(), kWithout},
      {"default options", with_defaults.get(), kWithout},
      {"stream", streamed.get(), kWithout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 42 sentinels must survive each refusal, which shows a refused call writes nothing to its
    // outputs.
    int n_labels = 42, code = -1, count = 42;
    char message[200] = "";
    EXPECT_EQ(quarn_result_label_sizes(c.result, &n_labels, &code, message, sizeof message), -1);
    EXPECT_STREQ(message, c.message);
    EXPECT_EQ(code, QUARN_ERR_ARGUMENT);
    EXPECT_EQ(n_labels, 42);
    // Code and message are reset so the second call's refusal is checked on its own output, not on
    // what the first call left behind.
    code = -1;
    std::memset(message, 0, sizeof message);
    EXPECT_EQ(quarn_result_pack_labels(c.result, &count, nullptr, nullptr, nullptr, &code, message,
                                       sizeof message),
              -1);
    EXPECT_STREQ(message, c.message);
    EXPECT_EQ(code, QUARN_ERR_ARGUMENT);
    EXPECT_EQ(count, 42);
    // No code pointer and no buffer: still refused, nothing crashes.
    EXPECT_EQ(quarn_result_label_sizes(c.result, nullptr, nullptr, nullptr, 0), -1);
  }
  // A getter and a setter given NULL.
  quarn_decode_options_set_label_times(nullptr, 1);
  // A null options handle reads as label times off.
  EXPECT_EQ(quarn_decode_options_get_label_times(nullptr), 0);
}

}  // namespace
