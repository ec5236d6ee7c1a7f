#include "beam_search/cut.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "beam_search/closed_vocabulary.h"
#include "text/text.h"

namespace quarn {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr uint32_t kNoMember = UINT32_MAX;
// Log-probabilities and tried scores within this of 0 keep the rounding of
// a group's bound far below its margin (see the class comment).
constexpr double kModerate = 549755813888.0;  // 2^39
// What one fold may add to the larger log-probability (ln 2 = 0.6931...,
// and the rounding of the sum), with a margin for the rounding of the bound.
constexpr double kFoldSlack = 0.75;

// Not NaN and not +inf.
bool below_infinity(double x) { return x < kInfinity; }

bool moderate(double x) { return x == -kInfinity || (x >= -kModerate && x <= kModerate); }

// The fewest characters an appended label adds to a word.
uint32_t fewest_added_chars(const Vocabulary& vocabulary) {
  std::size_t fewest = SIZE_MAX;
  for (std::size_t k = 0; k < vocabulary.size(); ++k)
    if (vocabulary.role(static_cast<int32_t>(k)) == ColumnRole::kLabel)
      fewest = std::min(fewest, utf8_length(vocabulary.label(static_cast<int32_t>(k))));
  return fewest == SIZE_MAX ? 0 : static_cast<uint32_t>(fewest);
}

}  // namespace

bool ExtensionCut::begin_frame(const std::vector<Beam>& beams, const float* row,
                               const std::vector<int32_t>& candidates,
                               const Vocabulary& vocabulary, const WordTable& words,
                               BeamScorer& scorer, int32_t width, double beam_threshold) {
  const std::size_t n = beams.size();
  if (n == 0 || width < 1) return false;
  if (!scorer.bounds_new_words()) return false;
  if (added_chars_ == kUnknownChars) added_chars_ = fewest_added_chars(vocabulary);
  bool moderate_scores = true;
  tried_.assign(vocabulary.size(), 0);
  for (const int32_t k : candidates) {
    const double score = static_cast<double>(row[k]);
    if (!below_infinity(score)) return false;
    moderate_scores = moderate_scores && moderate(score);
    tried_[static_cast<std::size_t>(k)] = 1;
  }
  for (const Beam& beam : beams) {
    if (!below_infinity(beam.log_prob)) return false;
    moderate_scores = moderate_scores && moderate(beam.log_prob);
  }
  n_beams_ = n;
  beam_words_ = bit_words(n);
  group(beams);
  if (!stay_bounds(beams, row, vocabulary.blank_id(), scorer)) return false;
  if (bounds_.empty()) return false;
  // The best score is at least the largest bound, so a score below that
  // plus the beam threshold fails the threshold.  (Not with a threshold
  // above 0: cutting the best could then let another one pass.)
  const double at_threshold =
      beam_threshold <= 0.0 ? *std::max_element(bounds_.begin(), bounds_.end()) + beam_threshold
                            : -kInfinity;
  bound_ = -kInfinity;
  if (bounds_.size() >= static_cast<std::size_t>(width)) {
    const auto kth = bounds_.begin() + (width - 1);
    std::nth_element(bounds_.begin(), kth, bounds_.end(), std::greater<double>());
    bound_ = *kth;
  }
  if (at_threshold > bound_) bound_ = at_threshold;
  if (!(bound_ > -kInfinity)) return false;
  ceiling_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    ceiling_[i] = scorer.frame_text_terms(beams[i]) + scorer.new_word_ceiling(beams[i], added_chars_);
    if (!moderate_scores && members_[group_[i]] > 1) slack_[i] = kInfinity;
  }
  mark_must(beams, vocabulary, words);
  return true;
}

void ExtensionCut::group(const std::vector<Beam>& beams) {
  const std::size_t n = beams.size();
  groups_.reset(n);
  group_.resize(n);
  next_member_.assign(n, kNoMember);
  members_.assign(n, 0);
  best_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Beam& beam = beams[i];
    bool inserted = false;
    const uint32_t first = groups_.find_or_insert(
        hash_ints(static_cast<uint32_t>(beam.text), static_cast<uint32_t>(beam.word)),
        static_cast<uint32_t>(i),
        [&](uint32_t other) { return beams[other].text == beam.text && beams[other].word == beam.word; },
        &inserted);
    group_[i] = first;
    if (inserted) {
      best_[first] = beam.log_prob;
    } else {
      best_[first] = std::max(best_[first], beam.log_prob);
    }
    ++members_[first];
  }
  // Members are linked in beam order: each to the next of its group.
  for (std::size_t i = n; i-- > 0;) {
    const uint32_t first = group_[i];
    if (first == i) continue;
    next_member_[i] = next_member_[first];
    next_member_[first] = static_cast<uint32_t>(i);
  }
  base_.resize(n);
  slack_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t first = group_[i];
    base_[i] = best_[first];
    slack_[i] = kFoldSlack * static_cast<double>(members_[first] - 1);
  }
}

bool ExtensionCut::stay_bounds(const std::vector<Beam>& beams, const float* row, int32_t blank,
                               BeamScorer& scorer) {
  bounds_.clear();
  const bool blank_tried = blank >= 0 && tried_[static_cast<std::size_t>(blank)] != 0;
  const double blank_score = blank >= 0 ? static_cast<double>(row[blank]) : 0.0;
  for (std::size_t i = 0; i < beams.size(); ++i) {
    const Beam& beam = beams[i];
    const bool first = group_[i] == i;
    const int32_t last = beam.last_token;
    const bool repeat = last >= 0 && last != blank && tried_[static_cast<std::size_t>(last)] != 0;
    if (!(first && blank_tried) && !repeat) continue;
    const double terms = scorer.frame_terms(beam);
    // The group's one blank state, from its best member's path.
    if (first && blank_tried) bounds_.push_back(terms + (best_[i] + blank_score));
    // The beam's own state again.
    if (repeat) bounds_.push_back(terms + (beam.log_prob + static_cast<double>(row[last])));
  }
  for (const double bound : bounds_)
    if (!below_infinity(bound)) return false;
  return true;
}

void ExtensionCut::mark_must(const std::vector<Beam>& beams, const Vocabulary& vocabulary,
                             const WordTable& words) {
  for (std::size_t j = 0; j < beams.size(); ++j) {
    const Beam& beam = beams[j];
    const int32_t last = beam.last_token;
    if (last < 0 || vocabulary.role(last) != ColumnRole::kLabel) continue;
    // The label again is the beam's stay.
    set_must(last, j);
    // The beams whose word this one's extends by its last label reach its
    // state by that label.
    if (beam.word == WordTable::kEmpty) continue;
    const int32_t shorter = words.shorter(beam.word);
    const uint32_t first = groups_.find(
        hash_ints(static_cast<uint32_t>(beam.text), static_cast<uint32_t>(shorter)),
        [&](uint32_t other) { return beams[other].text == beam.text && beams[other].word == shorter; });
    for (uint32_t m = first; m != HashIndex::kNone && m != kNoMember; m = next_member_[m])
      set_must(last, m);
  }
}

void ExtensionCut::set_must(int32_t column, std::size_t beam) {
  const std::size_t at = static_cast<std::size_t>(column) * beam_words_ + beam / 64;
  if (must_.size() <= at) must_.resize(std::max(at + 1, must_.size() * 2), 0);
  if (must_[at] == 0) must_set_.push_back(at);
  must_[at] |= uint64_t{1} << (beam % 64);
}

void ExtensionCut::cut(int32_t k, double score, uint64_t* bits) const {
  const std::size_t row = static_cast<std::size_t>(k) * beam_words_;
  for (std::size_t w = 0; w < beam_words_; ++w) {
    const std::size_t begin = w * 64;
    const std::size_t end = std::min(begin + 64, n_beams_);
    uint64_t below = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const double ceiling = ceiling_[i] + ((base_[i] + score) + slack_[i]);
      below |= static_cast<uint64_t>(ceiling < bound_) << (i - begin);
    }
    const uint64_t must = row + w < must_.size() ? must_[row + w] : 0;
    bits[w] &= ~(below & ~must);
  }
}

void ExtensionCut::end_frame() {
  for (const std::size_t at : must_set_) must_[at] = 0;
  must_set_.clear();
}

}  // namespace quarn
