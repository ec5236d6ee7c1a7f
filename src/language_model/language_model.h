// The language model adapter: word scores in the decoder's units (weighted
// natural log with a word bonus), partial-word penalties, the model order and
// the start state of a history.  Callers see the engine's state only as an
// opaque value.
#ifndef QUARN_LANGUAGE_MODEL_LANGUAGE_MODEL_H_
#define QUARN_LANGUAGE_MODEL_LANGUAGE_MODEL_H_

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
  // list was indexed in it.  Either may be destroyed first, on any thread.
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
  // characters.
  double score_partial_token(std::string_view partial) const;
  // Whether score_partial_token() looks at the letters (there is a word
  // list), not only at how many characters they are.
  bool partial_reads_letters() const;
  // score_partial_token() of any word of `n_characters` characters, for a
  // model without a word list: a decoder that knows the count spares
  // writing the letters out.
  double score_partial_length(std::size_t n_characters) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace quarn

#endif  // QUARN_LANGUAGE_MODEL_LANGUAGE_MODEL_H_
