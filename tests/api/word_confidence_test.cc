// Word confidences through the C interface: one per word span, in [0, 1],
// the same from a stream, nothing else changed; refused with a code for a
// result decoded without them.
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
using quarn_test::ResultPtr;
using quarn_test::StreamPtr;

std::vector<double> confidences(const quarn_result* result) {
  int n_pairs = 0, code = -1;
  char err[200] = "";
  // The number of word spans sizes the buffer, since there is one confidence for each span.
  quarn_sizes(result, nullptr, &n_pairs, nullptr);
  // Preset to -1, so any entry the pack call skips falls outside [0, 1] and fails the bounds
  // checks.
  std::vector<double> c(static_cast<std::size_t>(n_pairs), -1.0);
  EXPECT_EQ(quarn_result_pack_confidences(result, c.data(), &code, err, sizeof err), 0) << err;
  EXPECT_EQ(code, QUARN_OK);
  return c;
}

TEST(WordConfidenceInterface, BoundedUnchangedAndStreamed) {
  const std::vector<const char*> labels = quarn_test::character_labels();
  OptionsPtr o(quarn_options_create());
  const std::string path = quarn_test::repo_data("lm/tiny_3gram.arpa");
  quarn_options_set_lm_path(o.get(), path.c_str());
  char err[200] = "";
  int code = -1;
  DecoderPtr d(quarn_create_with_options_v2(labels.data(), static_cast<int>(labels.size()),
                                            o.get(), &code, err, sizeof err));
  ASSERT_NE(d, nullptr) << err;
  const int columns = quarn_n_columns(d.get());
  int n = 0;
  const std::vector<float> m = quarn_test::spelled_frames("god saw the light", 5, &n);
  DecodeOptionsPtr on(quarn_decode_options_create()), off(quarn_decode_options_create());
  // Any nonzero value turns confidences on, and the getter reads it back as 1; a null handle reads
  // as 0.
  quarn_decode_options_set_word_confidence(on.get(), 3);
  EXPECT_EQ(quarn_decode_options_get_word_confidence(on.get()), 1);
  EXPECT_EQ(quarn_decode_options_get_word_confidence(nullptr), 0);
  quarn_decode_options_set_word_confidence(nullptr, 1);  // does nothing
  ResultPtr with(quarn_decode_with_options(d.get(), m.data(), n, columns, on.get(), &code, err,
                                           sizeof err));
  ResultPtr without(quarn_decode_with_options(d.get(), m.data(), n, columns, off.get(), &code,
                                              err, sizeof err));
  ASSERT_TRUE(with && without) << err;
  // Asking for confidences leaves everything else in the packed result unchanged.
  EXPECT_TRUE(quarn_test::pack_result(with.get()) == quarn_test::pack_result(without.get()));
  const std::vector<double> c = confidences(with.get());
  ASSERT_FALSE(c.empty());
  for (double x : c) {
    EXPECT_GT(x, 0.0);
    EXPECT_LE(x, 1.0);
  }
  StreamPtr s(quarn_stream_begin_with_options(d.get(), on.get(), &code, err, sizeof err));
  ASSERT_NE(s, nullptr) << err;
  // Frames are pushed four at a time. The offset is t times columns floats, and the last push
  // takes only the frames that remain.
  for (int t = 0; t < n; t += 4)
    ASSERT_EQ(quarn_stream_push_v2(s.get(), m.data() + static_cast<std::size_t>(t) * columns,
                                   std::min(4, n - t), columns, &code, err, sizeof err),
              0);
  // The best result is taken before finishing. It holds no confidences, as the refusal cases
  // check.
  ResultPtr best(quarn_stream_best_v2(s.get(), &code, err, sizeof err));
  ResultPtr streamed(quarn_stream_finish_v2(s.get(), &code, err, sizeof err));
  ASSERT_TRUE(best && streamed) << err;
  // The streamed confidences must equal those of the one-shot decode exactly.
  EXPECT_EQ(confidences(streamed.get()), c);

  // Refusals, each with its message and code, writing nothing.
  struct Case {
    const char* what;
    const quarn_result* result;
    const char* message;
  };
  const char* const kNone =
      "the result holds no word confidences (see quarn_decode_options_set_word_confidence)";
  const Case cases[] = {{"null", nullptr, "null result"},
                        {"not asked for", without.get(), kNone},
                        {"stream best", best.get(), kNone}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    double untouched = 7.0;
    char message[200] = "";
    code = -1;
    EXPECT_EQ(quarn_result_pack_confidences(k.result, &untouched, &code, message, sizeof message),
              -1);
    EXPECT_STREQ(message, k.message);
    EXPECT_EQ(code, QUARN_ERR_ARGUMENT);
    EXPECT_EQ(untouched, 7.0);
    // With no output buffer and no code or message buffer, the call is still refused with -1.
    EXPECT_EQ(quarn_result_pack_confidences(k.result, nullptr, nullptr, nullptr, 0), -1);
  }
}

}  // namespace
