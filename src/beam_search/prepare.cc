// Frame score preparation: each row becomes its log-softmax, bounded below
// so that no column is ever impossible and above so that rounding never
// yields a probability over one.
#include <cmath>

#include "beam_search/decoder.h"

namespace quarn {
namespace {

// ln(1e-15) rounded to float (bit pattern 0xC20A27B5).
constexpr float kFloor = -0x1.144f6ap+5f;

void prepare_row(float* row, int n) {
  // A NaN never becomes the maximum: comparisons with it are false.
  float m = -INFINITY;
  for (int j = 0; j < n; ++j) {
    if (row[j] > m) m = row[j];
  }
  if (!std::isfinite(m)) m = 0.0f;

  double sum = 0.0;
  for (int j = 0; j < n; ++j) {
    float shifted = row[j] - m;
    sum += std::exp(static_cast<double>(shifted));
  }
  const float log_sum = static_cast<float>(std::log(sum));

  // Branch-free so the compiler can vectorise it; a NaN fails `y > kFloor`.
  for (int j = 0; j < n; ++j) {
    float y = (row[j] - m) - log_sum;
    float capped = y < 0.0f ? y : 0.0f;
    row[j] = y > kFloor ? capped : kFloor;
  }
}

}  // namespace

void prepare_log_probs(float* logits, int n_frames, int n_columns) {
  for (int f = 0; f < n_frames; ++f) {
    prepare_row(logits + static_cast<long>(f) * n_columns, n_columns);
  }
}

}  // namespace quarn
