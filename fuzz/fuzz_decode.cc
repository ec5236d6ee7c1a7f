// Decoding of arbitrary frame matrices: NaN, infinities, huge, denormal and
// positive scores, any beam width and thresholds, hotword phrases of any
// bytes (malformed UTF-8 included), and the argument errors.  Every
// successful decode must give a well-formed result, and the same result
// when repeated.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

using quarn_fuzz::CStringList;
using quarn_fuzz::ErrorBuffer;

// Bounds that keep one input in the millisecond range, so the fuzzer spends
// its time on many inputs rather than on a few wide searches: the work of a
// decode grows with frames x columns x beam width.
constexpr int kMaxLabels = 24;
constexpr int kMaxCells = 1024;   // frames x columns
constexpr int kMaxFrames = 96;
constexpr int kMaxBeamWidth = 48;
// An unbounded beam width is allowed only on a few frames, where the number
// of distinct prefixes (at most columns^frames) stays small by itself.
constexpr int kMaxFramesUnbounded = 3;

enum class Misuse { kNone, kWrongColumns, kZeroFrames, kBadBeamWidth, kNullLogits };

// Checks the documented refusal of a decode that breaks one argument rule.
void decode_misused(const quarn_decoder* decoder, Misuse misuse,
                    const std::vector<float>& logits, int frames, int columns,
                    int delta) {
  ErrorBuffer err(96);
  quarn_result* result = nullptr;
  std::string expected;
  switch (misuse) {
    case Misuse::kWrongColumns: {
      const int wrong = delta == 0 ? columns + 1 : columns + delta;
      result = quarn_decode(decoder, logits.data(), frames, wrong, 4, 0.0, 0.0,
                            0, 0.0, nullptr, 0, err.data(), err.length());
      expected = "logits have " + std::to_string(wrong) +
                 " columns, vocabulary needs " + std::to_string(columns);
      break;
    }
    case Misuse::kZeroFrames:
      result = quarn_decode(decoder, logits.data(), -delta * delta, columns, 4,
                            0.0, 0.0, 0, 0.0, nullptr, 0, err.data(),
                            err.length());
      expected = "no frames to decode";
      break;
    case Misuse::kBadBeamWidth:
      result = quarn_decode(decoder, logits.data(), frames, columns,
                            delta > 0 ? INT_MIN : delta, 0.0, 0.0, 0, 0.0,
                            nullptr, 0, err.data(), err.length());
      expected = "beam_width must be positive";
      break;
    case Misuse::kNullLogits:
      result = quarn_decode(decoder, nullptr, frames, columns, 4, 0.0, 0.0, 0,
                            0.0, nullptr, 0, err.data(), err.length());
      expected = "null decoder or logits";
      break;
    case Misuse::kNone:
      return;
  }
  QUARN_FUZZ_CHECK(result == nullptr);
  err.check_message(expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);

  CStringList labels;
  const int n_labels = in.ConsumeIntegralInRange<int>(1, kMaxLabels);
  for (int i = 0; i < n_labels; ++i) labels.add(quarn_fuzz::consume_text(in, 12));
  quarn_decoder* decoder = quarn_create(labels.data(), labels.size(), nullptr, 0);
  if (decoder == nullptr) return 0;  // refusals are fuzz_create's business
  const int columns = quarn_n_columns(decoder);

  const int max_frames = std::min(kMaxFrames, std::max(1, kMaxCells / columns));
  const int frames = in.ConsumeIntegralInRange<int>(1, max_frames);
  int beam_width = in.ConsumeIntegralInRange<int>(1, kMaxBeamWidth);
  if (frames <= kMaxFramesUnbounded && in.ConsumeBool()) beam_width = INT_MAX;
  const double beam_threshold = quarn_fuzz::consume_double(in);
  const double token_threshold = quarn_fuzz::consume_double(in);
  const int prune_history = in.ConsumeIntegral<int8_t>();
  const double hotword_weight = quarn_fuzz::consume_double(in);
  // One input in four breaks one argument rule instead.
  const int misuse_pick = in.ConsumeIntegralInRange<int>(0, 15);
  const Misuse misuse =
      misuse_pick < 4 ? static_cast<Misuse>(misuse_pick + 1) : Misuse::kNone;
  const int misuse_delta = in.ConsumeIntegralInRange<int>(-3, 3);

  // Hotwords: sometimes a null array with a count, null entries, a
  // negative count.
  CStringList hotwords;
  const int n_phrases = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < n_phrases; ++i) {
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
      hotwords.add_null();
    } else {
      hotwords.add(quarn_fuzz::consume_text(in, 24));
    }
  }
  const int hotword_mode = in.ConsumeIntegralInRange<int>(0, 7);
  const char* const* hotword_array = hotword_mode == 0 ? nullptr : hotwords.data();
  const int n_hotwords = hotword_mode == 1 ? -hotwords.size() : hotwords.size();

  const bool prepare = in.ConsumeBool();
  // The matrix takes what is left; missing values follow a fixed pattern.
  std::vector<float> logits(static_cast<std::size_t>(frames) * columns);
  for (std::size_t i = 0; i < logits.size(); ++i) {
    logits[i] = in.remaining_bytes() > 0 ? quarn_fuzz::consume_float(in)
                                         : -static_cast<float>(i % 5);
  }
  if (prepare) quarn_prepare(logits.data(), frames, columns);

  if (misuse != Misuse::kNone) {
    decode_misused(decoder, misuse, logits, frames, columns, misuse_delta);
    quarn_free(decoder);
    return 0;
  }

  ErrorBuffer err(64);
  quarn_result* first = quarn_decode(
      decoder, logits.data(), frames, columns, beam_width, beam_threshold,
      token_threshold, prune_history, hotword_weight, hotword_array, n_hotwords,
      err.data(), err.length());
  if (first == nullptr) {
    std::fprintf(stderr, "decode failed: %s\n", err.text().c_str());
  }
  const quarn_fuzz::Packed expected =
      quarn_fuzz::check_result(first, frames, beam_width);
  err.check_untouched();

  // The call keeps no state between calls: a repeat gives the same bits,
  // also after the first result is gone.
  quarn_result_free(first);
  quarn_result* again = quarn_decode(
      decoder, logits.data(), frames, columns, beam_width, beam_threshold,
      token_threshold, prune_history, hotword_weight, hotword_array, n_hotwords,
      err.data(), err.length());
  QUARN_FUZZ_CHECK(again != nullptr);
  QUARN_FUZZ_CHECK(quarn_fuzz::pack(again) == expected);

  // A result does not depend on its decoder.
  quarn_free(decoder);
  QUARN_FUZZ_CHECK(quarn_fuzz::pack(again) == expected);
  quarn_result_free(again);
  return 0;
}
