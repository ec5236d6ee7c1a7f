// Prefix merging of the beams in equal decoding states.  Private to
// src/beam_search.
#ifndef QUARN_BEAM_SEARCH_MERGE_H_
#define QUARN_BEAM_SEARCH_MERGE_H_

#include <vector>

#include "beam_search/beam.h"
#include "hash_index/hash_index.h"

namespace quarn {

// log(exp(a) + exp(b)), folded as the merge does it: the larger plus the
// log of one plus the exponential of the difference.  Two impossible paths
// stay impossible (the formula would give NaN).
double log_sum_exp(double a, double b);

// Collapses beams in equal decoding states (text, last column, word in
// progress) with log-sum-exp, keeping first-occurrence order: the first
// beam into a state keeps its place, the last one's history (spans, last
// word, previous text, word span) wins.  Merges in place; the index storage
// is reused across frames.
class BeamMerger {
 public:
  void merge(std::vector<Beam>& beams);

 private:
  HashIndex index_;
};

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_MERGE_H_
