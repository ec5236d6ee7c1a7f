#include "language_model/language_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "hash_index/hash_index.h"
#include "language_model/spelling.h"
#include "text/text.h"

namespace quarn {
namespace {

constexpr double kLn10 = 2.302585092994046;

}  // namespace

bool LmState::operator==(const LmState& other) const {
  // The engine's state has no padding of its own and keeps its spare bytes
  // zero, so equal histories are equal bytes.
  return std::memcmp(&state_, &other.state_, sizeof state_) == 0;
}

namespace {

// What loading makes, shared by every LanguageModel made from it; after
// loading only its spelling models (under their lock) change.
// Invariant: when use_word_list is false, known_words is empty.  Otherwise
// it holds the listed words the model knows, each once, in byte order, and
// known_index finds them by their bytes.
struct LoadedModel {
  std::unique_ptr<ngram::Model> model;
  std::vector<std::string> known_words;
  HashIndex known_index;
  bool use_word_list = false;
  ModelWordForm form;

  bool listed(std::string_view word) const {
    return known_index.find(hash_bytes(word), [&](uint32_t i) {
      return known_words[i] == word;
    }) != HashIndex::kNone;
  }

  // The spelling models of the decoders sharing this model, by the text
  // each also learnt ("" for none), while a decoder holds one: a grid of
  // sharing decoders (tuning) builds each once, not once per decoder.  Its
  // own lock, as decoders are made on any thread.
  mutable std::mutex spelling_lock;
  mutable std::map<std::string, std::weak_ptr<const SpellingModel>> spelling_models;
};

// The spelling model of the words the decoder counts as known, in the form
// it looks them up in: the listed words the model knows with a word list,
// else the model's own words; each weighted by its unigram probability,
// scaled so that the weights add up to the number of words (Witten-Bell
// then weighs a history's seen symbols against its new ones as it would
// for a count of each word once).
// The words of the text file at `path` in `form`, each weighted by how
// often it occurs, appended to `words`; the weights scaled to add up to
// the number of distinct words, as the model's are.
void add_text_words(const std::string& path, const ModelWordForm& form,
                    std::vector<std::pair<std::string, double>>* words) {
  std::string text;
  {
    // A folder opens but does not read: ferror() tells.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (file == nullptr) throw std::runtime_error("could not read spelling text " + path);
    char block[1 << 16];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) text.append(block, got);
    if (std::ferror(file.get())) throw std::runtime_error("could not read spelling text " + path);
  }
  std::unordered_map<std::string, double> counts;
  std::string buffer;
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  for (std::size_t at = 0; at < text.size();) {
    while (at < text.size() && is_space(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end == at) break;
    const std::string_view word(text.data() + at, end - at);
    const std::string_view formed = form.as_spelled() ? word : model_word(word, form, &buffer);
    if (!formed.empty()) counts[std::string(formed)] += 1.0;
    at = end;
  }
  double total = 0.0;
  for (const auto& entry : counts) total += entry.second;
  // Sorted, so that the spelling model does not depend on the map's order.
  std::vector<std::pair<std::string, double>> found(counts.begin(), counts.end());
  std::sort(found.begin(), found.end());
  for (auto& entry : found)
    words->emplace_back(std::move(entry.first),
                        entry.second * static_cast<double>(found.size()) / total);
}

std::shared_ptr<const SpellingModel> make_spelling(const LoadedModel& loaded,
                                                   const std::string& text_path) {
  const ngram::Model& model = *loaded.model;
  std::vector<std::pair<std::string, double>> words;
  ngram::State empty;
  ngram::State scratch;
  model.null_context_state(&empty);
  auto add = [&](std::string_view word) {
    const ngram::WordIndex index = model.index(word);
    if (index == 0 || index == model.begin_sentence() || index == model.end_sentence()) return;
    words.emplace_back(std::string(word), std::pow(10.0, model.score(empty, index, &scratch)));
  };
  if (loaded.use_word_list) {
    for (const std::string& word : loaded.known_words) add(word);
  } else {
    std::string buffer;
    model.for_each_word([&](std::string_view word) {
      const std::string_view formed =
          loaded.form.as_spelled() ? word : model_word(word, loaded.form, &buffer);
      if (!formed.empty()) add(formed);
    });
  }
  double total = 0.0;
  for (const auto& entry : words) total += entry.second;
  if (total > 0.0)
    for (auto& entry : words) entry.second *= static_cast<double>(words.size()) / total;
  if (!text_path.empty()) add_text_words(text_path, loaded.form, &words);
  return std::make_shared<const SpellingModel>(words);
}

// The spelling model of `loaded` that learnt the text at `text_path`: the
// one a decoder sharing it holds, else a new one.  Built under the lock, so
// that decoders made at once on several threads build it once.
std::shared_ptr<const SpellingModel> shared_spelling(const LoadedModel& loaded,
                                                     const std::string& text_path) {
  const std::lock_guard<std::mutex> hold(loaded.spelling_lock);
  // Texts no decoder learns any more are forgotten, so a server naming a
  // new file each time does not grow the map.
  for (auto it = loaded.spelling_models.begin(); it != loaded.spelling_models.end();)
    it = it->second.expired() ? loaded.spelling_models.erase(it) : std::next(it);
  std::weak_ptr<const SpellingModel>& held = loaded.spelling_models[text_path];
  std::shared_ptr<const SpellingModel> spelling = held.lock();
  if (spelling == nullptr) {
    spelling = make_spelling(loaded, text_path);
    held = spelling;
  }
  return spelling;
}

}  // namespace

struct LanguageModel::Impl {
  std::shared_ptr<const LoadedModel> loaded;
  LanguageModelOptions options;
  std::shared_ptr<const SpellingModel> spelling;  // when built or shared
};

LanguageModel::LanguageModel(const std::string& path,
                             const std::vector<std::string>& word_list,
                             bool use_word_list,
                             const LanguageModelOptions& options,
                             ModelLoading loading, ModelWordForm form)
    : impl(new Impl) {
  impl->options = options;
  auto loaded = std::make_shared<LoadedModel>();
  try {
    loaded->model = ngram::Model::load(path, loading == ModelLoading::kReadWhole
                                                 ? ngram::LoadMethod::kRead
                                                 : ngram::LoadMethod::kMap);
  } catch (const ngram::LoadError& e) {
    throw std::runtime_error("could not load language model " + path + ": " +
                             e.what());
  }
  // The words the model knows come from the file; a binary file built
  // without them can still score, but only a word list says which words
  // are meant.
  if (!loaded->model->stores_words() && !use_word_list) {
    throw std::runtime_error(
        "could not load language model " + path +
        ": the binary model was built without its vocabulary words; give a "
        "word list with it");
  }
  loaded->use_word_list = use_word_list;
  loaded->form = form;
  if (use_word_list) {
    std::string buffer;
    for (const std::string& listed : word_list) {
      // A listed word is known in the form the decoder will ask for it;
      // one with no model form (only punctuation) is never asked for.
      const std::string_view word =
          form.as_spelled() ? std::string_view(listed) : model_word(listed, form, &buffer);
      if (!form.as_spelled() && word.empty()) continue;
      if (loaded->model->index(word) != 0) loaded->known_words.emplace_back(word);
    }
    std::vector<std::string>& words = loaded->known_words;
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    loaded->known_index.reset(words.size());
    for (std::size_t i = 0; i < words.size(); ++i)
      loaded->known_index.insert(hash_bytes(words[i]), static_cast<uint32_t>(i));
  }
  impl->loaded = std::move(loaded);
  if (options.spelling_weight != 0.0)
    impl->spelling = shared_spelling(*impl->loaded, options.spelling_text);
}

LanguageModel::LanguageModel(const LanguageModel& base, const LanguageModelOptions& options)
    : impl(new Impl{base.impl->loaded, options, nullptr}) {
  if (options.spelling_weight != 0.0)
    impl->spelling = shared_spelling(*impl->loaded, options.spelling_text);
}

LanguageModel::~LanguageModel() = default;

int LanguageModel::order() const { return impl->loaded->model->order(); }

ModelWordForm LanguageModel::word_form() const { return impl->loaded->form; }

LmState LanguageModel::start_state() const {
  LmState state;
  if (impl->options.sentence_boundaries) {
    impl->loaded->model->begin_sentence_state(&state.state_);
  } else {
    impl->loaded->model->null_context_state(&state.state_);
  }
  return state;
}

LmState LanguageModel::context_state(const std::vector<std::string>& words) const {
  const LoadedModel& loaded = *impl->loaded;
  LmState state = start_state();
  ngram::State next;
  std::string buffer;
  for (const std::string& word : words) {
    const std::string_view formed =
        loaded.form.as_spelled() ? std::string_view(word) : model_word(word, loaded.form, &buffer);
    if (formed.empty()) continue;
    // Index 0 is the unknown word, whose state score() gives as it does for
    // a decoded unknown word.
    loaded.model->score(state.state_, loaded.model->index(formed), &next);
    state.state_ = next;
  }
  return state;
}

double LanguageModel::score(const LmState& in, std::string_view word,
                            bool end_of_sentence, LmState* out) const {
  const LoadedModel& loaded = *impl->loaded;
  const ngram::Model& model = *loaded.model;
  const LanguageModelOptions& options = impl->options;
  const bool add_end = end_of_sentence && options.sentence_boundaries;
  ngram::State scratch;

  // No word at all (a beam that ends without a word in progress): nothing is
  // charged for a word, only the end of the sentence may be.
  if (word.empty()) {
    *out = in;
    if (!add_end) return 0.0;
    double end = model.score(in.state_, model.end_sentence(), &scratch);
    return (end * options.lm_weight) * kLn10;
  }

  const ngram::WordIndex index = model.index(word);
  double total = model.score(in.state_, index, &out->state_);
  bool unknown = index == 0;
  if (loaded.use_word_list && !unknown) unknown = !loaded.listed(word);
  if (unknown) {
    total += options.unknown_word_score;
    if (options.spelling_weight != 0.0)
      total += options.spelling_weight * impl->spelling->word_log10(word);
  }
  if (add_end) {
    // `out` keeps the state after the word, not after </s>.
    total += model.score(out->state_, model.end_sentence(), &scratch);
  }
  return (total * options.lm_weight) * kLn10 + options.word_bonus;
}

void LanguageModel::for_each_word(const std::function<void(std::string_view)>& visit) const {
  const ngram::Model& model = *impl->loaded->model;
  model.for_each_word([&](std::string_view word) {
    const ngram::WordIndex index = model.index(word);
    if (index != 0 && index != model.begin_sentence() && index != model.end_sentence()) visit(word);
  });
}

bool LanguageModel::stores_words() const { return impl->loaded->model->stores_words(); }

double LanguageModel::score_partial_token(std::string_view partial) const {
  double factor = 1.0;
  if (impl->loaded->use_word_list) {
    const std::vector<std::string>& words = impl->loaded->known_words;
    auto it = std::lower_bound(words.begin(), words.end(), partial,
                               [](const std::string& w, std::string_view p) { return w < p; });
    if (it != words.end() && it->compare(0, partial.size(), partial) == 0) {
      factor = 0.0;
    }
  }
  if (impl->options.spelling_weight != 0.0 && factor != 0.0) {
    SpellingPrefix prefix = spelling_start();
    spelling_extend(&prefix, partial);
    return spelling_partial(prefix);
  }
  double penalty = factor * impl->options.unknown_word_score;
  double n = static_cast<double>(utf8_length(partial));
  if (n > 6.0) penalty = (penalty * n) / 6.0;
  return penalty;
}

bool LanguageModel::scores_spelling() const { return impl->options.spelling_weight != 0.0; }

bool LanguageModel::shares_spelling_with(const LanguageModel& other) const {
  return impl->spelling != nullptr && impl->spelling == other.impl->spelling;
}

bool LanguageModel::has_word_list() const { return impl->loaded->use_word_list; }

SpellingPrefix LanguageModel::spelling_start() const {
  const SpellingModel::Prefix start = impl->spelling->start();
  return SpellingPrefix{start.log10, start.history, start.length};
}

void LanguageModel::spelling_extend(SpellingPrefix* prefix, std::string_view letters) const {
  SpellingModel::Prefix p{prefix->log10, prefix->history, prefix->length};
  impl->spelling->extend(&p, letters);
  *prefix = SpellingPrefix{p.log10, p.history, p.length};
}

double LanguageModel::spelling_partial(const SpellingPrefix& prefix) const {
  const LanguageModelOptions& options = impl->options;
  const double raw = options.unknown_word_score + options.spelling_weight * prefix.log10;
  return (raw * options.lm_weight) * kLn10;
}

double LanguageModel::spelling_log10(std::string_view word) const {
  return impl->spelling != nullptr ? impl->spelling->word_log10(word) : 0.0;
}

bool LanguageModel::partial_reads_letters() const {
  return impl->loaded->use_word_list || impl->options.spelling_weight != 0.0;
}

bool LanguageModel::partial_never_positive() const {
  return impl->options.spelling_weight == 0.0 && impl->options.unknown_word_score <= 0.0;
}

double LanguageModel::score_partial_length(std::size_t n_characters) const {
  // As score_partial_token() computes it without a word list.
  double penalty = 1.0 * impl->options.unknown_word_score;
  double n = static_cast<double>(n_characters);
  if (n > 6.0) penalty = (penalty * n) / 6.0;
  return penalty;
}

}  // namespace quarn
