#include "beam_search/merge.h"

#include <cmath>
#include <limits>

namespace quarn {

double log_sum_exp(double a, double b) {
  const bool a_larger = a >= b;
  const double m = a_larger ? a : b;
  const double s = a_larger ? b : a;
  if (m == -std::numeric_limits<double>::infinity()) return m;
  return m + std::log(std::exp(s - m) + 1.0);
}

void BeamMerger::merge(std::vector<Beam>& beams) {
  const std::size_t n = beams.size();
  index_.reset(n);
  // The output is the front of the same vector: a first occurrence moves to
  // the next free position, never past its own, and the keys are the merged
  // beams themselves.
  std::size_t merged = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Beam& beam = beams[i];
    bool inserted = false;
    const uint32_t at = index_.find_or_insert(
        hash_ints(static_cast<uint32_t>(beam.text), static_cast<uint32_t>(beam.last_token),
                  static_cast<uint32_t>(beam.word)),
        static_cast<uint32_t>(merged),
        [&](uint32_t other) {
          const Beam& e = beams[other];
          return e.text == beam.text && e.last_token == beam.last_token && e.word == beam.word;
        },
        &inserted);
    if (inserted) {
      if (merged != i) beams[merged] = beam;
      ++merged;
      continue;
    }
    Beam& first = beams[at];
    first.log_prob = log_sum_exp(first.log_prob, beam.log_prob);
    first.spans = beam.spans;
    first.prev_text = beam.prev_text;
    first.last_word = beam.last_word;
    first.word_start = beam.word_start;
    first.word_end = beam.word_end;
  }
  beams.resize(merged);
}

}  // namespace quarn
