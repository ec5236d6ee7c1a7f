// The C interface.  Every entry point catches every exception: failures
// come back as a null result and a message in the caller's error buffer,
// with a code beside it for the functions that take one.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "beam_search/decoder.h"
#include "endpoint/endpoint.h"
#include "hotwords/hotwords.h"
#include "language_model/language_model.h"
#include "quarn.h"
#include "text/text.h"

// The opaque handles of the interface.
struct quarn_decoder : quarn::Decoder {
  using quarn::Decoder::Decoder;
};

// Owned by the caller from a decode, stream or segmenter call until quarn_result_free. The two
// flags record what the producing call asked for, so the label and confidence readers can report a
// failure for a result made without that data.
struct quarn_result {
  std::vector<quarn::OutputBeam> beams;
  bool label_times = false;  // the beams hold their labels' frames
  bool word_confidence = false;  // the beams' words hold confidences
};

// Creation settings; library-owned defaults, checked only at creation.
struct quarn_options {
  // The sentinel means the blank column is found by the vocabulary's conventions. Any other value
  // is checked at creation to lie in 0 to n_labels - 1.
  int blank = quarn::Vocabulary::kBlankByConvention;
  // Empty means no language model. Creation then refuses the settings that need one: a word list
  // without a closed vocabulary, reading whole, a word form other than as-spelled, or a spelling
  // weight.
  std::string lm_path;
  std::vector<std::string> words;
  // Kept apart from `words` so that a null list (no word list) differs from a non-null list with
  // no entries, which is used as an empty word list.
  bool use_word_list = false;
  // Positional, in the order quarn_create_with_lm also uses: lm weight 0.5, word bonus 1.5,
  // unknown word score -10.0, sentence boundaries on. The members not listed take the type's own
  // defaults.
  quarn::LanguageModelOptions model{0.5, 1.5, -10.0, true};
  // Chooses ModelLoading::kReadWhole over the mapped load; creation allows it only with a model
  // path.
  bool lm_read_whole = false;
  bool closed_vocabulary = false;
  // Stored unchecked by its setter. create_with_options refuses the values model_word_form does
  // not know, and new_decoder relies on that check.
  int model_words = QUARN_MODEL_WORDS_AS_SPELLED;
  // A setter that could not copy its argument; creation then fails.
  bool out_of_memory = false;
};

// The compiled hotword set handed to callers, which they free with quarn_hotwords_free.
struct quarn_hotwords {
  // Shared, so a stream begun with the set keeps the compiled scorer alive after
  // quarn_hotwords_free.
  std::shared_ptr<const quarn::HotwordScorer> scorer;
  uint64_t labels = 0;  // fingerprint of the labels checked at creation; 0: none
};

// Borrowed by decode options. Only decode_with hands `memory` to the search; streams and
// segmenters do not use it.
struct quarn_workspace {
  quarn::DecodeWorkspace memory;
};

// Decode settings; library-owned defaults (those the front ends use),
// checked only by the call that uses them.
struct quarn_decode_options {
  // Checked only at use: zero or less fails decode_with and can_begin.
  int beam_width = 100;
  double beam_threshold = -10.0;
  double token_threshold = -5.0;
  // Kept at 0 or 1 by its setter; search_options turns it into a bool.
  int prune_history = 0;
  // Compiled on each decode call, or once per stream by stream_hotwords.
  std::vector<std::string> hotwords;
  // positional_settings sets this to 0. The earlier functions therefore carry no weight unless
  // quarn_decode passes its own.
  double hotword_weight = 10.0;
  const quarn_hotwords* hotword_set = nullptr;  // borrowed; wins over the phrases
  quarn_workspace* workspace = nullptr;         // borrowed; decodes only
  // 0 or 1. Only a result made with it on can be read by quarn_result_label_sizes and
  // quarn_result_pack_labels.
  int label_times = 0;
  int word_confidence = 0;
  // Copied into the search options of every decode, stream and segmenter made from these settings.
  std::vector<std::string> context_words;
  // A setter that could not copy its argument; the call using them fails.
  // One flag per copied setting, so that setting one does not clear the
  // other's failure.
  bool hotwords_out_of_memory = false;
  bool context_out_of_memory = false;
  // Tested by decode_with and can_begin before any search work. A failed copy of either list is
  // reported even if the other list was later copied without trouble.
  bool out_of_memory() const { return hotwords_out_of_memory || context_out_of_memory; }
};

// Builds the search first, then records two things. One is the column count every push is checked
// against. The other is the pair of output flags that mark each result this stream makes.
struct quarn_stream {
  quarn_stream(const quarn::Decoder& decoder, std::shared_ptr<const quarn::HotwordScorer> hotwords,
               const quarn::DecodeOptions& options)
      : search(decoder, std::move(hotwords), options),
        n_columns(decoder.vocabulary().size()),
        label_times(options.label_times),
        word_confidence(options.word_confidence) {}
  quarn::DecodeStream search;
  // Compared with each push's n_columns in push_frames.
  std::size_t n_columns;
  bool label_times;
  bool word_confidence;
  // Set by stream_finish before the final search runs, so a stream is finished at most once, even
  // when that finish throws.
  bool finished = false;
  bool failed = false;  // a push failed part way: the state is unknown
};

namespace {

// Returned by quarn_abi_version: the header's value as compiled into the library.
constexpr int kAbiVersion = QUARN_ABI_VERSION;

// Where a call reports its failure: the caller's error buffer and, for the
// functions that take one, its code (null for the others).  Made at the
// start of a call, it writes QUARN_OK, which a failure then replaces.
class Report {
 public:
  // Writing QUARN_OK at once means the caller's code is valid even when a successful call never
  // touches it again.
  Report(char* err, int err_len, int* code = nullptr) : err_(err), err_len_(err_len), code_(code) {
    if (code_ != nullptr) *code_ = QUARN_OK;
  }

  // Copies `message` into the caller's buffer, cut to err_len - 1 bytes and
  // zero-padded to the end (nothing for a null buffer or a length <= 0),
  // and `code` beside it.
  void fail(int code, const char* message) const {
    // Written before the buffer checks, so the code is set even when the caller gave no error
    // buffer.
    if (code_ != nullptr) *code_ = code;
    if (err_ == nullptr || err_len_ <= 0) return;
    // Example: err_len 8 gives room 7. A longer message keeps its first 7 bytes, and byte 7
    // becomes the terminator. strncpy pads a shorter message with zeros up to room.
    const std::size_t room = static_cast<std::size_t>(err_len_) - 1;
    std::strncpy(err_, message, room);
    err_[room] = '\0';
  }
  void fail(int code, const std::string& message) const { fail(code, message.c_str()); }

 private:
  char* err_;
  int err_len_;
  int* code_;
};

// A failure found below the interface whose code is known where it is
// thrown (the interface's own wrappers throw it).
class CodedError : public std::runtime_error {
 public:
  // Lets a code chosen deep inside a call reach guarded, which reports that code unchanged instead
  // of the default one.
  CodedError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// What a call writes when an exception ends it: the text for running out
// of memory (null: the platform's own text, as the original creation
// functions report it), the text for an exception of no standard type, and
// the code of a standard exception that carries none (the failures the
// call's own work can meet).
struct FailureTexts {
  // Null makes guarded use the what() text of the std::bad_alloc it caught.
  const char* out_of_memory;
  const char* unknown;
  // analyse replaces this with QUARN_ERR_INPUT, so a label list the vocabulary refuses counts as
  // bad input.
  int code;
};

// The two creation functions of the first interface report the platform's own out-of-memory text.
// The extended functions and the decode paths use the fixed text "out of memory".
constexpr FailureTexts kBuildingTexts{nullptr, "unknown error building decoder", QUARN_ERR_INTERNAL};
constexpr FailureTexts kLoadingTexts{nullptr, "unknown error loading language model",
                                     QUARN_ERR_INTERNAL};
constexpr FailureTexts kExtendedBuildingTexts{"out of memory", "unknown error building decoder",
                                              QUARN_ERR_INTERNAL};
constexpr FailureTexts kDecodingTexts{"out of memory", "unknown error decoding",
                                      QUARN_ERR_INTERNAL};

// Runs `body`; an exception becomes `failed` and a message and code in the
// caller's report, so none crosses the interface.  The search and the
// hotword compiler throw std::length_error or std::overflow_error when the
// data given outgrows their tables: that is the input's size, not a fault.
template <class Result, class Body>
Result guarded(const Report& report, FailureTexts texts, Result failed, Body body) {
  // The handlers are tried in order. std::bad_alloc comes first. CodedError, a std::runtime_error,
  // is caught before the generic std::exception handler could give it texts.code. Example: a
  // std::length_error from an oversized input gives QUARN_ERR_INPUT, while a std::invalid_argument
  // falls through to texts.code.
  try {
    return body();
  } catch (const std::bad_alloc& e) {
    // A null texts.out_of_memory uses e.what() as the message.
    report.fail(QUARN_ERR_NO_MEMORY,
                texts.out_of_memory != nullptr ? texts.out_of_memory : e.what());
  } catch (const CodedError& e) {
    report.fail(e.code(), e.what());
  } catch (const std::length_error& e) {
    report.fail(QUARN_ERR_INPUT, e.what());
  } catch (const std::overflow_error& e) {
    report.fail(QUARN_ERR_INPUT, e.what());
  } catch (const std::exception& e) {
    report.fail(texts.code, e.what());
  } catch (...) {
    report.fail(QUARN_ERR_INTERNAL, texts.unknown);
  }
  // Reached only after a handler has run. A body that fails through the report itself
  // (report.fail, then return) returns its own failure value instead.
  return failed;
}

// The caller's string array as a vector; null array or entries are skipped.
std::vector<std::string> collect(const char* const* array, int count) {
  // A count of zero or less, or a null array, gives an empty vector. Skipped null entries make the
  // result shorter than count, so its indexes need not match the caller's.
  std::vector<std::string> out;
  if (count <= 0 || array == nullptr) return out;
  // May throw std::bad_alloc; callers run it inside guarded or copy_into.
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (array[i] != nullptr) out.emplace_back(array[i]);
  }
  return out;
}

// An options setter's copy of a string array: on running out of memory the
// copy is left empty and `*out_of_memory` set, for the call that uses the
// options to report.
void copy_into(const char* const* array, int count, std::vector<std::string>* to,
               bool* out_of_memory) {
  // Success clears only this field's flag. A later good call to the same setter therefore undoes
  // an earlier failure of that setter alone.
  try {
    *to = collect(array, count);
    *out_of_memory = false;
  } catch (...) {
    // Leaves the field empty rather than partly copied.
    to->clear();
    *out_of_memory = true;
  }
}

// The vocabulary of the caller's labels with the blank `blank` (or found by
// the conventions), or null with the error set.
// A label list the vocabulary refuses (std::invalid_argument) is bad input.
std::unique_ptr<quarn::Vocabulary> analyse(const char* const* labels, int n_labels, int blank,
                                           FailureTexts texts, const Report& report) {
  // Checked before the guard, so a missing list is an argument error and not bad input.
  if (labels == nullptr || n_labels <= 0) {
    report.fail(QUARN_ERR_ARGUMENT, "no labels given");
    return nullptr;
  }
  // A standard exception from the vocabulary with no handler of its own, such as
  // std::invalid_argument, is then reported as QUARN_ERR_INPUT.
  texts.code = QUARN_ERR_INPUT;
  return guarded(report, texts, std::unique_ptr<quarn::Vocabulary>(),
                 [&]() -> std::unique_ptr<quarn::Vocabulary> {
                   std::vector<std::string> copied;
                   copied.reserve(static_cast<std::size_t>(n_labels));
                   for (int i = 0; i < n_labels; ++i) {
                     // Unlike collect, a null label is not skipped. Skipping it would shift every
                     // later label against the logit columns, whose count must equal the
                     // vocabulary size.
                     if (labels[i] == nullptr) {
                       report.fail(QUARN_ERR_ARGUMENT, "null label");
                       return nullptr;
                     }
                     copied.emplace_back(labels[i]);
                   }
                   // `blank` may still be the convention sentinel, which the vocabulary resolves
                   // itself.
                   return std::make_unique<quarn::Vocabulary>(copied, blank);
                 });
}

// The form named by a QUARN_MODEL_WORDS_ value; false when it names none.
bool model_word_form(int value, quarn::ModelWordForm* form) {
  // Removes the lower-case bit so the remainder names the stripping. The bit is read separately
  // below, so each stripping form is accepted with or without lower-casing.
  const int strip = value & ~QUARN_MODEL_WORDS_LOWER_CASE;
  switch (strip) {
    case QUARN_MODEL_WORDS_AS_SPELLED:
      form->strip = quarn::ModelWordForm::Strip::kNothing;
      break;
    case QUARN_MODEL_WORDS_STRIP_TRAILING:
      form->strip = quarn::ModelWordForm::Strip::kTrailing;
      break;
    case QUARN_MODEL_WORDS_STRIP_BOTH_ENDS:
      form->strip = quarn::ModelWordForm::Strip::kBothEnds;
      break;
    // Any other remainder is refused, including one with further bits set.
    default:
      return false;
  }
  form->lower_case = (value & QUARN_MODEL_WORDS_LOWER_CASE) != 0;
  return true;
}

// The one way a decoder is made: the model the settings name, if any, and
// the closed vocabulary they ask for (the word list, else the model's
// words), then the decoder owning both.  Throws what loading throws.
quarn_decoder* new_decoder(quarn::Vocabulary&& vocabulary, const quarn_options& settings) {
  // The result of model_word_form is ignored. create_with_options has already refused unknown
  // forms, and the other creation paths pass the default form.
  quarn::ModelWordForm form;  // checked by the caller
  model_word_form(settings.model_words, &form);
  std::unique_ptr<quarn::LanguageModel> lm;
  // An empty path builds no model, and lm stays null.
  if (!settings.lm_path.empty()) {
    try {
      lm = std::make_unique<quarn::LanguageModel>(
          settings.lm_path, settings.words, settings.use_word_list, settings.model,
          settings.lm_read_whole ? quarn::ModelLoading::kReadWhole : quarn::ModelLoading::kMapped,
          form);
    } catch (const std::bad_alloc&) {
      // Rethrown unchanged, so guarded reports QUARN_ERR_NO_MEMORY instead of a model-file error.
      throw;
    } catch (const std::exception& e) {
      // Whatever stops the load is about the file named.
      throw CodedError(QUARN_ERR_MODEL_FILE, e.what());
    }
  }
  // Built only on request: from the word list when one is in use, else from the loaded model.
  // create_with_options requires one of the two to be present.
  std::shared_ptr<const quarn::ClosedVocabulary> closed;
  if (settings.closed_vocabulary)
    closed = settings.use_word_list ? quarn::make_closed_vocabulary(settings.words)
                                    : quarn::make_closed_vocabulary(*lm);
  // The new decoder receives the vocabulary, the model and the closed vocabulary; all three are
  // moved into it.
  return new quarn_decoder(std::move(vocabulary), std::move(lm), std::move(closed));
}

// Checks the model options of the extended interface; false with the
// error set.
bool model_options_valid(const quarn::LanguageModelOptions& model, const Report& report) {
  // std::isfinite rejects NaN and both infinities.
  if (!std::isfinite(model.lm_weight)) {
    report.fail(QUARN_ERR_ARGUMENT, "lm_weight must be a finite number");
    return false;
  }
  if (!std::isfinite(model.word_bonus)) {
    report.fail(QUARN_ERR_ARGUMENT, "word_bonus must be a finite number");
    return false;
  }
  if (!std::isfinite(model.unknown_word_score)) {
    report.fail(QUARN_ERR_ARGUMENT, "unknown_word_score must be a finite number");
    return false;
  }
  // Zero is allowed and means no spelling weight; the next check then refuses a spelling text
  // without one.
  if (!std::isfinite(model.spelling_weight) || model.spelling_weight < 0.0) {
    report.fail(QUARN_ERR_ARGUMENT, "spelling_weight must be a finite number of at least 0");
    return false;
  }
  if (!model.spelling_text.empty() && model.spelling_weight == 0.0) {
    report.fail(QUARN_ERR_ARGUMENT, "a spelling text needs a spelling weight");
    return false;
  }
  return true;
}

// A new result holding `beams`.
quarn_result* new_result(std::vector<quarn::OutputBeam> beams, bool label_times,
                         bool word_confidence = false) {
  // Plain new: on failure it throws std::bad_alloc, which the guard around each caller reports.
  quarn_result* result = new quarn_result;
  result->beams = std::move(beams);
  result->label_times = label_times;
  result->word_confidence = word_confidence;
  return result;
}

// Whether the labels of `result` can be read; reports why when not.
bool labels_readable(const quarn_result* result, const Report& report) {
  if (result == nullptr) {
    report.fail(QUARN_ERR_ARGUMENT, "null result");
    return false;
  }
  // Checked so that a result decoded without label times is reported as an argument error instead
  // of yielding empty label lists.
  if (!result->label_times) {
    report.fail(QUARN_ERR_ARGUMENT,
                "the result was decoded without label times (see "
                "quarn_decode_options_set_label_times)");
    return false;
  }
  return true;
}

// Labels over all the beams of `result`.
long label_total(const quarn_result& result) {
  // Summed in long so callers can compare the total with INT_MAX before writing counts into int
  // arrays.
  long total = 0;
  for (const quarn::OutputBeam& beam : result.beams) total += static_cast<long>(beam.labels.size());
  return total;
}

// The search settings of a decode call or a stream.
quarn::DecodeOptions search_options(const quarn_decode_options& settings) {
  // Leaves options.workspace unset. decode_with alone sets it, so streams and segmenters never use
  // a caller's workspace.
  quarn::DecodeOptions options;
  options.beam_width = settings.beam_width;
  options.beam_threshold = settings.beam_threshold;
  options.token_threshold = settings.token_threshold;
  options.prune_history = settings.prune_history != 0;
  options.hotword_weight = settings.hotword_weight;
  options.label_times = settings.label_times != 0;
  options.word_confidence = settings.word_confidence != 0;
  // Copying the words may throw std::bad_alloc; both callers call this inside a guard.
  options.context_words = settings.context_words;
  return options;
}

// The positional arguments of the earlier functions as settings.
quarn_decode_options positional_settings(int beam_width, double beam_threshold,
                                         double token_threshold, int prune_history) {
  // The weight is 0 rather than the options' default of 10.0, because the positional form carries
  // no weight. quarn_decode then overrides it with its own argument.
  quarn_decode_options settings;
  settings.beam_width = beam_width;
  settings.beam_threshold = beam_threshold;
  settings.token_threshold = token_threshold;
  settings.prune_history = prune_history;
  settings.hotword_weight = 0.0;
  return settings;
}

// The one decode path, for every decode function: checks the arguments in
// the documented order, then decodes with the compiled set when one is
// given, else with the phrases; null with the failure reported.
quarn_result* decode_with(const quarn_decoder* decoder, const float* logits, int n_frames,
                          int n_columns, const quarn_decode_options& settings,
                          const Report& report) {
  // These cheap argument checks come before the guard and report directly.
  if (decoder == nullptr || logits == nullptr) {
    report.fail(QUARN_ERR_ARGUMENT, "null decoder or logits");
    return nullptr;
  }
  if (n_frames <= 0) {
    report.fail(QUARN_ERR_ARGUMENT, "no frames to decode");
    return nullptr;
  }
  // Reported before the column and width checks, so a failed setter is seen even when other
  // arguments are also wrong.
  if (settings.out_of_memory()) {
    report.fail(QUARN_ERR_NO_MEMORY, "out of memory while setting options");
    return nullptr;
  }
  return guarded(report, kDecodingTexts, static_cast<quarn_result*>(nullptr),
                 [&]() -> quarn_result* {
                   // Inside the guard because building the message with std::to_string can throw.
                   // Example: a 28-label vocabulary given 29 columns reports "logits have 29
                   // columns, vocabulary needs 28".
                   const int n_labels = static_cast<int>(decoder->vocabulary().size());
                   if (n_columns != n_labels) {
                     report.fail(QUARN_ERR_ARGUMENT, "logits have " + std::to_string(n_columns) +
                                                         " columns, vocabulary needs " +
                                                         std::to_string(n_labels));
                     return nullptr;
                   }
                   if (settings.beam_width <= 0) {
                     report.fail(QUARN_ERR_ARGUMENT, "beam_width must be positive");
                     return nullptr;
                   }
                   quarn::DecodeOptions options = search_options(settings);
                   // A borrowed pointer, used only for the length of this call.
                   if (settings.workspace != nullptr)
                     options.workspace = &settings.workspace->memory;
                   // A compiled set takes precedence over any phrases in the settings.
                   if (settings.hotword_set != nullptr)
                     return new_result(decoder->decode_with_hotwords(
                                           logits, n_frames, *settings.hotword_set->scorer, options),
                                       options.label_times, options.word_confidence);
                   // An empty phrase list decodes without hotwords.
                   return new_result(decoder->decode(logits, n_frames, settings.hotwords, options),
                                     options.label_times, options.word_confidence);
                 });
}

// The checks every stream and segmenter begins with; false with the
// failure reported.
bool can_begin(const quarn_decoder* decoder, const quarn_decode_options& settings,
               const Report& report) {
  // No frame or column check here: those come with each push.
  if (decoder == nullptr) {
    report.fail(QUARN_ERR_ARGUMENT, "null decoder");
    return false;
  }
  if (settings.out_of_memory()) {
    report.fail(QUARN_ERR_NO_MEMORY, "out of memory while setting options");
    return false;
  }
  if (settings.beam_width <= 0) {
    report.fail(QUARN_ERR_ARGUMENT, "beam_width must be positive");
    return false;
  }
  return true;
}

// A stream's hotwords: a loaded set is shared; phrases are compiled once
// here, as a set given to the stream would have been: the results are the
// same.  May throw (out of memory).
std::shared_ptr<const quarn::HotwordScorer> stream_hotwords(const quarn_decode_options& settings) {
  // A loaded set is shared, not copied, so freeing the set after begin leaves the stream's scorer
  // alive.
  if (settings.hotword_set != nullptr) return settings.hotword_set->scorer;
  // Phrases are compiled with settings.hotword_weight. With neither phrases nor a set the result
  // is a null scorer.
  if (!settings.hotwords.empty())
    return std::make_shared<const quarn::HotwordScorer>(settings.hotwords,
                                                        settings.hotword_weight);
  return nullptr;
}

constexpr FailureTexts kBeginTexts{"out of memory", "unknown error beginning a stream",
                                   QUARN_ERR_INTERNAL};

// The one way a stream begins; null with the failure reported.
quarn_stream* begin_with(const quarn_decoder* decoder, const quarn_decode_options& settings,
                         const Report& report) {
  if (!can_begin(decoder, settings, report)) return nullptr;
  // stream_hotwords and search_options may throw std::bad_alloc; the guard reports it as "out of
  // memory".
  return guarded(report, kBeginTexts, static_cast<quarn_stream*>(nullptr), [&] {
    return new quarn_stream(*decoder, stream_hotwords(settings), search_options(settings));
  });
}

// Whether the stream can take another call; reports why when not.
bool stream_usable(const quarn_stream* stream, const Report& report) {
  if (stream == nullptr) {
    report.fail(QUARN_ERR_ARGUMENT, "null stream");
    return false;
  }
  // A failed stream is refused before a finished one, so the message names the earlier cause.
  if (stream->failed) {
    report.fail(QUARN_ERR_ARGUMENT, "the stream failed earlier");
    return false;
  }
  if (stream->finished) {
    report.fail(QUARN_ERR_ARGUMENT, "the stream is finished");
    return false;
  }
  return true;
}

quarn_decoder* create_with_options(const char* const* labels, int n_labels,
                                   const quarn_options* options, const Report& report) {
  // A fresh local object rather than a shared default.
  const quarn_options defaults;  // no static: the library keeps no globals
  const quarn_options& o = options != nullptr ? *options : defaults;
  if (labels == nullptr || n_labels <= 0) {
    report.fail(QUARN_ERR_ARGUMENT, "no labels given");
    return nullptr;
  }
  if (o.out_of_memory) {
    report.fail(QUARN_ERR_NO_MEMORY, "out of memory while setting options");
    return nullptr;
  }
  // The sentinel skips the range check. Example: with 29 labels, 28 is accepted, while 29 and -1
  // are refused.
  if (o.blank != quarn::Vocabulary::kBlankByConvention && (o.blank < 0 || o.blank >= n_labels)) {
    report.fail(QUARN_ERR_ARGUMENT, "blank column " + std::to_string(o.blank) +
                                        " is out of range for " + std::to_string(n_labels) +
                                        " labels");
    return nullptr;
  }
  if (!model_options_valid(o.model, report)) return nullptr;
  // Without a model, a word list serves only to close the vocabulary.
  if (o.use_word_list && o.lm_path.empty() && !o.closed_vocabulary) {
    report.fail(QUARN_ERR_ARGUMENT, "a word list needs a language model path");
    return nullptr;
  }
  // A closed vocabulary takes its words from the list or from the model, so one of them is
  // required.
  if (o.closed_vocabulary && o.lm_path.empty() && !o.use_word_list) {
    report.fail(QUARN_ERR_ARGUMENT,
                "a closed vocabulary needs a word list or a language model path");
    return nullptr;
  }
  if (o.lm_read_whole && o.lm_path.empty()) {
    report.fail(QUARN_ERR_ARGUMENT, "reading the model whole needs a language model path");
    return nullptr;
  }
  quarn::ModelWordForm form;
  // The values the message lists are the ones model_word_form accepts.
  if (!model_word_form(o.model_words, &form)) {
    report.fail(QUARN_ERR_ARGUMENT, "model_words must be 0, 1, 2, 4, 5 or 6");
    return nullptr;
  }
  // A word form other than as-spelled is refused without a model path.
  if (!form.as_spelled() && o.lm_path.empty()) {
    report.fail(QUARN_ERR_ARGUMENT, "model words need a language model path");
    return nullptr;
  }
  if (o.model.spelling_weight != 0.0 && o.lm_path.empty()) {
    report.fail(QUARN_ERR_ARGUMENT, "a spelling weight needs a language model path");
    return nullptr;
  }
  // The labels are examined only after the settings, so a bad setting is reported even when the
  // label list is also bad.
  std::unique_ptr<quarn::Vocabulary> vocabulary =
      analyse(labels, n_labels, o.blank, kExtendedBuildingTexts, report);
  if (vocabulary == nullptr) return nullptr;
  // new_decoder may throw a CodedError for the model file or std::bad_alloc; this guard reports
  // either.
  return guarded(report, kExtendedBuildingTexts, static_cast<quarn_decoder*>(nullptr),
                 [&] { return new_decoder(std::move(*vocabulary), o); });
}

quarn_decoder* create_sharing_model(const quarn_decoder* base,
                                    const quarn::LanguageModelOptions& model,
                                    const Report& report) {
  // base stays owned by the caller, and is only read.
  if (base == nullptr) {
    report.fail(QUARN_ERR_ARGUMENT, "null decoder");
    return nullptr;
  }
  // A decoder made without a model has nothing to share and is refused.
  if (base->lm() == nullptr) {
    report.fail(QUARN_ERR_ARGUMENT, "the decoder has no language model to share");
    return nullptr;
  }
  // Only the model options are checked. The new decoder is built from base and these options
  // alone.
  if (!model_options_valid(model, report)) return nullptr;
  return guarded(report, kExtendedBuildingTexts, static_cast<quarn_decoder*>(nullptr), [&] {
    try {
      return new quarn_decoder(*base, model);
    } catch (const std::bad_alloc&) {
      // Out of memory passes through to guarded; every other standard exception becomes a
      // model-file error.
      throw;
    } catch (const std::exception& e) {
      // Only building a spelling model of a named text can fail here.
      throw CodedError(QUARN_ERR_MODEL_FILE, e.what());
    }
  });
}

quarn_hotwords* hotwords_create(const char* const* phrases, int n_phrases, double weight,
                                const Report& report) {
  // There is no decoder here, so the set's label fingerprint stays 0 and hotwords_load checks it
  // against no labels.
  return guarded(report,
                 FailureTexts{"out of memory", "unknown error compiling hotwords",
                              QUARN_ERR_INTERNAL},
                 static_cast<quarn_hotwords*>(nullptr), [&] {
                   auto set = std::make_unique<quarn_hotwords>();
                   // collect skips null phrases. The weight is passed on as given, with no check.
                   set->scorer = std::make_shared<const quarn::HotwordScorer>(
                       collect(phrases, n_phrases), weight);
                   return set.release();
                 });
}

quarn_hotwords* hotwords_create_weighted(const quarn_decoder* decoder, const char* const* phrases,
                                         const double* weights, int n_phrases,
                                         const Report& report) {
  // A null weights array is accepted only when there are no phrases to weigh.
  if (n_phrases > 0 && phrases != nullptr && weights == nullptr) {
    report.fail(QUARN_ERR_ARGUMENT, "null weights");
    return nullptr;
  }
  return guarded(
      report,
      FailureTexts{"out of memory", "unknown error compiling hotwords", QUARN_ERR_INTERNAL},
      static_cast<quarn_hotwords*>(nullptr), [&]() -> quarn_hotwords* {
        std::vector<std::string> kept;
        std::vector<double> kept_weights;
        // n is 0 when phrases is null or n_phrases is not positive, so weights is never read then.
        const std::size_t n = phrases != nullptr && n_phrases > 0 ? static_cast<std::size_t>(n_phrases) : 0;
        kept.reserve(n);
        kept_weights.reserve(n);
        // Without a decoder, phrases are checked against no labels and the default word form is
        // used.
        const quarn::LanguageModel* lm = decoder != nullptr ? decoder->lm() : nullptr;
        const quarn::ModelWordForm form = lm != nullptr ? lm->word_form() : quarn::ModelWordForm{};
        bool one_weight = true;
        for (std::size_t k = 0; k < n; ++k) {
          // A null phrase is skipped without its weight being read. `where` still uses the
          // caller's index k, so messages name the caller's position.
          if (phrases[k] == nullptr) continue;
          const std::string where = "hotword phrase " + std::to_string(k);
          // A CodedError keeps its code through guarded. A bad weight is therefore an argument
          // error, while a bad phrase is bad input.
          if (!std::isfinite(weights[k]))
            throw CodedError(QUARN_ERR_ARGUMENT, where + " has a weight that is not finite");
          std::string phrase(phrases[k]);
          if (!quarn::has_words(phrase))
            throw CodedError(QUARN_ERR_INPUT, where + " is empty");
          // The text of a character in the phrase that no label writes, in the model's word form.
          // It is empty when every character can be written, or when there is no decoder.
          const std::string missing =
              decoder != nullptr
                  ? quarn::unwritable_character(phrase, decoder->vocabulary().labels(), form)
                  : std::string();
          if (!missing.empty())
            throw CodedError(QUARN_ERR_INPUT,
                             where + " holds \"" + missing + "\", which no label writes");
          // Each weight is compared with the first kept weight only. Example: weights 2, 2, 3 turn
          // one_weight false at the third phrase.
          if (!kept_weights.empty() && weights[k] != kept_weights.front()) one_weight = false;
          kept.push_back(std::move(phrase));
          kept_weights.push_back(weights[k]);
        }
        auto set = std::make_unique<quarn_hotwords>();
        // Only a set made against a decoder records a fingerprint. hotwords_save writes it, and
        // hotwords_load compares it with a decoder's labels.
        if (decoder != nullptr) set->labels = quarn::labels_fingerprint(decoder->vocabulary().labels());
        // One weight of 0 or more is the one-weight set, so that it gives
        // quarn_hotwords_create()'s results to the bit.
        if (one_weight && (kept_weights.empty() || kept_weights.front() >= 0.0))
          set->scorer = std::make_shared<const quarn::HotwordScorer>(
              kept, kept_weights.empty() ? 0.0 : kept_weights.front());
        else
          set->scorer = std::make_shared<const quarn::HotwordScorer>(kept, kept_weights);
        return set.release();
      });
}

int hotwords_save(const quarn_hotwords* hotwords, const char* path, const Report& report) {
  // Failures return -1 and success returns 0.
  if (hotwords == nullptr || path == nullptr) {
    report.fail(QUARN_ERR_ARGUMENT, "null hotword set or path");
    return -1;
  }
  return guarded(report,
                 FailureTexts{"out of memory", "unknown error saving hotwords", QUARN_ERR_INTERNAL},
                 -1, [&] {
                   // Serialised before the file is opened, so running out of memory here leaves no
                   // file behind.
                   const std::string bytes = hotwords->scorer->to_bytes(hotwords->labels);
                   std::FILE* f = std::fopen(path, "wb");
                   if (f == nullptr)
                     throw CodedError(QUARN_ERR_INPUT, std::string("could not write ") + path +
                                                           ": " + std::strerror(errno));
                   // errno is taken straight after the write, because fclose can change it.
                   const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
                   const int saved_errno = errno;
                   const bool closed = std::fclose(f) == 0;
                   if (!written || !closed) {
                     // A partly written file is removed, so no truncated set is left at path.
                     std::remove(path);
                     // When the write succeeded, it was the close that failed, and the current
                     // errno is the close's.
                     throw CodedError(QUARN_ERR_INPUT, std::string("could not write ") + path +
                                                           ": " + std::strerror(written ? errno : saved_errno));
                   }
                   return 0;
                 });
}

// A read-only, shared mapping of a whole file, released on destruction.
class MappedFile {
 public:
  // O_CLOEXEC keeps the descriptor from passing to programs started by exec.
  explicit MappedFile(const char* path) {
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    // fail closes the descriptor itself before throwing, since the destructor does not run for a
    // constructor that throws.
    if (fd_ < 0) fail(path);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail(path);
    size_ = static_cast<std::size_t>(st.st_size);
    // An empty file is not mapped, as mmap refuses a length of 0; bytes() then returns an empty
    // view.
    if (size_ == 0) return;
    // The descriptor stays open beside the mapping until destruction.
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) fail(path);
    data_ = p;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  // The view is valid as long as this object lives; hotwords_load hands the object to the set so
  // that it stays alive.
  std::string_view bytes() const {
    return data_ != nullptr ? std::string_view(static_cast<const char*>(data_), size_)
                            : std::string_view();
  }

 private:
  [[noreturn]] void fail(const char* path) {
    // errno is saved before close can change it.
    const int e = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw CodedError(QUARN_ERR_INPUT, std::string("could not read ") + path + ": " + std::strerror(e));
  }
  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

quarn_hotwords* hotwords_load(const quarn_decoder* decoder, const char* path,
                              const Report& report) {
  if (path == nullptr) {
    report.fail(QUARN_ERR_ARGUMENT, "null path");
    return nullptr;
  }
  return guarded(
      report, FailureTexts{"out of memory", "unknown error loading hotwords", QUARN_ERR_INTERNAL},
      static_cast<quarn_hotwords*>(nullptr), [&]() -> quarn_hotwords* {
        // The set reads its tables from the mapping and keeps it.
        const auto file = std::make_shared<const MappedFile>(path);
        auto set = std::make_unique<quarn_hotwords>();
        try {
          // from_bytes also receives the mapping's owner, and writes the fingerprint stored in the
          // file into set->labels.
          set->scorer = quarn::HotwordScorer::from_bytes(file->bytes(), &set->labels, file);
        } catch (const std::invalid_argument& e) {
          throw CodedError(QUARN_ERR_INPUT, std::string(path) + " is " + e.what());
        }
        // Checked only when a decoder is given and the file carries a fingerprint. A set saved
        // without labels (fingerprint 0) loads for any decoder.
        if (decoder != nullptr && set->labels != 0 &&
            set->labels != quarn::labels_fingerprint(decoder->vocabulary().labels()))
          throw CodedError(QUARN_ERR_INPUT,
                           std::string(path) + " holds hotwords checked against other labels");
        return set.release();
      });
}

// Checks a block of frames for a stream or a segmenter (a usable one) and
// pushes it: 0 when pushed or empty, -1 with the failure reported (and the
// owner marked failed when the push itself failed part way).
template <typename Owner>
int push_frames(Owner& owner, const float* logits, int n_frames, int n_columns,
                const Report& report) {
  // The count is checked before the logits, so a zero-frame push with null logits succeeds and
  // pushes nothing.
  if (n_frames < 0) {
    report.fail(QUARN_ERR_ARGUMENT, "negative frame count");
    return -1;
  }
  if (n_frames == 0) return 0;
  if (logits == nullptr) {
    report.fail(QUARN_ERR_ARGUMENT, "null logits");
    return -1;
  }
  // The sign is tested first, because casting a negative int to std::size_t would wrap to a huge
  // value.
  if (n_columns < 0 || static_cast<std::size_t>(n_columns) != owner.n_columns) {
    report.fail(QUARN_ERR_ARGUMENT, "logits have " + std::to_string(n_columns) +
                                        " columns, vocabulary needs " +
                                        std::to_string(owner.n_columns));
    return -1;
  }
  // Word spans are ints counted from the stream's start.
  if (n_frames > INT_MAX - owner.search.frames()) {
    report.fail(QUARN_ERR_INPUT, "too many frames for one stream");
    return -1;
  }
  const int status = guarded(report, kDecodingTexts, -1, [&] {
    owner.search.push(logits, n_frames);
    return 0;
  });
  // Only a failure of the push itself marks the owner failed; the argument errors above leave it
  // usable.
  if (status != 0) owner.failed = true;
  return status;
}

int stream_push(quarn_stream* stream, const float* logits, int n_frames, int n_columns,
                const Report& report) {
  if (!stream_usable(stream, report)) return -1;
  return push_frames(*stream, logits, n_frames, n_columns, report);
}

quarn_result* stream_best(const quarn_stream* stream, const Report& report) {
  // Reading the best beams leaves the stream unchanged, so it may be called between pushes.
  if (!stream_usable(stream, report)) return nullptr;
  return guarded(report,
                 FailureTexts{"out of memory", "unknown error reading the stream",
                              QUARN_ERR_INTERNAL},
                 static_cast<quarn_result*>(nullptr),
                 [&] { return new_result(stream->search.best(), stream->label_times); });
}

quarn_result* stream_finish(quarn_stream* stream, const Report& report) {
  if (!stream_usable(stream, report)) return nullptr;
  // Checked before `finished` is set, so a stream with no frames stays open for more pushes.
  if (stream->search.frames() == 0) {
    report.fail(QUARN_ERR_ARGUMENT, "no frames to decode");
    return nullptr;
  }
  // Set before the search finishes, so even a failed finish cannot be retried.
  stream->finished = true;
  quarn_result* result = guarded(report, kDecodingTexts, static_cast<quarn_result*>(nullptr),
                                 [&] {
                                   return new_result(stream->search.finish(), stream->label_times,
                                                     stream->word_confidence);
                                 });
  // A failed finish also marks the stream failed, and stream_usable then reports that rather than
  // "finished".
  if (result == nullptr) stream->failed = true;
  return result;
}

}  // namespace

extern "C" {

int quarn_abi_version(void) { return kAbiVersion; }

int quarn_has_kenlm(void) { return quarn::LanguageModel::available() ? 1 : 0; }

// First-interface creation: the blank is found by convention, there is no model, and running out
// of memory reports the platform's text.
quarn_decoder* quarn_create(const char* const* labels, int n_labels, char* err,
                            int err_len) {
  const Report report(err, err_len);
  std::unique_ptr<quarn::Vocabulary> vocabulary =
      analyse(labels, n_labels, quarn::Vocabulary::kBlankByConvention, kBuildingTexts, report);
  if (vocabulary == nullptr) return nullptr;
  return guarded(report, kBuildingTexts, static_cast<quarn_decoder*>(nullptr), [&] {
    // A fresh default options object, so there is no model and no closed vocabulary.
    return new_decoder(std::move(*vocabulary), quarn_options());
  });
}

quarn_decoder* quarn_create_with_lm(const char* const* labels, int n_labels,
                                    const char* lm_path,
                                    const char* const* words, int n_words,
                                    double lm_weight, double word_bonus,
                                    double unknown_word_score,
                                    int sentence_boundaries, char* err,
                                    int err_len) {
  const Report report(err, err_len);
  // The labels are examined before the model is looked at.
  std::unique_ptr<quarn::Vocabulary> vocabulary =
      analyse(labels, n_labels, quarn::Vocabulary::kBlankByConvention, kBuildingTexts, report);
  if (vocabulary == nullptr) return nullptr;
  // An empty path would make new_decoder build no model, so it is refused here, after the labels.
  if (lm_path == nullptr || lm_path[0] == '\0') {
    report.fail(QUARN_ERR_ARGUMENT, "no language model path given");
    return nullptr;
  }
  return guarded(report, kLoadingTexts, static_cast<quarn_decoder*>(nullptr), [&] {
    quarn_options settings;
    settings.lm_path = lm_path;
    settings.words = collect(words, n_words);
    // A non-null list with n_words 0 still turns the word list on, as an empty list; only a null
    // list means none.
    settings.use_word_list = words != nullptr;
    // Built positionally, so the spelling settings keep the type's defaults.
    settings.model = quarn::LanguageModelOptions{lm_weight, word_bonus, unknown_word_score,
                                                 sentence_boundaries != 0};
    return new_decoder(std::move(*vocabulary), settings);
  });
}

void quarn_free(quarn_decoder* decoder) { delete decoder; }

int quarn_n_columns(const quarn_decoder* decoder) {
  // Returns 0 for null. Otherwise it returns the label count, which every block of logits must
  // match as its column count.
  return decoder == nullptr ? 0 : static_cast<int>(decoder->vocabulary().size());
}

int quarn_blank_id(const quarn_decoder* decoder) {
  // Returns -1 for null. Otherwise it returns the blank column the vocabulary resolved, which may
  // have been found by convention.
  return decoder == nullptr ? -1 : decoder->vocabulary().blank_id();
}

void quarn_prepare(float* logits, int n_frames, int n_columns) {
  // A null buffer or a size that is not positive does nothing and reports nothing. Otherwise the
  // buffer is handed, writable, to prepare_log_probs.
  if (logits == nullptr || n_frames <= 0 || n_columns <= 0) return;
  quarn::prepare_log_probs(logits, n_frames, n_columns);
}

quarn_result* quarn_decode(const quarn_decoder* decoder, const float* logits,
                           int n_frames, int n_columns, int beam_width,
                           double beam_threshold, double token_threshold,
                           int prune_history, double hotword_weight,
                           const char* const* hotwords, int n_hotwords,
                           char* err, int err_len) {
  const Report report(err, err_len);
  // The phrases are copied inside the guard: that can run out of memory.
  return guarded(report, kDecodingTexts, static_cast<quarn_result*>(nullptr), [&] {
    quarn_decode_options settings =
        positional_settings(beam_width, beam_threshold, token_threshold, prune_history);
    settings.hotword_weight = hotword_weight;
    // Null phrases are skipped, and the weight is used as given.
    settings.hotwords = collect(hotwords, n_hotwords);
    // decode_with guards itself and reports through the same report. This outer guard only catches
    // failures while the phrases are copied.
    return decode_with(decoder, logits, n_frames, n_columns, settings, report);
  });
}
void quarn_sizes(const quarn_result* result, int* n_beams, int* n_frame_pairs,
                 int* text_bytes) {
  // Counted in long, then cast to int for the caller. Example: two beams with texts "hi" and ""
  // need 3 + 1 = 4 text bytes, one terminator each.
  long beams = 0, pairs = 0, bytes = 0;
  if (result != nullptr) {
    beams = static_cast<long>(result->beams.size());
    for (const quarn::OutputBeam& beam : result->beams) {
      // The caller's pair array, as quarn_pack writes it, needs two ints for each pair counted
      // here.
      pairs += static_cast<long>(beam.word_frames.size());
      bytes += static_cast<long>(beam.text.size()) + 1;
    }
  }
  if (n_beams != nullptr) *n_beams = static_cast<int>(beams);
  if (n_frame_pairs != nullptr) *n_frame_pairs = static_cast<int>(pairs);
  if (text_bytes != nullptr) *text_bytes = static_cast<int>(bytes);
}

void quarn_pack(const quarn_result* result, char* texts, int* frame_counts,
                int* frame_pairs, double* log_probs, double* scores) {
  // The arrays are sized from quarn_sizes. Any of them may be null, and is then skipped.
  if (result == nullptr) return;
  std::size_t text_offset = 0;
  std::size_t pair_offset = 0;
  for (std::size_t i = 0; i < result->beams.size(); ++i) {
    const quarn::OutputBeam& beam = result->beams[i];
    if (texts != nullptr) {
      std::memcpy(texts + text_offset, beam.text.data(), beam.text.size());
      texts[text_offset + beam.text.size()] = '\0';
    }
    // Offsets advance even when texts is null, so every array stays aligned with the beams.
    text_offset += beam.text.size() + 1;
    if (frame_counts != nullptr)
      frame_counts[i] = static_cast<int>(beam.word_frames.size());
    if (frame_pairs != nullptr) {
      for (std::size_t k = 0; k < beam.word_frames.size(); ++k) {
        // Pairs are flattened as first, second. Example: if beam 0 has 2 pairs, beam 1's first
        // pair goes to indexes 4 and 5.
        frame_pairs[2 * (pair_offset + k)] = beam.word_frames[k].first;
        frame_pairs[2 * (pair_offset + k) + 1] = beam.word_frames[k].second;
      }
    }
    pair_offset += beam.word_frames.size();
    // One log_probs entry and one scores entry per beam, indexed by beam.
    if (log_probs != nullptr) log_probs[i] = beam.log_prob;
    if (scores != nullptr) scores[i] = beam.score;
  }
}

void quarn_result_free(quarn_result* result) { delete result; }

quarn_options* quarn_options_create(void) {
  // std::nothrow gives null when memory runs out, so no exception crosses the interface.
  return new (std::nothrow) quarn_options;
}

void quarn_options_free(quarn_options* options) { delete options; }

// A second name for quarn_options_free.
void quarn_options_destroy(quarn_options* options) { quarn_options_free(options); }

void quarn_options_set_blank(quarn_options* options, int column) {
  // Stored unchecked; create_with_options checks it against the label count.
  if (options != nullptr) options->blank = column;
}

void quarn_options_set_lm_path(quarn_options* options, const char* path) {
  if (options == nullptr) return;
  try {
    // A null path clears the path, which means no model.
    options->lm_path = path == nullptr ? "" : path;
  } catch (...) {
    // This flag is never cleared by a later setter, so creation with these options keeps failing
    // with out of memory.
    options->out_of_memory = true;
  }
}

void quarn_options_set_words(quarn_options* options, const char* const* words, int n_words) {
  if (options == nullptr) return;
  try {
    // Null entries are skipped.
    options->words = collect(words, n_words);
    // The flag follows the pointer, not the count, matching the use_word_list field.
    options->use_word_list = words != nullptr;
  } catch (...) {
    options->out_of_memory = true;
  }
}

void quarn_options_set_lm_weight(quarn_options* options, double weight) {
  if (options != nullptr) options->model.lm_weight = weight;
}

void quarn_options_set_word_bonus(quarn_options* options, double bonus) {
  if (options != nullptr) options->model.word_bonus = bonus;
}

void quarn_options_set_unknown_word_score(quarn_options* options, double score) {
  if (options != nullptr) options->model.unknown_word_score = score;
}

void quarn_options_set_sentence_boundaries(quarn_options* options, int on) {
  if (options != nullptr) options->model.sentence_boundaries = on != 0;
}

double quarn_options_get_lm_weight(const quarn_options* options) {
  // A null options object reads the value from a fresh quarn_options, the same default creation
  // would use.
  return options != nullptr ? options->model.lm_weight : quarn_options().model.lm_weight;
}

double quarn_options_get_word_bonus(const quarn_options* options) {
  return options != nullptr ? options->model.word_bonus : quarn_options().model.word_bonus;
}

double quarn_options_get_unknown_word_score(const quarn_options* options) {
  return options != nullptr ? options->model.unknown_word_score
                            : quarn_options().model.unknown_word_score;
}

int quarn_options_get_sentence_boundaries(const quarn_options* options) {
  return (options != nullptr ? options->model.sentence_boundaries
                             : quarn_options().model.sentence_boundaries)
             ? 1
             : 0;
}

// Stored unchecked. Creation requires it to be finite, at least 0, and used only with a model
// path.
void quarn_options_set_spelling_weight(quarn_options* options, double weight) {
  if (options != nullptr) options->model.spelling_weight = weight;
}

double quarn_options_get_spelling_weight(const quarn_options* options) {
  return options != nullptr ? options->model.spelling_weight
                            : quarn_options().model.spelling_weight;
}

void quarn_options_set_spelling_text(quarn_options* options, const char* path) {
  if (options == nullptr) return;
  try {
    // A null path clears the text. At creation a text needs a non-zero spelling weight.
    options->model.spelling_text = path == nullptr ? "" : path;
  } catch (...) {
    options->out_of_memory = true;
  }
}

void quarn_options_set_lm_read_whole(quarn_options* options, int read_whole) {
  if (options != nullptr) options->lm_read_whole = read_whole != 0;
}

void quarn_options_set_closed_vocabulary(quarn_options* options, int closed) {
  if (options != nullptr) options->closed_vocabulary = closed != 0;
}

// Any int is stored; an unknown form fails at creation.
void quarn_options_set_model_words(quarn_options* options, int form) {
  if (options != nullptr) options->model_words = form;
}

quarn_decoder* quarn_create_with_options(const char* const* labels, int n_labels,
                                         const quarn_options* options, char* err,
                                         int err_len) {
  // First-interface variant: the report has no code, so only the error buffer is written.
  return create_with_options(labels, n_labels, options, Report(err, err_len));
}

quarn_decoder* quarn_create_with_options_v2(const char* const* labels, int n_labels,
                                            const quarn_options* options, int* code, char* err,
                                            int err_len) {
  // The same steps as quarn_create_with_options, with each failure's code also written to `code`
  // when it is non-null.
  return create_with_options(labels, n_labels, options, Report(err, err_len, code));
}

quarn_decoder* quarn_create_sharing_model(const quarn_decoder* base, double lm_weight,
                                          double word_bonus, double unknown_word_score,
                                          int sentence_boundaries, char* err, int err_len) {
  return create_sharing_model(
      base,
      quarn::LanguageModelOptions{lm_weight, word_bonus, unknown_word_score,
                                  sentence_boundaries != 0},
      Report(err, err_len));
}

quarn_decoder* quarn_create_sharing_model_with_options(const quarn_decoder* base,
                                                       const quarn_options* options, int* code,
                                                       char* err, int err_len) {
  // Only the model settings of the options are read; the labels, path and other fields play no
  // part here.
  const quarn_options defaults;
  return create_sharing_model(base, (options != nullptr ? *options : defaults).model,
                              Report(err, err_len, code));
}

quarn_hotwords* quarn_hotwords_create(const char* const* phrases, int n_phrases, double weight,
                                      char* err, int err_len) {
  // The weight applies to every phrase; null phrases are skipped.
  return hotwords_create(phrases, n_phrases, weight, Report(err, err_len));
}

quarn_hotwords* quarn_hotwords_create_v2(const char* const* phrases, int n_phrases,
                                         double weight, int* code, char* err, int err_len) {
  return hotwords_create(phrases, n_phrases, weight, Report(err, err_len, code));
}

quarn_hotwords* quarn_hotwords_create_weighted(const quarn_decoder* decoder,
                                               const char* const* phrases, const double* weights,
                                               int n_phrases, int* code, char* err, int err_len) {
  // decoder may be null. The phrases are then checked against no labels, and the set records no
  // fingerprint.
  return hotwords_create_weighted(decoder, phrases, weights, n_phrases,
                                  Report(err, err_len, code));
}

int quarn_hotwords_save(const quarn_hotwords* hotwords, const char* path, int* code, char* err,
                        int err_len) {
  // Returns 0 on success and -1 with the failure reported.
  return hotwords_save(hotwords, path, Report(err, err_len, code));
}

quarn_hotwords* quarn_hotwords_load(const quarn_decoder* decoder, const char* path, int* code,
                                    char* err, int err_len) {
  // A null decoder skips the label-fingerprint check.
  return hotwords_load(decoder, path, Report(err, err_len, code));
}

// Streams and segmenters begun with the set hold their own reference to its scorer. Decode options
// that borrow the set must not be used after this call.
void quarn_hotwords_free(quarn_hotwords* hotwords) { delete hotwords; }

quarn_result* quarn_decode_with_hotwords(const quarn_decoder* decoder, const float* logits,
                                         int n_frames, int n_columns, int beam_width,
                                         double beam_threshold, double token_threshold,
                                         int prune_history, const quarn_hotwords* hotwords,
                                         char* err, int err_len) {
  // No set decodes as quarn_decode() with no phrases and weight 0.
  quarn_decode_options settings =
      positional_settings(beam_width, beam_threshold, token_threshold, prune_history);
  // Borrowed only for the length of this call.
  settings.hotword_set = hotwords;
  return decode_with(decoder, logits, n_frames, n_columns, settings, Report(err, err_len));
}

quarn_stream* quarn_stream_begin(const quarn_decoder* decoder, int beam_width,
                                 double beam_threshold, double token_threshold,
                                 int prune_history, const quarn_hotwords* hotwords, char* err,
                                 int err_len) {
  quarn_decode_options settings =
      positional_settings(beam_width, beam_threshold, token_threshold, prune_history);
  // The stream shares the set's scorer, so the set may be freed once begin returns.
  settings.hotword_set = hotwords;
  return begin_with(decoder, settings, Report(err, err_len));
}

int quarn_stream_push(quarn_stream* stream, const float* logits, int n_frames, int n_columns,
                      char* err, int err_len) {
  return stream_push(stream, logits, n_frames, n_columns, Report(err, err_len));
}

int quarn_stream_push_v2(quarn_stream* stream, const float* logits, int n_frames,
                         int n_columns, int* code, char* err, int err_len) {
  return stream_push(stream, logits, n_frames, n_columns, Report(err, err_len, code));
}

int quarn_stream_frames(const quarn_stream* stream) {
  // Returns 0 for a null stream.
  return stream == nullptr ? 0 : stream->search.frames();
}

quarn_result* quarn_stream_best(const quarn_stream* stream, char* err, int err_len) {
  return stream_best(stream, Report(err, err_len));
}

quarn_result* quarn_stream_best_v2(const quarn_stream* stream, int* code, char* err,
                                   int err_len) {
  return stream_best(stream, Report(err, err_len, code));
}

quarn_result* quarn_stream_finish(quarn_stream* stream, char* err, int err_len) {
  return stream_finish(stream, Report(err, err_len));
}

quarn_result* quarn_stream_finish_v2(quarn_stream* stream, int* code, char* err,
                                     int err_len) {
  return stream_finish(stream, Report(err, err_len, code));
}

void quarn_stream_free(quarn_stream* stream) { delete stream; }

quarn_decode_options* quarn_decode_options_create(void) {
  // std::nothrow gives null when memory runs out.
  return new (std::nothrow) quarn_decode_options;
}

void quarn_decode_options_free(quarn_decode_options* options) { delete options; }

void quarn_decode_options_set_beam_width(quarn_decode_options* options, int beam_width) {
  // Any value is stored; zero or less fails the call that uses the options.
  if (options != nullptr) options->beam_width = beam_width;
}

int quarn_decode_options_get_beam_width(const quarn_decode_options* options) {
  return options != nullptr ? options->beam_width : quarn_decode_options().beam_width;
}

void quarn_decode_options_set_beam_threshold(quarn_decode_options* options,
                                             double beam_threshold) {
  if (options != nullptr) options->beam_threshold = beam_threshold;
}

double quarn_decode_options_get_beam_threshold(const quarn_decode_options* options) {
  return options != nullptr ? options->beam_threshold : quarn_decode_options().beam_threshold;
}

void quarn_decode_options_set_token_threshold(quarn_decode_options* options,
                                              double token_threshold) {
  if (options != nullptr) options->token_threshold = token_threshold;
}

double quarn_decode_options_get_token_threshold(const quarn_decode_options* options) {
  return options != nullptr ? options->token_threshold : quarn_decode_options().token_threshold;
}

void quarn_decode_options_set_prune_history(quarn_decode_options* options, int prune_history) {
  // Normalised to 0 or 1, so the getter returns one of those.
  if (options != nullptr) options->prune_history = prune_history != 0 ? 1 : 0;
}

int quarn_decode_options_get_prune_history(const quarn_decode_options* options) {
  return options != nullptr ? options->prune_history : quarn_decode_options().prune_history;
}

void quarn_decode_options_set_hotwords(quarn_decode_options* options,
                                       const char* const* phrases, int n_phrases) {
  // On failure the list is left empty, and the next decode or begin with these options reports out
  // of memory. A later successful call clears that failure.
  if (options != nullptr)
    copy_into(phrases, n_phrases, &options->hotwords, &options->hotwords_out_of_memory);
}

int quarn_decode_options_get_n_hotwords(const quarn_decode_options* options) {
  // Reads 0 after a failed copy, since the list is then empty.
  return options != nullptr ? static_cast<int>(options->hotwords.size()) : 0;
}

void quarn_decode_options_set_context_words(quarn_decode_options* options,
                                            const char* const* words, int n_words) {
  // Copied with its own failure flag, apart from the hotword phrases.
  if (options != nullptr)
    copy_into(words, n_words, &options->context_words, &options->context_out_of_memory);
}

int quarn_decode_options_get_n_context_words(const quarn_decode_options* options) {
  return options != nullptr ? static_cast<int>(options->context_words.size()) : 0;
}

void quarn_decode_options_set_hotword_weight(quarn_decode_options* options,
                                             double hotword_weight) {
  // Used to compile the phrases, and passed in the search options either way.
  if (options != nullptr) options->hotword_weight = hotword_weight;
}

double quarn_decode_options_get_hotword_weight(const quarn_decode_options* options) {
  return options != nullptr ? options->hotword_weight : quarn_decode_options().hotword_weight;
}

void quarn_decode_options_set_hotword_set(quarn_decode_options* options,
                                          const quarn_hotwords* hotwords) {
  // Borrowed. The set must outlive every decode that uses these options, but a stream begun with
  // it shares the scorer and no longer needs the set.
  if (options != nullptr) options->hotword_set = hotwords;
}

const quarn_hotwords* quarn_decode_options_get_hotword_set(const quarn_decode_options* options) {
  return options != nullptr ? options->hotword_set : nullptr;
}

// std::nothrow gives null when memory runs out.
quarn_workspace* quarn_workspace_create(void) { return new (std::nothrow) quarn_workspace; }

void quarn_workspace_free(quarn_workspace* workspace) { delete workspace; }

void quarn_decode_options_set_workspace(quarn_decode_options* options,
                                        quarn_workspace* workspace) {
  // Used only by decode calls; streams and segmenters leave it aside.
  if (options != nullptr) options->workspace = workspace;
}

quarn_workspace* quarn_decode_options_get_workspace(const quarn_decode_options* options) {
  return options != nullptr ? options->workspace : nullptr;
}

quarn_result* quarn_decode_with_options(const quarn_decoder* decoder, const float* logits,
                                        int n_frames, int n_columns,
                                        const quarn_decode_options* options, int* code,
                                        char* err, int err_len) {
  // A null options object decodes with the defaults: beam width 100, no hotwords and no workspace.
  const quarn_decode_options defaults;
  return decode_with(decoder, logits, n_frames, n_columns,
                     options != nullptr ? *options : defaults, Report(err, err_len, code));
}

quarn_stream* quarn_stream_begin_with_options(const quarn_decoder* decoder,
                                              const quarn_decode_options* options, int* code,
                                              char* err, int err_len) {
  const quarn_decode_options defaults;
  // A null options object uses the defaults, as decoding does.
  return begin_with(decoder, options != nullptr ? *options : defaults,
                    Report(err, err_len, code));
}

int quarn_model_words(const quarn_decoder* decoder, char* words, int words_len, int* lengths,
                      int* n_bytes, int* code, char* err, int err_len) {
  const Report report(err, err_len, code);
  // Zeroed first, so it reads 0 after any failure before the words are measured.
  if (n_bytes != nullptr) *n_bytes = 0;
  if (decoder == nullptr) {
    report.fail(QUARN_ERR_ARGUMENT, "null decoder");
    return -1;
  }
  const quarn::LanguageModel* lm = decoder->lm();
  if (lm == nullptr) {
    report.fail(QUARN_ERR_ARGUMENT, "the decoder has no language model");
    return -1;
  }
  // Listing nothing would pass for a model that knows no words.
  if (!lm->stores_words()) {
    report.fail(QUARN_ERR_MODEL_FILE, "the language model file does not store its words");
    return -1;
  }
  // Checked even when words is null.
  if (words_len < 0) {
    report.fail(QUARN_ERR_ARGUMENT, "negative buffer length");
    return -1;
  }
  return guarded(report, FailureTexts{"out of memory", "unknown error listing words",
                                      QUARN_ERR_INTERNAL},
                 -1, [&]() -> int {
                   // Measured first, so that a buffer too small is left as
                   // it was.
                   std::size_t count = 0;
                   // Example: the words "a" and "bc" give count 2 and bytes 2 + 3 = 5, each word
                   // counted with its terminator.
                   std::size_t bytes = 0;
                   lm->for_each_word([&](std::string_view word) {
                     ++count;
                     bytes += word.size() + 1;
                   });
                   // Both totals must fit the int outputs.
                   if (count > static_cast<std::size_t>(INT_MAX) ||
                       bytes > static_cast<std::size_t>(INT_MAX)) {
                     report.fail(QUARN_ERR_INPUT, "the model's words take more than INT_MAX bytes");
                     return -1;
                   }
                   // Written before the buffer check, so a call whose buffer is too small still
                   // tells the caller the size it needs.
                   if (n_bytes != nullptr) *n_bytes = static_cast<int>(bytes);
                   // A null buffer is a size query: the count is returned, n_bytes gives the
                   // buffer size, and nothing is copied.
                   if (words == nullptr) return static_cast<int>(count);
                   // The buffer is compared with the whole total, so nothing is copied into a
                   // buffer that is too small.
                   if (static_cast<std::size_t>(words_len) < bytes) {
                     report.fail(QUARN_ERR_ARGUMENT, "word buffer holds " +
                                                         std::to_string(words_len) + " bytes, " +
                                                         std::to_string(bytes) + " needed");
                     return -1;
                   }
                   char* at = words;
                   int* length = lengths;
                   // The copy walks the words again. lengths, when given, takes one int per word,
                   // without its terminator.
                   lm->for_each_word([&](std::string_view word) {
                     std::memcpy(at, word.data(), word.size());
                     at[word.size()] = '\0';
                     at += word.size() + 1;
                     if (length != nullptr) *length++ = static_cast<int>(word.size());
                   });
                   return static_cast<int>(count);
                 });
}

int quarn_lower_case(const char* text, int n_bytes, char* out, int out_len, int* needed,
                     int* code, char* err, int err_len) {
  const Report report(err, err_len, code);
  // Zeroed first, so it reads 0 after any failure.
  if (needed != nullptr) *needed = 0;
  if (n_bytes < 0) {
    report.fail(QUARN_ERR_ARGUMENT, "negative text length");
    return -1;
  }
  // A null text is accepted only with length 0, and is then read as empty text.
  if (text == nullptr && n_bytes > 0) {
    report.fail(QUARN_ERR_ARGUMENT, "null text");
    return -1;
  }
  if (out_len < 0) {
    report.fail(QUARN_ERR_ARGUMENT, "negative buffer length");
    return -1;
  }
  return guarded(report, FailureTexts{"out of memory", "unknown error lower-casing",
                                      QUARN_ERR_INTERNAL},
                 -1, [&]() -> int {
                   // May receive the lower-cased bytes; `lower` is read only while this buffer
                   // lives.
                   std::string buffer;
                   const std::string_view lower = quarn::lower_case(
                       std::string_view(text == nullptr ? "" : text,
                                        static_cast<std::size_t>(n_bytes)),
                       &buffer);
                   // The test uses >= so that size + 1, the bytes needed with the terminator,
                   // still fits an int.
                   if (lower.size() >= static_cast<std::size_t>(INT_MAX)) {
                     report.fail(QUARN_ERR_INPUT,
                                 "the lower-case text takes more than INT_MAX bytes");
                     return -1;
                   }
                   const int size = static_cast<int>(lower.size());
                   // Example: "ABC" gives size 3 and needed 4, and an out_len of 3 is then
                   // refused.
                   if (needed != nullptr) *needed = size + 1;
                   // A null buffer is a size query: the length is returned without its terminator.
                   if (out == nullptr) return size;
                   if (out_len < size + 1) {
                     report.fail(QUARN_ERR_ARGUMENT, "output buffer holds " +
                                                         std::to_string(out_len) + " bytes, " +
                                                         std::to_string(size + 1) + " needed");
                     return -1;
                   }
                   // Nothing is copied for an empty text; only the terminator is written.
                   if (size > 0) std::memcpy(out, lower.data(), lower.size());
                   out[size] = '\0';
                   return size;
                 });
}

void quarn_decode_options_set_label_times(quarn_decode_options* options, int label_times) {
  // Normalised to 0 or 1.
  if (options != nullptr) options->label_times = label_times != 0 ? 1 : 0;
}

int quarn_decode_options_get_label_times(const quarn_decode_options* options) {
  return options != nullptr ? options->label_times : quarn_decode_options().label_times;
}

int quarn_result_label_sizes(const quarn_result* result, int* n_labels, int* code, char* err,
                             int err_len) {
  const Report report(err, err_len, code);
  if (!labels_readable(result, report)) return -1;
  const long total = label_total(*result);
  // Checked so the total fits the int written to n_labels.
  if (total > INT_MAX) {
    report.fail(QUARN_ERR_INPUT, "the result holds more labels than an int can count");
    return -1;
  }
  if (n_labels != nullptr) *n_labels = static_cast<int>(total);
  return 0;
}

int quarn_result_pack_labels(const quarn_result* result, int* label_counts, int* columns,
                             int* first_frames, int* last_frames, int* code, char* err,
                             int err_len) {
  const Report report(err, err_len, code);
  if (!labels_readable(result, report)) return -1;
  // The same limit as quarn_result_label_sizes, so the total matches the sizes a caller could be
  // given.
  if (label_total(*result) > INT_MAX) {
    report.fail(QUARN_ERR_INPUT, "the result holds more labels than an int can count");
    return -1;
  }
  // A flat index over all the beams. label_counts takes one entry per beam; the other three arrays
  // take one per label. Example: beams of 2 and 3 labels fill indexes 0-1 and 2-4.
  std::size_t at = 0;
  for (std::size_t i = 0; i < result->beams.size(); ++i) {
    const std::vector<quarn::LabelTime>& labels = result->beams[i].labels;
    if (label_counts != nullptr) label_counts[i] = static_cast<int>(labels.size());
    for (const quarn::LabelTime& label : labels) {
      if (columns != nullptr) columns[at] = label.column;
      if (first_frames != nullptr) first_frames[at] = label.first;
      if (last_frames != nullptr) last_frames[at] = label.last;
      ++at;
    }
  }
  return 0;
}

void quarn_decode_options_set_word_confidence(quarn_decode_options* options,
                                             int word_confidence) {
  if (options != nullptr) options->word_confidence = word_confidence != 0 ? 1 : 0;
}

int quarn_decode_options_get_word_confidence(const quarn_decode_options* options) {
  return options != nullptr ? options->word_confidence : quarn_decode_options().word_confidence;
}

int quarn_result_pack_confidences(const quarn_result* result, double* confidences, int* code,
                                  char* err, int err_len) {
  const Report report(err, err_len, code);
  if (result == nullptr) {
    report.fail(QUARN_ERR_ARGUMENT, "null result");
    return -1;
  }
  // The flag comes from the producing call. The best-beam reads of a stream or segmenter build
  // their result without it.
  if (!result->word_confidence) {
    report.fail(QUARN_ERR_ARGUMENT,
                "the result holds no word confidences (see "
                "quarn_decode_options_set_word_confidence)");
    return -1;
  }
  // A null array only checks that confidences are present.
  if (confidences == nullptr) return 0;
  std::size_t at = 0;
  for (const quarn::OutputBeam& beam : result->beams)
    for (double c : beam.word_confidence) confidences[at++] = c;
  return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Endpoint detection: streams cut into segments.

// Endpoint rules; library-owned defaults (quarn::EndpointRules), checked
// only when a segmenter begins.
struct quarn_endpoint_rules {
  // The setters store values unchecked; endpoint_rules_valid checks them when a segmenter begins.
  quarn::EndpointRules rules;
};

// Built like quarn_stream but with no finished state: segments are taken as they end, while the
// stream keeps going.
struct quarn_segmenter {
  quarn_segmenter(const quarn::Decoder& decoder,
                  std::shared_ptr<const quarn::HotwordScorer> hotwords,
                  const quarn::DecodeOptions& options, const quarn::EndpointRules& rules)
      : search(decoder, std::move(hotwords), options, rules),
        n_columns(decoder.vocabulary().size()),
        label_times(options.label_times),
        word_confidence(options.word_confidence) {}
  quarn::SegmentingStream search;
  std::size_t n_columns;
  bool label_times;
  bool word_confidence;
  bool failed = false;  // a call failed part way: the state is unknown
};

namespace {

// Checks the rules; false with the failure reported.
bool endpoint_rules_valid(const quarn::EndpointRules& r, const Report& report) {
  // Each check is written as a negation, !(…), so that NaN fails it.
  if (!(std::isfinite(r.frame_seconds) && r.frame_seconds > 0)) {
    report.fail(QUARN_ERR_ARGUMENT, "frame_seconds must be a positive finite number");
    return false;
  }
  // Only a positive value is required here; infinity passes this check and the next.
  if (!(r.trailing_silence > 0)) {
    report.fail(QUARN_ERR_ARGUMENT, "trailing_silence must be positive");
    return false;
  }
  if (!(r.silence_without_text > 0)) {
    report.fail(QUARN_ERR_ARGUMENT, "silence_without_text must be positive");
    return false;
  }
  if (!(std::isfinite(r.max_length) && r.max_length > 0)) {
    report.fail(QUARN_ERR_ARGUMENT, "max_length must be a positive finite number");
    return false;
  }
  // The longest segment, counted in frames, must fit an int.
  if (quarn::SegmentingStream::frames_of(r.max_length, r.frame_seconds) > INT_MAX) {
    report.fail(QUARN_ERR_ARGUMENT, "max_length holds more than INT_MAX frames");
    return false;
  }
  // NaN fails this range check as well.
  if (!(r.non_speech_threshold >= 0 && r.non_speech_threshold <= 1)) {
    report.fail(QUARN_ERR_ARGUMENT, "non_speech_threshold must be between 0 and 1");
    return false;
  }
  if (r.context_words < 0) {
    report.fail(QUARN_ERR_ARGUMENT, "context_words must not be negative");
    return false;
  }
  return true;
}

quarn_segmenter* segmenter_begin(const quarn_decoder* decoder,
                                 const quarn_decode_options& settings,
                                 const quarn::EndpointRules& rules, const Report& report) {
  // The decode settings are checked before the rules, so a bad beam width is reported first.
  if (!can_begin(decoder, settings, report)) return nullptr;
  if (!endpoint_rules_valid(rules, report)) return nullptr;
  return guarded(report, kBeginTexts, static_cast<quarn_segmenter*>(nullptr), [&] {
    return new quarn_segmenter(*decoder, stream_hotwords(settings), search_options(settings),
                               rules);
  });
}

// Uses the stream messages, shared with plain streams.
bool segmenter_usable(const quarn_segmenter* segmenter, const Report& report) {
  if (segmenter == nullptr) {
    report.fail(QUARN_ERR_ARGUMENT, "null stream");
    return false;
  }
  if (segmenter->failed) {
    report.fail(QUARN_ERR_ARGUMENT, "the stream failed earlier");
    return false;
  }
  return true;
}

// Clamped to INT_MAX rather than overflowing the int.
int waiting_count(const quarn_segmenter& segmenter) {
  const std::size_t waiting = segmenter.search.waiting();
  return waiting > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(waiting);
}

int segmenter_push(quarn_segmenter* segmenter, const float* logits, int n_frames, int n_columns,
                   const Report& report) {
  if (!segmenter_usable(segmenter, report)) return -1;
  if (push_frames(*segmenter, logits, n_frames, n_columns, report) != 0) return -1;
  // Success returns the waiting count, which is 0 or more, so -1 stays the sole failure value.
  return waiting_count(*segmenter);
}

}  // namespace

extern "C" {

quarn_endpoint_rules* quarn_endpoint_rules_create(void) {
  // std::nothrow gives null when memory runs out.
  return new (std::nothrow) quarn_endpoint_rules;
}

void quarn_endpoint_rules_free(quarn_endpoint_rules* rules) { delete rules; }

// Each use defines a setter and a getter for one rule. The setter stores unchecked; the getter on
// null returns the EndpointRules default.
#define QUARN_ENDPOINT_RULE(name, type)                                                   \
  void quarn_endpoint_rules_set_##name(quarn_endpoint_rules* rules, type value) {         \
    if (rules != nullptr) rules->rules.name = value;                                      \
  }                                                                                       \
  type quarn_endpoint_rules_get_##name(const quarn_endpoint_rules* rules) {               \
    return rules != nullptr ? rules->rules.name : quarn::EndpointRules().name;            \
  }
QUARN_ENDPOINT_RULE(frame_seconds, double)
QUARN_ENDPOINT_RULE(trailing_silence, double)
QUARN_ENDPOINT_RULE(silence_without_text, double)
QUARN_ENDPOINT_RULE(max_length, double)
QUARN_ENDPOINT_RULE(non_speech_threshold, double)
#undef QUARN_ENDPOINT_RULE

void quarn_endpoint_rules_set_delimiter_non_speech(quarn_endpoint_rules* rules, int non_speech) {
  // Normalised to a bool.
  if (rules != nullptr) rules->rules.delimiter_is_non_speech = non_speech != 0;
}

void quarn_endpoint_rules_set_context_words(quarn_endpoint_rules* rules, int n_words) {
  // A negative count is stored here and refused when a segmenter begins.
  if (rules != nullptr) rules->rules.context_words = n_words;
}

int quarn_endpoint_rules_get_context_words(const quarn_endpoint_rules* rules) {
  return rules != nullptr ? rules->rules.context_words : quarn::EndpointRules().context_words;
}

int quarn_endpoint_rules_get_delimiter_non_speech(const quarn_endpoint_rules* rules) {
  const bool value = rules != nullptr ? rules->rules.delimiter_is_non_speech
                                      : quarn::EndpointRules().delimiter_is_non_speech;
  return value ? 1 : 0;
}

quarn_segmenter* quarn_segmenter_begin(const quarn_decoder* decoder,
                                       const quarn_decode_options* options,
                                       const quarn_endpoint_rules* rules, int* code, char* err,
                                       int err_len) {
  const quarn_decode_options default_options;
  const quarn::EndpointRules default_rules;
  // A null options or rules object uses its defaults.
  return segmenter_begin(decoder, options != nullptr ? *options : default_options,
                         rules != nullptr ? rules->rules : default_rules,
                         Report(err, err_len, code));
}

int quarn_segmenter_push(quarn_segmenter* segmenter, const float* logits, int n_frames,
                         int n_columns, int* code, char* err, int err_len) {
  return segmenter_push(segmenter, logits, n_frames, n_columns, Report(err, err_len, code));
}

int quarn_segmenter_end_segment(quarn_segmenter* segmenter, int* code, char* err, int err_len) {
  const Report report(err, err_len, code);
  if (!segmenter_usable(segmenter, report)) return -1;
  // Ends the current segment on request. A failure marks the segmenter failed, since its state is
  // then unknown.
  const int status = guarded(report, kDecodingTexts, -1, [&] {
    segmenter->search.end_segment();
    return 0;
  });
  if (status != 0) {
    segmenter->failed = true;
    return -1;
  }
  // Returns how many segments now wait to be taken.
  return waiting_count(*segmenter);
}

int quarn_segmenter_waiting(const quarn_segmenter* segmenter) {
  // Returns 0 for null; otherwise the queue length, clamped to INT_MAX.
  return segmenter == nullptr ? 0 : waiting_count(*segmenter);
}

int64_t quarn_segmenter_frames(const quarn_segmenter* segmenter) {
  // Returns 0 for null; otherwise the search's frame count, as int64_t.
  return segmenter == nullptr ? 0 : segmenter->search.frames();
}

quarn_result* quarn_segmenter_take(quarn_segmenter* segmenter, int64_t* first_frame,
                                   int64_t* end_frame, int* ended_by, int* code, char* err,
                                   int err_len) {
  const Report report(err, err_len, code);
  if (!segmenter_usable(segmenter, report)) return nullptr;
  // An empty queue is an argument error, so the caller can check quarn_segmenter_waiting first.
  if (segmenter->search.waiting() == 0) {
    report.fail(QUARN_ERR_ARGUMENT, "no finished segment");
    return nullptr;
  }
  return guarded(report, kDecodingTexts, static_cast<quarn_result*>(nullptr),
                 [&]() -> quarn_result* {
                   // Made before the segment leaves the queue: if it cannot
                   // be, the segment stays to be taken again.
                   auto result = std::make_unique<quarn_result>();
                   // The result is marked with the segmenter's flags before the segment is taken.
                   result->label_times = segmenter->label_times;
                   result->word_confidence = segmenter->word_confidence;
                   // take removes the segment from the queue. The steps after it only move the
                   // beams and write the caller's outputs.
                   quarn::Segment segment = segmenter->search.take();
                   result->beams = std::move(segment.beams);
                   // The frame span and cause are written only on success; each pointer may be
                   // null.
                   if (first_frame != nullptr) *first_frame = segment.first_frame;
                   if (end_frame != nullptr) *end_frame = segment.end_frame;
                   // Passed to the caller as the int value of the segment's ended_by.
                   if (ended_by != nullptr) *ended_by = static_cast<int>(segment.ended_by);
                   return result.release();
                 });
}

quarn_result* quarn_segmenter_best(const quarn_segmenter* segmenter, int* code, char* err,
                                   int err_len) {
  const Report report(err, err_len, code);
  // Reads the current best beams without taking a segment; the result is marked for label times
  // only.
  if (!segmenter_usable(segmenter, report)) return nullptr;
  return guarded(report,
                 FailureTexts{"out of memory", "unknown error reading the stream",
                              QUARN_ERR_INTERNAL},
                 static_cast<quarn_result*>(nullptr),
                 [&] { return new_result(segmenter->search.best(), segmenter->label_times); });
}

void quarn_segmenter_free(quarn_segmenter* segmenter) { delete segmenter; }

}  // extern "C"
