// The C interface.  Every entry point catches every exception: failures
// come back as a null result and a message in the caller's error buffer.
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "beam_search/decoder.h"
#include "hotwords/hotwords.h"
#include "language_model/language_model.h"
#include "quarn.h"

// The opaque handles of the interface.
struct quarn_decoder : quarn::Decoder {
  using quarn::Decoder::Decoder;
};

struct quarn_result {
  std::vector<quarn::OutputBeam> beams;
};

// Creation settings; library-owned defaults, checked only at creation.
struct quarn_options {
  int blank = quarn::Vocabulary::kBlankByConvention;
  std::string lm_path;
  std::vector<std::string> words;
  bool use_word_list = false;
  quarn::LanguageModelOptions model{0.5, 1.5, -10.0, true};
  bool lm_read_whole = false;
  bool closed_vocabulary = false;
  // A setter that could not copy its argument; creation then fails.
  bool out_of_memory = false;
};

struct quarn_hotwords {
  std::shared_ptr<const quarn::HotwordScorer> scorer;
};

struct quarn_stream {
  quarn_stream(const quarn::Decoder& decoder, std::shared_ptr<const quarn::HotwordScorer> hotwords,
               const quarn::DecodeOptions& options)
      : search(decoder, std::move(hotwords), options), n_columns(decoder.vocabulary().size()) {}
  quarn::DecodeStream search;
  std::size_t n_columns;
  bool finished = false;
  bool failed = false;  // a push failed part way: the state is unknown
};

namespace {

constexpr int kAbiVersion = QUARN_ABI_VERSION;

// Copies `message` into the caller's buffer, cut to err_len - 1 bytes and
// zero-padded to the end; nothing for a null buffer or a length <= 0.
void set_error(char* err, int err_len, const char* message) {
  if (err == nullptr || err_len <= 0) return;
  const std::size_t room = static_cast<std::size_t>(err_len) - 1;
  std::strncpy(err, message, room);
  err[room] = '\0';
}

// What a call writes when an exception ends it: for running out of memory
// (null: the platform's own text, as the original creation functions
// report it) and for an exception of no standard type.
struct FailureTexts {
  const char* out_of_memory;
  const char* unknown;
};

constexpr FailureTexts kBuildingTexts{nullptr, "unknown error building decoder"};
constexpr FailureTexts kLoadingTexts{nullptr, "unknown error loading language model"};
constexpr FailureTexts kExtendedBuildingTexts{"out of memory", "unknown error building decoder"};
constexpr FailureTexts kDecodingTexts{"out of memory", "unknown error decoding"};

// Runs `body`; an exception becomes `failed` and a message in the caller's
// buffer, so none crosses the interface.
template <class Result, class Body>
Result guarded(char* err, int err_len, FailureTexts texts, Result failed, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc& e) {
    set_error(err, err_len, texts.out_of_memory != nullptr ? texts.out_of_memory : e.what());
  } catch (const std::exception& e) {
    set_error(err, err_len, e.what());
  } catch (...) {
    set_error(err, err_len, texts.unknown);
  }
  return failed;
}

// The caller's string array as a vector; null array or entries are skipped.
std::vector<std::string> collect(const char* const* array, int count) {
  std::vector<std::string> out;
  if (count <= 0 || array == nullptr) return out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (array[i] != nullptr) out.emplace_back(array[i]);
  }
  return out;
}

// The vocabulary of the caller's labels with the blank `blank` (or found by
// the conventions), or null with the error set.
std::unique_ptr<quarn::Vocabulary> analyse(const char* const* labels, int n_labels, int blank,
                                           FailureTexts texts, char* err, int err_len) {
  if (labels == nullptr || n_labels <= 0) {
    set_error(err, err_len, "no labels given");
    return nullptr;
  }
  return guarded(err, err_len, texts, std::unique_ptr<quarn::Vocabulary>(),
                 [&]() -> std::unique_ptr<quarn::Vocabulary> {
                   std::vector<std::string> copied;
                   copied.reserve(static_cast<std::size_t>(n_labels));
                   for (int i = 0; i < n_labels; ++i) {
                     if (labels[i] == nullptr) {
                       set_error(err, err_len, "null label");
                       return nullptr;
                     }
                     copied.emplace_back(labels[i]);
                   }
                   return std::make_unique<quarn::Vocabulary>(copied, blank);
                 });
}

// The one way a decoder is made: the model the settings name, if any, and
// the closed vocabulary they ask for (the word list, else the model's
// words), then the decoder owning both.  Throws what loading throws.
quarn_decoder* new_decoder(quarn::Vocabulary&& vocabulary, const quarn_options& settings) {
  std::unique_ptr<quarn::LanguageModel> lm;
  if (!settings.lm_path.empty())
    lm = std::make_unique<quarn::LanguageModel>(
        settings.lm_path, settings.words, settings.use_word_list, settings.model,
        settings.lm_read_whole ? quarn::ModelLoading::kReadWhole : quarn::ModelLoading::kMapped);
  std::shared_ptr<const quarn::ClosedVocabulary> closed;
  if (settings.closed_vocabulary)
    closed = settings.use_word_list ? quarn::make_closed_vocabulary(settings.words)
                                    : quarn::make_closed_vocabulary(*lm);
  return new quarn_decoder(std::move(vocabulary), std::move(lm), std::move(closed));
}

// Checks the model options of the extended interface; false with the
// error set.
bool model_options_valid(const quarn::LanguageModelOptions& model, char* err, int err_len) {
  if (!std::isfinite(model.lm_weight)) {
    set_error(err, err_len, "lm_weight must be a finite number");
    return false;
  }
  if (!std::isfinite(model.word_bonus)) {
    set_error(err, err_len, "word_bonus must be a finite number");
    return false;
  }
  if (!std::isfinite(model.unknown_word_score)) {
    set_error(err, err_len, "unknown_word_score must be a finite number");
    return false;
  }
  return true;
}

// A new result holding `beams`.
quarn_result* new_result(std::vector<quarn::OutputBeam> beams) {
  quarn_result* result = new quarn_result;
  result->beams = std::move(beams);
  return result;
}

// The search settings of a decode call or a stream.
quarn::DecodeOptions decode_options(int beam_width, double beam_threshold, double token_threshold,
                                    int prune_history) {
  quarn::DecodeOptions options;
  options.beam_width = beam_width;
  options.beam_threshold = beam_threshold;
  options.token_threshold = token_threshold;
  options.prune_history = prune_history != 0;
  return options;
}

// The one decode path: checks the arguments in the documented order, then
// returns the result of `decode(options)`, or null with the error set.
template <class Decode>
quarn_result* checked_decode(const quarn_decoder* decoder, const float* logits, int n_frames,
                             int n_columns, int beam_width, double beam_threshold,
                             double token_threshold, int prune_history, char* err, int err_len,
                             Decode decode) {
  if (decoder == nullptr || logits == nullptr) {
    set_error(err, err_len, "null decoder or logits");
    return nullptr;
  }
  if (n_frames <= 0) {
    set_error(err, err_len, "no frames to decode");
    return nullptr;
  }
  return guarded(err, err_len, kDecodingTexts, static_cast<quarn_result*>(nullptr),
                 [&]() -> quarn_result* {
                   const int n_labels = static_cast<int>(decoder->vocabulary().size());
                   if (n_columns != n_labels) {
                     const std::string message = "logits have " + std::to_string(n_columns) +
                                                 " columns, vocabulary needs " +
                                                 std::to_string(n_labels);
                     set_error(err, err_len, message.c_str());
                     return nullptr;
                   }
                   if (beam_width <= 0) {
                     set_error(err, err_len, "beam_width must be positive");
                     return nullptr;
                   }
                   const quarn::DecodeOptions options =
                       decode_options(beam_width, beam_threshold, token_threshold, prune_history);
                   return new_result(decode(options));
                 });
}

// Whether the stream can take another call; sets the error when not.
bool stream_usable(const quarn_stream* stream, char* err, int err_len) {
  if (stream == nullptr) {
    set_error(err, err_len, "null stream");
    return false;
  }
  if (stream->failed) {
    set_error(err, err_len, "the stream failed earlier");
    return false;
  }
  if (stream->finished) {
    set_error(err, err_len, "the stream is finished");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int quarn_abi_version(void) { return kAbiVersion; }

int quarn_has_kenlm(void) { return quarn::LanguageModel::available() ? 1 : 0; }

quarn_decoder* quarn_create(const char* const* labels, int n_labels, char* err,
                            int err_len) {
  std::unique_ptr<quarn::Vocabulary> vocabulary =
      analyse(labels, n_labels, quarn::Vocabulary::kBlankByConvention, kBuildingTexts, err, err_len);
  if (vocabulary == nullptr) return nullptr;
  return guarded(err, err_len, kBuildingTexts, static_cast<quarn_decoder*>(nullptr), [&] {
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
  // The labels are examined before the model is looked at.
  std::unique_ptr<quarn::Vocabulary> vocabulary =
      analyse(labels, n_labels, quarn::Vocabulary::kBlankByConvention, kBuildingTexts, err, err_len);
  if (vocabulary == nullptr) return nullptr;
  if (lm_path == nullptr || lm_path[0] == '\0') {
    set_error(err, err_len, "no language model path given");
    return nullptr;
  }
  return guarded(err, err_len, kLoadingTexts, static_cast<quarn_decoder*>(nullptr), [&] {
    quarn_options settings;
    settings.lm_path = lm_path;
    settings.words = collect(words, n_words);
    settings.use_word_list = words != nullptr;
    settings.model = quarn::LanguageModelOptions{lm_weight, word_bonus, unknown_word_score,
                                                 sentence_boundaries != 0};
    return new_decoder(std::move(*vocabulary), settings);
  });
}

void quarn_free(quarn_decoder* decoder) { delete decoder; }

int quarn_n_columns(const quarn_decoder* decoder) {
  return decoder == nullptr ? 0 : static_cast<int>(decoder->vocabulary().size());
}

int quarn_blank_id(const quarn_decoder* decoder) {
  return decoder == nullptr ? -1 : decoder->vocabulary().blank_id();
}

void quarn_prepare(float* logits, int n_frames, int n_columns) {
  if (logits == nullptr || n_frames <= 0 || n_columns <= 0) return;
  quarn::prepare_log_probs(logits, n_frames, n_columns);
}

quarn_result* quarn_decode(const quarn_decoder* decoder, const float* logits,
                           int n_frames, int n_columns, int beam_width,
                           double beam_threshold, double token_threshold,
                           int prune_history, double hotword_weight,
                           const char* const* hotwords, int n_hotwords,
                           char* err, int err_len) {
  return checked_decode(decoder, logits, n_frames, n_columns, beam_width, beam_threshold,
                        token_threshold, prune_history, err, err_len,
                        [&](quarn::DecodeOptions options) {
                          const std::vector<std::string> phrases = collect(hotwords, n_hotwords);
                          options.hotword_weight = hotword_weight;
                          return decoder->decode(logits, n_frames, phrases, options);
                        });
}

void quarn_sizes(const quarn_result* result, int* n_beams, int* n_frame_pairs,
                 int* text_bytes) {
  long beams = 0, pairs = 0, bytes = 0;
  if (result != nullptr) {
    beams = static_cast<long>(result->beams.size());
    for (const quarn::OutputBeam& beam : result->beams) {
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
  if (result == nullptr) return;
  std::size_t text_offset = 0;
  std::size_t pair_offset = 0;
  for (std::size_t i = 0; i < result->beams.size(); ++i) {
    const quarn::OutputBeam& beam = result->beams[i];
    if (texts != nullptr) {
      std::memcpy(texts + text_offset, beam.text.data(), beam.text.size());
      texts[text_offset + beam.text.size()] = '\0';
    }
    text_offset += beam.text.size() + 1;
    if (frame_counts != nullptr)
      frame_counts[i] = static_cast<int>(beam.word_frames.size());
    if (frame_pairs != nullptr) {
      for (std::size_t k = 0; k < beam.word_frames.size(); ++k) {
        frame_pairs[2 * (pair_offset + k)] = beam.word_frames[k].first;
        frame_pairs[2 * (pair_offset + k) + 1] = beam.word_frames[k].second;
      }
    }
    pair_offset += beam.word_frames.size();
    if (log_probs != nullptr) log_probs[i] = beam.log_prob;
    if (scores != nullptr) scores[i] = beam.score;
  }
}

void quarn_result_free(quarn_result* result) { delete result; }

quarn_options* quarn_options_create(void) {
  return new (std::nothrow) quarn_options;
}

void quarn_options_destroy(quarn_options* options) { delete options; }

void quarn_options_set_blank(quarn_options* options, int column) {
  if (options != nullptr) options->blank = column;
}

void quarn_options_set_lm_path(quarn_options* options, const char* path) {
  if (options == nullptr) return;
  try {
    options->lm_path = path == nullptr ? "" : path;
  } catch (...) {
    options->out_of_memory = true;
  }
}

void quarn_options_set_words(quarn_options* options, const char* const* words, int n_words) {
  if (options == nullptr) return;
  try {
    options->words = collect(words, n_words);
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

void quarn_options_set_lm_read_whole(quarn_options* options, int read_whole) {
  if (options != nullptr) options->lm_read_whole = read_whole != 0;
}

void quarn_options_set_closed_vocabulary(quarn_options* options, int closed) {
  if (options != nullptr) options->closed_vocabulary = closed != 0;
}

quarn_decoder* quarn_create_with_options(const char* const* labels, int n_labels,
                                         const quarn_options* options, char* err,
                                         int err_len) {
  const quarn_options defaults;  // no static: the library keeps no globals
  const quarn_options& o = options != nullptr ? *options : defaults;
  if (labels == nullptr || n_labels <= 0) {
    set_error(err, err_len, "no labels given");
    return nullptr;
  }
  if (o.out_of_memory) {
    set_error(err, err_len, "out of memory while setting options");
    return nullptr;
  }
  if (o.blank != quarn::Vocabulary::kBlankByConvention && (o.blank < 0 || o.blank >= n_labels)) {
    const std::string message = "blank column " + std::to_string(o.blank) +
                                " is out of range for " + std::to_string(n_labels) + " labels";
    set_error(err, err_len, message.c_str());
    return nullptr;
  }
  if (!model_options_valid(o.model, err, err_len)) return nullptr;
  // Without a model, a word list serves only to close the vocabulary.
  if (o.use_word_list && o.lm_path.empty() && !o.closed_vocabulary) {
    set_error(err, err_len, "a word list needs a language model path");
    return nullptr;
  }
  if (o.closed_vocabulary && o.lm_path.empty() && !o.use_word_list) {
    set_error(err, err_len, "a closed vocabulary needs a word list or a language model path");
    return nullptr;
  }
  if (o.lm_read_whole && o.lm_path.empty()) {
    set_error(err, err_len, "reading the model whole needs a language model path");
    return nullptr;
  }
  std::unique_ptr<quarn::Vocabulary> vocabulary =
      analyse(labels, n_labels, o.blank, kExtendedBuildingTexts, err, err_len);
  if (vocabulary == nullptr) return nullptr;
  return guarded(err, err_len, kExtendedBuildingTexts, static_cast<quarn_decoder*>(nullptr),
                 [&] { return new_decoder(std::move(*vocabulary), o); });
}

quarn_decoder* quarn_create_sharing_model(const quarn_decoder* base, double lm_weight,
                                          double word_bonus, double unknown_word_score,
                                          int sentence_boundaries, char* err, int err_len) {
  if (base == nullptr) {
    set_error(err, err_len, "null decoder");
    return nullptr;
  }
  if (base->lm() == nullptr) {
    set_error(err, err_len, "the decoder has no language model to share");
    return nullptr;
  }
  const quarn::LanguageModelOptions model{lm_weight, word_bonus, unknown_word_score,
                                          sentence_boundaries != 0};
  if (!model_options_valid(model, err, err_len)) return nullptr;
  return guarded(err, err_len, kExtendedBuildingTexts, static_cast<quarn_decoder*>(nullptr),
                 [&] { return new quarn_decoder(*base, model); });
}

quarn_hotwords* quarn_hotwords_create(const char* const* phrases, int n_phrases, double weight,
                                      char* err, int err_len) {
  return guarded(err, err_len, FailureTexts{"out of memory", "unknown error compiling hotwords"},
                 static_cast<quarn_hotwords*>(nullptr), [&] {
                   auto set = std::make_unique<quarn_hotwords>();
                   set->scorer = std::make_shared<const quarn::HotwordScorer>(
                       collect(phrases, n_phrases), weight);
                   return set.release();
                 });
}

void quarn_hotwords_free(quarn_hotwords* hotwords) { delete hotwords; }

quarn_result* quarn_decode_with_hotwords(const quarn_decoder* decoder, const float* logits,
                                         int n_frames, int n_columns, int beam_width,
                                         double beam_threshold, double token_threshold,
                                         int prune_history, const quarn_hotwords* hotwords,
                                         char* err, int err_len) {
  if (hotwords == nullptr)
    return quarn_decode(decoder, logits, n_frames, n_columns, beam_width, beam_threshold,
                        token_threshold, prune_history, 0.0, nullptr, 0, err, err_len);
  return checked_decode(decoder, logits, n_frames, n_columns, beam_width, beam_threshold,
                        token_threshold, prune_history, err, err_len,
                        [&](const quarn::DecodeOptions& options) {
                          return decoder->decode_with_hotwords(logits, n_frames,
                                                               *hotwords->scorer, options);
                        });
}

quarn_stream* quarn_stream_begin(const quarn_decoder* decoder, int beam_width,
                                 double beam_threshold, double token_threshold,
                                 int prune_history, const quarn_hotwords* hotwords, char* err,
                                 int err_len) {
  if (decoder == nullptr) {
    set_error(err, err_len, "null decoder");
    return nullptr;
  }
  if (beam_width <= 0) {
    set_error(err, err_len, "beam_width must be positive");
    return nullptr;
  }
  return guarded(err, err_len, FailureTexts{"out of memory", "unknown error beginning a stream"},
                 static_cast<quarn_stream*>(nullptr), [&] {
                   return new quarn_stream(
                       *decoder, hotwords != nullptr ? hotwords->scorer : nullptr,
                       decode_options(beam_width, beam_threshold, token_threshold, prune_history));
                 });
}

int quarn_stream_push(quarn_stream* stream, const float* logits, int n_frames, int n_columns,
                      char* err, int err_len) {
  if (!stream_usable(stream, err, err_len)) return -1;
  if (n_frames < 0) {
    set_error(err, err_len, "negative frame count");
    return -1;
  }
  if (n_frames == 0) return 0;
  if (logits == nullptr) {
    set_error(err, err_len, "null logits");
    return -1;
  }
  if (n_columns < 0 || static_cast<std::size_t>(n_columns) != stream->n_columns) {
    const std::string message = "logits have " + std::to_string(n_columns) +
                                " columns, vocabulary needs " + std::to_string(stream->n_columns);
    set_error(err, err_len, message.c_str());
    return -1;
  }
  if (n_frames > INT_MAX - stream->search.frames()) {
    set_error(err, err_len, "too many frames for one stream");
    return -1;
  }
  const int status = guarded(err, err_len, kDecodingTexts, -1, [&] {
    stream->search.push(logits, n_frames);
    return 0;
  });
  if (status != 0) stream->failed = true;
  return status;
}

int quarn_stream_frames(const quarn_stream* stream) {
  return stream == nullptr ? 0 : stream->search.frames();
}

quarn_result* quarn_stream_best(const quarn_stream* stream, char* err, int err_len) {
  if (!stream_usable(stream, err, err_len)) return nullptr;
  return guarded(err, err_len, FailureTexts{"out of memory", "unknown error reading the stream"},
                 static_cast<quarn_result*>(nullptr),
                 [&] { return new_result(stream->search.best()); });
}

quarn_result* quarn_stream_finish(quarn_stream* stream, char* err, int err_len) {
  if (!stream_usable(stream, err, err_len)) return nullptr;
  if (stream->search.frames() == 0) {
    set_error(err, err_len, "no frames to decode");
    return nullptr;
  }
  stream->finished = true;
  quarn_result* result = guarded(err, err_len, kDecodingTexts, static_cast<quarn_result*>(nullptr),
                                 [&] { return new_result(stream->search.finish()); });
  if (result == nullptr) stream->failed = true;
  return result;
}

void quarn_stream_free(quarn_stream* stream) { delete stream; }

}  // extern "C"
