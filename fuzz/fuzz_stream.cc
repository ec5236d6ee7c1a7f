// Streaming decodes of arbitrary matrices cut into arbitrary pieces (empty
// and one-frame pieces included), with compiled hotwords of any bytes, an
// explicit or conventional blank and sometimes a closed vocabulary: the
// finished stream must give, bit for bit, the result of one decode of the
// whole matrix, and asking for the best so far between pieces must change
// nothing.  The same matrix then goes through a segmenter under endpoint
// rules read from the same bytes (any values, invalid ones included): rules
// it refuses must be refused with an argument code, and every segment it
// hands over must be, bit for bit, the one decode of exactly its frames,
// shifted to the stream's start.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

using quarn_fuzz::CStringList;
using quarn_fuzz::ErrorBuffer;

// Bounds that keep one input in the millisecond range (see fuzz_decode).
constexpr int kMaxLabels = 16;
constexpr int kMaxCells = 768;  // frames x columns
constexpr int kMaxFrames = 64;
constexpr int kMaxBeamWidth = 24;

// A rule's value: mostly a few frames long (frames of one second), else any
// double.
double consume_seconds(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 5) == 0) return quarn_fuzz::consume_double(in);
  return in.ConsumeIntegralInRange<int>(1, 12);
}

// Endpoint rules from `in`, the matrix cut into `pieces` and pushed; every
// segment handed over is checked against a one-shot decode of its frames.
void check_segments(FuzzedDataProvider& in, const quarn_decoder* decoder,
                    const std::vector<float>& logits, int frames, int columns,
                    const std::vector<int>& pieces, const quarn_decode_options* options) {
  quarn_endpoint_rules* rules = quarn_endpoint_rules_create();
  QUARN_FUZZ_CHECK(rules != nullptr);
  quarn_endpoint_rules_set_frame_seconds(
      rules, in.ConsumeIntegralInRange<int>(0, 5) == 0 ? quarn_fuzz::consume_double(in) : 1.0);
  quarn_endpoint_rules_set_trailing_silence(rules, consume_seconds(in));
  quarn_endpoint_rules_set_silence_without_text(rules, consume_seconds(in));
  quarn_endpoint_rules_set_max_length(rules, consume_seconds(in));
  quarn_endpoint_rules_set_non_speech_threshold(
      rules, in.ConsumeIntegralInRange<int>(0, 5) == 0 ? quarn_fuzz::consume_double(in)
                                                       : in.ConsumeProbability<double>());
  quarn_endpoint_rules_set_delimiter_non_speech(rules, in.ConsumeBool() ? 1 : 0);
  ErrorBuffer err(96);
  int code = -1;
  quarn_segmenter* segmenter =
      quarn_segmenter_begin(decoder, options, rules, &code, err.data(), err.length());
  quarn_endpoint_rules_free(rules);
  if (segmenter == nullptr) {
    QUARN_FUZZ_CHECK(code == QUARN_ERR_ARGUMENT);
    return;
  }
  int64_t previous_end = 0;
  auto take_all = [&] {
    while (quarn_segmenter_waiting(segmenter) > 0) {
      int64_t first = -1, end = -1;
      int ended_by = 0;
      quarn_result* segment = quarn_segmenter_take(segmenter, &first, &end, &ended_by, &code,
                                                   err.data(), err.length());
      QUARN_FUZZ_CHECK(segment != nullptr);
      QUARN_FUZZ_CHECK(first >= previous_end && end > first && end <= frames);
      QUARN_FUZZ_CHECK(ended_by >= QUARN_SEGMENT_TRAILING_SILENCE &&
                       ended_by <= QUARN_SEGMENT_END_OF_INPUT);
      previous_end = end;
      quarn_result* alone = quarn_decode_with_options(
          decoder, logits.data() + static_cast<std::size_t>(first) * columns,
          static_cast<int>(end - first), columns, options, &code, err.data(), err.length());
      QUARN_FUZZ_CHECK(alone != nullptr);
      quarn_fuzz::Packed want = quarn_fuzz::pack(alone);
      for (int& f : want.pairs) f += static_cast<int>(first);
      QUARN_FUZZ_CHECK(quarn_fuzz::pack(segment) == want);
      quarn_result_free(alone);
      quarn_result_free(segment);
    }
  };
  int at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const int waiting = quarn_segmenter_push(
        segmenter, logits.data() + static_cast<std::size_t>(at) * columns, pieces[i], columns,
        &code, err.data(), err.length());
    QUARN_FUZZ_CHECK(waiting >= 0 && waiting == quarn_segmenter_waiting(segmenter));
    at += pieces[i];
    QUARN_FUZZ_CHECK(quarn_segmenter_frames(segmenter) == at);
    if (i % 3 == 1) take_all();
  }
  QUARN_FUZZ_CHECK(quarn_segmenter_end_segment(segmenter, &code, err.data(), err.length()) >= 0);
  take_all();
  err.check_untouched();
  quarn_segmenter_free(segmenter);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);

  CStringList labels;
  const int n_labels = in.ConsumeIntegralInRange<int>(1, kMaxLabels);
  for (int i = 0; i < n_labels; ++i) labels.add(quarn_fuzz::consume_text(in, 8));
  quarn_options* options = quarn_options_create();
  QUARN_FUZZ_CHECK(options != nullptr);
  if (in.ConsumeBool()) quarn_options_set_blank(options, in.ConsumeIntegralInRange<int>(0, n_labels - 1));
  // Now and then a vocabulary closed over a few words of any bytes.
  CStringList listed;
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    const int n_listed = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < n_listed; ++i) listed.add(quarn_fuzz::consume_text(in, 6));
    static const char* const kNoWords[1] = {nullptr};
    quarn_options_set_words(options, n_listed > 0 ? listed.data() : kNoWords, listed.size());
    quarn_options_set_closed_vocabulary(options, 1);
  }
  quarn_decoder* decoder =
      quarn_create_with_options(labels.data(), labels.size(), options, nullptr, 0);
  quarn_options_free(options);
  if (decoder == nullptr) return 0;
  const int columns = quarn_n_columns(decoder);

  const int max_frames = std::min(kMaxFrames, std::max(1, kMaxCells / columns));
  const int frames = in.ConsumeIntegralInRange<int>(1, max_frames);
  const int beam_width = in.ConsumeIntegralInRange<int>(1, kMaxBeamWidth);
  const double beam_threshold = quarn_fuzz::consume_double(in);
  const double token_threshold = quarn_fuzz::consume_double(in);
  const int prune_history = in.ConsumeBool() ? 1 : 0;
  const double hotword_weight = quarn_fuzz::consume_double(in);

  CStringList phrases;
  const int n_phrases = in.ConsumeIntegralInRange<int>(0, 5);
  for (int i = 0; i < n_phrases; ++i) phrases.add(quarn_fuzz::consume_text(in, 16));
  ErrorBuffer err(96);
  quarn_hotwords* hotwords = quarn_hotwords_create(phrases.data(), phrases.size(), hotword_weight,
                                                   err.data(), err.length());
  QUARN_FUZZ_CHECK(hotwords != nullptr);

  // Piece lengths come first, so the matrix takes what is left.
  std::vector<int> pieces;
  for (int at = 0; at < frames;) {
    const int piece = std::min(frames - at, in.ConsumeIntegralInRange<int>(0, 8));
    pieces.push_back(piece);
    at += piece;
    if (pieces.size() > 4u * kMaxFrames) {  // mostly empty pieces: finish in ones
      for (; at < frames; ++at) pieces.push_back(1);
    }
  }
  const bool prepare = in.ConsumeBool();
  std::vector<float> logits(static_cast<std::size_t>(frames) * columns);
  for (std::size_t i = 0; i < logits.size(); ++i) {
    logits[i] = in.remaining_bytes() > 0 ? quarn_fuzz::consume_float(in)
                                         : -static_cast<float>(i % 7);
  }
  if (prepare) quarn_prepare(logits.data(), frames, columns);

  quarn_result* whole = quarn_decode_with_hotwords(decoder, logits.data(), frames, columns,
                                                   beam_width, beam_threshold, token_threshold,
                                                   prune_history, hotwords, err.data(), err.length());
  QUARN_FUZZ_CHECK(whole != nullptr);
  const quarn_fuzz::Packed expected = quarn_fuzz::check_result(whole, frames, beam_width);
  quarn_result_free(whole);

  quarn_stream* stream = quarn_stream_begin(decoder, beam_width, beam_threshold, token_threshold,
                                            prune_history, hotwords, err.data(), err.length());
  QUARN_FUZZ_CHECK(stream != nullptr);
  // The stream keeps what it needs of the hotword set.
  quarn_hotwords_free(hotwords);
  int at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    QUARN_FUZZ_CHECK(quarn_stream_push(stream, logits.data() + static_cast<std::size_t>(at) * columns,
                                       pieces[i], columns, err.data(), err.length()) == 0);
    at += pieces[i];
    QUARN_FUZZ_CHECK(quarn_stream_frames(stream) == at);
    if (i % 2 == 0) {
      quarn_result* best = quarn_stream_best(stream, err.data(), err.length());
      QUARN_FUZZ_CHECK(best != nullptr);
      int n_beams = -1;
      quarn_sizes(best, &n_beams, nullptr, nullptr);
      QUARN_FUZZ_CHECK(n_beams == 0 || n_beams == 1);
      quarn_result_free(best);
    }
  }
  quarn_result* finished = quarn_stream_finish(stream, err.data(), err.length());
  QUARN_FUZZ_CHECK(finished != nullptr);
  QUARN_FUZZ_CHECK(quarn_fuzz::pack(finished) == expected);
  err.check_untouched();
  quarn_result_free(finished);
  quarn_stream_free(stream);

  // Endpoint mode over the same frames and settings, with the rules read
  // from the same bytes by a second reader.
  quarn_hotwords* set = quarn_hotwords_create(phrases.data(), phrases.size(), hotword_weight,
                                              err.data(), err.length());
  QUARN_FUZZ_CHECK(set != nullptr);
  quarn_decode_options* options_set = quarn_decode_options_create();
  QUARN_FUZZ_CHECK(options_set != nullptr);
  quarn_decode_options_set_beam_width(options_set, beam_width);
  quarn_decode_options_set_beam_threshold(options_set, beam_threshold);
  quarn_decode_options_set_token_threshold(options_set, token_threshold);
  quarn_decode_options_set_prune_history(options_set, prune_history);
  quarn_decode_options_set_hotword_set(options_set, set);
  FuzzedDataProvider rules_in(data, size);
  check_segments(rules_in, decoder, logits, frames, columns, pieces, options_set);
  quarn_decode_options_free(options_set);
  quarn_hotwords_free(set);
  quarn_free(decoder);
  return 0;
}
