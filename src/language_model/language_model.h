// The language model adapter: word scores in the decoder's units (weighted
// natural log with a word bonus), partial-word penalties, the model order and
// the start state of a history.  No n-gram engine type is visible here.
#ifndef QUARN_LANGUAGE_MODEL_LANGUAGE_MODEL_H_
#define QUARN_LANGUAGE_MODEL_LANGUAGE_MODEL_H_

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quarn {

struct LanguageModelOptions {
  double lm_weight = 0.0;           // multiplies log10 model scores
  double word_bonus = 0.0;          // added per word, natural log
  double unknown_word_score = 0.0;  // log10, added before weighting
  bool sentence_boundaries = true;  // start at <s>, score </s> at the end
};

// The model state after one word history: an opaque fixed-size block that
// the engine writes and the decoder copies.  Held inline, so copying a state
// is a plain 44-byte copy with no allocation.
class LmState {
 public:
  static constexpr std::size_t kSize = 44;

  LmState() { std::memset(buffer_, 0, kSize); }
  LmState(const LmState& other) { std::memcpy(buffer_, other.buffer_, kSize); }
  LmState& operator=(const LmState& other) {
    if (this != &other) std::memcpy(buffer_, other.buffer_, kSize);
    return *this;
  }

  void* data() { return buffer_; }
  const void* data() const { return buffer_; }

 private:
  alignas(8) unsigned char buffer_[kSize];
};

class LanguageModel {
 public:
  // Language-model support is always compiled in.
  static bool available() { return true; }

  // Loads the model at `path`.  Throws std::runtime_error with
  // "could not load language model <path>: <reason>" when it cannot be read.
  // With `use_word_list`, only words of `word_list` the model knows count as
  // known.
  LanguageModel(const std::string& path,
                const std::vector<std::string>& word_list, bool use_word_list,
                const LanguageModelOptions& options);
  ~LanguageModel();

  LanguageModel(const LanguageModel&) = delete;
  LanguageModel& operator=(const LanguageModel&) = delete;

  int order() const;

  // <s> context with sentence boundaries, the null context otherwise.
  LmState start_state() const;

  // Score of appending `word` to the history `in`; `out` (distinct from `in`)
  // receives the state after the word.  With `end_of_sentence` and sentence
  // boundaries the </s> term is included.  An empty `word` scores no word:
  // only the </s> term (or 0.0), and `out` becomes a copy of `in`.
  double score(const LmState& in, const std::string& word,
               bool end_of_sentence, LmState* out) const;

  // Raw penalty for a word still being spelled: 0 when some listed word
  // begins with it, else unknown_word_score, scaled by length/6 beyond six
  // characters.
  double score_partial_token(const std::string& partial) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace quarn

#endif  // QUARN_LANGUAGE_MODEL_LANGUAGE_MODEL_H_
