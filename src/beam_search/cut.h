// Extensions that cannot survive a frame's ranking, found before they are
// built.  Private to src/beam_search.
#ifndef QUARN_BEAM_SEARCH_CUT_H_
#define QUARN_BEAM_SEARCH_CUT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "beam_search/beam.h"
#include "beam_search/decoder.h"
#include "beam_search/room.h"
#include "beam_search/scoring.h"
#include "hash_index/hash_index.h"

namespace quarn {

// Most extensions of a frame append a label that makes a new word in
// progress, and most of those rank far below the beams the frame keeps.
// Such an extension can be left unbuilt when it is certain not to be kept;
// the kept beams, their scores and their order are then exactly those of
// building every extension.
//
// Why that is exact.  The beams are in distinct states (text, last column,
// word in progress).  Ranking keeps at most `width` states, by score; a
// state whose score is below that of `width` other states is never kept,
// and dropping it moves no other state: the best score, and so the beam
// threshold, stays; positions among the others keep their order.
//
// A lower bound L on the width-th best score of the frame: every beam's
// stays (the blank, its own last column again) reach states of their own,
// distinct from one another (one blank stay per text and word), and
// merging only raises a state's log-probability (a log-sum is at least
// each term), so each stay's score from its own path alone is a lower
// bound on that state's score.  The width-th largest of these bounds is at
// most the width-th best score.  Also, the best score is at least the
// largest bound, so a score below that plus the beam threshold fails the
// threshold (a threshold not above 0 keeps that below the best score);
// L is the higher of the two.
//
// An upper bound on an append's score.  In a vocabulary where each word id
// is made once, from shorter() and one column, the append of label c to a
// beam in (text T, word w) reaches (T, c, w+c) from the beams in (T, w)
// (one group, whatever their last columns) and nowhere else, unless a beam
// is already in (T, c, w+c) (its stay merges there): such pairs are always
// built.  A group of m beams folds at most m paths into the state, each
// fold adding at most ln 2 (under 0.7 as rounded) to the larger, so the
// state's log-probability is at most the best member's path plus 0.75 per
// other member (the rounding of these sums is far inside the margin while
// the tried scores and log-probabilities are within 2^39 of 0 or -inf;
// otherwise a group's appends are not cut).  The new word's
// term is at most the scorer's ceiling (BeamScorer::new_word_ceiling()).
// Scores are sums, and a rounded sum never falls when a summand rises, so
// the bound holds as computed.  An append is cut when the bound is below L.
//
// NaN and infinities: a frame in which a tried score or a beam's
// log-probability is NaN or +inf (merging +inf paths gives NaN), or in
// which a lower bound is, cuts nothing; a NaN bound on an append never
// compares below L, so it is built.
class ExtensionCut {
 public:
  // Works out the frame's bound for `beams` (the beams before the frame)
  // and the frame's scores `row`, whose tried columns are `candidates`;
  // returns whether any extension may be cut.  `width` and
  // `beam_threshold` are the ranking's.
  bool begin_frame(const std::vector<Beam>& beams, const float* row,
                   const std::vector<int32_t>& candidates, const Vocabulary& vocabulary,
                   const WordTable& words, BeamScorer& scorer, int32_t width,
                   double beam_threshold);
  // Clears in `bits` (a bit per beam) the beams whose append of
  // appended-label column k, of frame score `score`, is cut.
  void cut(int32_t k, double score, uint64_t* bits) const;
  // Forgets the frame; call after each begin_frame() that returned true.
  void end_frame();

  // The storage of a finished call's scratch (see take_room()).
  void take_room(ExtensionCut& used) {
    groups_.take_room(used.groups_);
    quarn::take_room(tried_, used.tried_);
    quarn::take_room(group_, used.group_);
    quarn::take_room(next_member_, used.next_member_);
    quarn::take_room(members_, used.members_);
    quarn::take_room(best_, used.best_);
    quarn::take_room(base_, used.base_);
    quarn::take_room(slack_, used.slack_);
    quarn::take_room(ceiling_, used.ceiling_);
    quarn::take_room(bounds_, used.bounds_);
    quarn::take_room(must_, used.must_);
    quarn::take_room(must_set_, used.must_set_);
  }

 private:
  // Groups the beams by text and word; fills group_, next_member_,
  // members_, best_, base_ and slack_.
  void group(const std::vector<Beam>& beams);
  // Marks the (column, beam) pairs that are always built.
  void mark_must(const std::vector<Beam>& beams, const Vocabulary& vocabulary,
                 const WordTable& words);
  void set_must(int32_t column, std::size_t beam);
  // The lower bounds of the stays' states into bounds_; false when one is
  // NaN or +inf.
  bool stay_bounds(const std::vector<Beam>& beams, const float* row, int32_t blank,
                   BeamScorer& scorer);

  static constexpr uint32_t kUnknownChars = UINT32_MAX;
  uint32_t added_chars_ = kUnknownChars;  // fewest an appended label adds
  std::size_t n_beams_ = 0;
  std::size_t beam_words_ = 0;  // 64-bit words of a bit per beam
  double bound_ = 0.0;          // L
  HashIndex groups_;            // first member by (text, word)
  std::vector<uint8_t> tried_;  // per column: a candidate of the frame
  std::vector<uint32_t> group_;        // per beam: its group's first member
  std::vector<uint32_t> next_member_;  // per beam: the next in its group, or none
  std::vector<uint32_t> members_;      // per first member: the group's size
  std::vector<double> best_;           // per first member: the best log-probability
  std::vector<double> base_;           // per beam: its group's best
  std::vector<double> slack_;          // per beam: what its group's folds may add
  std::vector<double> ceiling_;        // per beam: its text's terms and a new word's
  std::vector<double> bounds_;         // scratch: the stays' lower bounds
  std::vector<uint64_t> must_;         // per column, a bit per beam: always built
  std::vector<std::size_t> must_set_;  // words of must_ set this frame
};

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_CUT_H_
