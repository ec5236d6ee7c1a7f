#include "decoder.h"

#include <algorithm>
#include <memory>
#include <new>

#include "input_error.h"
#include "label_checks.h"

namespace quarn_tool {
namespace {

// Library messages are short fixed texts plus a path; this holds them whole.
constexpr int kErrorBufferSize = 4096;

std::vector<const char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<const char*> pointers;
  pointers.reserve(strings.size());
  for (const std::string& s : strings) pointers.push_back(s.c_str());
  return pointers;
}

}  // namespace

Decoder::Decoder(const std::vector<std::string>& labels, const std::string& labels_source,
                 const LanguageModelSettings& lm, bool explain_duplicates)
    : handle_(nullptr, &quarn_free) {
  const std::vector<const char*> label_ptrs = c_strings(labels);
  char err[kErrorBufferSize] = "";
  const int n_labels = static_cast<int>(label_ptrs.size());
  if (lm.path.empty()) {
    handle_.reset(quarn_create(label_ptrs.data(), n_labels, err, sizeof err));
  } else {
    const std::vector<const char*> word_ptrs = c_strings(lm.words);
    // A non-null list, even an empty one, asks for word-list mode.
    static const char* const kNoWords[1] = {nullptr};
    const char* const* words =
        lm.has_word_list ? (word_ptrs.empty() ? kNoWords : word_ptrs.data()) : nullptr;
    if (!lm.read_whole) {
      handle_.reset(quarn_create_with_lm(label_ptrs.data(), n_labels, lm.path.c_str(), words,
                                         static_cast<int>(word_ptrs.size()), lm.lm_weight,
                                         lm.word_bonus, lm.unknown_word_score,
                                         lm.sentence_boundaries ? 1 : 0, err, sizeof err));
    } else {
      std::unique_ptr<quarn_options, void (*)(quarn_options*)> options(quarn_options_create(),
                                                                       &quarn_options_destroy);
      if (!options) throw std::bad_alloc();
      quarn_options_set_lm_path(options.get(), lm.path.c_str());
      if (words != nullptr)
        quarn_options_set_words(options.get(), words, static_cast<int>(word_ptrs.size()));
      quarn_options_set_lm_weight(options.get(), lm.lm_weight);
      quarn_options_set_word_bonus(options.get(), lm.word_bonus);
      quarn_options_set_unknown_word_score(options.get(), lm.unknown_word_score);
      quarn_options_set_sentence_boundaries(options.get(), lm.sentence_boundaries ? 1 : 0);
      quarn_options_set_lm_read_whole(options.get(), 1);
      handle_.reset(
          quarn_create_with_options(label_ptrs.data(), n_labels, options.get(), err, sizeof err));
    }
  }
  if (handle_) return;
  // The library checks the labels before the model; asking again without
  // the model tells which of the two files the message is about.
  char label_err[kErrorBufferSize] = "";
  quarn_decoder* labels_only = quarn_create(label_ptrs.data(), n_labels, label_err, sizeof label_err);
  if (labels_only) {
    quarn_free(labels_only);
    throw InputError(err);
  }
  std::string problem = label_err;
  if (explain_duplicates && problem == "vocabulary contains duplicate labels") {
    const std::string detail = duplicate_labels_detail(labels);
    if (!detail.empty()) problem += ": " + detail;
  }
  throw file_error(labels_source, problem);
}

std::vector<Hypothesis> Decoder::decode(const float* logits, int frames, int columns,
                                        const SearchSettings& search, int max_results) const {
  const std::vector<const char*> hotword_ptrs = c_strings(search.hotwords);
  char err[kErrorBufferSize] = "";
  std::unique_ptr<quarn_result, void (*)(quarn_result*)> result(
      quarn_decode(handle_.get(), logits, frames, columns, search.beam_width,
                   search.beam_threshold, search.token_threshold, search.prune_history ? 1 : 0,
                   search.hotword_weight, hotword_ptrs.data(),
                   static_cast<int>(hotword_ptrs.size()), err, sizeof err),
      &quarn_result_free);
  if (!result) throw InputError(err);

  int n_beams = 0, n_pairs = 0, text_bytes = 0;
  quarn_sizes(result.get(), &n_beams, &n_pairs, &text_bytes);
  // +1 so that an empty result still gives valid (unused) pointers.
  std::vector<char> texts(static_cast<std::size_t>(text_bytes) + 1);
  std::vector<int> counts(static_cast<std::size_t>(n_beams) + 1);
  std::vector<int> pairs(2 * static_cast<std::size_t>(n_pairs) + 1);
  std::vector<double> log_probs(static_cast<std::size_t>(n_beams) + 1);
  std::vector<double> scores(static_cast<std::size_t>(n_beams) + 1);
  quarn_pack(result.get(), texts.data(), counts.data(), pairs.data(), log_probs.data(),
             scores.data());

  const int kept = std::min(n_beams, max_results);
  std::vector<Hypothesis> hypotheses(static_cast<std::size_t>(kept));
  const char* text = texts.data();
  std::size_t pair = 0;
  for (int i = 0; i < kept; ++i) {
    Hypothesis& h = hypotheses[i];
    h.text = text;
    text += h.text.size() + 1;
    h.word_frames.reserve(counts[i]);
    for (int k = 0; k < counts[i]; ++k, ++pair) {
      h.word_frames.emplace_back(pairs[2 * pair], pairs[2 * pair + 1]);
    }
    h.log_prob = log_probs[i];
    h.score = scores[i];
  }
  return hypotheses;
}

}  // namespace quarn_tool
