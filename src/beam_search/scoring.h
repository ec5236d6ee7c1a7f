// Candidate scoring: a beam's ranking score is its acoustic log-probability
// plus what the language model and the call's hotwords say about its
// committed words and its word in progress.  Private to src/beam_search.
#ifndef QUARN_BEAM_SEARCH_SCORING_H_
#define QUARN_BEAM_SEARCH_SCORING_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "beam_search/beam.h"
#include "beam_search/room.h"
#include "hash_index/hash_index.h"
#include "hotwords/hotwords.h"
#include "language_model/language_model.h"
#include "text/text.h"

namespace quarn {

// The scoring context of one decode call: the hotword scorer and the memos
// that let each distinct text and word in progress be scored once per call,
// all kept by id.
class BeamScorer {
 public:
  // `lm` may be null; `tables` and `hotwords` must outlive the scorer.  `expected_beams`
  // sizes the memos up front.  When the model looks words up in a form other
  // than as spelled (LanguageModel::word_form()), the scorer keeps its own
  // copy of the hotwords in that form and puts decoded words in it too.
  BeamScorer(const LanguageModel* lm, const SearchTables& tables,
             const HotwordScorer& hotwords, std::size_t expected_beams);
  // The same with hotword tables built from `hotwords` for this scorer.
  BeamScorer(const LanguageModel* lm, const SearchTables& tables,
             const std::vector<std::string>& hotwords, double hotword_weight,
             std::size_t expected_beams);

  // The empty text starts in `state` (a context's, see
  // LanguageModel::context_state()) instead of the model's start state; its
  // score stays 0.  With a model, before the first frame.
  void start_after(const LmState& state) { frame_entries_[0].state = state; }

  // Room for the memos of an utterance of `frames` frames (see
  // SearchTables::reserve_for); with a model only.
  void reserve_for(std::size_t frames);
  // The storage of a finished call's memos (see take_room()).
  void take_room(BeamScorer& used) {
    quarn::take_room(frame_entries_, used.frame_entries_);
    quarn::take_room(has_frame_entry_, used.has_frame_entry_);
    quarn::take_room(final_entries_, used.final_entries_);
    quarn::take_room(final_texts_, used.final_texts_);
    final_index_.take_room(used.final_index_);
    quarn::take_room(word_terms_, used.word_terms_);
    quarn::take_room(word_values_, used.word_values_);
    quarn::take_room(word_chars_, used.word_chars_);
    quarn::take_room(chain_, used.chain_);
    quarn::take_room(word_chain_, used.word_chain_);
    quarn::take_room(hotword_counts_, used.hotword_counts_);
  }

  // Moves the memos of kept texts and words to their new ids (-1: dropped)
  // after the tables were compacted.  Every memo is a function of its text
  // or word alone, so one dropped and made again gets the same value.
  void renumber(const std::vector<int32_t>& texts, const std::vector<int32_t>& words);
  // Computes what texts extending `text` read of its ancestors (its
  // hotword count), before the words above it are settled.
  void prepare_settling(int32_t text);
  // Memo entries held.
  std::size_t entries() const {
    return frame_entries_.size() + hotword_counts_.size() + word_terms_.size() + final_entries_.size();
  }

  // Writes every beam's score; `final` closes texts with the end of the
  // utterance.
  void score(std::vector<Beam>& beams, bool final) {
    if (lm_ == nullptr && hotwords_.empty()) {
      for (Beam& beam : beams) beam.score = beam.log_prob;
      return;
    }
    score_with_terms(beams, final);
  }

  // Whether every score is a beam's terms plus its log-probability and the
  // term of a word in progress not made yet is bounded above (see
  // new_word_ceiling()).  So without a model and hotwords (no terms), and
  // with a model and no hotwords when the model's partial-word penalty is
  // never above 0 (LanguageModel::partial_never_positive()).
  bool bounds_new_words() const {
    return hotwords_.empty() && (lm_ == nullptr || lm_->partial_never_positive());
  }
  // Where bounds_new_words() holds: at least the term of any word the
  // beam's word in progress grows into by an appended label, each of which
  // adds at least `added_chars` characters.  The penalty of a word as
  // spelled never rises as it grows (a word no listed word begins grows
  // into none; the unknown-word score, at most 0, is scaled up by length):
  // without a word list it is that of the longer count, with one the
  // beam's own word's term (0 for no letters).  Else 0.
  double new_word_ceiling(const Beam& beam, uint32_t added_chars) {
    if (lm_ == nullptr || !form_.as_spelled()) return 0.0;
    if (!partial_penalties_.empty()) return partial_by_length(word_chars(beam.word) + added_chars);
    return beam.word != WordTable::kEmpty ? word_term(beam.word) : 0.0;
  }
  // Where bounds_new_words() holds: the terms of a beam's score during the
  // frames, of its text and word, and those of its text alone.  The beam
  // was scored on the frame before, so they are known.
  double frame_terms(const Beam& beam) {
    if (lm_ == nullptr) return 0.0;
    return model_terms(beam, frame_entry(beam).lm, !hotwords_.empty(), hotwords_.weight());
  }
  double frame_text_terms(const Beam& beam) {
    if (lm_ == nullptr) return 0.0;
    return text_terms(beam.text, frame_entry(beam).lm, !hotwords_.empty(), hotwords_.weight());
  }

 private:
  // What the language model knows about one committed text.
  struct LmEntry {
    double lm;      // summed word scores along the text
    LmState state;  // model state after the text's last word
  };
  // What the scorer knows about one word, in progress or committed; eight
  // bytes, as a long utterance stores close to ten of them per frame and a
  // decode's fresh memory costs more than its work.  The hotword node
  // follows the word's letters through the hotwords' prefix tree, one label
  // at a time from the shorter word's node.  Without a model the word's term
  // is its node's boost, read from the hotwords; with one it is kept in
  // word_values_.
  struct WordTerm {
    uint32_t hotword;  // HotwordScorer node of the letters (kNodeKnown)
    uint32_t state;    // the flags below
  };
  static constexpr uint32_t kNodeKnown = 1;
  static constexpr uint32_t kValueKnown = 2;  // word_values_ holds the term
  // Every letter byte is HotwordScorer::never_whitespace and the first is
  // not a continuation byte: as a text's last piece the word adds one
  // hotword match exactly when its node is a whole hotword.
  static constexpr uint32_t kPlain = 4;
  static constexpr uint32_t kHasLetters = 8;  // the letters are not empty

  void start(std::size_t expected_beams);
  // With a model: what a beam's score adds to its log-probability, its
  // text's model score being `lm`, `hot` telling whether there are
  // hotwords, of weight `weight`; and the part of its text.
  double model_terms(const Beam& beam, double lm, bool hot, double weight) {
    double x = text_terms(beam.text, lm, hot, weight);
    if (beam.word != WordTable::kEmpty) x = x + word_term(beam.word);
    return x;
  }
  double text_terms(int32_t text, double lm, bool hot, double weight) {
    return lm + (hot ? text_hotwords(text) * weight : 0.0);
  }
  void score_with_terms(std::vector<Beam>& beams, bool final);
  // Grows the memos indexed by id to at least the tables' sizes, so that
  // scoring a frame's beams reads them without a bounds check per beam.
  // Entries past a table's size hold the unknown value until their ids are
  // made (renumber() cuts a memo to its last kept id).
  void fit_memos();
  // Whole-hotword matches in the text (HotwordScorer::text_value()); only
  // with hotwords.
  double text_hotwords(int32_t text) {
    const double known = hotword_counts_[static_cast<std::size_t>(text)];
    return known == known ? known : hotword_count(text);
  }
  // The term of a word with a model.
  double word_term(int32_t word) {
    const std::size_t id = static_cast<std::size_t>(word);
    return (word_terms_[id].state & kValueKnown) != 0 ? word_values_[id] : new_word_term(word);
  }
  double hotword_count(int32_t text);
  double new_word_term(int32_t word);
  // The term of a word looked up as spelled (from its hotword node) and in
  // another model form (from its letters in that form).
  double spelled_word_term(int32_t word);
  double formed_word_term(int32_t word);
  // The partial-word penalty of `word` by its spelling, its model form
  // `formed` made from its letters `letters`: extended from the shorter
  // word's spelling when both forms are their letters whole.
  double spelling_partial(int32_t word, std::string_view letters, std::string_view formed);
  // The spelling of `word`'s letters whole, memoised: the shorter word's
  // extended by the added letters when known, else spelled from the first
  // letter (overwrites letters_).
  const SpellingPrefix& whole_spelling(int32_t word);
  // The word's term with its hotword node and flags known, and those of
  // the words it was spelled from.
  const WordTerm& word_node(int32_t word);
  // Computes the node and flags of `word` from those of its shorter word,
  // which are known.
  void extend_node(int32_t word);
  // The model entry of the beam's text during the frames; known for most
  // beams, so that case is inline.
  // The number of characters of a word's letters, worked out from the
  // shorter word's; with a model only.
  uint32_t word_chars(int32_t word) {
    uint32_t& known = word_chars_[static_cast<std::size_t>(word)];
    if (known != kUnknownChars) return known;
    const uint32_t shorter = word_chars_[static_cast<std::size_t>(tables_.words.shorter(word))];
    if (shorter == kUnknownChars) return chained_word_chars(word);
    return known = shorter + static_cast<uint32_t>(utf8_length(tables_.words.added_letters(word)));
  }
  uint32_t chained_word_chars(int32_t word);
  // The model's partial-word penalty of a word of `chars` characters, for
  // a model without a word list.
  double partial_by_length(uint32_t chars) const {
    return chars < partial_penalties_.size() ? partial_penalties_[chars]
                                             : lm_->score_partial_length(chars);
  }
  const LmEntry& frame_entry(const Beam& beam) {
    const std::size_t id = static_cast<std::size_t>(beam.text);
    if (id < has_frame_entry_.size() && has_frame_entry_[id]) return frame_entries_[id];
    return new_frame_entry(beam);
  }
  const LmEntry& new_frame_entry(const Beam& beam);
  const LmEntry& final_entry(const Beam& beam);
  const LmEntry& known_frame_entry(int32_t text) const;  // throws when none
  LmEntry next_entry(const Beam& beam, bool final);
  // `word` as the model and the hotwords know it: itself, a part of it, or
  // model_word_.
  std::string_view in_model_form(std::string_view word) {
    return form_.as_spelled() ? word : model_word(word, form_, &model_word_);
  }
  // " " + `piece` with each whitespace-separated part in the model form.
  std::string_view joined_in_model_form(std::string_view piece);

  const LanguageModel* lm_;
  const SearchTables& tables_;
  const ModelWordForm form_;  // as spelled without a model
  std::unique_ptr<const HotwordScorer> own_hotwords_;  // when built here
  const HotwordScorer& hotwords_;  // own_hotwords_, or compiled beforehand
  // Model entries.  During the frames by text id: ids are dense and a new
  // text extends a recent one, so the entries a frame needs lie together.
  // The entries of the end of the utterance, made once, through an index.
  std::vector<LmEntry> frame_entries_;
  std::vector<uint8_t> has_frame_entry_;
  std::vector<LmEntry> final_entries_;
  std::vector<int32_t> final_texts_;
  HashIndex final_index_;
  // Per word id; state 0 until anything is known.
  std::vector<WordTerm> word_terms_;
  std::vector<double> word_values_;  // per word id, with a model only
  // Characters per word id, with a model only; kUnknownChars until known.
  // The partial-word penalty of a model without a word list reads only this
  // count, and writing a long word's letters out for it cost more than the
  // rest of its scoring.
  static constexpr uint32_t kUnknownChars = UINT32_MAX;
  std::vector<uint32_t> word_chars_;
  // The model's partial-word penalty by character count, for the shorter
  // words; empty when the model has a word list (the penalty then reads
  // the letters).
  std::vector<double> partial_penalties_;
  // With the spelling of unknown words, no word list and a form that does
  // not change case (as spelled included): per word id, the spelling of its
  // letters when its model form is its letters whole (length -1 otherwise,
  // or until known),
  // so a word's penalty costs the letters it adds, not all of them.
  const bool spelling_by_prefix_;
  std::vector<SpellingPrefix> spelling_;
  std::vector<int32_t> chain_;       // scratch: texts whose counts are computed
  std::vector<int32_t> word_chain_;  // scratch: words whose nodes are computed
  // Whole-hotword matches per text id as HotwordScorer::text_value() gives
  // them (a count, or a sum of weights), NaN until computed.  A text's value
  // is its parent's plus that of the matches in " " + its last piece: no
  // match crosses the joining space, and the scan's state at that space is
  // the parent's.  For a plain piece (kPlain) those matches are read off its
  // hotword node.  A count is exact in a double.
  std::vector<double> hotword_counts_;
  std::string letters_;  // scratch
  std::string suffix_;   // scratch for " " + piece
  std::string model_word_;  // scratch for in_model_form()
};

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_SCORING_H_
