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

void BeamMerger::begin(std::vector<Beam>* beams, std::size_t expected) {
  out_ = beams;
  out_->clear();
  // Room for every extension up front: the vectors that hold beams take
  // turns as this one (and ranking's), and growing by doubling every frame
  // would allocate, and touch fresh pages, again and again.
  out_->reserve(expected);
  added_ = 0;
  index_.reset(expected);
}

void BeamMerger::merge(std::vector<Beam>& beams) {
  begin(&scratch_, beams.size());
  for (const Beam& beam : beams) add(beam);
  // Copied back rather than swapped: `beams` keeps its storage, which the
  // frames' extensions (and a later call, through a workspace) need.
  beams.assign(scratch_.begin(), scratch_.end());
  out_ = nullptr;
}

}  // namespace quarn
