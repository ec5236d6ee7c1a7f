// Frame preparation on arbitrary matrices.  Whatever the input, every value
// written lies in [ln(1e-15), 0], a row holding NaN or +infinity becomes the
// floor, the order of values within a row is kept, and counts <= 0 leave the
// memory alone.
#include <algorithm>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr float kFloor = -34.538776f;  // ln(1e-15) in single precision
// Rows wide enough for word-piece vocabularies; few enough cells that one
// input stays in the microsecond range.
constexpr int kMaxColumns = 512;
constexpr int kMaxCells = 4096;

void check_row(const float* in, const float* out, int columns) {
  bool poisoned = false;  // NaN or +infinity anywhere
  for (int k = 0; k < columns; ++k) {
    poisoned = poisoned || std::isnan(in[k]) || in[k] == INFINITY;
  }
  for (int k = 0; k < columns; ++k) {
    QUARN_FUZZ_CHECK(out[k] >= kFloor && out[k] <= 0.0f);
    if (poisoned) QUARN_FUZZ_CHECK(out[k] == kFloor);
  }
  if (poisoned) return;
  // Log-softmax shifts a whole row by one amount, and bounding is monotone:
  // a larger input never gives a smaller output, equal inputs give equal
  // outputs.  Checking neighbours in input order covers every pair.
  std::vector<int> order(static_cast<std::size_t>(columns));
  for (int k = 0; k < columns; ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [in](int a, int b) { return in[a] < in[b]; });
  for (int i = 1; i < columns; ++i) {
    const int lower = order[i - 1], higher = order[i];
    QUARN_FUZZ_CHECK(out[lower] <= out[higher]);
    if (in[lower] == in[higher]) QUARN_FUZZ_CHECK(out[lower] == out[higher]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int columns = in.ConsumeIntegralInRange<int>(-1, kMaxColumns);
  const int frames = in.ConsumeIntegralInRange<int>(-1, 64);
  const int cells = std::max(columns, 1) * std::max(frames, 1);
  if (cells > kMaxCells) return 0;
  std::vector<float> matrix(static_cast<std::size_t>(cells));
  for (float& value : matrix) value = quarn_fuzz::consume_float(in);
  std::vector<float> original = matrix;

  quarn_prepare(matrix.data(), frames, columns);
  if (frames <= 0 || columns <= 0) {
    QUARN_FUZZ_CHECK(std::memcmp(matrix.data(), original.data(),
                                 matrix.size() * sizeof(float)) == 0);
    quarn_prepare(nullptr, frames, columns);
    return 0;
  }
  for (int t = 0; t < frames; ++t) {
    const std::size_t row = static_cast<std::size_t>(t) * columns;
    check_row(original.data() + row, matrix.data() + row, columns);
  }
  quarn_prepare(nullptr, frames, columns);
  return 0;
}
