/*
 * Wraps the C decoding library for the tool. The first constructor picks one of the library's
 * creation calls by which model settings depart from the plain ones. When creation fails, it asks
 * again with the labels alone, so the error can be pinned on the labels file or on the model.
 * decode() makes one whole-input call, and decode_in_chunks() feeds a stream. Both use the
 * options-object entry points when word confidences or label times are asked for, and the
 * fixed-argument calls otherwise. Every result is unpacked by hypotheses_of(), and library
 * messages land in fixed buffers and become InputError.
 */
#include "decoder.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "input_error.h"
#include "label_checks.h"

namespace quarn_tool {
namespace {

// Library messages are short fixed texts plus a path; this holds them whole.
constexpr int kErrorBufferSize = 4096;

// The pointers borrow from `strings`, so the source vector must stay alive and unchanged until the
// library call that reads them returns.
std::vector<const char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<const char*> pointers;
  pointers.reserve(strings.size());
  for (const std::string& s : strings) pointers.push_back(s.c_str());
  return pointers;
}

using OptionsHandle = std::unique_ptr<quarn_options, void (*)(quarn_options*)>;
using ResultHandle = std::unique_ptr<quarn_result, void (*)(quarn_result*)>;

// A decoder made through the creation options: for an explicit blank column
// (-1: found by the label conventions), a model read whole, a closed
// vocabulary or model words in another form than as spelled.
quarn_decoder* create_with_options(const std::vector<const char*>& labels, int blank,
                                   const LanguageModelSettings* lm, int* code, char* err,
                                   int err_len) {
  // The handle frees the options object on every return, after quarn_create_with_options_v2 has
  // been given it.
  OptionsHandle options(quarn_options_create(), &quarn_options_free);
  if (!options) {
    std::snprintf(err, static_cast<std::size_t>(err_len), "out of memory");
    *code = QUARN_ERR_NO_MEMORY;
    return nullptr;
  }
  // A blank of -1 goes through unchanged and leaves the blank to the label conventions.
  quarn_options_set_blank(options.get(), blank);
  // Declared here and not inside the branch: the pointers it holds are read by the creation call
  // at the end of the function.
  std::vector<const char*> word_ptrs;
  // A closed vocabulary may rest on the word list alone.
  if (lm && (!lm->path.empty() || lm->closed_vocabulary)) {
    if (lm->has_word_list) {
      word_ptrs = c_strings(lm->words);
      // A one-slot array holding nullptr gives a non-null pointer for an empty list, so "a word
      // list with no words" stays distinct from "no word list".
      static const char* const kNoWords[1] = {nullptr};
      quarn_options_set_words(options.get(), word_ptrs.empty() ? kNoWords : word_ptrs.data(),
                              static_cast<int>(word_ptrs.size()));
    }
    quarn_options_set_closed_vocabulary(options.get(), lm->closed_vocabulary ? 1 : 0);
  }
  // Model settings are set only with a path; a closed vocabulary without a model skips them all.
  if (lm && !lm->path.empty()) {
    quarn_options_set_lm_path(options.get(), lm->path.c_str());
    quarn_options_set_lm_weight(options.get(), lm->lm_weight);
    quarn_options_set_word_bonus(options.get(), lm->word_bonus);
    quarn_options_set_unknown_word_score(options.get(), lm->unknown_word_score);
    quarn_options_set_sentence_boundaries(options.get(), lm->sentence_boundaries ? 1 : 0);
    quarn_options_set_lm_read_whole(options.get(), lm->read_whole ? 1 : 0);
    quarn_options_set_model_words(options.get(), lm->model_words);
    quarn_options_set_spelling_weight(options.get(), lm->spelling_weight);
    if (!lm->spelling_text.empty())
      quarn_options_set_spelling_text(options.get(), lm->spelling_text.c_str());
  }
  return quarn_create_with_options_v2(labels.data(), static_cast<int>(labels.size()),
                                      options.get(), code, err, err_len);
}

// At most `max_results` hypotheses of `result`, best first, with the word
// confidences and label times it was decoded with.
std::vector<Hypothesis> hypotheses_of(const quarn_result* result, int max_results,
                                      bool word_confidence = false, bool label_times = false) {
  int n_beams = 0, n_pairs = 0, text_bytes = 0;
  quarn_sizes(result, &n_beams, &n_pairs, &text_bytes);
  // +1 so that an empty result still gives valid (unused) pointers.
  std::vector<char> texts(static_cast<std::size_t>(text_bytes) + 1);
  std::vector<int> counts(static_cast<std::size_t>(n_beams) + 1);
  std::vector<int> pairs(2 * static_cast<std::size_t>(n_pairs) + 1);
  std::vector<double> log_probs(static_cast<std::size_t>(n_beams) + 1);
  std::vector<double> scores(static_cast<std::size_t>(n_beams) + 1);
  quarn_pack(result, texts.data(), counts.data(), pairs.data(), log_probs.data(),
             scores.data());

  // For example, 5 beams with max_results 3 keep the first 3; the arrays still describe all 5
  // beams.
  const int kept = std::min(n_beams, max_results);
  std::vector<Hypothesis> hypotheses(static_cast<std::size_t>(kept));
  const char* text = texts.data();
  std::size_t pair = 0;
  for (int i = 0; i < kept; ++i) {
    Hypothesis& h = hypotheses[i];
    // `texts` holds NUL-terminated strings back to back. The assignment stops at the NUL, and the
    // step of size + 1 skips it: "a b\0cd\0" gives "a b", then moves 4 bytes to "cd".
    h.text = text;
    text += h.text.size() + 1;
    h.word_frames.reserve(counts[i]);
    // `pair` keeps counting across beams because each beam's spans follow the previous beam's.
    // With counts {2,1}, beam 0 reads pairs[0..3] and beam 1 reads pairs[4..5].
    for (int k = 0; k < counts[i]; ++k, ++pair) {
      h.word_frames.emplace_back(pairs[2 * pair], pairs[2 * pair + 1]);
    }
    h.log_prob = log_probs[i];
    h.score = scores[i];
  }
  char err[kErrorBufferSize] = "";
  int code = QUARN_OK;
  if (word_confidence) {
    std::vector<double> confidences(static_cast<std::size_t>(n_pairs) + 1);
    // Confidences are packed like the spans, one per word span, with the same +1 slack for an
    // empty result.
    if (quarn_result_pack_confidences(result, confidences.data(), &code, err, sizeof err) != 0)
      throw InputError(err);
    std::size_t at = 0;
    // The offset advances over every beam, so beam i's slice starts after the words of all beams
    // before it, kept or not.
    for (int i = 0; i < n_beams; ++i) {
      const std::size_t count = static_cast<std::size_t>(counts[i]);
      if (i < kept)
        hypotheses[i].word_confidence.assign(confidences.begin() + at,
                                             confidences.begin() + at + count);
      at += count;
    }
  }
  if (label_times) {
    int n_labels = 0;
    // Two passes, as for the main result: the label total sizes the arrays, then the pack fills
    // them.
    if (quarn_result_label_sizes(result, &n_labels, &code, err, sizeof err) != 0)
      throw InputError(err);
    const std::size_t n = static_cast<std::size_t>(n_labels) + 1;
    std::vector<int> label_counts(static_cast<std::size_t>(n_beams) + 1), columns(n), first(n),
        last(n);
    if (quarn_result_pack_labels(result, label_counts.data(), columns.data(), first.data(),
                                 last.data(), &code, err, sizeof err) != 0)
      throw InputError(err);
    std::size_t at = 0;
    // Label runs are flat across beams in beam order, and the kept beams come first, so the offset
    // only has to walk the kept ones.
    for (int i = 0; i < kept; ++i) {
      // Set even when a beam has no labels, so a reader can tell "none emitted" from "not asked
      // for".
      hypotheses[i].label_times = true;
      for (int k = 0; k < label_counts[i]; ++k, ++at)
        hypotheses[i].labels.push_back(LabelRun{columns[at], first[at], last[at]});
    }
  }
  return hypotheses;
}

// The search settings as a decode options object.
std::unique_ptr<quarn_decode_options, void (*)(quarn_decode_options*)> decode_options(
    const SearchSettings& search, const std::vector<const char*>& hotwords) {
  // Unlike the creation calls, a failure here has no library message, so it throws std::bad_alloc.
  std::unique_ptr<quarn_decode_options, void (*)(quarn_decode_options*)> options(
      quarn_decode_options_create(), &quarn_decode_options_free);
  if (!options) throw std::bad_alloc();
  quarn_decode_options* o = options.get();
  quarn_decode_options_set_beam_width(o, search.beam_width);
  quarn_decode_options_set_beam_threshold(o, search.beam_threshold);
  quarn_decode_options_set_token_threshold(o, search.token_threshold);
  quarn_decode_options_set_prune_history(o, search.prune_history ? 1 : 0);
  // The phrase pointers borrow from the caller's vector, which must outlive every use of these
  // options.
  quarn_decode_options_set_hotwords(o, hotwords.data(), static_cast<int>(hotwords.size()));
  quarn_decode_options_set_hotword_weight(o, search.hotword_weight);
  quarn_decode_options_set_word_confidence(o, search.word_confidence ? 1 : 0);
  quarn_decode_options_set_label_times(o, search.label_times ? 1 : 0);
  return options;
}

}  // namespace

Decoder::Decoder(const std::vector<std::string>& labels, const std::string& labels_source,
                 const LanguageModelSettings& lm, bool explain_duplicates, int blank)
    : handle_(nullptr, &quarn_free) {
  const std::vector<const char*> label_ptrs = c_strings(labels);
  char err[kErrorBufferSize] = "";
  int code = QUARN_OK;
  const int n_labels = static_cast<int>(label_ptrs.size());
  // Any setting that only the options object can express routes creation there. With
  // LanguageModelSettings' own defaults (model words strip-trailing, spelling weight 0.7) this
  // branch is taken. The other two calls serve settings that bring model_words back to as-spelled
  // and spelling_weight to 0.
  if (blank >= 0 || lm.read_whole || lm.closed_vocabulary ||
      lm.model_words != QUARN_MODEL_WORDS_AS_SPELLED || lm.spelling_weight != 0.0) {
    handle_.reset(create_with_options(label_ptrs, blank, &lm, &code, err, sizeof err));
  } else if (lm.path.empty()) {
    handle_.reset(quarn_create(label_ptrs.data(), n_labels, err, sizeof err));
  } else {
    const std::vector<const char*> word_ptrs = c_strings(lm.words);
    // A non-null list, even an empty one, asks for word-list mode.
    static const char* const kNoWords[1] = {nullptr};
    // Null means no word list. kNoWords means a list with no words, and the count passed is then
    // 0.
    const char* const* words =
        lm.has_word_list ? (word_ptrs.empty() ? kNoWords : word_ptrs.data()) : nullptr;
    handle_.reset(quarn_create_with_lm(label_ptrs.data(), n_labels, lm.path.c_str(), words,
                                       static_cast<int>(word_ptrs.size()), lm.lm_weight,
                                       lm.word_bonus, lm.unknown_word_score,
                                       lm.sentence_boundaries ? 1 : 0, err, sizeof err));
  }
  // On failure, `err` holds the library's message for the full request and is kept for the case
  // where the model is at fault.
  if (handle_) return;
  // The library checks the labels before the model; asking again without
  // the model tells which of the two files the message is about.
  // (Without a model and with the blank by the conventions, this decoder
  // is the one quarn_create() makes.)
  char label_err[kErrorBufferSize] = "";
  int label_code = QUARN_OK;
  // Same labels and blank, no model settings, and its own message buffer, so the first message
  // survives.
  quarn_decoder* labels_only =
      create_with_options(label_ptrs, blank, nullptr, &label_code, label_err, sizeof label_err);
  // The labels alone are accepted, so the model was refused; its message is thrown without the
  // labels file's name.
  if (labels_only) {
    // This decoder is not held by a handle, so it is freed by hand before the throw.
    quarn_free(labels_only);
    throw InputError(err);
  }
  std::string problem = label_err;
  // The labels are refused as data (duplicates, "##" pieces, an empty label
  // beside the blank); the detail names the duplicates when there are any.
  if (explain_duplicates && label_code == QUARN_ERR_INPUT) {
    const std::string detail = duplicate_labels_detail(labels);
    if (!detail.empty()) problem += ": " + detail;
  }
  // The labels were refused, so the message is tied to `labels_source`.
  throw file_error(labels_source, problem);
}

Decoder::Decoder(const Decoder& base, const LanguageModelSettings& lm)
    : handle_(nullptr, &quarn_free) {
  // Only the scoring settings are set here. The model path, word list, closed vocabulary,
  // read_whole and model_words are not set, so they come from what `base` loaded.
  char err[kErrorBufferSize] = "";
  OptionsHandle options(quarn_options_create(), &quarn_options_free);
  if (!options) throw InputError("out of memory");
  quarn_options_set_lm_weight(options.get(), lm.lm_weight);
  quarn_options_set_word_bonus(options.get(), lm.word_bonus);
  quarn_options_set_unknown_word_score(options.get(), lm.unknown_word_score);
  quarn_options_set_sentence_boundaries(options.get(), lm.sentence_boundaries ? 1 : 0);
  quarn_options_set_spelling_weight(options.get(), lm.spelling_weight);
  // The same text shares the spelling model that the base or another
  // decoder sharing its model holds; none when spelling is off.
  if (!lm.spelling_text.empty() && lm.spelling_weight != 0.0)
    quarn_options_set_spelling_text(options.get(), lm.spelling_text.c_str());
  // Left at QUARN_OK unless the library sets it; only `err` is used on failure.
  int code = QUARN_OK;
  handle_.reset(quarn_create_sharing_model_with_options(base.handle_.get(), options.get(), &code,
                                                        err, sizeof err));
  if (!handle_) throw InputError(err);
}

std::vector<std::string> Decoder::model_words(std::size_t at_most) const {
  char err[kErrorBufferSize] = "";
  int code = QUARN_OK;
  int n_bytes = 0;
  // The first call passes no buffer and only measures the word count and the total bytes; a
  // negative count is a refusal.
  const int n_words =
      quarn_model_words(handle_.get(), nullptr, 0, nullptr, &n_bytes, &code, err, sizeof err);
  if (n_words < 0) throw InputError(err);
  std::vector<char> buffer(static_cast<std::size_t>(n_bytes));
  std::vector<int> lengths(static_cast<std::size_t>(n_words));
  if (quarn_model_words(handle_.get(), buffer.data(), n_bytes, lengths.data(), nullptr, &code,
                        err, sizeof err) < 0) {
    throw InputError(err);
  }
  std::vector<std::string> words;
  words.reserve(std::min(lengths.size(), at_most));
  std::size_t at = 0;
  // The words sit NUL-separated in `buffer`, and the lengths exclude the NUL. Lengths {3,2} put
  // the words at offsets 0 and 4.
  for (int length : lengths) {
    // With at_most 0 the result is empty, although the library was still asked twice.
    if (words.size() == at_most) break;
    words.emplace_back(buffer.data() + at, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length) + 1;
  }
  return words;
}

std::shared_ptr<const quarn_hotwords> Decoder::compile_hotwords(const SearchSettings& search) const {
  const std::vector<const char*> hotword_ptrs = c_strings(search.hotwords);
  char err[kErrorBufferSize] = "";
  // Not read after the call; failure is detected by the null set.
  int code = 0;
  quarn_hotwords* set = quarn_hotwords_create_weighted(
      handle_.get(), hotword_ptrs.data(), search.hotword_weights.data(),
      static_cast<int>(hotword_ptrs.size()), &code, err, sizeof err);
  if (set == nullptr) throw InputError(err);
  // The library's free takes a non-const pointer, so the deleter casts back. Being shared lets
  // every decode that copies the settings hold the set alive.
  return std::shared_ptr<const quarn_hotwords>(
      set, [](const quarn_hotwords* h) { quarn_hotwords_free(const_cast<quarn_hotwords*>(h)); });
}

std::vector<Hypothesis> Decoder::decode(const float* logits, int frames, int columns,
                                        const SearchSettings& search, int max_results) const {
  char err[kErrorBufferSize] = "";
  const std::vector<const char*> hotword_ptrs = c_strings(search.hotwords);
  // Confidences and label times are only reachable through the options object, so this path also
  // carries any compiled set.
  if (search.word_confidence || search.label_times) {
    int code = QUARN_OK;
    const auto options = decode_options(search, hotword_ptrs);
    // A compiled set, when there is one, takes the place of the phrases.
    quarn_decode_options_set_hotword_set(options.get(), search.hotword_set.get());
    ResultHandle result(quarn_decode_with_options(handle_.get(), logits, frames, columns,
                                                  options.get(), &code, err, sizeof err),
                        &quarn_result_free);
    if (!result) throw InputError(err);
    return hypotheses_of(result.get(), max_results, search.word_confidence, search.label_times);
  }
  // A compiled set without the extra outputs goes through the fixed-argument hotword call.
  // Per-phrase weights reach the library only through such a set.
  if (search.hotword_set) {
    ResultHandle result(
        quarn_decode_with_hotwords(handle_.get(), logits, frames, columns, search.beam_width,
                                   search.beam_threshold, search.token_threshold,
                                   search.prune_history ? 1 : 0, search.hotword_set.get(), err,
                                   sizeof err),
        &quarn_result_free);
    if (!result) throw InputError(err);
    return hypotheses_of(result.get(), max_results);
  }
  // The plain call takes the phrases with the single hotword_weight.
  ResultHandle result(
      quarn_decode(handle_.get(), logits, frames, columns, search.beam_width,
                   search.beam_threshold, search.token_threshold, search.prune_history ? 1 : 0,
                   search.hotword_weight, hotword_ptrs.data(),
                   static_cast<int>(hotword_ptrs.size()), err, sizeof err),
      &quarn_result_free);
  if (!result) throw InputError(err);
  return hypotheses_of(result.get(), max_results);
}

std::vector<Hypothesis> Decoder::decode_in_chunks(const float* logits, int frames, int columns,
                                                  const SearchSettings& search, int max_results,
                                                  int chunk_frames,
                                                  const ChunkObserver& on_chunk) const {
  char err[kErrorBufferSize] = "";
  std::unique_ptr<quarn_hotwords, void (*)(quarn_hotwords*)> hotwords(nullptr,
                                                                       &quarn_hotwords_free);
  // Plain phrases are compiled here once for the stream. They are owned by this call and freed
  // when it returns, after the stream is finished.
  if (!search.hotwords.empty() && !search.hotword_set) {
    const std::vector<const char*> hotword_ptrs = c_strings(search.hotwords);
    hotwords.reset(quarn_hotwords_create(hotword_ptrs.data(),
                                         static_cast<int>(hotword_ptrs.size()),
                                         search.hotword_weight, err, sizeof err));
    if (!hotwords) throw InputError(err);
  }
  const quarn_hotwords* stream_hotwords =
      search.hotword_set ? search.hotword_set.get() : hotwords.get();
  std::unique_ptr<quarn_stream, void (*)(quarn_stream*)> stream(nullptr, &quarn_stream_free);
  if (search.word_confidence || search.label_times) {
    int code = QUARN_OK;
    // An empty phrase list is passed because the phrases reach the stream through the set below.
    const auto options = decode_options(search, {});
    quarn_decode_options_set_hotword_set(options.get(), stream_hotwords);
    stream.reset(quarn_stream_begin_with_options(handle_.get(), options.get(), &code, err,
                                                 sizeof err));
  } else {
    stream.reset(quarn_stream_begin(handle_.get(), search.beam_width, search.beam_threshold,
                                    search.token_threshold, search.prune_history ? 1 : 0,
                                    stream_hotwords, err, sizeof err));
  }
  if (!stream) throw InputError(err);
  // For example, 10 frames in chunks of 4 push 4, 4, then 2 rows.
  for (int start = 0; start < frames; start += chunk_frames) {
    const int n = std::min(chunk_frames, frames - start);
    // The row offset is computed in size_t, so frames × columns cannot overflow int.
    const float* rows = logits + static_cast<std::size_t>(start) * static_cast<std::size_t>(columns);
    if (quarn_stream_push(stream.get(), rows, n, columns, err, sizeof err) != 0) {
      throw InputError(err);
    }
    if (on_chunk) {
      // The best so far is fetched only when there is an observer to give it to.
      ResultHandle best(quarn_stream_best(stream.get(), err, sizeof err), &quarn_result_free);
      if (!best) throw InputError(err);
      // A stream's best holds its labels so far, but no confidences.
      on_chunk(quarn_stream_frames(stream.get()),
               hypotheses_of(best.get(), 1, false, search.label_times));
    }
  }
  // Finishing the stream yields the full result, unpacked with the extra outputs that were asked
  // for.
  ResultHandle result(quarn_stream_finish(stream.get(), err, sizeof err), &quarn_result_free);
  if (!result) throw InputError(err);
  return hypotheses_of(result.get(), max_results, search.word_confidence, search.label_times);
}

}  // namespace quarn_tool
