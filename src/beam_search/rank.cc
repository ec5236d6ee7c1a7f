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
  // The threshold cut and the ranking in one pass over the scores: beams
  // below the threshold (NaN scores fail the comparison too) never enter
  // the order.
  order_.clear();
  for (std::size_t i = 0; i < beams.size(); ++i) {
    if (beams[i].score >= threshold)
      order_.push_back(Ranked{beams[i].score, static_cast<uint32_t>(i)});
  }
  const std::size_t keep = std::min(order_.size(), static_cast<std::size_t>(width));
  const auto middle = order_.begin() + static_cast<std::ptrdiff_t>(keep);
  // Selecting the best `keep` first is linear; only they are then sorted.
  if (keep < order_.size()) std::nth_element(order_.begin(), middle, order_.end(), BestFirst());
  std::sort(order_.begin(), middle, BestFirst());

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
