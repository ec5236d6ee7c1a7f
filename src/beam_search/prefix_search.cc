// The CTC prefix beam search: one frame at a time, every beam is extended by
// every candidate column; extensions are merged by state, scored, ranked and
// cut, and after the last frame the words in progress are committed.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "beam_search/beam.h"
#include "beam_search/closed_vocabulary.h"
#include "beam_search/cut.h"
#include "beam_search/decoder.h"
#include "beam_search/history.h"
#include "beam_search/merge.h"
#include "beam_search/output.h"
#include "beam_search/rank.h"
#include "beam_search/room.h"
#include "beam_search/scoring.h"
#include "language_model/language_model.h"

namespace quarn {

// The whole state of one decode: the call's tables, the scorer and the
// beams.  A frame is one call of step(); the beams between two calls are
// the search's result so far.
class PrefixSearch {
 public:
  // `hotwords` and `options` must outlive the search.
  PrefixSearch(const Decoder& decoder, const HotwordScorer& hotwords,
               const DecodeOptions& options)
      : vocabulary_(decoder.vocabulary()),
        options_(options),
        with_model_(decoder.lm() != nullptr),
        tables_(vocabulary_),
        scorer_(decoder.lm(), tables_, hotwords,
                static_cast<std::size_t>(options.beam_width)),
        history_(tables_, decoder.lm() != nullptr ? decoder.lm()->order() : 1) {
    if (decoder.closed_vocabulary() != nullptr)
      filter_ = std::make_unique<WordFilter>(*decoder.closed_vocabulary(), hotwords, tables_.words,
                                             vocabulary_);
    if (decoder.lm() != nullptr && !options.context_words.empty())
      scorer_.start_after(decoder.lm()->context_state(options.context_words));
    cutting_ = can_cut();
    beams_.emplace_back();
  }

  // Room for an utterance of about `frames` frames.
  void reserve_for(std::size_t frames) {
    tables_.reserve_for(frames);
    scorer_.reserve_for(frames);
  }

  // Builds this search in the storage of `used`, a finished search, and
  // leaves it what this one no longer needs.  Call before the first frame.
  void take_room(PrefixSearch& used) {
    tables_.take_room(used.tables_);
    scorer_.take_room(used.scorer_);
    merger_.take_room(used.merger_);
    ranker_.take_room(used.ranker_);
    cut_.take_room(used.cut_);
    history_.take_room(used.history_);
    if (filter_ != nullptr && used.filter_ != nullptr) filter_->take_room(*used.filter_);
    quarn::take_room(beams_, used.beams_);
    quarn::take_room(next_, used.next_);
    quarn::take_room(candidates_, used.candidates_);
    quarn::take_room(mask_offsets_, used.mask_offsets_);
    quarn::take_room(tried_, used.tried_);
    quarn::take_room(column_beams_, used.column_beams_);
    quarn::take_room(keep_texts_, used.keep_texts_);
    quarn::take_room(keep_words_, used.keep_words_);
    quarn::take_room(text_ids_, used.text_ids_);
    quarn::take_room(word_ids_, used.word_ids_);
  }

  bool done() const { return beams_.empty(); }
  // The best beam after the last frame; null when none is left.
  const Beam* front() const { return beams_.empty() ? nullptr : &beams_.front(); }
  std::size_t n_columns() const { return vocabulary_.size(); }

  // Frame `t`, whose scores are `row`.
  void step(const float* row, int32_t t) {
    choose_candidates(row);
    // With a few columns tried, most appends are kept anyway and working
    // out the bound costs more than the appends it spares.
    const bool cut = cutting_ && candidates_.size() >= kCutFromColumns &&
                     cut_.begin_frame(beams_, row, candidates_, vocabulary_,
                                                  tables_.words, scorer_, options_.beam_width,
                                                  options_.beam_threshold);
    if (filter_ != nullptr) {
      extend_closed(row, t, cut);
    } else if (cut) {
      extend_cut(row, t);
    } else {
      merger_.begin(&next_, beams_.size() * candidates_.size());
      for (int32_t k : candidates_) {
        const ColumnRole role = vocabulary_.role(k);
        const double score = static_cast<double>(row[k]);
        for (const Beam& beam : beams_) merger_.add(extend(beam, k, role, t, score));
      }
    }
    if (cut) cut_.end_frame();
    beams_.swap(next_);
    scorer_.score(beams_, false);
    ranker_.prune(beams_, options_.beam_threshold, options_.beam_width);
    if (options_.prune_history) history_.prune(beams_);
    tables_.spans.collect(beams_.size(), [this](std::size_t i) { return &beams_[i].spans; });
    if (options_.label_times) {
      record_emissions(t);
      tables_.labels.collect(beams_.size(), [this](std::size_t i) { return &beams_[i].labels; });
    }
    reclaim();
    if (options_.stats != nullptr)
      options_.stats->peak_entries = std::max(options_.stats->peak_entries, entries());
  }

  // Entries held by the call's tables and memos.
  std::size_t entries() const {
    return tables_.texts.size() + tables_.words.size() + tables_.spans.size() +
           tables_.labels.size() + scorer_.entries() +
           history_.entries() + (filter_ != nullptr ? filter_->entries() : 0);
  }

  // Commits every word in progress, then merges, scores with the end of the
  // utterance in view and ranks once more.  No history pruning here.
  std::vector<OutputBeam> finish() {
    // With a closed vocabulary, a word in progress that is not listed may
    // not be committed: its beam ends here.
    if (filter_ != nullptr)
      beams_.erase(std::remove_if(beams_.begin(), beams_.end(),
                                  [this](const Beam& beam) { return !filter_->listed(beam.word); }),
                   beams_.end());
    for (Beam& beam : beams_) beam.finish(tables_);
    merger_.merge(beams_);
    scorer_.score(beams_, true);
    ranker_.prune(beams_, options_.beam_threshold, options_.beam_width);
    std::vector<OutputBeam> output = assemble_output(beams_, tables_, options_.label_times);
    if (options_.word_confidence) add_word_confidences(&output, with_model_);
    return output;
  }

  // The best beam now, its word in progress shown as committed; the tables
  // are only read.
  std::vector<OutputBeam> best() const {
    std::vector<OutputBeam> output;
    if (beams_.empty()) return output;
    output.push_back(assemble_partial(beams_.front(), tables_, options_.label_times));
    return output;
  }

 private:
  // Fewest candidate columns of a frame for which appends are cut.
  static constexpr std::size_t kCutFromColumns = 8;

  // Whether extensions may be cut before they are built (ExtensionCut):
  // the scores allow a bound, every word id is made from one shorter word
  // and one column, and no piece ends a word (which would make the next
  // label tried, whichever beam, start a word: leaving one unbuilt would
  // move that).
  bool can_cut() const {
    if (!options_.cut_extensions) return false;
    if (!scorer_.bounds_new_words() || !tables_.words.spelled_once()) return false;
    for (std::size_t k = 0; k < vocabulary_.size(); ++k)
      if (vocabulary_.ends_word(static_cast<int32_t>(k))) return false;
    return true;
  }

  // Every column that reaches the token threshold, plus the frame's first
  // largest column; a NaN score never becomes best and never passes.
  void choose_candidates(const float* row) {
    const std::size_t n_columns = vocabulary_.size();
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

  // Drops the texts and words that no beam can reach any more, with their
  // memos, once the two tables have doubled since the last time.  Kept
  // entries are renumbered in order, so ids compare as before; a dropped
  // text or word can come back only as an extension of a kept one, and then
  // gets the same letters and memo values, so results do not change.  The
  // words that every beam's text begins with, before the deepest text they
  // all are or extend, are settled: no text can be made from them again.
  // So the tables hold what the search can still reach, whatever the
  // length.  They keep their room, which one cycle between reclaims fills:
  // growing again would copy them and leave holes in the heap.
  void reclaim() {
    // Where a word can hold spaces, one text is reached along two paths
    // (the word "a b", or "a" then "b") whose model scores differ, and the
    // text keeps the score of the path that made it first: a text dropped
    // and made again could differ, so nothing is dropped there.
    if (vocabulary_.words_can_hold_spaces()) return;
    const std::size_t held = tables_.texts.size() + tables_.words.size();
    if (held < next_reclaim_) return;
    keep_texts_.assign(tables_.texts.size(), 0);
    keep_words_.assign(tables_.words.size(), 0);
    for (const Beam& beam : beams_) {
      keep_texts_[static_cast<std::size_t>(beam.text)] = 1;
      keep_texts_[static_cast<std::size_t>(beam.prev_text)] = 1;
      keep_words_[static_cast<std::size_t>(beam.word)] = 1;
      keep_words_[static_cast<std::size_t>(beam.last_word)] = 1;
    }
    const int32_t common = tables_.texts.common_ancestor(keep_texts_);
    if (common >= 0) {
      scorer_.prepare_settling(common);
      tables_.texts.settle_above(common);
    }
    tables_.texts.mark_pieces(&keep_texts_, &keep_words_);
    tables_.words.compact(&keep_words_, &word_ids_);
    tables_.texts.compact(&keep_texts_, word_ids_, &text_ids_);
    for (Beam& beam : beams_) {
      beam.text = text_ids_[static_cast<std::size_t>(beam.text)];
      beam.prev_text = text_ids_[static_cast<std::size_t>(beam.prev_text)];
      beam.word = word_ids_[static_cast<std::size_t>(beam.word)];
      beam.last_word = word_ids_[static_cast<std::size_t>(beam.last_word)];
    }
    scorer_.renumber(text_ids_, word_ids_);
    history_.renumber(text_ids_);
    if (filter_ != nullptr) filter_->renumber(word_ids_);
    next_reclaim_ = std::max(options_.reclaim_floor, 2 * (tables_.texts.size() + tables_.words.size()));
    if (options_.stats != nullptr) ++options_.stats->reclaims;
  }

  // The extensions of a frame with a closed vocabulary: those of step(), in
  // the same order, less the ones that leave the listed words.  An
  // extension off the listed words leaves the search; it could merge only
  // with others off them too.  With continuation masks, an appended label
  // that spells no beginning of an output word is not even built, nor is a
  // space that would commit an unlisted word: keeps() would refuse them,
  // and making them changes nothing but the tables' ids.
  //
  // With `cut` (ExtensionCut::begin_frame() held), the appended labels
  // that the frame's bound cuts are not built either; the closed
  // vocabulary only removes extensions, so the bound holds for what is
  // left.  Without masks nothing is cut here.
  void extend_closed(const float* row, int32_t t, bool cut) {
    const bool masked = filter_->masked();
    const std::size_t n_beams = beams_.size();
    std::size_t expected = n_beams * candidates_.size();
    if (masked) {
      gather_continuations();
      if (cut) cut_labels(row);
      expected = label_extensions();
    }
    merger_.begin(&next_, expected);
    const Beam* beams = beams_.data();
    for (int32_t k : candidates_) {
      const ColumnRole role = vocabulary_.role(k);
      const double score = static_cast<double>(row[k]);
      // An appended label (not a word start that a marker piece left
      // pending, which also moves that flag) either repeats the beam's last
      // column or continues its word.
      if (masked && role == ColumnRole::kLabel &&
          !(vocabulary_.word_start_marker() && pending_word_boundary_)) {
        extend_marked(k, role, t, score);
        continue;
      }
      if (masked && role == ColumnRole::kSpace) {
        for (std::size_t i = 0; i < n_beams; ++i) {
          const Beam& beam = beams[i];
          if (beam.last_token != k && !filter_->listed(beam.word)) continue;
          merger_.add(extend(beam, k, role, t, score));
        }
        continue;
      }
      for (std::size_t i = 0; i < n_beams; ++i) {
        const Beam& beam = beams[i];
        const Beam next = extend(beam, k, role, t, score);
        if (filter_->keeps(beam, next)) merger_.add(next);
      }
    }
  }

  // The extensions of a frame whose bound holds (ExtensionCut), open
  // vocabulary: those of step(), in the same order, less the appended
  // labels cut.
  void extend_cut(const float* row, int32_t t) {
    const std::size_t n_beams = beams_.size();
    const std::size_t beam_words = bit_words(n_beams);
    column_beams_.assign(vocabulary_.size() * beam_words, 0);
    // Every beam a taker of every appended label, a word at a time.
    const uint64_t last_word =
        n_beams % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (n_beams % 64)) - 1;
    for (const int32_t k : candidates_) {
      if (vocabulary_.role(k) != ColumnRole::kLabel) continue;
      uint64_t* takers = &column_beams_[static_cast<std::size_t>(k) * beam_words];
      std::fill(takers, takers + beam_words - 1, ~uint64_t{0});
      takers[beam_words - 1] = last_word;
    }
    cut_labels(row);
    merger_.begin(&next_, label_extensions());
    for (const int32_t k : candidates_) {
      const ColumnRole role = vocabulary_.role(k);
      const double score = static_cast<double>(row[k]);
      if (role == ColumnRole::kLabel) {
        extend_marked(k, role, t, score);
      } else {
        for (const Beam& beam : beams_) merger_.add(extend(beam, k, role, t, score));
      }
    }
  }

  // Clears in column_beams_ the appended labels that the frame's bound cuts.
  void cut_labels(const float* row) {
    const std::size_t beam_words = bit_words(beams_.size());
    for (const int32_t k : candidates_)
      if (vocabulary_.role(k) == ColumnRole::kLabel)
        cut_.cut(k, static_cast<double>(row[k]),
                 &column_beams_[static_cast<std::size_t>(k) * beam_words]);
  }

  // The extensions marked in column_beams_, plus every beam's by each
  // candidate that is not an appended label.
  std::size_t label_extensions() const {
    const std::size_t n_beams = beams_.size();
    const std::size_t beam_words = bit_words(n_beams);
    std::size_t total = 0;
    for (const int32_t k : candidates_) {
      if (vocabulary_.role(k) != ColumnRole::kLabel) {
        total += n_beams;
        continue;
      }
      const uint64_t* takers = &column_beams_[static_cast<std::size_t>(k) * beam_words];
      for (std::size_t j = 0; j < beam_words; ++j) total += count_bits(takers[j]);
    }
    return total;
  }

  // The extensions by column k of the beams marked for it in column_beams_,
  // in beam order.
  void extend_marked(int32_t k, ColumnRole role, int32_t t, double score) {
    const std::size_t beam_words = bit_words(beams_.size());
    const Beam* beams = beams_.data();
    const uint64_t* takers = &column_beams_[static_cast<std::size_t>(k) * beam_words];
    for (std::size_t j = 0; j < beam_words; ++j)
      for (uint64_t b = takers[j]; b != 0; b &= b - 1)
        merger_.add(extend(beams[j * 64 + lowest_bit(b)], k, role, t, score));
  }

  // Writes, per appended-label column among the frame's candidates, the
  // beams that it may extend (a bit per beam): those whose word it
  // continues, and those whose last column it repeats.
  void gather_continuations() {
    const std::size_t stride = filter_->stride();
    const std::size_t n_beams = beams_.size();
    const std::size_t beam_words = bit_words(n_beams);
    tried_.assign(stride, 0);
    for (const int32_t k : candidates_)
      if (vocabulary_.role(k) == ColumnRole::kLabel)
        tried_[static_cast<std::size_t>(k) >> 6] |= uint64_t{1} << (k & 63);
    mask_offsets_.clear();
    for (const Beam& beam : beams_) mask_offsets_.push_back(filter_->mask_offset(beam.word));
    const uint64_t* masks = filter_->mask_data();
    column_beams_.assign(vocabulary_.size() * beam_words, 0);
    for (std::size_t i = 0; i < n_beams; ++i) {
      const uint64_t beam_bit = uint64_t{1} << (i & 63);
      const std::size_t beam_word = i >> 6;
      const int32_t last = beams_[i].last_token;
      for (std::size_t w = 0; w < stride; ++w) {
        uint64_t bits = masks[mask_offsets_[i] + w];
        if (last >= 0 && static_cast<std::size_t>(last) >> 6 == w) bits |= uint64_t{1} << (last & 63);
        bits &= tried_[w];
        for (; bits != 0; bits &= bits - 1)
          column_beams_[(w * 64 + lowest_bit(bits)) * beam_words + beam_word] |= beam_bit;
      }
    }
  }

  // The extension of `parent` by column k, of role `role`, on frame t.
  Beam extend(const Beam& parent, int32_t k, ColumnRole role, int32_t t, double score) {
    Beam next = extend_state(parent, k, role, t, score);
    if (options_.label_times) time_label(parent, k, role, t, &next);
    return next;
  }

  // `next`, made from `parent` by column k on frame t, records its labels:
  // a blank keeps them, the label of the last step again extends its run,
  // any other label is a new emission.  Most extensions are cut at once,
  // so an emission is only marked here (pending_emission()) and made a
  // node by record_emissions() if its beam survives the frame.
  void time_label(const Beam& parent, int32_t k, ColumnRole role, int32_t t, Beam* next) {
    next->labels = parent.labels;
    next->label_last = parent.label_last;
    if (role == ColumnRole::kBlank) return;
    next->label_last = k != parent.last_token ? kPendingBase - parent.label_last : t;
  }

  // A beam whose label_last is at most kPendingBase emitted its last
  // step's column on this frame; kPendingBase - label_last is the last
  // frame of the run before it (-1 for none).
  static constexpr int32_t kPendingBase = -3;

  // The emissions of the beams kept after frame t become list nodes.
  void record_emissions(int32_t t) {
    for (Beam& beam : beams_) {
      if (beam.label_last > kPendingBase + 1) continue;
      beam.labels = tables_.labels.push(
          LabelNode{beam.last_token, t, kPendingBase - beam.label_last, beam.labels});
      beam.label_last = t;
    }
  }

  Beam extend_state(const Beam& parent, int32_t k, ColumnRole role, int32_t t, double score) {
    const double log_prob = parent.log_prob + score;
    if (role == ColumnRole::kBlank || k == parent.last_token)
      return parent.stay(k, t, role == ColumnRole::kBlank, log_prob);
    if (role == ColumnRole::kSpace) return parent.commit_word(k, log_prob, tables_);
    if (role == ColumnRole::kMarkerPiece ||
        (vocabulary_.word_start_marker() && pending_word_boundary_)) {
      // A piece that ends with the marker also ends its own word, so the
      // next label tried in this call starts another one.
      pending_word_boundary_ = vocabulary_.ends_word(k);
      return parent.start_word(k, t, log_prob, tables_);
    }
    return parent.append(k, t, log_prob, tables_);
  }

  const Vocabulary& vocabulary_;
  const DecodeOptions& options_;
  const bool with_model_;  // word confidences are calibrated for a model
  SearchTables tables_;
  BeamScorer scorer_;
  BeamMerger merger_;
  BeamRanker ranker_;
  HistoryPruner history_;
  std::unique_ptr<WordFilter> filter_;  // set for a closed vocabulary
  ExtensionCut cut_;
  bool cutting_ = false;  // can_cut()
  std::vector<Beam> beams_;
  std::vector<Beam> next_;
  std::vector<int32_t> candidates_;
  // Scratch of gather_continuations().
  std::vector<std::size_t> mask_offsets_;  // per beam
  std::vector<uint64_t> tried_;            // the frame's appended-label candidates
  std::vector<uint64_t> column_beams_;     // per column: the beams it may extend
  std::size_t next_reclaim_ = options_.reclaim_floor;
  std::vector<uint8_t> keep_texts_;  // scratch of reclaim()
  std::vector<uint8_t> keep_words_;
  std::vector<int32_t> text_ids_;
  std::vector<int32_t> word_ids_;
  // One flag for the whole call: set by a piece that ends with the marker,
  // consumed by the next new label tried in this call, whichever beam.
  bool pending_word_boundary_ = false;
};

std::vector<OutputBeam> Decoder::decode(const float* logits, int32_t n_frames,
                                        const std::vector<std::string>& hotwords,
                                        const DecodeOptions& options) const {
  const HotwordScorer scorer(hotwords, options.hotword_weight);
  return decode_with_hotwords(logits, n_frames, scorer, options);
}

std::vector<OutputBeam> Decoder::decode_with_hotwords(const float* logits, int32_t n_frames,
                                                      const HotwordScorer& hotwords,
                                                      const DecodeOptions& options) const {
  DecodeWorkspace* const workspace = options.workspace;
  auto search = std::make_unique<PrefixSearch>(*this, hotwords, options);
  if (workspace != nullptr && workspace->used_ != nullptr) search->take_room(*workspace->used_);
  search->reserve_for(static_cast<std::size_t>(n_frames));
  const std::size_t n_columns = vocabulary_.size();
  for (int32_t t = 0; t < n_frames && !search->done(); ++t)
    search->step(logits + static_cast<std::size_t>(t) * n_columns, t);
  std::vector<OutputBeam> output = search->finish();
  // Kept for its storage only: the decoder, options and hotwords it refers
  // to are not read again.
  if (workspace != nullptr) workspace->used_ = std::move(search);
  return output;
}

DecodeWorkspace::DecodeWorkspace() = default;

DecodeWorkspace::~DecodeWorkspace() = default;

DecodeStream::DecodeStream(const Decoder& decoder, std::shared_ptr<const HotwordScorer> hotwords,
                           const DecodeOptions& options)
    : hotwords_(hotwords != nullptr ? std::move(hotwords)
                                    : std::make_shared<const HotwordScorer>(
                                          std::vector<std::string>(), 0.0)),
      options_(options),
      search_(std::make_unique<PrefixSearch>(decoder, *hotwords_, options_)) {}

DecodeStream::~DecodeStream() = default;

void DecodeStream::push(const float* logits, int32_t n_frames) {
  const std::size_t n_columns = search_->n_columns();
  for (int32_t i = 0; i < n_frames; ++i, ++frames_) {
    if (!search_->done()) search_->step(logits + static_cast<std::size_t>(i) * n_columns, frames_);
  }
}

std::vector<OutputBeam> DecodeStream::best() const { return search_->best(); }

DecodeStream::BestState DecodeStream::best_state() const {
  BestState state;
  const Beam* beam = search_->front();
  if (beam == nullptr) return state;
  // Text 0 is the empty text; compaction and settling keep it so.
  state.committed = beam->text != 0;
  state.decoded = state.committed || beam->word != WordTable::kEmpty;
  state.between_words = beam->word == WordTable::kEmpty;
  state.word_began_last = !state.between_words && beam->word_start == frames_ - 1;
  return state;
}

std::vector<OutputBeam> DecodeStream::finish() { return search_->finish(); }

}  // namespace quarn
