// Candidate scoring: a beam's ranking score is its acoustic log-probability
// plus what the language model and the call's hotwords say about its
// committed words and its word in progress.  Private to src/beam_search.
#ifndef QUARN_BEAM_SEARCH_SCORING_H_
#define QUARN_BEAM_SEARCH_SCORING_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "beam_search/records.h"
#include "hotwords/hotwords.h"
#include "language_model/language_model.h"

namespace quarn {

// What the language model knows about one committed text.
struct LmEntry {
  double total;   // lm plus the hotword score of the whole text
  double lm;      // summed word scores along the text
  LmState state;  // model state after the text's last word
};

// A text closed by the end of the utterance (final) is a different entry
// from the same text during the frames.
struct LmKey {
  int32_t text;
  bool final;
  bool operator==(const LmKey& other) const {
    return text == other.text && final == other.final;
  }
};

struct LmKeyHash {
  std::size_t operator()(const LmKey& key) const {
    return (static_cast<uint64_t>(static_cast<int64_t>(key.text)) << 1) |
           static_cast<uint64_t>(key.final);
  }
};

// The scoring term of one word in progress; sixteen bytes, as a long
// utterance stores close to ten of them per frame.
struct PartialTerm {
  double value = 0.0;           // hotword boost, or the model's penalty
  HotwordRange hotwords{0, 0};  // the hotwords that begin with the word
  // No hotword begins with the word.
  bool past_hotwords() const { return hotwords.begin == hotwords.end; }
};

// How often each kind of term was computed rather than found in a cache.
struct ScoringStats {
  std::size_t model_queries = 0;    // LanguageModel::score calls
  std::size_t partial_terms = 0;    // partial-word terms computed
  std::size_t hotword_scans = 0;    // texts scanned for whole hotwords
};

// The scoring context of one decode call: the hotword scorer and the caches
// that let each distinct text and word in progress be scored once per call.
class BeamScorer {
 public:
  // `lm` may be null; `pool` must outlive the scorer.  `expected_beams`
  // sizes the caches up front.  `unique_spellings` promises that two
  // different column paths never spell the same word in progress, so a
  // word's node in the PartialTrie stands for its letters.
  BeamScorer(const LanguageModel* lm, const TextPool& pool,
             const std::vector<std::string>& hotwords, double hotword_weight,
             std::size_t expected_beams, bool unique_spellings = false);

  // Writes every beam's score; `final` closes texts with the end of the
  // utterance.
  void score_beams(std::vector<Beam>& beams, bool final);

  const ScoringStats& stats() const { return stats_; }

 private:
  double hotword_text_score(int32_t text);
  int64_t hotword_count(int32_t text);
  // `shorter` is the term of a word that `partial` begins with.
  PartialTerm compute_partial_term(const std::string& partial, const PartialTerm& shorter);
  // The term of `partial` by its letters, computed from `shorter` the first
  // time those letters are seen.
  const PartialTerm& partial_word_term(const std::string& partial, const PartialTerm& shorter);
  const PartialTerm& partial_node_term(Beam& beam);
  double partial_term_of(Beam& beam);
  const LmEntry& lm_entry(const Beam& beam, bool final);
  const LmEntry* find_frame_entry(int32_t text) const;  // null: none yet
  const LmEntry& frame_entry(int32_t text) const;       // throws when none

  const LanguageModel* lm_;
  const TextPool& pool_;
  HotwordScorer hotwords_;
  // The text-score cache.  During the frames it holds entries by text id:
  // ids are dense and a new text extends a recent one, so the entries a
  // frame needs lie together and no key is hashed.  The entries of the end
  // of the utterance, made once, are kept by key.
  std::vector<LmEntry> frame_entries_;
  std::vector<uint8_t> has_frame_entry_;
  std::unordered_map<LmKey, LmEntry, LmKeyHash> final_entries_;
  // Words in progress: their node in the trie, found from the node they
  // were spelled from, holds the term.  Unless spellings are unique, a new
  // node takes its term from the letters' cache, so equal words spelled by
  // different columns are still scored once.
  bool unique_spellings_;
  PartialTrie partial_trie_;
  std::vector<PartialTerm> node_terms_;  // per trie node
  std::unordered_map<std::string, PartialTerm> partial_scores_;
  // Whole-hotword matches per text id, -1 until computed.  A text's count is
  // its parent's plus the matches in " " + its last piece: no match crosses
  // the joining space, and the scan's state at that space is the parent's.
  std::vector<int64_t> hotword_counts_;
  std::string suffix_;          // scratch for " " + piece
  std::vector<int32_t> chain_;  // scratch for uncounted ancestors
  ScoringStats stats_;
};

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_SCORING_H_
