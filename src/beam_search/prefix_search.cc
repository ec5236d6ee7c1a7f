// The CTC prefix beam search: one frame at a time, every beam is extended by
// every candidate column; extensions are merged by state, scored, ranked and
// cut, and after the last frame the words in progress are committed.
#include <cstring>

#include "beam_search/decoder.h"
#include "beam_search/records.h"
#include "beam_search/scoring.h"
#include "language_model/language_model.h"

namespace quarn {
namespace {

// U+2581: in a marker vocabulary, a piece that begins with it starts a word.
constexpr char kMarker[] = "\xE2\x96\x81";
constexpr std::size_t kMarkerBytes = 3;

bool begins_with_marker(const std::string& label) {
  return label.size() > 2 && std::memcmp(label.data(), kMarker, kMarkerBytes) == 0;
}

bool ends_with_marker(const std::string& label) {
  return label.size() > 2 &&
         std::memcmp(label.data() + label.size() - kMarkerBytes, kMarker,
                     kMarkerBytes) == 0;
}

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// How a column extends a beam, fixed per column for the whole call.
enum class ColumnRole : uint8_t {
  kBlank,
  kLabel,        // appended to the word in progress
  kSpace,        // commits the word in progress (character vocabularies)
  kMarkerPiece,  // starts a new word (marker vocabularies)
};

// The per-call state of one decode: the vocabulary's column roles, the text
// pool, the scoring context and the reusable beam storage.
class PrefixSearch {
 public:
  PrefixSearch(const Decoder& decoder, const std::vector<std::string>& hotwords,
               const DecodeOptions& options)
      : decoder_(decoder),
        options_(options),
        scorer_(decoder.lm.get(), pool_, hotwords, options.hotword_weight,
                static_cast<std::size_t>(options.beam_width),
                decoder.unique_spellings) {
    const std::vector<std::string>& labels = decoder.labels;
    roles_.reserve(labels.size());
    ends_with_marker_.reserve(labels.size());
    for (std::size_t k = 0; k < labels.size(); ++k) {
      ColumnRole role = ColumnRole::kLabel;
      if (static_cast<int32_t>(k) == decoder.blank_id) {
        role = ColumnRole::kBlank;
      } else if (decoder.word_start_marker) {
        if (begins_with_marker(labels[k])) role = ColumnRole::kMarkerPiece;
      } else if (labels[k] == " ") {
        role = ColumnRole::kSpace;
      }
      roles_.push_back(role);
      ends_with_marker_.push_back(decoder.word_start_marker &&
                                  ends_with_marker(labels[k]));
    }
    beams_.emplace_back();
  }

  std::vector<OutputBeam> run(const float* logits, int32_t n_frames) {
    const std::size_t n_columns = decoder_.labels.size();
    const int32_t order = decoder_.lm ? decoder_.lm->order() : 1;
    for (int32_t t = 0; t < n_frames && !beams_.empty(); ++t) {
      const float* row = logits + static_cast<std::size_t>(t) * n_columns;
      choose_candidates(row, n_columns);
      next_.clear();
      for (int32_t k : candidates_) {
        for (const Beam& beam : beams_) extend(beam, k, t, row[k]);
      }
      beams_.swap(next_);
      merger_.merge_beams(beams_);
      scorer_.score_beams(beams_, false);
      ranker_.prune_beams(beams_, options_.beam_threshold, options_.beam_width);
      if (options_.prune_history) history_.prune_history_beams(beams_, pool_, order);
    }
    finish_utterance();
    return assemble_output(beams_, pool_);
  }

 private:
  // Every column that reaches the token threshold, plus the frame's first
  // largest column; a NaN score never becomes best and never passes.
  void choose_candidates(const float* row, std::size_t n_columns) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < n_columns; ++k) {
      if (row[k] > row[best]) best = k;
    }
    candidates_.clear();
    for (std::size_t k = 0; k < n_columns; ++k) {
      if (static_cast<double>(row[k]) >= options_.token_threshold || k == best)
        candidates_.push_back(static_cast<int32_t>(k));
    }
  }

  // Appends the extension of `parent` by column k on frame t to next_.
  void extend(const Beam& parent, int32_t k, int32_t t, float score) {
    const ColumnRole role = roles_[k];
    const double log_prob = parent.log_prob + static_cast<double>(score);
    Beam& child = next_.emplace_back();
    child.prev_text = parent.text;
    child.last_token = k;
    child.log_prob = log_prob;

    // A repeated column (or a blank) stays in the same state: CTC collapses
    // repeats, also of a space or word-start piece.
    if (role == ColumnRole::kBlank || k == parent.last_token) {
      child.text = parent.text;
      child.partial = parent.partial;
      child.partial_term = parent.partial_term;
      child.partial_term_known = parent.partial_term_known;
      child.partial_past_hotwords = parent.partial_past_hotwords;
      child.partial_node = parent.partial_node;
      child.partial_step = parent.partial_step;
      child.text_term = parent.text_term;
      child.text_term_known = parent.text_term_known;
      child.frames = parent.frames;
      child.word_start = parent.word_start;
      child.word_end = role == ColumnRole::kBlank ? parent.word_end : t + 1;
      child.score = parent.score;
      return;
    }
    const std::string& label = decoder_.labels[k];
    if (role == ColumnRole::kSpace) {
      commit_partial(parent, child);
      return;
    }
    if (role == ColumnRole::kMarkerPiece ||
        (decoder_.word_start_marker && pending_word_boundary_)) {
      start_word(parent, child, label, k, t);
      return;
    }
    child.text = parent.text;
    child.text_term = parent.text_term;
    child.text_term_known = parent.text_term_known;
    // A new string's own buffer holds short words; only longer ones need
    // room reserved, so that they are allocated once.
    const std::size_t spelled = parent.partial.size() + label.size();
    if (spelled > child.partial.capacity()) child.partial.reserve(spelled);
    child.partial.append(parent.partial).append(label);
    child.partial_past_hotwords = parent.partial_past_hotwords;
    // The parent was scored, so its word in progress has its own node.
    child.partial_node = parent.partial_node;
    child.partial_step = parent.partial_node >= 0 ? k : -1;
    child.frames = parent.frames;
    child.word_start = parent.word_start < 0 ? t : parent.word_start;
    child.word_end = t + 1;
    child.score = parent.score;
  }

  // The parent's word in progress becomes a committed word of the child.
  void commit_partial(const Beam& parent, Beam& child) {
    child.text = pool_.append_word(parent.text, parent.partial);
    child.last_word = parent.partial;
    child.frames = parent.partial.empty()
                       ? parent.frames
                       : frames_push(parent.frames, parent.word_start,
                                     parent.word_end);
  }

  // Commits the word in progress and starts a new one with the column's
  // piece.  A piece that ends with the marker also ends its own word, so the
  // next label emitted in this call starts another one.
  void start_word(const Beam& parent, Beam& child, const std::string& label,
                  int32_t k, int32_t t) {
    const std::size_t offset = begins_with_marker(label) ? kMarkerBytes : 0;
    std::size_t length = label.size() - offset;
    if (ends_with_marker_[k]) {
      // Drop the piece's last UTF-8 character.
      std::size_t cut = length;
      while (cut > 0 && is_continuation_byte(label[offset + cut - 1])) --cut;
      length = cut > 0 ? cut - 1 : 0;
      pending_word_boundary_ = true;
    } else {
      pending_word_boundary_ = false;
    }
    commit_partial(parent, child);
    child.partial.assign(label, offset, length);
    if (length > 0) {
      child.partial_node = PartialTrie::kWordStart;
      child.partial_step = k;
    }
    child.word_start = t;
    child.word_end = t + 1;
  }

  // Commits every word in progress, then merges, scores with the end of the
  // utterance in view and ranks once more.  No history pruning here.
  void finish_utterance() {
    for (Beam& beam : beams_) {
      beam.prev_text = beam.text;
      beam.last_word = beam.partial;
      if (!beam.partial.empty()) {
        beam.frames = frames_push(beam.frames, beam.word_start, beam.word_end);
        beam.text = pool_.append_word(beam.text, beam.partial);
        beam.text_term_known = false;
        beam.partial.clear();
        beam.partial_term_known = false;
        beam.partial_past_hotwords = false;
        beam.partial_node = PartialTrie::kEmptyWord;
        beam.partial_step = -1;
      }
      beam.last_token = -1;
      beam.word_start = -1;
      beam.word_end = -1;
    }
    merger_.merge_beams(beams_);
    scorer_.score_beams(beams_, true);
    ranker_.prune_beams(beams_, options_.beam_threshold, options_.beam_width);
  }

  const Decoder& decoder_;
  const DecodeOptions& options_;
  std::vector<ColumnRole> roles_;
  std::vector<bool> ends_with_marker_;
  TextPool pool_;
  BeamScorer scorer_;
  BeamMerger merger_;
  BeamRanker ranker_;
  HistoryPruner history_;
  std::vector<Beam> beams_;
  std::vector<Beam> next_;
  std::vector<int32_t> candidates_;
  // One flag for the whole call: set by a piece that ends with the marker,
  // consumed by the next new label tried in this call, whichever beam.
  bool pending_word_boundary_ = false;
};

}  // namespace

std::vector<OutputBeam> Decoder::decode(const float* logits, int32_t n_frames,
                                        const std::vector<std::string>& hotwords,
                                        const DecodeOptions& options) const {
  PrefixSearch search(*this, hotwords, options);
  return search.run(logits, n_frames);
}

}  // namespace quarn
