/*
 * Builds per-order bin centers from a model's weights and turns each weight into a bin number.
 * train() must run for an order before encode_middle() or encode_longest() search that order's
 * sorted center table. write_tables() copies the same tables out as raw floats.
 */
#include "ngram/quantize.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

#include "ngram/bytes.h"

namespace quarn {
namespace ngram {
namespace {

// Equal-population bins: each center the mean of its share of the sorted
// values (summed in double); an empty share repeats the previous center.
void make_bins(std::vector<float> values, float* centers, uint32_t bins) {
  // Sorting makes each share a contiguous run and the centers nondecreasing, which encode()'s
  // binary search relies on.
  std::sort(values.begin(), values.end());
  std::size_t start = 0;
  for (uint32_t i = 0; i < bins; ++i) {
    // Share i ends at size*(i+1)/bins; e.g. 10 values in 4 bins end at 2, 5, 7 and 10, shares of
    // 2, 3, 2 and 3.
    std::size_t finish = static_cast<std::size_t>(
        (static_cast<uint64_t>(values.size()) * (i + 1)) / bins);
    if (finish == start) {
      // A leading empty share gets -infinity so the table stays sorted.
      centers[i] = i ? centers[i - 1] : -std::numeric_limits<float>::infinity();
    } else {
      double sum = 0.0;
      for (std::size_t k = start; k < finish; ++k) sum += values[k];
      centers[i] = static_cast<float>(sum / static_cast<float>(finish - start));
    }
    start = finish;
  }
}

// The nearest center at or after `reserved`.
uint64_t encode(const std::vector<float>& centers, float value, std::size_t reserved) {
  const float* begin = centers.data();
  const float* end = begin + centers.size();
  // Centers before `reserved` are never chosen.
  const float* above = std::lower_bound(begin + reserved, end, value);
  if (above == begin + reserved) return reserved;
  if (above == end) return static_cast<uint64_t>(end - begin - 1);
  // The lower neighbour wins only when strictly closer: with centers -2 and -1, value -1.5 gets
  // the index of -1.
  return static_cast<uint64_t>(above - begin) - ((value - *(above - 1)) < (*above - value) ? 1 : 0);
}

}  // namespace

Quantizer::Quantizer(int order, uint8_t prob_bits, uint8_t backoff_bits)
    : order_(order),
      prob_bits_(prob_bits),
      backoff_bits_(backoff_bits),
      probs_(static_cast<std::size_t>(order + 1)),
      backoffs_(static_cast<std::size_t>(order + 1)) {}

void Quantizer::train(int n, std::vector<float> probs, const std::vector<float>& backoffs) {
  const uint32_t prob_bins = 1u << prob_bits_;
  std::vector<float>& table = probs_[static_cast<std::size_t>(n)];
  table.assign(prob_bins, 0.0f);
  make_bins(std::move(probs), table.data(), prob_bins);
  if (n == order_) return;
  const uint32_t backoff_bins = 1u << backoff_bits_;
  std::vector<float> values;
  // Zero back-offs are left out of training; they use the reserved bins.
  for (float b : backoffs) {
    if (b != 0.0f) values.push_back(b);
  }
  std::vector<float>& bt = backoffs_[static_cast<std::size_t>(n)];
  bt.assign(backoff_bins, 0.0f);
  bt[0] = -0.0f;
  bt[1] = 0.0f;
  // Bins 0 and 1 hold -0.0 and +0.0; the other 2^bits - 2 are trained.
  make_bins(std::move(values), bt.data() + 2, backoff_bins - 2);
}

void Quantizer::write_tables(unsigned char* out) const {
  for (int n = 2; n <= order_; ++n) {
    const std::vector<float>& table = probs_[static_cast<std::size_t>(n)];
    std::memcpy(out, table.data(), 4 * table.size());
    out += 4 * table.size();
    if (n == order_) break;
    const std::vector<float>& bt = backoffs_[static_cast<std::size_t>(n)];
    std::memcpy(out, bt.data(), 4 * bt.size());
    out += 4 * bt.size();
  }
}

uint64_t Quantizer::encode_middle(int n, float prob, float backoff) const {
  uint64_t qp = encode(probs_[static_cast<std::size_t>(n)], prob, 0);
  uint64_t qb;
  if (backoff == 0.0f) {
    // A zero back-off takes reserved bin 1 or 0, as has_extension() decides.
    qb = has_extension(backoff) ? 1 : 0;
  } else {
    qb = encode(backoffs_[static_cast<std::size_t>(n)], backoff, 2);
  }
  // The back-off number takes the low backoff_bits bits, with the probability number above it.
  return (qp << backoff_bits_) | qb;
}

uint64_t Quantizer::encode_longest(float prob) const {
  return encode(probs_[static_cast<std::size_t>(order_)], prob, 0);
}

}  // namespace ngram
}  // namespace quarn
