// The decoder core: vocabulary analysis, frame score preparation and the CTC
// prefix beam search.  This header is the only way into src/beam_search.
#ifndef QUARN_BEAM_SEARCH_DECODER_H_
#define QUARN_BEAM_SEARCH_DECODER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quarn {

class LanguageModel;

// Options of one decode call; filled by the C interface, only read here.
struct DecodeOptions {
  int32_t beam_width = 1;         // beams kept after each ranking, >= 1
  double beam_threshold = 0.0;    // margin added to the best score
  double token_threshold = 0.0;   // frame-score floor for tried columns
  bool prune_history = false;     // keep one beam per recent word history
  double hotword_weight = 0.0;    // boost of the call's hotwords
};

// One finished transcription.  Owns copies of everything it holds.
struct OutputBeam {
  std::string text;                                // words joined by ' '
  std::vector<std::pair<int32_t, int32_t>> word_frames;  // [start, end)
  double log_prob = 0.0;
  double score = 0.0;
};

// A normalised vocabulary plus an optional language model.  Built once, then
// only read: decode() is const and safe to call from many threads at once.
class Decoder {
 public:
  // Normalises `labels` (blank, delimiter, padding and unknown-token
  // conventions) and picks the word-boundary convention.  Throws
  // std::invalid_argument for '##' word-piece vocabularies and for labels
  // that are equal after normalisation.
  explicit Decoder(const std::vector<std::string>& labels);
  ~Decoder();

  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes `n_frames` rows of labels.size() natural-log scores and returns
  // the final beams, best first.  The caller has checked the arguments.
  std::vector<OutputBeam> decode(const float* logits, int32_t n_frames,
                                 const std::vector<std::string>& hotwords,
                                 const DecodeOptions& options) const;

  std::vector<std::string> labels;  // one per score column
  int32_t blank_id = -1;            // index of the first empty label
  bool word_start_marker = false;   // pieces mark word starts with U+2581
  // No two column sequences spell the same word: a character vocabulary in
  // which no label that is appended to a word begins another such label.
  bool unique_spellings = false;
  // Attached once, right after construction, by creation with a model.
  // Declared last so that it is destroyed before the labels.
  std::unique_ptr<LanguageModel> lm;
};

// Rewrites each row of an n_frames x n_columns matrix, in place, as its
// log-softmax bounded to [ln(1e-15) as float, 0].  Counts must be positive.
void prepare_log_probs(float* logits, int n_frames, int n_columns);

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_DECODER_H_
