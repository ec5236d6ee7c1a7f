#include "beam_search/scoring.h"

#include <algorithm>
#include <stdexcept>

namespace quarn {
namespace {

// Caches start large enough for a few frames of a wide beam, without
// trusting an absurd beam width to size an allocation.
constexpr std::size_t kMaxInitialCacheSize = 1 << 14;

template <typename Map>
void size_cache(Map& map, std::size_t expected_beams) {
  map.max_load_factor(1.0f);
  map.reserve(std::min(2 * expected_beams, kMaxInitialCacheSize));
}

}  // namespace

BeamScorer::BeamScorer(const LanguageModel* lm, const TextPool& pool,
                       const std::vector<std::string>& hotwords,
                       double hotword_weight, std::size_t expected_beams,
                       bool unique_spellings)
    : lm_(lm),
      pool_(pool),
      hotwords_(hotwords, hotword_weight),
      unique_spellings_(unique_spellings) {
  // A call without a model and without hotwords never touches a cache.
  if (lm_ == nullptr && hotwords_.empty()) return;
  // The two roots are the empty word, which every hotword begins with.
  PartialTerm empty_word;
  empty_word.hotwords = hotwords_.all_words();
  node_terms_.assign(partial_trie_.size(), empty_word);
  if (!unique_spellings_) size_cache(partial_scores_, expected_beams);
  if (!hotwords_.empty()) hotword_counts_.assign(1, 0);  // the empty text
  if (lm_ != nullptr) {
    size_cache(final_entries_, expected_beams);
    const std::size_t expected_texts = std::min(2 * expected_beams, kMaxInitialCacheSize);
    frame_entries_.reserve(expected_texts);
    has_frame_entry_.reserve(expected_texts);
    // The empty text starts from the model's start state with score 0.
    frame_entries_.push_back(LmEntry{0.0, 0.0, lm_->start_state()});
    has_frame_entry_.push_back(1);
  }
}

double BeamScorer::hotword_text_score(int32_t text) {
  if (hotwords_.empty()) return 0.0;
  return static_cast<double>(hotword_count(text)) * hotwords_.weight;
}

int64_t BeamScorer::hotword_count(int32_t text) {
  if (hotword_counts_.size() < pool_.size()) hotword_counts_.resize(pool_.size(), -1);
  if (hotword_counts_[text] >= 0) return hotword_counts_[text];
  // Walk up to the nearest counted ancestor, then count back down.
  std::vector<int32_t>& chain = chain_;
  chain.clear();
  int32_t at = text;
  while (at != TextPool::kNoParent && hotword_counts_[at] < 0) {
    chain.push_back(at);
    at = pool_.parent(at);
  }
  int64_t count = at == TextPool::kNoParent ? 0 : hotword_counts_[at];
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    ++stats_.hotword_scans;
    const std::string& piece = pool_.piece(*it);
    if (pool_.parent(*it) == TextPool::kNoParent) {
      count = static_cast<int64_t>(hotwords_.count_matches(piece));
    } else {
      suffix_.assign(1, ' ');
      suffix_.append(piece);
      count += static_cast<int64_t>(hotwords_.count_matches(suffix_));
    }
    hotword_counts_[*it] = count;
  }
  return count;
}

PartialTerm BeamScorer::compute_partial_term(const std::string& partial,
                                             const PartialTerm& shorter) {
  ++stats_.partial_terms;
  PartialTerm term;
  term.hotwords = shorter.hotwords;
  // A word that can still become a hotword earns its boost instead of the
  // model's penalty for an unfinished word; without a model, a word that
  // cannot earns 0.
  const bool hotword_ahead = hotwords_.boost_partial(partial, &term.hotwords, &term.value);
  if (lm_ != nullptr && !hotword_ahead) term.value = lm_->score_partial_token(partial);
  return term;
}

const PartialTerm& BeamScorer::partial_word_term(const std::string& partial,
                                                 const PartialTerm& shorter) {
  // One hash of the letters whether the word is new or not.
  auto [at, added] = partial_scores_.try_emplace(partial);
  if (added) at->second = compute_partial_term(partial, shorter);
  return at->second;
}

const PartialTerm& BeamScorer::partial_node_term(Beam& beam) {
  if (beam.partial_step < 0) {
    beam.partial_node = -1;  // not in the trie: its longer spellings neither
    return partial_word_term(beam.partial, node_terms_[PartialTrie::kEmptyWord]);
  }
  bool created = false;
  const int32_t parent = beam.partial_node;
  const int32_t node = partial_trie_.child(parent, beam.partial_step, &created);
  beam.partial_node = node;
  beam.partial_step = -1;
  if (created) {
    const PartialTerm& shorter = node_terms_[static_cast<std::size_t>(parent)];
    node_terms_.push_back(unique_spellings_ ? compute_partial_term(beam.partial, shorter)
                                            : partial_word_term(beam.partial, shorter));
  }
  return node_terms_[static_cast<std::size_t>(node)];
}

double BeamScorer::partial_term_of(Beam& beam) {
  if (beam.partial_term_known) return beam.partial_term;
  if (lm_ == nullptr && beam.partial_past_hotwords) {
    // Without a model the term is the hotword boost, and no hotword begins
    // with a word whose shorter spelling none began with: the boost is 0.
    // Nor is it needed of longer spellings, so the word leaves the trie.
    beam.partial_term = 0.0;
    beam.partial_node = -1;
    beam.partial_step = -1;
  } else {
    const PartialTerm& term = partial_node_term(beam);
    beam.partial_term = term.value;
    beam.partial_past_hotwords = term.past_hotwords();
  }
  beam.partial_term_known = true;
  return beam.partial_term;
}

const LmEntry* BeamScorer::find_frame_entry(int32_t text) const {
  const std::size_t id = static_cast<std::size_t>(text);
  return id < has_frame_entry_.size() && has_frame_entry_[id] ? &frame_entries_[id] : nullptr;
}

const LmEntry& BeamScorer::frame_entry(int32_t text) const {
  const LmEntry* entry = find_frame_entry(text);
  if (entry == nullptr) throw std::out_of_range("no language-model entry for the text");
  return *entry;
}

const LmEntry& BeamScorer::lm_entry(const Beam& beam, bool final) {
  const std::size_t id = static_cast<std::size_t>(beam.text);
  if (!final) {
    if (const LmEntry* known = find_frame_entry(beam.text)) return *known;
  } else {
    auto found = final_entries_.find(LmKey{beam.text, true});
    if (found != final_entries_.end()) return found->second;
  }
  // Every beam the search produces extends a text scored on the frame
  // before (or the seed), so the parent is always present.
  const LmEntry& parent = frame_entry(beam.prev_text);
  LmEntry entry{0.0, 0.0, parent.state};
  ++stats_.model_queries;
  const double word_score =
      lm_->score(parent.state, beam.last_word, final, &entry.state);
  entry.lm = parent.lm + word_score;
  entry.total = entry.lm + hotword_text_score(beam.text);
  if (final) return final_entries_.emplace(LmKey{beam.text, true}, entry).first->second;
  // `parent` may move when the table grows; it is not used past here.
  if (id >= frame_entries_.size()) {
    const std::size_t size = std::max(id + 1, pool_.size());
    frame_entries_.resize(size);
    has_frame_entry_.resize(size, 0);
  }
  frame_entries_[id] = entry;
  has_frame_entry_[id] = 1;
  return frame_entries_[id];
}

void BeamScorer::score_beams(std::vector<Beam>& beams, bool final) {
  if (lm_ == nullptr) {
    if (hotwords_.empty()) {
      for (Beam& beam : beams) beam.score = beam.log_prob;
      return;
    }
    for (Beam& beam : beams) {
      if (!beam.text_term_known) {
        beam.text_term = hotword_text_score(beam.text);
        beam.text_term_known = true;
      }
      const double partial =
          beam.partial.empty() ? 0.0 : partial_term_of(beam);
      beam.score = (beam.log_prob + beam.text_term) + partial;
    }
    return;
  }
  for (Beam& beam : beams) {
    // During the frames most beams keep their text: their entry is known.
    double x;
    if (final) {
      x = lm_entry(beam, true).total;
    } else {
      if (!beam.text_term_known) {
        beam.text_term = lm_entry(beam, false).total;
        beam.text_term_known = true;
      }
      x = beam.text_term;
    }
    if (!beam.partial.empty()) x = x + partial_term_of(beam);
    beam.score = x + beam.log_prob;
  }
}

}  // namespace quarn
