// The C interface.  Every entry point catches every exception: failures
// come back as a null result and a message in the caller's error buffer.
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "beam_search/decoder.h"
#include "language_model/language_model.h"
#include "quarn.h"

// The opaque handles of the interface.
struct quarn_decoder : quarn::Decoder {
  using quarn::Decoder::Decoder;
};

struct quarn_result {
  std::vector<quarn::OutputBeam> beams;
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

// The vocabulary of the caller's labels, or null with the error set.
std::unique_ptr<quarn::Vocabulary> analyse(const char* const* labels, int n_labels, char* err,
                                           int err_len) {
  if (labels == nullptr || n_labels <= 0) {
    set_error(err, err_len, "no labels given");
    return nullptr;
  }
  try {
    std::vector<std::string> copied;
    copied.reserve(static_cast<std::size_t>(n_labels));
    for (int i = 0; i < n_labels; ++i) {
      if (labels[i] == nullptr) {
        set_error(err, err_len, "null label");
        return nullptr;
      }
      copied.emplace_back(labels[i]);
    }
    return std::make_unique<quarn::Vocabulary>(copied);
  } catch (const std::exception& e) {
    set_error(err, err_len, e.what());
  } catch (...) {
    set_error(err, err_len, "unknown error building decoder");
  }
  return nullptr;
}

}  // namespace

extern "C" {

int quarn_abi_version(void) { return kAbiVersion; }

int quarn_has_kenlm(void) { return quarn::LanguageModel::available() ? 1 : 0; }

quarn_decoder* quarn_create(const char* const* labels, int n_labels, char* err,
                            int err_len) {
  std::unique_ptr<quarn::Vocabulary> vocabulary = analyse(labels, n_labels, err, err_len);
  if (vocabulary == nullptr) return nullptr;
  try {
    return new quarn_decoder(std::move(*vocabulary));
  } catch (const std::exception& e) {
    set_error(err, err_len, e.what());
  } catch (...) {
    set_error(err, err_len, "unknown error building decoder");
  }
  return nullptr;
}

quarn_decoder* quarn_create_with_lm(const char* const* labels, int n_labels,
                                    const char* lm_path,
                                    const char* const* words, int n_words,
                                    double lm_weight, double word_bonus,
                                    double unknown_word_score,
                                    int sentence_boundaries, char* err,
                                    int err_len) {
  // The labels are examined before the model is looked at.
  std::unique_ptr<quarn::Vocabulary> vocabulary = analyse(labels, n_labels, err, err_len);
  if (vocabulary == nullptr) return nullptr;
  if (lm_path == nullptr || lm_path[0] == '\0') {
    set_error(err, err_len, "no language model path given");
    return nullptr;
  }
  try {
    quarn::LanguageModelOptions options;
    options.lm_weight = lm_weight;
    options.word_bonus = word_bonus;
    options.unknown_word_score = unknown_word_score;
    options.sentence_boundaries = sentence_boundaries != 0;
    const std::string path(lm_path);
    const std::vector<std::string> word_list = collect(words, n_words);
    const bool use_word_list = words != nullptr;
    auto lm = std::make_unique<quarn::LanguageModel>(path, word_list, use_word_list, options);
    return new quarn_decoder(std::move(*vocabulary), std::move(lm));
  } catch (const std::exception& e) {
    set_error(err, err_len, e.what());
  } catch (...) {
    set_error(err, err_len, "unknown error loading language model");
  }
  return nullptr;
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
  if (decoder == nullptr || logits == nullptr) {
    set_error(err, err_len, "null decoder or logits");
    return nullptr;
  }
  if (n_frames <= 0) {
    set_error(err, err_len, "no frames to decode");
    return nullptr;
  }
  quarn_result* result = nullptr;
  try {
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
    const std::vector<std::string> phrases = collect(hotwords, n_hotwords);
    quarn::DecodeOptions options;
    options.beam_width = beam_width;
    options.beam_threshold = beam_threshold;
    options.token_threshold = token_threshold;
    options.prune_history = prune_history != 0;
    options.hotword_weight = hotword_weight;
    result = new quarn_result;
    result->beams = decoder->decode(logits, n_frames, phrases, options);
    return result;
  } catch (const std::bad_alloc&) {
    set_error(err, err_len, "out of memory");
  } catch (const std::exception& e) {
    set_error(err, err_len, e.what());
  } catch (...) {
    set_error(err, err_len, "unknown error decoding");
  }
  delete result;
  return nullptr;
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

}  // extern "C"
