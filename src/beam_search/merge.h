// Prefix merging of the beams in equal decoding states.  Private to
// src/beam_search.
#ifndef QUARN_BEAM_SEARCH_MERGE_H_
#define QUARN_BEAM_SEARCH_MERGE_H_

#include <vector>

#include "beam_search/beam.h"
#include "beam_search/room.h"
#include "hash_index/hash_index.h"

namespace quarn {

// log(exp(a) + exp(b)), folded as the merge does it: the larger plus the
// log of one plus the exponential of the difference.  Two impossible paths
// stay impossible (the formula would give NaN).
double log_sum_exp(double a, double b);

// Collapses beams in equal decoding states (text, last column, word in
// progress) with log-sum-exp, keeping first-occurrence order: the first
// beam into a state keeps its place, the last one's history (spans, last
// word, previous text, word span, label times) wins.  The frames' extensions are merged
// as they are made, so each is written once; the index storage is reused.
class BeamMerger {
 public:
  // Starts collecting into `*beams` (emptied), sized for `expected` beams.
  void begin(std::vector<Beam>* beams, std::size_t expected);
  // Adds `beam` to the collection: a new state at the end, a known one
  // folded into the beam that reached it first.
  void add(const Beam& beam) {
    // Counted here: the vector's size divides by the size of a beam.
    const std::size_t position = added_;
    bool inserted = false;
    const uint32_t at = index_.find_or_insert(
        hash_ints(static_cast<uint32_t>(beam.text), static_cast<uint32_t>(beam.last_token),
                  static_cast<uint32_t>(beam.word)),
        static_cast<uint32_t>(position),
        [&](uint32_t other) {
          const Beam& e = (*out_)[other];
          return e.text == beam.text && e.last_token == beam.last_token && e.word == beam.word;
        },
        &inserted);
    if (inserted) {
      out_->push_back(beam);
      ++added_;
    } else {
      fold((*out_)[at], beam);
    }
  }
  // Merges a whole set in place.
  void merge(std::vector<Beam>& beams);
  // The storage of a finished call's merger (see take_room()).
  void take_room(BeamMerger& used) {
    index_.take_room(used.index_);
    quarn::take_room(scratch_, used.scratch_);
  }

 private:
  static void fold(Beam& first, const Beam& later) {
    first.log_prob = log_sum_exp(first.log_prob, later.log_prob);
    first.spans = later.spans;
    first.prev_text = later.prev_text;
    first.last_word = later.last_word;
    first.word_start = later.word_start;
    first.word_end = later.word_end;
    first.labels = later.labels;
    first.label_last = later.label_last;
  }

  HashIndex index_;
  std::vector<Beam>* out_ = nullptr;
  std::size_t added_ = 0;  // out_->size()
  std::vector<Beam> scratch_;
};

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_MERGE_H_
