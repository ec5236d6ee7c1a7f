// The language model adapter: word scores in the decoder's units (weighted
// natural log with a word bonus), partial-word penalties, the model order and
// the start state of a history.  Callers see the engine's state only as an
// opaque value.
#ifndef QUARN_LANGUAGE_MODEL_LANGUAGE_MODEL_H_
#define QUARN_LANGUAGE_MODEL_LANGUAGE_MODEL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"
#include "ngram/ngram.h"

namespace quarn {

struct LanguageModelOptions {
  double lm_weight = 0.0;           // multiplies log10 model scores
  double word_bonus = 0.0;          // added per word, natural log
  double unknown_word_score = 0.0;  // log10, added before weighting
  bool sentence_boundaries = true;  // start at <s>, score </s> at the end
  // Non-zero: an unknown word also scores this times the log10 probability
  // of its spelling (a spelling model of the known words), and a word in
  // progress no listed word begins is charged by the spelling of its
  // letters so far (see score_partial_token()).  Zero changes nothing.
  double spelling_weight = 0.0;
  // With a spelling weight: a file of text whose words (split at ASCII
  // white space, in the model form) the spelling model also learns, each
  // as often as it occurs; empty for the model's words alone.
  std::string spelling_text = std::string();
};

// How a binary model file is brought into memory: mapped read-only and
// shared between processes, or read whole at load (no page faults later).
// ARPA text is parsed into memory either way.
enum class ModelLoading { kMapped, kReadWhole };

// The model state after one word history: the engine's own state, held by
// value (a plain fixed-size copy, no allocation) and read only by the model.
class LmState {
 public:
  // The same history as far as the model can tell: the same words and
  // back-off weights, bit for bit.
  bool operator==(const LmState& other) const;

 private:
  friend class LanguageModel;
  ngram::State state_{};
};

// A word's spelling so far, under the decoder's spelling model: what
// LanguageModel::spelling_extend() grows one piece at a time.  Read only by
// the model.
struct SpellingPrefix {
  double log10 = 0.0;
  uint64_t history = 0;
  int length = 0;
};

class LanguageModel {
 public:
  // Language-model support is always compiled in.
  static bool available() { return true; }

  // Loads the model at `path`.  Throws std::runtime_error with
  // "could not load language model <path>: <reason>" when it cannot be read.
  // With `use_word_list`, only words of `word_list` the model knows count as
  // known.  `form` is how the decoder looks words up (see word_form()); the
  // word list is indexed in that form: each entry is put in it, entries
  // with no model form are dropped and entries that become equal are held
  // once.
  LanguageModel(const std::string& path,
                const std::vector<std::string>& word_list, bool use_word_list,
                const LanguageModelOptions& options,
                ModelLoading loading = ModelLoading::kMapped,
                ModelWordForm form = ModelWordForm{});
  // The model and word list of `base`, shared (nothing is loaded or
  // copied), with other options; the word form is the base's, as the word
  // list was indexed in it.  When the options ask for a spelling model, the
  // one of the same text (path) that the base or another model of the same
  // load holds is shared, else one is built.  Either may be destroyed
  // first, on any thread.
  LanguageModel(const LanguageModel& base, const LanguageModelOptions& options);
  ~LanguageModel();

  LanguageModel(const LanguageModel&) = delete;
  LanguageModel& operator=(const LanguageModel&) = delete;

  int order() const;

  // The form in which the decoder hands words to score() and
  // score_partial_token(); fixed at loading.  The adapter scores the words
  // it is given as they are: putting them in this form is the caller's job,
  // done once per distinct word.
  ModelWordForm word_form() const;

  // <s> context with sentence boundaries, the null context otherwise.
  LmState start_state() const;
  // The state after start_state() followed by `words`, each put in the
  // model's word form first as the decoder puts decoded words (word_form()).
  // A word the model does not know enters as the unknown word; an empty
  // word, or one with no model form, is no word and is skipped, as when
  // decoded.  No words: start_state().
  LmState context_state(const std::vector<std::string>& words) const;

  // Score of appending `word` to the history `in`; `out` (distinct from `in`)
  // receives the state after the word.  With `end_of_sentence` and sentence
  // boundaries the </s> term is included.  An empty `word` scores no word:
  // only the </s> term (or 0.0), and `out` becomes a copy of `in`.
  double score(const LmState& in, std::string_view word,
               bool end_of_sentence, LmState* out) const;

  // Calls `visit` with every word the model knows, as the model file
  // spells it: its 1-grams without <s>, </s> and <unk>.  The word list
  // plays no part.
  void for_each_word(const std::function<void(std::string_view)>& visit) const;

  // False for a binary file built without its vocabulary words (loaded only
  // with a word list): for_each_word() then visits nothing.
  bool stores_words() const;

  // Raw penalty for a word still being spelled: 0 when some listed word
  // begins with it, else unknown_word_score, scaled by length/6 beyond six
  // characters.  With a spelling weight, a word no listed word begins is
  // charged instead what its completion as an unknown word is charged at
  // most for its letters: (unknown_word_score + spelling_weight * log10 of
  // the probability that a word begins so) in the units of score() (times
  // lm_weight and ln 10).  That never rises as the word grows, and is never
  // below the completion's unknown-word score and spelling, so a word in
  // progress is not pruned for letters its completion would not be.
  double score_partial_token(std::string_view partial) const;
  // The spelling of `word` as the decoder scores an unknown word: log10
  // probability, before the spelling weight; 0 without a spelling model.
  double spelling_log10(std::string_view word) const;
  // Whether unknown words are scored by their spelling (a spelling weight).
  bool scores_spelling() const;
  // Whether both score spellings with one spelling model: models made from
  // the same load (the sharing constructor) share the spelling model of a
  // text while any of them holds it, so each text is learnt once.
  bool shares_spelling_with(const LanguageModel& other) const;
  // Whether only the words of a word list count as known.
  bool has_word_list() const;
  // Without a word list, score_partial_token() of a word spelled as
  // `prefix` is spelling_partial(prefix); prefixes grow from
  // spelling_start() by spelling_extend(), so a decoder that keeps a
  // word's prefix extends it by the letters added (the same terms, added
  // in the same order as spelling the word whole, when the letters added
  // do not finish a character the prefix began).  With a spelling weight
  // only.
  SpellingPrefix spelling_start() const;
  void spelling_extend(SpellingPrefix* prefix, std::string_view letters) const;
  double spelling_partial(const SpellingPrefix& prefix) const;
  // Whether score_partial_token() looks at the letters (there is a word
  // list or a spelling model), not only at how many characters they are.
  bool partial_reads_letters() const;
  // score_partial_token() of any word of `n_characters` characters, for a
  // model without a word list: a decoder that knows the count spares
  // writing the letters out.
  double score_partial_length(std::size_t n_characters) const;
  // Whether score_partial_token() is never above 0, whatever the letters:
  // without a spelling weight it is 0 or the unknown-word score, scaled by
  // a positive factor, so exactly when that score is not above 0.
  bool partial_never_positive() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace quarn

#endif  // QUARN_LANGUAGE_MODEL_LANGUAGE_MODEL_H_
