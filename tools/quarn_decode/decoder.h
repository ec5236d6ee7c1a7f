// The library as the tool drives it: one decoder handle, built from the
// command line's settings, shared read-only by every worker thread.
#ifndef QUARN_TOOLS_DECODER_H_
#define QUARN_TOOLS_DECODER_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarn.h"

namespace quarn_tool {

// The defaults of the model and search settings are the library's, read
// from it (quarn_options_create() and quarn_decode_options_create()).
struct LanguageModelSettings {
  std::string path;                 // empty: decode without a model
  bool has_word_list = false;       // restrict known words to `words`
  std::vector<std::string> words;
  // The front ends' model settings, not the library's
  // (quarn_options_create(): weight 0.5, bonus 1.5, unknown word -10, no
  // spelling, words as spelled): chosen on print-recognition lines of two
  // seeds (bench/README.md, "Spelling of unknown words" and "Open vocabulary:
  // the spelling model's training weights"), as quarn.Decoder's.
  double lm_weight = 0.35;
  double word_bonus = 3.5;
  double unknown_word_score = 0.0;
  bool sentence_boundaries = quarn_options_get_sentence_boundaries(nullptr) != 0;
  bool read_whole = false;          // read a binary model whole, not mapped
  int model_words = QUARN_MODEL_WORDS_STRIP_TRAILING;  // how words meet the model
  bool closed_vocabulary = false;   // output only listed (or model) words
  double spelling_weight = 0.7;     // 0: unknown words scored flat
  std::string spelling_text;        // more words for the spelling model; empty: none
};

struct SearchSettings {
  int beam_width = quarn_decode_options_get_beam_width(nullptr);
  double beam_threshold = quarn_decode_options_get_beam_threshold(nullptr);
  double token_threshold = quarn_decode_options_get_token_threshold(nullptr);
  bool prune_history = quarn_decode_options_get_prune_history(nullptr) != 0;
  double hotword_weight = quarn_decode_options_get_hotword_weight(nullptr);
  std::vector<std::string> hotwords;  // phrases, split into words by the library
  // A weight per phrase of `hotwords` when some phrase was given its own
  // (--hotwords-file lines "phrase<TAB>weight"); empty: hotword_weight for all.
  std::vector<double> hotword_weights;
  // Those phrases and weights compiled once (Decoder::compile_hotwords());
  // decodes use it in place of the phrases when set.
  std::shared_ptr<const quarn_hotwords> hotword_set;
  bool word_confidence = false;       // each word's confidence (quarn.h)
  bool label_times = false;           // each emitted label's frames
};

// One emitted label: its score column, the frame where it was emitted and
// the last frame of its run.
struct LabelRun {
  int column = 0;
  int first_frame = 0;
  int last_frame = 0;
};

// One transcription of an utterance, as quarn_pack lays it out.
struct Hypothesis {
  std::string text;
  std::vector<std::pair<int, int>> word_frames;  // [start, end) per word
  double log_prob = 0.0;
  double score = 0.0;
  std::vector<double> word_confidence;  // one per word span, when asked for
  bool label_times = false;             // decoded with label times:
  std::vector<LabelRun> labels;         // then its labels, in order
};

class Decoder {
 public:
  // Throws InputError with the library's own message when creation fails,
  // prefixed with `labels_source` when the labels are what it refused.  With
  // `explain_duplicates`, a refusal of duplicate labels also names the two
  // lines of `labels_source` (the labels must then be its lines in order).
  // `blank` >= 0 makes that column the blank (no label becomes one by its
  // name); -1 leaves it to the label conventions.
  Decoder(const std::vector<std::string>& labels, const std::string& labels_source,
          const LanguageModelSettings& lm, bool explain_duplicates = false, int blank = -1);

  // A decoder scoring with the model settings of `lm` that shares the model
  // `base` loaded (which must have one): no second load.
  Decoder(const Decoder& base, const LanguageModelSettings& lm);

  int columns() const { return quarn_n_columns(handle_.get()); }
  // The library's handle, for the modes that drive it directly.
  const quarn_decoder* handle() const { return handle_.get(); }

  // The first `at_most` words the decoder's language model knows, as the
  // library lists them (quarn_model_words()).  Throws InputError with the
  // library's message when it has no model or the model lists none.
  std::vector<std::string> model_words(std::size_t at_most) const;

  // `search`'s phrases with their own weights compiled for this decoder's
  // labels.  Throws InputError with the library's message.
  std::shared_ptr<const quarn_hotwords> compile_hotwords(const SearchSettings& search) const;

  // Decodes `frames` rows of `columns` log-probabilities and returns at most
  // `max_results` hypotheses, best first.  Throws InputError with the
  // library's message when the call is refused.  Safe to call concurrently.
  std::vector<Hypothesis> decode(const float* logits, int frames, int columns,
                                 const SearchSettings& search, int max_results) const;

  // The same decode as a live source would drive it: the rows pushed to a
  // stream `chunk_frames` at a time.  After each chunk, `on_chunk` (when
  // set) gets the frames pushed so far and the current best (empty when no
  // beam is left).  The result equals decode()'s.
  using ChunkObserver = std::function<void(int, const std::vector<Hypothesis>&)>;
  std::vector<Hypothesis> decode_in_chunks(const float* logits, int frames, int columns,
                                           const SearchSettings& search, int max_results,
                                           int chunk_frames, const ChunkObserver& on_chunk) const;

 private:
  std::unique_ptr<quarn_decoder, void (*)(quarn_decoder*)> handle_;
};

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_DECODER_H_
