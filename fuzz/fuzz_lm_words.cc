// Creation with a language model and an arbitrary word list (null array,
// empty list, null entries, unknown words, any bytes), arbitrary weights,
// then decoding under that model with arbitrary frames, thresholds and
// hotwords, now and then with words looked up in another model form (labels
// that spell punctuation, symbols and capitals around the model's words).
// The model file itself is fixed and sound; fuzz_lm_file mutates model files.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

using quarn_fuzz::CStringList;
using quarn_fuzz::ErrorBuffer;

// A trigram model over a handful of words that the two vocabularies below
// can spell, with back-off weights of both signs, an <unk> entry and
// n-grams through <s> and </s>, so that every scoring branch is reachable.
constexpr char kModel[] =
    "\\data\\\n"
    "ngram 1=8\n"
    "ngram 2=6\n"
    "ngram 3=3\n"
    "\n"
    "\\1-grams:\n"
    "-1.0\t<unk>\t0\n"
    "0\t<s>\t-0.5\n"
    "-0.8\t</s>\t0\n"
    "-0.7\ta\t-0.3\n"
    "-0.9\tb\t0.2\n"
    "-1.1\tab\t-0.25\n"
    "-1.3\tba\t-0.1\n"
    "-1.2\tcab\t-0.4\n"
    "\n"
    "\\2-grams:\n"
    "-0.3\t<s> a\t-0.1\n"
    "-0.4\ta b\t-0.2\n"
    "-0.5\tb a\t0\n"
    "-0.6\tab </s>\n"
    "-0.2\ta ab\t-0.05\n"
    "-0.7\tcab ba\n"
    "\n"
    "\\3-grams:\n"
    "-0.1\t<s> a b\n"
    "-0.2\ta b a\n"
    "-0.15\ta ab </s>\n"
    "\n"
    "\\end\\\n";

std::string model_path() {
  const int fd = memfd_create("quarn-fuzz-model", MFD_CLOEXEC);
  const ssize_t length = sizeof kModel - 1;
  if (fd < 0 || write(fd, kModel, length) != length) {
    std::perror("writing the model file");
    std::abort();
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

const char* const kCharacterLabels[] = {"", " ", "a", "b", "c", "\xC3\xA9"};
const char* const kPieceLabels[] = {"\xE2\x96\x81" "a", "\xE2\x96\x81" "b",
                                    "a", "b", "c", "\xE2\x96\x81",
                                    "b\xE2\x96\x81", "<unk>"};
// Letters the model knows, with capitals, punctuation and symbols to strip
// or fold, and an accented capital.
const char* const kFormLabels[] = {"", " ", "a", "B", "c", ".", "(", "|", "\xC3\x89", "'"};
// Every accepted model-words form but the default one.
const int kForms[] = {QUARN_MODEL_WORDS_STRIP_TRAILING, QUARN_MODEL_WORDS_STRIP_BOTH_ENDS,
                      QUARN_MODEL_WORDS_LOWER_CASE,
                      QUARN_MODEL_WORDS_STRIP_TRAILING | QUARN_MODEL_WORDS_LOWER_CASE,
                      QUARN_MODEL_WORDS_STRIP_BOTH_ENDS | QUARN_MODEL_WORDS_LOWER_CASE};

const char* const kModelWords[] = {"a", "b", "ab", "ba", "cab", "<s>", "</s>",
                                   "<unk>", "", "c"};

// Bounds that keep one input in the millisecond range (see fuzz_decode).
constexpr int kMaxFrames = 48;
constexpr int kMaxBeamWidth = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = model_path();
  FuzzedDataProvider in(data, size);

  // The word list: its three shapes, then words the model knows or not.
  const int list_shape = in.ConsumeIntegralInRange<int>(0, 3);
  CStringList words;
  const int n_words = in.ConsumeIntegralInRange<int>(0, 24);
  for (int i = 0; i < n_words; ++i) {
    const int pick = in.ConsumeIntegralInRange<int>(0, 15);
    if (pick == 0) {
      words.add_null();
    } else if (pick < 8) {
      words.add(kModelWords[pick % (sizeof kModelWords / sizeof kModelWords[0])]);
    } else {
      words.add(quarn_fuzz::consume_text(in, 16));
    }
  }
  const char* const* word_array = list_shape == 0 ? nullptr : words.data();
  const int word_count = list_shape == 1 ? 0 : list_shape == 2 ? -1 : words.size();
  const double lm_weight = quarn_fuzz::consume_double(in);
  const double word_bonus = quarn_fuzz::consume_double(in);
  const double unknown_word_score = quarn_fuzz::consume_double(in);
  const int sentence_boundaries = in.ConsumeIntegral<int8_t>();

  const bool pieces = in.ConsumeBool();
  const char* const* labels = pieces ? kPieceLabels : kCharacterLabels;
  int n_labels = pieces ? sizeof kPieceLabels / sizeof kPieceLabels[0]
                        : sizeof kCharacterLabels / sizeof kCharacterLabels[0];
  const int form_pick = in.ConsumeIntegralInRange<int>(0, 9);
  const int form = form_pick < 5 ? QUARN_MODEL_WORDS_AS_SPELLED : kForms[form_pick - 5];

  ErrorBuffer err(96);
  quarn_decoder* decoder = nullptr;
  if (form == QUARN_MODEL_WORDS_AS_SPELLED) {
    decoder = quarn_create_with_lm(labels, n_labels, path.c_str(), word_array, word_count,
                                   lm_weight, word_bonus, unknown_word_score, sentence_boundaries,
                                   err.data(), err.length());
  } else {
    if (!pieces) {
      labels = kFormLabels;
      n_labels = sizeof kFormLabels / sizeof kFormLabels[0];
    }
    quarn_options* options = quarn_options_create();
    QUARN_FUZZ_CHECK(options != nullptr);
    quarn_options_set_lm_path(options, path.c_str());
    quarn_options_set_words(options, word_array, word_count);
    quarn_options_set_lm_weight(options, lm_weight);
    quarn_options_set_word_bonus(options, word_bonus);
    quarn_options_set_unknown_word_score(options, unknown_word_score);
    quarn_options_set_sentence_boundaries(options, sentence_boundaries);
    quarn_options_set_model_words(options, form);
    decoder = quarn_create_with_options(labels, n_labels, options, err.data(), err.length());
    quarn_options_free(options);
    // The options refuse weights that are not finite; nothing else.
    if (!std::isfinite(lm_weight) || !std::isfinite(word_bonus) ||
        !std::isfinite(unknown_word_score)) {
      QUARN_FUZZ_CHECK(decoder == nullptr);
      return 0;
    }
  }
  if (decoder == nullptr) {
    std::fprintf(stderr, "creation failed: %s\n", err.text().c_str());
  }
  // Sound labels and a sound model: no option or word list may refuse it.
  QUARN_FUZZ_CHECK(decoder != nullptr);
  err.check_untouched();
  const int columns = quarn_n_columns(decoder);

  const int frames = in.ConsumeIntegralInRange<int>(1, kMaxFrames);
  const int beam_width = in.ConsumeIntegralInRange<int>(1, kMaxBeamWidth);
  const double beam_threshold = quarn_fuzz::consume_double(in);
  const double token_threshold = quarn_fuzz::consume_double(in);
  const int prune_history = in.ConsumeBool();
  const double hotword_weight = quarn_fuzz::consume_double(in);
  CStringList hotwords;
  const int n_phrases = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < n_phrases; ++i) hotwords.add(quarn_fuzz::consume_text(in, 16));
  const bool prepare = in.ConsumeBool();
  std::vector<float> logits(static_cast<std::size_t>(frames) * columns);
  for (std::size_t i = 0; i < logits.size(); ++i) {
    logits[i] = in.remaining_bytes() > 0 ? quarn_fuzz::consume_float(in)
                                         : -static_cast<float>(i % 3);
  }
  if (prepare) quarn_prepare(logits.data(), frames, columns);

  quarn_result* first = quarn_decode(
      decoder, logits.data(), frames, columns, beam_width, beam_threshold,
      token_threshold, prune_history, hotword_weight, hotwords.data(),
      hotwords.size(), err.data(), err.length());
  if (first == nullptr) {
    std::fprintf(stderr, "decode failed: %s\n", err.text().c_str());
  }
  const quarn_fuzz::Packed expected =
      quarn_fuzz::check_result(first, frames, beam_width);
  quarn_result_free(first);

  // The model is only read: a second decode gives the same bits.
  quarn_result* again = quarn_decode(
      decoder, logits.data(), frames, columns, beam_width, beam_threshold,
      token_threshold, prune_history, hotword_weight, hotwords.data(),
      hotwords.size(), err.data(), err.length());
  QUARN_FUZZ_CHECK(again != nullptr);
  QUARN_FUZZ_CHECK(quarn_fuzz::pack(again) == expected);
  quarn_result_free(again);
  quarn_free(decoder);
  return 0;
}
