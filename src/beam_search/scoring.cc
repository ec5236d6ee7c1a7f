#include "beam_search/scoring.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "text/text.h"

namespace quarn {
namespace {

// Memos start large enough for a few frames of a wide beam, without
// trusting an absurd beam width to size an allocation.
constexpr std::size_t kMaxInitialSize = 1 << 14;

ModelWordForm form_of(const LanguageModel* lm) {
  return lm != nullptr ? lm->word_form() : ModelWordForm{};
}

bool spelling_by_prefix(const LanguageModel* lm) {
  return lm != nullptr && lm->scores_spelling() && !lm->has_word_list() &&
         !lm->word_form().lower_case;
}

constexpr SpellingPrefix kNoSpelling{0.0, 0, -1};

// `hotwords` in the model form, so that they meet decoded words in the form
// these are scored in; null when the words are as spelled.  Hotwords with
// no model form are left out: no decoded word can match them.
std::unique_ptr<const HotwordScorer> in_form(const HotwordScorer& hotwords, ModelWordForm form) {
  if (form.as_spelled() || hotwords.empty()) return nullptr;
  std::vector<std::string> words;
  words.reserve(hotwords.words().size());
  std::vector<double> weights;
  std::string buffer;
  for (std::size_t k = 0; k < hotwords.words().size(); ++k) {
    const std::string_view model = model_word(hotwords.words()[k], form, &buffer);
    if (model.empty()) continue;
    words.emplace_back(model);
    if (hotwords.weighted()) weights.push_back(hotwords.word_weights()[k]);
  }
  if (hotwords.weighted()) return std::make_unique<const HotwordScorer>(words, weights);
  return std::make_unique<const HotwordScorer>(words, hotwords.weight());
}

std::unique_ptr<const HotwordScorer> in_form(std::unique_ptr<const HotwordScorer> hotwords,
                                             ModelWordForm form) {
  std::unique_ptr<const HotwordScorer> formed = in_form(*hotwords, form);
  return formed != nullptr ? std::move(formed) : std::move(hotwords);
}

}  // namespace

BeamScorer::BeamScorer(const LanguageModel* lm, const SearchTables& tables,
                       const HotwordScorer& hotwords, std::size_t expected_beams)
    : lm_(lm),
      tables_(tables),
      form_(form_of(lm)),
      own_hotwords_(in_form(hotwords, form_)),
      hotwords_(own_hotwords_ != nullptr ? *own_hotwords_ : hotwords),
      spelling_by_prefix_(spelling_by_prefix(lm)) {
  start(expected_beams);
}

BeamScorer::BeamScorer(const LanguageModel* lm, const SearchTables& tables,
                       const std::vector<std::string>& hotwords, double hotword_weight,
                       std::size_t expected_beams)
    : lm_(lm),
      tables_(tables),
      form_(form_of(lm)),
      own_hotwords_(in_form(std::make_unique<const HotwordScorer>(hotwords, hotword_weight), form_)),
      hotwords_(*own_hotwords_),
      spelling_by_prefix_(spelling_by_prefix(lm)) {
  start(expected_beams);
}

void BeamScorer::start(std::size_t expected_beams) {
  // A call without a model and without hotwords never touches a memo.
  if (lm_ == nullptr && hotwords_.empty()) return;
  const std::size_t expected = std::min(2 * expected_beams, kMaxInitialSize);
  word_terms_.reserve(expected);
  // The empty word, which every hotword begins with.
  word_terms_.push_back(WordTerm{hotwords_.root(), kNodeKnown | kValueKnown | kPlain});
  if (!hotwords_.empty()) hotword_counts_.assign(1, 0.0);  // the empty text
  if (lm_ != nullptr) {
    word_values_.reserve(expected);
    word_values_.push_back(0.0);
    word_chars_.reserve(expected);
    word_chars_.push_back(0);
    if (!lm_->partial_reads_letters()) {
      constexpr uint32_t kTabled = 64;
      partial_penalties_.reserve(kTabled);
      for (uint32_t chars = 0; chars < kTabled; ++chars)
        partial_penalties_.push_back(lm_->score_partial_length(chars));
    }
    if (spelling_by_prefix_) {
      spelling_.reserve(expected);
      spelling_.push_back(lm_->spelling_start());  // the empty word
    }
    frame_entries_.reserve(expected);
    has_frame_entry_.reserve(expected);
    // The empty text starts from the model's start state with score 0.
    frame_entries_.push_back(LmEntry{0.0, lm_->start_state()});
    has_frame_entry_.push_back(1);
    final_index_.reset(std::min(expected_beams, kMaxInitialSize));
  }
}

void BeamScorer::reserve_for(std::size_t frames) {
  // Without a model the memos are small (twelve bytes a word and text) and
  // grow with the tables (fit_memos()): reserving the whole utterance's
  // expected room took a block of its own that went back to the system at
  // the end of every call, and its pages were touched fresh in the next
  // (about a hundred more page faults a call at beam 16 than without
  // hotwords, where a fault costs several microseconds).
  if (lm_ == nullptr) return;
  const std::size_t words = SearchTables::expected_words(frames);
  const std::size_t texts = SearchTables::expected_texts(frames);
  word_terms_.reserve(words);
  word_values_.reserve(words);
  word_chars_.reserve(words);
  if (!hotwords_.empty()) hotword_counts_.reserve(texts);
  frame_entries_.reserve(texts);
  has_frame_entry_.reserve(texts);
}

namespace {

// Moves memo[old] to memo[renumbered[old]] for the kept ids and cuts the
// rest; new ids are never above old ones, so one forward pass suffices.
template <typename T>
void renumber_memo(std::vector<T>* memo, const std::vector<int32_t>& renumbered) {
  std::size_t count = 0;
  const std::size_t n = std::min(memo->size(), renumbered.size());
  for (std::size_t id = 0; id < n; ++id) {
    const int32_t to = renumbered[id];
    if (to < 0) continue;
    (*memo)[static_cast<std::size_t>(to)] = (*memo)[id];
    count = static_cast<std::size_t>(to) + 1;
  }
  memo->resize(count);
}

}  // namespace

void BeamScorer::renumber(const std::vector<int32_t>& texts, const std::vector<int32_t>& words) {
  renumber_memo(&frame_entries_, texts);
  renumber_memo(&has_frame_entry_, texts);
  renumber_memo(&hotword_counts_, texts);
  renumber_memo(&word_terms_, words);
  renumber_memo(&word_values_, words);
  renumber_memo(&word_chars_, words);
  if (spelling_by_prefix_) renumber_memo(&spelling_, words);
}

namespace {

// The size a memo grows to when its table has outgrown it: an eighth more
// than the table, so that the memos grow every few dozen frames rather than
// at every frame, each time for a handful of entries.
std::size_t memo_size_for(std::size_t table_size) { return table_size + table_size / 8; }

}  // namespace

void BeamScorer::fit_memos() {
  const std::size_t words = tables_.words.size();
  if (word_terms_.size() < words) word_terms_.resize(memo_size_for(words), WordTerm{0, 0});
  if (lm_ != nullptr && word_values_.size() < words) word_values_.resize(memo_size_for(words), 0.0);
  if (lm_ != nullptr && word_chars_.size() < words)
    word_chars_.resize(memo_size_for(words), kUnknownChars);
  if (spelling_by_prefix_ && spelling_.size() < words)
    spelling_.resize(memo_size_for(words), kNoSpelling);
  const std::size_t texts = tables_.texts.size();
  if (!hotwords_.empty() && hotword_counts_.size() < texts)
    hotword_counts_.resize(memo_size_for(texts), std::nan(""));
}

double BeamScorer::hotword_count(int32_t text) {
  const TextPool& texts = tables_.texts;
  // Walk up to the nearest counted ancestor, then count back down.
  chain_.clear();
  int32_t at = text;
  while (at >= 0 && std::isnan(hotword_counts_[static_cast<std::size_t>(at)])) {
    chain_.push_back(at);
    at = texts.parent(at);
  }
  // prepare_settling() counted the text below the settled words.
  if (at == TextPool::kSettledParent) throw std::logic_error("no hotword count above the text");
  double count = at == TextPool::kNoParent ? 0.0 : hotword_counts_[static_cast<std::size_t>(at)];
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    const int32_t piece = texts.piece(*it);
    const bool root = texts.parent(*it) == TextPool::kNoParent;
    double matches;
    if (!form_.as_spelled()) {
      const std::string_view joined =
          joined_in_model_form(tables_.words.letters(piece, &letters_));
      matches = hotwords_.text_value(root ? joined.substr(1) : joined);
    } else if ((word_node(piece).state & kPlain) != 0) {
      const uint32_t node = word_terms_[static_cast<std::size_t>(piece)].hotword;
      matches = node != HotwordScorer::kNoHotword ? hotwords_.node_word_value(node) : 0.0;
    } else {
      const std::string_view letters = tables_.words.letters(piece, &letters_);
      if (root) {
        matches = hotwords_.text_value(letters);
      } else {
        suffix_.assign(1, ' ');
        suffix_.append(letters);
        matches = hotwords_.text_value(suffix_);
      }
    }
    count = root ? matches : count + matches;
    hotword_counts_[static_cast<std::size_t>(*it)] = count;
  }
  return count;
}

void BeamScorer::prepare_settling(int32_t text) {
  if (hotwords_.empty()) return;
  fit_memos();
  text_hotwords(text);
}

std::string_view BeamScorer::joined_in_model_form(std::string_view piece) {
  // Hotwords match between whitespace, so each part between whitespace is a
  // word of its own; the whitespace itself becomes one space.
  suffix_.assign(1, ' ');
  std::size_t pos = 0;
  std::size_t part = 0;
  while (pos < piece.size()) {
    const auto [code_point, length] = decode_utf8(piece, pos);
    if (is_whitespace(code_point)) {
      suffix_.append(in_model_form(piece.substr(part, pos - part)));
      suffix_.push_back(' ');
      part = pos + length;
    }
    pos += length;
  }
  suffix_.append(in_model_form(piece.substr(part)));
  return suffix_;
}

const BeamScorer::WordTerm& BeamScorer::word_node(int32_t word) {
  WordTerm& term = word_terms_[static_cast<std::size_t>(word)];
  if ((term.state & kNodeKnown) != 0) return term;
  // A word's node follows from the node of the shorter word it was spelled
  // from.  That one is mostly known already (the word grew from a beam of
  // the frame before); else the nodes missing are computed first, shortest
  // first.
  const int32_t shorter = tables_.words.shorter(word);
  if ((word_terms_[static_cast<std::size_t>(shorter)].state & kNodeKnown) == 0) {
    word_chain_.clear();
    for (int32_t at = shorter; (word_terms_[static_cast<std::size_t>(at)].state & kNodeKnown) == 0;
         at = tables_.words.shorter(at))
      word_chain_.push_back(at);
    for (auto it = word_chain_.rbegin(); it != word_chain_.rend(); ++it) extend_node(*it);
  }
  extend_node(word);
  return term;
}

void BeamScorer::extend_node(int32_t word) {
  const WordTerm& shorter = word_terms_[static_cast<std::size_t>(tables_.words.shorter(word))];
  const std::string_view added = tables_.words.added_letters(word);
  uint32_t state = shorter.state & (kPlain | kHasLetters);
  if (!hotwords_.empty() && !added.empty()) {
    if ((state & kHasLetters) == 0 && is_continuation_byte(static_cast<unsigned char>(added[0])))
      state &= ~kPlain;
    if (!HotwordScorer::never_whitespace(added)) state &= ~kPlain;
    state |= kHasLetters;
  }
  WordTerm& term = word_terms_[static_cast<std::size_t>(word)];
  term.hotword = hotwords_.advance(shorter.hotword, added);
  term.state = state | kNodeKnown;
}

double BeamScorer::new_word_term(int32_t word) {
  const double value = form_.as_spelled() ? spelled_word_term(word) : formed_word_term(word);
  word_values_[static_cast<std::size_t>(word)] = value;
  word_terms_[static_cast<std::size_t>(word)].state |= kValueKnown;
  return value;
}

double BeamScorer::spelled_word_term(int32_t word) {
  // Without hotwords every word's node is kNoHotword (the root is, and
  // stays so), so none is followed.
  const uint32_t node = hotwords_.root() == HotwordScorer::kNoHotword
                            ? HotwordScorer::kNoHotword
                            : word_node(word).hotword;
  // A word that can still become a hotword earns its boost instead of the
  // model's penalty for an unfinished word; without a model, a word that
  // cannot earns 0.
  if (node != HotwordScorer::kNoHotword) return hotwords_.node_boost(node);
  if (lm_ != nullptr) {
    if (!partial_penalties_.empty()) return partial_by_length(word_chars(word));
    // Without a word list every word in progress is charged its spelling.
    if (spelling_by_prefix_) return lm_->spelling_partial(whole_spelling(word));
    return lm_->score_partial_token(tables_.words.letters(word, &letters_));
  }
  return 0.0;
}

uint32_t BeamScorer::chained_word_chars(int32_t word) {
  // Characters add up over the pieces of the letters (a character is a
  // byte that does not continue one); the shorter words missing a count
  // are worked out first, shortest first.  The empty word's is 0.
  word_chain_.clear();
  for (int32_t at = word; word_chars_[static_cast<std::size_t>(at)] == kUnknownChars;
       at = tables_.words.shorter(at))
    word_chain_.push_back(at);
  for (auto it = word_chain_.rbegin(); it != word_chain_.rend(); ++it) {
    const uint32_t shorter = word_chars_[static_cast<std::size_t>(tables_.words.shorter(*it))];
    word_chars_[static_cast<std::size_t>(*it)] =
        shorter + static_cast<uint32_t>(utf8_length(tables_.words.added_letters(*it)));
  }
  return word_chars_[static_cast<std::size_t>(word)];
}

double BeamScorer::formed_word_term(int32_t word) {
  // The model form of a longer word need not extend that of the word it was
  // spelled from ("ab." is "ab", "ab.c" itself), so no node is carried over:
  // the hotwords are searched whole.  (The form is only set with a model.)
  const std::string_view spelled = tables_.words.letters(word, &letters_);
  const std::string_view letters = in_model_form(spelled);
  // A word in progress with no model form yet ("(", "--") is charged what
  // the model charges a word of no letters, so that it is not preferred to a
  // word of letters being spelled; it earns no hotword boost, as no letter
  // of a hotword is spelled yet.
  if (letters.empty()) return lm_->score_partial_token(letters);
  HotwordRange range = hotwords_.all_words();
  double value = 0.0;
  const bool hotword_ahead = hotwords_.boost_partial(letters, &range, &value);
  if (!hotword_ahead) {
    value = spelling_by_prefix_ ? spelling_partial(word, spelled, letters)
                                : lm_->score_partial_token(letters);
  }
  return value;
}

double BeamScorer::spelling_partial(int32_t word, std::string_view letters,
                                    std::string_view formed) {
  // The form of a word that keeps its case is a part of its letters: the
  // whole of them exactly when it is as long.
  if (formed.size() == letters.size()) return lm_->spelling_partial(whole_spelling(word));
  SpellingPrefix prefix = lm_->spelling_start();
  lm_->spelling_extend(&prefix, formed);
  return lm_->spelling_partial(prefix);
}

const SpellingPrefix& BeamScorer::whole_spelling(int32_t word) {
  SpellingPrefix& known = spelling_[static_cast<std::size_t>(word)];
  const SpellingPrefix& shorter =
      spelling_[static_cast<std::size_t>(tables_.words.shorter(word))];
  const std::string_view added = tables_.words.added_letters(word);
  // Letters that begin with a continuation byte finish a character the
  // shorter word's letters began, which the spelling read as bytes of their
  // own: only the whole letters spell it as one character.
  const bool continues =
      !added.empty() && is_continuation_byte(static_cast<unsigned char>(added[0]));
  if (shorter.length >= 0 && !continues) {
    SpellingPrefix prefix = shorter;
    lm_->spelling_extend(&prefix, added);
    return known = prefix;
  }
  SpellingPrefix prefix = lm_->spelling_start();
  lm_->spelling_extend(&prefix, tables_.words.letters(word, &letters_));
  return known = prefix;
}

const BeamScorer::LmEntry& BeamScorer::known_frame_entry(int32_t text) const {
  const std::size_t id = static_cast<std::size_t>(text);
  if (id >= has_frame_entry_.size() || !has_frame_entry_[id])
    throw std::out_of_range("no language-model entry for the text");
  return frame_entries_[id];
}

BeamScorer::LmEntry BeamScorer::next_entry(const Beam& beam, bool final) {
  // Every beam the search produces extends a text scored on the frame
  // before (or the seed), so the entry of the text before is present.
  const LmEntry& parent = known_frame_entry(beam.prev_text);
  LmEntry entry{0.0, parent.state};
  // A word with no model form is an empty word to the model: no score, no
  // bonus, and the history stays as it was.
  const double word_score =
      lm_->score(parent.state, in_model_form(tables_.words.letters(beam.last_word, &letters_)),
                 final, &entry.state);
  entry.lm = parent.lm + word_score;
  return entry;
}

const BeamScorer::LmEntry& BeamScorer::new_frame_entry(const Beam& beam) {
  const std::size_t id = static_cast<std::size_t>(beam.text);
  const LmEntry entry = next_entry(beam, false);
  if (id >= frame_entries_.size()) {
    const std::size_t size = std::max(id + 1, tables_.texts.size());
    frame_entries_.resize(size);
    has_frame_entry_.resize(size, 0);
  }
  frame_entries_[id] = entry;
  has_frame_entry_[id] = 1;
  return frame_entries_[id];
}

const BeamScorer::LmEntry& BeamScorer::final_entry(const Beam& beam) {
  const uint64_t hash = hash_ints(static_cast<uint32_t>(beam.text));
  auto is_text = [&](uint32_t at) { return final_texts_[at] == beam.text; };
  const uint32_t found = final_index_.find(hash, is_text);
  if (found != HashIndex::kNone) return final_entries_[found];
  final_entries_.push_back(next_entry(beam, true));
  final_texts_.push_back(beam.text);
  final_index_.insert(hash, static_cast<uint32_t>(final_entries_.size() - 1));
  return final_entries_.back();
}

void BeamScorer::score_with_terms(std::vector<Beam>& beams, bool final) {
  fit_memos();
  const bool hot = !hotwords_.empty();
  const double weight = hotwords_.weight();
  if (lm_ == nullptr) {
    // Only hotwords, and the loop is most of their cost: the memos are read
    // through pointers taken once, which the calls for new texts and words
    // cannot move (fit_memos() made the room), where the members would be
    // read again after every call.
    const double* counts = hotword_counts_.data();
    const WordTerm* terms = word_terms_.data();
    const double* boosts = hotwords_.node_boosts();
    for (Beam& beam : beams) {
      double count = counts[static_cast<std::size_t>(beam.text)];
      if (std::isnan(count)) count = hotword_count(beam.text);
      const WordTerm& known = terms[static_cast<std::size_t>(beam.word)];
      const uint32_t node = (known.state & kNodeKnown) != 0 ? known.hotword : word_node(beam.word).hotword;
      // A word's term is the boost of its hotword node: 0 once no hotword
      // begins with it (kNoHotword + 1 wraps to the slot holding 0.0, see
      // HotwordScorer::node_boost()) and for the empty word, at the root.
      beam.score = (beam.log_prob + count * weight) + boosts[node + 1u];
    }
    return;
  }
  for (Beam& beam : beams) {
    const double lm = final ? final_entry(beam).lm : frame_entry(beam).lm;
    // The whole text's model and hotword terms.
    beam.score = model_terms(beam, lm, hot, weight) + beam.log_prob;
  }
}

}  // namespace quarn
