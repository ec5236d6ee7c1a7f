#include "language_model/language_model.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "hotwords/hotwords.h"
#include "ngram/ngram.h"

namespace quarn {
namespace {

constexpr double kLn10 = 2.302585092994046;

const ngram::State& engine_state(const LmState& state) {
  return *reinterpret_cast<const ngram::State*>(state.data());
}
ngram::State* engine_state(LmState* state) {
  return reinterpret_cast<ngram::State*>(state->data());
}

static_assert(sizeof(ngram::State) <= LmState::kSize,
              "the engine's state must fit an LmState");

}  // namespace

// Invariant: when use_word_list is false, known_words and sorted_words are
// empty.  sorted_words holds the members of known_words in byte order.
struct LanguageModel::Impl {
  std::unique_ptr<ngram::Model> model;
  LanguageModelOptions options;
  std::unordered_set<std::string> known_words;
  std::vector<std::string> sorted_words;
  bool use_word_list = false;
};

LanguageModel::LanguageModel(const std::string& path,
                             const std::vector<std::string>& word_list,
                             bool use_word_list,
                             const LanguageModelOptions& options)
    : impl(new Impl) {
  impl->options = options;
  try {
    impl->model = ngram::Model::load(path);
  } catch (const ngram::LoadError& e) {
    throw std::runtime_error("could not load language model " + path + ": " +
                             e.what());
  }
  // The words the model knows come from the file; a binary file built
  // without them can still score, but only a word list says which words
  // are meant.
  if (!impl->model->stores_words() && !use_word_list) {
    throw std::runtime_error(
        "could not load language model " + path +
        ": the binary model was built without its vocabulary words; give a "
        "word list with it");
  }
  impl->use_word_list = use_word_list;
  if (!use_word_list) return;
  impl->known_words.max_load_factor(1.0f);
  impl->known_words.reserve(word_list.size());
  for (const std::string& word : word_list) {
    if (impl->model->index(word) != 0) impl->known_words.insert(word);
  }
  impl->sorted_words.assign(impl->known_words.begin(),
                            impl->known_words.end());
  std::sort(impl->sorted_words.begin(), impl->sorted_words.end());
}

LanguageModel::~LanguageModel() = default;

int LanguageModel::order() const { return impl->model->order(); }

LmState LanguageModel::start_state() const {
  LmState state;
  if (impl->options.sentence_boundaries) {
    impl->model->begin_sentence_state(engine_state(&state));
  } else {
    impl->model->null_context_state(engine_state(&state));
  }
  return state;
}

double LanguageModel::score(const LmState& in, const std::string& word,
                            bool end_of_sentence, LmState* out) const {
  const ngram::Model& model = *impl->model;
  const LanguageModelOptions& options = impl->options;
  const bool add_end = end_of_sentence && options.sentence_boundaries;
  ngram::State scratch;

  // No word at all (a beam that ends without a word in progress): nothing is
  // charged for a word, only the end of the sentence may be.
  if (word.empty()) {
    *out = in;
    if (!add_end) return 0.0;
    double end = model.score(engine_state(in), model.end_sentence(), &scratch);
    return (end * options.lm_weight) * kLn10;
  }

  const ngram::WordIndex index = model.index(word);
  double total = model.score(engine_state(in), index, engine_state(out));
  bool unknown = index == 0;
  if (impl->use_word_list && !unknown) {
    unknown = impl->known_words.find(word) == impl->known_words.end();
  }
  if (unknown) total += options.unknown_word_score;
  if (add_end) {
    // `out` keeps the state after the word, not after </s>.
    total += model.score(engine_state(*out), model.end_sentence(), &scratch);
  }
  return (total * options.lm_weight) * kLn10 + options.word_bonus;
}

double LanguageModel::score_partial_token(const std::string& partial) const {
  double factor = 1.0;
  if (impl->use_word_list) {
    const std::vector<std::string>& words = impl->sorted_words;
    auto it = std::lower_bound(words.begin(), words.end(), partial);
    if (it != words.end() && it->compare(0, partial.size(), partial) == 0) {
      factor = 0.0;
    }
  }
  double penalty = factor * impl->options.unknown_word_score;
  double n = static_cast<double>(utf8_length(partial));
  if (n > 6.0) penalty = (penalty * n) / 6.0;
  return penalty;
}

}  // namespace quarn
