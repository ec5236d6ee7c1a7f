// Ranking and truncation of a beam set.  Private to src/beam_search.
#ifndef QUARN_BEAM_SEARCH_RANK_H_
#define QUARN_BEAM_SEARCH_RANK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "beam_search/beam.h"
#include "beam_search/room.h"

namespace quarn {

// Keeps only beams whose score is at least best + threshold (so never a NaN
// score), then ranks them stably by score, best first, and keeps at most
// `width`.
//
// Ranks (score, position) pairs instead of beams, so only the beams that
// survive the cut are moved, once each.  Ordering equal scores by position
// is exactly a stable sort; with no NaN left it is a total order, so
// inserting into the best `width`, or selecting the best `width` and
// sorting only them, gives the same beams in the same order.  The scratch
// storage is reused across frames.
class BeamRanker {
 public:
  void prune(std::vector<Beam>& beams, double beam_threshold, int32_t width);
  // The storage of a finished call's ranker (see take_room()).
  void take_room(BeamRanker& used) {
    quarn::take_room(order_, used.order_);
    quarn::take_room(ranked_, used.ranked_);
  }

 private:
  // Up to this many entries past the cuts are ranked by insertion, more by
  // selection then sorting.
  static constexpr std::size_t kInsertionLimit = 48;

  struct Ranked {
    double score;
    uint32_t position;
  };

  std::vector<Ranked> order_;
  std::vector<Beam> ranked_;
};

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_RANK_H_
