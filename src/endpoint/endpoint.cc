// Endpoint detection: every frame is fed to the search of the segment in
// progress, then the rules look at the trailing non-speech, the best beam
// and the length.  A segment cut short of the frames fed (the maximum
// length, cut between words) is decoded again on exactly its frames, and
// the frames after the cut are fed to a fresh search, so every segment is a
// plain decode of its own frames.
#include "endpoint/endpoint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "hotwords/hotwords.h"

namespace quarn {

namespace {

// Word spans and label times moved from segment frames to stream frames.
// The caller keeps stream frames within int32.
void shift_frames(std::vector<OutputBeam>* beams, int64_t first) {
  const int32_t by = static_cast<int32_t>(first);
  if (by == 0) return;
  for (OutputBeam& beam : *beams) {
    for (auto& span : beam.word_frames) {
      span.first += by;
      span.second += by;
    }
    for (LabelTime& label : beam.labels) {
      label.first += by;
      label.last += by;
    }
  }
}

}  // namespace

int64_t SegmentingStream::frames_of(double seconds, double frame_seconds) {
  const double frames = seconds / frame_seconds;
  if (!(frames < 9.0e18)) return std::numeric_limits<int64_t>::max();
  // A duration that is a whole number of frames up to rounding is that
  // number (0.8 s of 0.02 s frames is 40 frames, not 41).
  const double rounded = std::ceil(frames - 1e-9 * std::max(1.0, frames));
  return std::max<int64_t>(1, static_cast<int64_t>(rounded));
}

SegmentingStream::SegmentingStream(const Decoder& decoder,
                                   std::shared_ptr<const HotwordScorer> hotwords,
                                   const DecodeOptions& options, const EndpointRules& rules)
    : decoder_(decoder),
      hotwords_(hotwords != nullptr ? std::move(hotwords)
                                    : std::make_shared<const HotwordScorer>(
                                          std::vector<std::string>(), 0.0)),
      options_(options),
      n_columns_(decoder.vocabulary().size()),
      threshold_(rules.non_speech_threshold),
      trailing_limit_(frames_of(rules.trailing_silence, rules.frame_seconds)),
      empty_limit_(frames_of(rules.silence_without_text, rules.frame_seconds)),
      max_frames_(static_cast<std::size_t>(frames_of(rules.max_length, rules.frame_seconds))),
      context_words_(static_cast<std::size_t>(std::max(rules.context_words, 0))) {
  // The blank, and the delimiter when asked.
  for (std::size_t k = 0; k < n_columns_; ++k) {
    const ColumnRole role = decoder.vocabulary().role(static_cast<int32_t>(k));
    if (role == ColumnRole::kBlank || (rules.delimiter_is_non_speech && role == ColumnRole::kSpace))
      non_speech_columns_.push_back(static_cast<int32_t>(k));
  }
  search_ = std::make_unique<DecodeStream>(decoder_, hotwords_, options_);
}

SegmentingStream::~SegmentingStream() = default;

bool SegmentingStream::quiet(const float* row) const {
  std::size_t best = 0;
  for (std::size_t k = 1; k < n_columns_; ++k)
    if (row[k] > row[best]) best = k;
  const ColumnRole role = decoder_.vocabulary().role(static_cast<int32_t>(best));
  return role == ColumnRole::kBlank || role == ColumnRole::kSpace;
}

bool SegmentingStream::non_speech(const float* row) const {
  double p = 0.0;
  for (const int32_t k : non_speech_columns_) p += std::exp(static_cast<double>(row[k]));
  return p >= threshold_;
}

void SegmentingStream::push(const float* logits, int32_t n_frames) {
  for (int32_t i = 0; i < n_frames; ++i) {
    const float* row = logits + static_cast<std::size_t>(i) * n_columns_;
    frames_.insert(frames_.end(), row, row + n_columns_);
    feed();
  }
}

// Feeds the frames not yet searched, one by one, applying the rules after
// each.  After a cut the frames past it are fed again to the next segment.
void SegmentingStream::feed() {
  while (fed_ < buffered()) {
    const float* row = frames_.data() + fed_ * n_columns_;
    search_->push(row, 1);
    ++fed_;
    const bool after_quiet = quiet_;
    quiet_ = quiet(row);
    trailing_ = non_speech(row) ? trailing_ + 1 : 0;
    const DecodeStream::BestState state = search_->best_state();
    // A cut must not fall inside a label's run, in the best beam or in its
    // rivals (the segment's own decode may rank them first): so it falls
    // next to a quiet frame, after it when the best beam spells no word, or
    // before the frame on which its word began.  Never before the first
    // word: that segment would be empty.
    if (state.between_words && state.committed && quiet_)
      last_cut_ = fed_;
    else if (state.word_began_last && state.committed && after_quiet)
      last_cut_ = fed_ - 1;
    if (trailing_ >= trailing_limit_ && state.decoded) {
      close(fed_, SegmentEnd::kTrailingSilence);
    } else if (trailing_ >= empty_limit_ && !state.decoded) {
      drop(fed_);
    } else if (fed_ >= max_frames_) {
      if (!state.decoded)
        drop(fed_);
      else
        close(last_cut_ > 0 ? last_cut_ : fed_, SegmentEnd::kMaxLength);
    }
  }
}

void SegmentingStream::end_segment() {
  if (fed_ == 0) return;
  if (search_->best_state().decoded)
    close(fed_, SegmentEnd::kEndOfInput);
  else
    drop(fed_);
}

// Queues the segment of the first `cut` frames fed.
void SegmentingStream::close(std::size_t cut, SegmentEnd why) {
  Segment segment;
  segment.beams = cut == fed_ ? search_->finish()
                              : decoder_.decode_with_hotwords(frames_.data(),
                                                              static_cast<int32_t>(cut),
                                                              *hotwords_, options_);
  shift_frames(&segment.beams, first_frame_);
  segment.first_frame = first_frame_;
  segment.end_frame = first_frame_ + static_cast<int64_t>(cut);
  segment.ended_by = why;
  if (context_words_ > 0) set_context(segment.beams);
  finished_.push_back(std::move(segment));
  restart(cut);
}

// The last words of the best text, split at spaces as the text joins them;
// fewer when it has fewer, none when the segment has no beam.  Segments
// dropped between two finished ones leave the context as it was.
void SegmentingStream::set_context(const std::vector<OutputBeam>& beams) {
  std::vector<std::string>& context = options_.context_words;
  context.clear();
  if (beams.empty()) return;
  const std::string& text = beams.front().text;
  std::size_t end = text.size();
  while (context.size() < context_words_) {
    while (end > 0 && text[end - 1] == ' ') --end;
    if (end == 0) break;
    std::size_t begin = end;
    while (begin > 0 && text[begin - 1] != ' ') --begin;
    context.emplace_back(text, begin, end - begin);
    end = begin;
  }
  std::reverse(context.begin(), context.end());
}

void SegmentingStream::drop(std::size_t cut) { restart(cut); }

// A fresh search for the frames after the first `cut`, which are fed again.
void SegmentingStream::restart(std::size_t cut) {
  search_ = std::make_unique<DecodeStream>(decoder_, hotwords_, options_);
  frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(cut * n_columns_));
  first_frame_ += static_cast<int64_t>(cut);
  fed_ = 0;
  trailing_ = 0;
  quiet_ = true;
  last_cut_ = 0;
}

Segment SegmentingStream::take() {
  Segment segment = std::move(finished_.front());
  finished_.pop_front();
  return segment;
}

std::vector<OutputBeam> SegmentingStream::best() const {
  std::vector<OutputBeam> beams = search_->best();
  shift_frames(&beams, first_frame_);
  return beams;
}

}  // namespace quarn
