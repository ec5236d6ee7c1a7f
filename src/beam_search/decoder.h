// The decoder core: vocabulary analysis, frame score preparation and the CTC
// prefix beam search.  This header is the only way into src/beam_search.
#ifndef QUARN_BEAM_SEARCH_DECODER_H_
#define QUARN_BEAM_SEARCH_DECODER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn {

class ClosedVocabulary;
class DecodeWorkspace;
class HotwordScorer;
class LanguageModel;
class PrefixSearch;
struct LanguageModelOptions;

// What a decode call's tables held; written when DecodeOptions::stats is set.
struct SearchStats {
  std::size_t peak_entries = 0;  // most table and memo entries at a frame's end
  std::size_t reclaims = 0;      // compactions of the texts and words
};

// Options of one decode call; filled by the C interface, only read here.
struct DecodeOptions {
  int32_t beam_width = 1;         // beams kept after each ranking, >= 1
  double beam_threshold = 0.0;    // margin added to the best score
  double token_threshold = 0.0;   // frame-score floor for tried columns
  bool prune_history = false;     // keep one beam per recent word history
  double hotword_weight = 0.0;    // boost of the call's hotwords
  // Library-internal.  Texts and words that no beam can reach are dropped
  // once the tables hold this many entries, then each time they have
  // doubled since; results do not depend on it.
  std::size_t reclaim_floor = std::size_t{1} << 13;
  // Library-internal.  Appended labels certain to rank below the beams a
  // frame keeps are not built; results do not depend on it.
  bool cut_extensions = true;
  SearchStats* stats = nullptr;
  // Each beam records the frames of its emitted labels.  Results are
  // otherwise the same.
  bool label_times = false;
  // Each final beam's committed words get a confidence (see
  // OutputBeam::word_confidence).  Results are otherwise the same.
  bool word_confidence = false;
  // Memory kept between calls (see DecodeWorkspace); null: the call's own.
  // Results are the same either way.  Not read by streams.
  DecodeWorkspace* workspace = nullptr;
  // With a model: the search starts in the model state after these words
  // (LanguageModel::context_state()) instead of the start state; they are
  // not scored themselves.  Empty: the start state.  Not read without a
  // model.
  std::vector<std::string> context_words;
};

// One emitted label of a transcription: its column, the frame where it was
// emitted and the last frame of its run (the same column on the frames
// right after, without a blank between).
struct LabelTime {
  int32_t column;
  int32_t first;
  int32_t last;
};

// One finished transcription.  Owns copies of everything it holds.
struct OutputBeam {
  std::string text;                                // words joined by ' '
  std::vector<std::pair<int32_t, int32_t>> word_frames;  // [start, end)
  std::vector<LabelTime> labels;  // oldest first; only when asked for
  // One per word span, when asked for: the share of the final beams'
  // probability (their scores normalised over the final beams) held by the
  // beams that have an equal word at an overlapping span.
  std::vector<double> word_confidence;
  double log_prob = 0.0;
  double score = 0.0;
};

// How a column extends a beam; a fact of the vocabulary.
enum class ColumnRole : uint8_t {
  kBlank,
  kLabel,        // appended to the word in progress
  kSpace,        // commits the word in progress (character vocabularies)
  kMarkerPiece,  // starts a new word (marker vocabularies)
};

// A normalised label list and the facts the search needs of each column,
// all worked out once, at creation.
class Vocabulary {
 public:
  // The blank is found by the label conventions.
  static constexpr int32_t kBlankByConvention = -1;

  // Normalises `labels` (blank, delimiter, padding and unknown-token
  // conventions) and picks the word-boundary convention.  With a
  // `blank_column`, that column is the blank whatever its label, and no
  // label becomes a blank by its name (no padding label is cleared, no "_"
  // taken, no column appended); the other conventions apply.  Throws
  // std::invalid_argument for '##' word-piece vocabularies, for labels that
  // are equal after normalisation, for a blank column out of range and for
  // an empty label that is not the given blank.
  explicit Vocabulary(const std::vector<std::string>& labels,
                      int32_t blank_column = kBlankByConvention);

  const std::vector<std::string>& labels() const { return labels_; }
  std::size_t size() const { return labels_.size(); }
  const std::string& label(int32_t column) const { return labels_[static_cast<std::size_t>(column)]; }
  int32_t blank_id() const { return blank_id_; }
  // Pieces mark word starts with U+2581.
  bool word_start_marker() const { return word_start_marker_; }
  // No two column sequences spell the same word: a character vocabulary in
  // which no label that is appended to a word begins another such label.
  bool unique_spellings() const { return unique_spellings_; }
  // Some label that is appended to a word holds the byte 0x20, so a word
  // can hold spaces.
  bool words_can_hold_spaces() const { return words_can_hold_spaces_; }

  ColumnRole role(int32_t column) const { return columns_[static_cast<std::size_t>(column)].role; }
  // In a marker vocabulary, the letters with which the column's piece
  // starts a word: the label without its leading marker, and without its
  // last character when the label ends with the marker.
  std::string_view start_letters(int32_t column) const {
    const Column& c = columns_[static_cast<std::size_t>(column)];
    return std::string_view(label(column)).substr(c.start_offset, c.start_length);
  }
  // In a marker vocabulary, the label ends with the marker: the word it
  // starts ends with it.
  bool ends_word(int32_t column) const { return columns_[static_cast<std::size_t>(column)].ends_word; }
  // The label holds the byte 0x20, or 0x1F.
  bool holds_space(int32_t column) const { return columns_[static_cast<std::size_t>(column)].holds_space; }
  bool holds_unit_separator(int32_t column) const {
    return columns_[static_cast<std::size_t>(column)].holds_unit_separator;
  }

 private:
  struct Column {
    ColumnRole role;
    bool ends_word;
    bool holds_space;
    bool holds_unit_separator;
    uint32_t start_offset;
    uint32_t start_length;
  };

  std::vector<std::string> labels_;  // one per score column
  int32_t blank_id_ = -1;            // index of the first empty label
  bool word_start_marker_ = false;
  bool unique_spellings_ = false;
  bool words_can_hold_spaces_ = false;
  std::vector<Column> columns_;
};

// The words of a closed vocabulary: `words` (empty ones left out), or the
// words `lm` knows (its 1-grams but <s>, </s> and <unk>).
std::shared_ptr<const ClosedVocabulary> make_closed_vocabulary(const std::vector<std::string>& words);
std::shared_ptr<const ClosedVocabulary> make_closed_vocabulary(const LanguageModel& lm);

// A vocabulary plus an optional language model and an optional closed
// vocabulary.  Built complete, then only read: decode() is const and safe to
// call from many threads at once.
class Decoder {
 public:
  // With `closed`, a search keeps only beams whose word in progress begins
  // a word of `closed` (or of the call's hotwords) and commits only such
  // words, at word boundaries and at the end.
  explicit Decoder(Vocabulary vocabulary, std::unique_ptr<LanguageModel> lm = nullptr,
                   std::shared_ptr<const ClosedVocabulary> closed = nullptr);
  // A decoder without a model over `labels` (see Vocabulary).
  explicit Decoder(const std::vector<std::string>& labels);
  // The vocabulary and closed vocabulary of `base`, which must have a model,
  // and that model shared (not loaded again, not copied) with other options.
  // Either decoder may be destroyed first, on any thread.
  Decoder(const Decoder& base, const LanguageModelOptions& options);
  ~Decoder();

  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  const Vocabulary& vocabulary() const { return vocabulary_; }
  const LanguageModel* lm() const { return lm_.get(); }
  // Null for an open vocabulary.
  const ClosedVocabulary* closed_vocabulary() const { return closed_.get(); }

  // Decodes `n_frames` rows of vocabulary().size() natural-log scores and
  // returns the final beams, best first.  The caller has checked the
  // arguments.
  std::vector<OutputBeam> decode(const float* logits, int32_t n_frames,
                                 const std::vector<std::string>& hotwords,
                                 const DecodeOptions& options) const;
  // The same with hotwords compiled beforehand; options.hotword_weight is
  // not read (the weight is the set's).
  std::vector<OutputBeam> decode_with_hotwords(const float* logits, int32_t n_frames,
                                               const HotwordScorer& hotwords,
                                               const DecodeOptions& options) const;

 private:
  Vocabulary vocabulary_;
  std::unique_ptr<LanguageModel> lm_;
  std::shared_ptr<const ClosedVocabulary> closed_;
};

// The memory of a finished decode call, kept for the next one.  A call
// given a workspace (DecodeOptions::workspace) builds its tables in the
// storage the previous call left there and leaves its own when it ends, so
// back-to-back calls reuse memory they already touched instead of getting
// fresh pages from the system (the C library hands large freed blocks back
// to it).  Results are the same with or without one, and whatever calls
// came before.  A workspace holds the storage of the largest call it has
// served until it is destroyed.  One call at a time; any decoder.
class DecodeWorkspace {
 public:
  DecodeWorkspace();
  ~DecodeWorkspace();
  DecodeWorkspace(const DecodeWorkspace&) = delete;
  DecodeWorkspace& operator=(const DecodeWorkspace&) = delete;

 private:
  friend class Decoder;
  // The previous call's search, kept only for its storage.
  std::unique_ptr<PrefixSearch> used_;
};

// A decode fed its frames in pieces, as a live source makes them.  For any
// split of a matrix into pieces, finish() returns what Decoder::decode()
// returns for the whole matrix.  Used by one thread at a time; the decoder
// must outlive the stream; many streams may run on one decoder at once.
class DecodeStream {
 public:
  // `hotwords` may be null: no hotwords.  options.hotword_weight is not read.
  DecodeStream(const Decoder& decoder, std::shared_ptr<const HotwordScorer> hotwords,
               const DecodeOptions& options);
  ~DecodeStream();

  DecodeStream(const DecodeStream&) = delete;
  DecodeStream& operator=(const DecodeStream&) = delete;

  // Searches `n_frames` more rows of vocabulary().size() scores.  Frames
  // that come after the search has lost every beam are counted only, as
  // decode() skips them.
  void push(const float* logits, int32_t n_frames);
  // Frames pushed so far.
  int32_t frames() const { return frames_; }
  // The best beam after the frames so far, its word in progress shown as
  // its last word (with the span spelled so far), with the ranking score of
  // the last frame; empty when no beam is left.  Changes nothing.
  std::vector<OutputBeam> best() const;
  // What endpoint detection reads of the best beam after the last frame,
  // without assembling it.  With no beam left: nothing decoded, between
  // words.
  struct BestState {
    bool decoded = false;          // it has committed a word or spells one
    bool committed = false;        // it has committed a word
    bool between_words = true;     // it spells no word now
    bool word_began_last = false;  // the word it spells began on the last frame
  };
  BestState best_state() const;
  // Ends the utterance: the final beams, best first.  Call once, after at
  // least one frame.
  std::vector<OutputBeam> finish();

 private:
  std::shared_ptr<const HotwordScorer> hotwords_;
  DecodeOptions options_;
  std::unique_ptr<PrefixSearch> search_;
  int32_t frames_ = 0;
};

// Rewrites each row of an n_frames x n_columns matrix, in place, as its
// log-softmax bounded to [ln(1e-15) as float, 0].  Counts must be positive.
void prepare_log_probs(float* logits, int n_frames, int n_columns);

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_DECODER_H_
