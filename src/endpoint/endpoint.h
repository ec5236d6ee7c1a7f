// Endpoint detection on a live stream: a stream of frames is cut into
// segments (utterances) by rules on trailing non-speech and length, and each
// segment is decoded as a decode of exactly its frames.  This header is the
// only way into src/endpoint.
#ifndef QUARN_ENDPOINT_ENDPOINT_H_
#define QUARN_ENDPOINT_ENDPOINT_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "beam_search/decoder.h"

namespace quarn {

class HotwordScorer;

// The rules, in seconds; checked by the C interface.
struct EndpointRules {
  double frame_seconds = 0.02;         // duration of one frame
  double trailing_silence = 0.8;       // non-speech that ends a segment with text
  double silence_without_text = 5.0;   // non-speech that drops a segment without text
  double max_length = 20.0;            // longest segment
  double non_speech_threshold = 0.9;   // probability of blank (+ delimiter)
  bool delimiter_is_non_speech = true;
  // Each segment after the first decodes with the last this many words of
  // the previous segment's best text as its model context; 0: none.
  int context_words = 0;
};

// Why a segment ended.
enum class SegmentEnd : int { kTrailingSilence = 1, kMaxLength = 2, kEndOfInput = 3 };

// A finished segment: the beams of a decode of frames [first_frame,
// end_frame) of the stream, with every frame (word spans, label times)
// counted from the stream's start.
struct Segment {
  std::vector<OutputBeam> beams;
  int64_t first_frame = 0;
  int64_t end_frame = 0;
  SegmentEnd ended_by = SegmentEnd::kEndOfInput;
};

// A stream that finds the ends of utterances and decodes each utterance on
// its own, with a fresh search over the same decoder, hotwords and options.
// A segment's beams are those of Decoder::decode_with_hotwords() on exactly
// its frames (with the context words the rules give it), shifted to stream
// frames.  It holds the search of the segment in progress, at most the
// maximum length of frames, and the finished segments not yet taken.  Used
// by one thread at a time.
class SegmentingStream {
 public:
  // `hotwords` may be null: none.  The rules must be valid (positive
  // durations, a finite maximum length of at least one frame).
  SegmentingStream(const Decoder& decoder, std::shared_ptr<const HotwordScorer> hotwords,
                   const DecodeOptions& options, const EndpointRules& rules);
  ~SegmentingStream();

  SegmentingStream(const SegmentingStream&) = delete;
  SegmentingStream& operator=(const SegmentingStream&) = delete;

  // Searches `n_frames` more rows; segments that end are queued.
  void push(const float* logits, int32_t n_frames);
  // Ends the segment in progress as the end of the input would: queued when
  // something was decoded, dropped otherwise.  Later frames start anew.
  void end_segment();

  std::size_t waiting() const { return finished_.size(); }
  // The oldest finished segment, removed from the queue.  Requires
  // waiting() > 0.
  Segment take();
  // The best beam of the segment in progress (as DecodeStream::best()),
  // frames counted from the stream's start.
  std::vector<OutputBeam> best() const;
  // Frames pushed so far, over all segments.
  int64_t frames() const { return first_frame_ + static_cast<int64_t>(buffered()); }

  // The rules as frame counts.
  static int64_t frames_of(double seconds, double frame_seconds);

 private:
  std::size_t buffered() const { return frames_.size() / n_columns_; }
  bool non_speech(const float* row) const;
  // The frame's most probable column is the blank or the word delimiter.
  bool quiet(const float* row) const;
  void feed();
  void close(std::size_t cut, SegmentEnd why);
  void drop(std::size_t cut);
  void restart(std::size_t cut);
  // Takes the context of the segments after `beams` from its best text.
  void set_context(const std::vector<OutputBeam>& beams);

  const Decoder& decoder_;
  std::shared_ptr<const HotwordScorer> hotwords_;
  DecodeOptions options_;
  std::size_t n_columns_;
  std::vector<int32_t> non_speech_columns_;  // blanks, and the delimiter when asked
  double threshold_;
  int64_t trailing_limit_;  // frames
  int64_t empty_limit_;     // frames
  std::size_t max_frames_;
  std::size_t context_words_;
  std::unique_ptr<DecodeStream> search_;  // over the segment's first fed_ frames
  std::vector<float> frames_;             // the segment's frames so far
  std::size_t fed_ = 0;
  int64_t first_frame_ = 0;  // of the segment in progress
  int64_t trailing_ = 0;     // non-speech frames ending at the last fed
  bool quiet_ = true;        // the last frame fed was quiet (see quiet())
  std::size_t last_cut_ = 0;  // latest frame count at which the best beam was between words
  std::deque<Segment> finished_;
};

}  // namespace quarn

#endif  // QUARN_ENDPOINT_ENDPOINT_H_
