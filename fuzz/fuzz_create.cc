// Decoder creation from any label list: any bytes, any count, null entries,
// and every convention the vocabulary analysis recognises.  A decoder that
// is built must have a consistent shape and must decode; a refused one must
// say why in one of the documented messages.
#include <climits>
#include <string>

#include "fuzz_support.h"

namespace {

using quarn_fuzz::CStringList;
using quarn_fuzz::ErrorBuffer;

// Enough labels to reach real vocabulary sizes (wav2vec2, word pieces)
// while one input still runs in well under a millisecond.
constexpr int kMaxLabels = 2048;

bool starts_with_hashes(const char* label) {
  return label[0] == '#' && label[1] == '#';
}

// A short, ordinary decode over the new vocabulary, so that each column
// role (blank, delimiter, marker piece, plain label) is exercised.
void decode_once(const quarn_decoder* decoder) {
  const int columns = quarn_n_columns(decoder);
  const int frames = 3;
  std::vector<float> logits(static_cast<std::size_t>(columns) * frames);
  for (std::size_t i = 0; i < logits.size(); ++i)
    logits[i] = -static_cast<float>(i % 7);
  ErrorBuffer err(64);
  quarn_result* result =
      quarn_decode(decoder, logits.data(), frames, columns, 4, -INFINITY, -3.0,
                   1, 0.0, nullptr, 0, err.data(), err.length());
  quarn_fuzz::check_result(result, frames, 4);
  err.check_untouched();
  quarn_result_free(result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int declared = in.ConsumeIntegralInRange<int>(-1, kMaxLabels);
  const bool null_array = in.ConsumeIntegralInRange<int>(0, 31) == 0;
  // Labels beyond the declared count must never be read: the list is built
  // with exactly `declared` entries, so ASan reports any read past it.
  CStringList labels;
  for (int i = 0; i < declared && in.remaining_bytes() > 0; ++i) {
    if (in.ConsumeIntegralInRange<int>(0, 63) == 0) {
      labels.add_null();
    } else {
      labels.add(quarn_fuzz::consume_text(in, 24));
    }
  }
  const int n_labels = declared <= 0 ? declared : labels.size();
  ErrorBuffer err(in.ConsumeIntegralInRange<int>(-1, ErrorBuffer::kCapacity - 8));

  const char* const* array = null_array ? nullptr : labels.data();
  quarn_decoder* decoder = quarn_create(array, n_labels, err.data(), err.length());

  bool has_null = false, has_pieces = false;
  for (int i = 0; i < n_labels && !has_null; ++i) {
    const char* label = labels.data()[i];
    if (label == nullptr) {
      has_null = true;
    } else if (starts_with_hashes(label)) {
      has_pieces = true;
    }
  }

  if (array == nullptr || n_labels <= 0) {
    QUARN_FUZZ_CHECK(decoder == nullptr);
    err.check_message("no labels given");
    return 0;
  }
  if (has_null) {
    QUARN_FUZZ_CHECK(decoder == nullptr);
    err.check_message("null label");
    return 0;
  }
  if (has_pieces) {
    QUARN_FUZZ_CHECK(decoder == nullptr);
    err.check_message("'##'-style sub-word vocabularies are not supported");
    return 0;
  }
  if (decoder == nullptr) {
    // The only other refusal of a well-formed list.
    err.check_message("vocabulary contains duplicate labels");
    return 0;
  }
  err.check_untouched();

  const int columns = quarn_n_columns(decoder);
  const int blank = quarn_blank_id(decoder);
  QUARN_FUZZ_CHECK(columns == n_labels || columns == n_labels + 1);
  QUARN_FUZZ_CHECK(blank >= 0 && blank < columns);
  // An appended blank is always the last column.
  if (columns == n_labels + 1) QUARN_FUZZ_CHECK(blank == n_labels);
  decode_once(decoder);
  quarn_free(decoder);
  return 0;
}
