#include "beam_search/rank.h"

#include <algorithm>
#include <limits>

namespace quarn {
namespace {

// Best score first; equal scores in entry order, as a stable sort leaves
// them.  A strict total order as long as no score is NaN.
struct BestFirst {
  template <typename Ranked>
  bool operator()(const Ranked& a, const Ranked& b) const {
    return a.score > b.score || (a.score == b.score && a.position < b.position);
  }
};

}  // namespace

void BeamRanker::prune(std::vector<Beam>& beams, double beam_threshold, int32_t width) {
  double best = -std::numeric_limits<double>::infinity();
  for (const Beam& beam : beams) {
    if (beam.score > best) best = beam.score;
  }
  const double threshold = best + beam_threshold;
  // The threshold cut: beams below it (NaN scores fail the comparison too)
  // never enter the order.  Every beam is written and only those that pass
  // are counted, so the pass does not branch on scores, which follow no
  // pattern.
  if (order_.size() < beams.size()) order_.resize(beams.size());
  std::size_t passed = 0;
  for (std::size_t i = 0; i < beams.size(); ++i) {
    order_[passed] = Ranked{beams[i].score, static_cast<uint32_t>(i)};
    passed += beams[i].score >= threshold ? 1 : 0;
  }
  const std::size_t keep = std::min(passed, static_cast<std::size_t>(width));
  if (keep < passed) {
    // Any `keep` entries bound the best `keep` from below: an entry scoring
    // less than all of them is not among the best.  The bound used is the
    // highest such minimum over runs of `keep` consecutive entries, and it
    // drops most entries before the selection proper.
    double bound = -std::numeric_limits<double>::infinity();
    for (std::size_t start = 0; start + keep <= passed; start += keep) {
      double run_min = order_[start].score;
      for (std::size_t i = start + 1; i < start + keep; ++i) run_min = std::min(run_min, order_[i].score);
      bound = std::max(bound, run_min);
    }
    // The score is read before the entry is written: reading it back after
    // the write would wait on the write, whose place depends on the count
    // so far.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < passed; ++i) {
      const double score = order_[i].score;
      order_[kept] = order_[i];
      kept += score >= bound ? 1 : 0;
    }
    passed = kept;
  }
  if (passed <= kInsertionLimit) {
    // A few entries: insertion into the best `keep` so far.  Entries arrive
    // in beam order, so one that scores no higher than an entry placed
    // before it goes after it, as a stable sort leaves them.
    std::size_t ranked = 0;
    for (std::size_t i = 0; i < passed; ++i) {
      const Ranked entry = order_[i];
      if (ranked == keep && !(entry.score > order_[keep - 1].score)) continue;
      std::size_t at = ranked < keep ? ranked++ : keep - 1;
      while (at > 0 && entry.score > order_[at - 1].score) {
        order_[at] = order_[at - 1];
        --at;
      }
      order_[at] = entry;
    }
  } else {
    const auto middle = order_.begin() + static_cast<std::ptrdiff_t>(keep);
    // Selecting the best `keep` first is linear; only they are then sorted.
    std::nth_element(order_.begin(), middle, order_.begin() + static_cast<std::ptrdiff_t>(passed),
                     BestFirst());
    std::sort(order_.begin(), middle, BestFirst());
  }

  bool in_place = true;
  for (std::size_t i = 0; i < keep && in_place; ++i) in_place = order_[i].position == i;
  if (in_place) {
    beams.resize(keep);
    return;
  }
  ranked_.clear();
  for (std::size_t i = 0; i < keep; ++i) ranked_.push_back(beams[order_[i].position]);
  beams.swap(ranked_);
}

}  // namespace quarn
