// Compares two builds of libquarn.so through the C interface, loading both
// into one process.
//
//   compare_builds check OLD.so NEW.so [cases [first_seed]]
//       Decodes seeded random workloads with both libraries and compares
//       every result byte for byte: texts, spans and the bits of every
//       log_prob and score.  Vocabularies of characters (with and without
//       multi-letter labels, labels holding spaces or 0x1F), word-start
//       markers (pieces ending with the marker too), with and without a
//       model, hotwords, history pruning, NaN and infinite rows, tied
//       scores, tiny and wide beams; then a third as many cases with closed
//       vocabularies.  Prints a hash of each part's results; exits 1 at the
//       first difference.
//   compare_builds confidences OLD.so NEW.so [cases [first_seed]]
//       As check, each decode through quarn_decode_with_options() with word
//       confidences and label times asked for, their bits compared too.
//   compare_builds ratio OLD.so NEW.so [rounds]
//       Decode time of the wav2vec2 emission (every column tried, beam
//       threshold -25) at beams 16, 64 and 128, without and with the Bible
//       3-gram model, old and new alternating; prints the median of the
//       per-round ratios new/old.
//   compare_builds search OLD.so NEW.so [rounds [ocr_dir [beam [beam_threshold [token_threshold]]]]]
//       Decode time of a closed vocabulary (the Bible 3-gram's words), an
//       open one with that model and no model, old and new alternating, on
//       the wav2vec2 emission and the print-recognition lines in `ocr_dir`
//       (made by ../shared/tools/ocr-emissions; case columns merged); by
//       default beam 64, every column tried, beam threshold -25 ("-inf" for
//       a threshold is read as such).  Word error rates on
//       the lines; the new build's model/no-model time ratio.
//   compare_builds settings LIB.so OCR_DIR ROUNDS BEAM:BEAM_THRESHOLD:TOKEN_THRESHOLD...
//       A closed vocabulary (the Bible 3-gram's words) on the print lines
//       under each search setting: word error rates, and decode times
//       taken in turn, round after round, as ratios to the first setting.
//   compare_builds profile LIB.so BEAM [model|closed:model|none [ocr_dir [lines]]]
//       One decode of the wav2vec2 emission (or of each print line in
//       `ocr_dir`, or of its first `lines`), as the ratio runs it, for profiling one build;
//       "closed:" closes the vocabulary over the model's words.
//       profile-confidences: the same with word confidences asked for.
//   compare_builds memory LIB.so FRAMES [model|none]
//       One decode of a long synthetic utterance (beam 16, token -10, 10
//       hotwords); prints the process's peak resident memory.
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "alternating.h"
#include "quarn.h"
#include "wav2vec2_emission.h"


namespace {

// The C interface of one loaded library.
struct Library {
  decltype(&quarn_create) create;
  decltype(&quarn_create_with_lm) create_with_lm;
  decltype(&quarn_free) free_decoder;
  decltype(&quarn_n_columns) n_columns;
  decltype(&quarn_decode) decode;
  decltype(&quarn_sizes) sizes;
  decltype(&quarn_pack) pack;
  decltype(&quarn_result_free) result_free;
  decltype(&quarn_options_create) options_create;
  decltype(&quarn_options_destroy) options_destroy;
  decltype(&quarn_options_set_lm_path) options_set_lm_path;
  decltype(&quarn_options_set_words) options_set_words;
  decltype(&quarn_options_set_closed_vocabulary) options_set_closed_vocabulary;
  decltype(&quarn_create_with_options) create_with_options;
  // Loaded by ask_confidences() only: older builds lack them.
  bool confidences = false;
  bool label_times = false;
  decltype(&quarn_decode_options_create) decode_options_create = nullptr;
  decltype(&quarn_decode_options_free) decode_options_free = nullptr;
  decltype(&quarn_decode_options_set_beam_width) set_beam_width = nullptr;
  decltype(&quarn_decode_options_set_beam_threshold) set_beam_threshold = nullptr;
  decltype(&quarn_decode_options_set_token_threshold) set_token_threshold = nullptr;
  decltype(&quarn_decode_options_set_prune_history) set_prune_history = nullptr;
  decltype(&quarn_decode_options_set_hotwords) set_hotwords = nullptr;
  decltype(&quarn_decode_options_set_hotword_weight) set_hotword_weight = nullptr;
  decltype(&quarn_decode_options_set_word_confidence) set_word_confidence = nullptr;
  decltype(&quarn_decode_options_set_label_times) set_label_times = nullptr;
  decltype(&quarn_decode_with_options) decode_with_options = nullptr;
  decltype(&quarn_result_pack_confidences) pack_confidences = nullptr;
  decltype(&quarn_result_label_sizes) label_sizes = nullptr;
  decltype(&quarn_result_pack_labels) pack_labels = nullptr;
  void* handle = nullptr;

  explicit Library(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
      std::exit(2);
    }
    load(handle, "quarn_create", &create);
    load(handle, "quarn_create_with_lm", &create_with_lm);
    load(handle, "quarn_free", &free_decoder);
    load(handle, "quarn_n_columns", &n_columns);
    load(handle, "quarn_decode", &decode);
    load(handle, "quarn_sizes", &sizes);
    load(handle, "quarn_pack", &pack);
    load(handle, "quarn_result_free", &result_free);
    load(handle, "quarn_options_create", &options_create);
    load(handle, "quarn_options_destroy", &options_destroy);
    load(handle, "quarn_options_set_lm_path", &options_set_lm_path);
    load(handle, "quarn_options_set_words", &options_set_words);
    load(handle, "quarn_options_set_closed_vocabulary", &options_set_closed_vocabulary);
    load(handle, "quarn_create_with_options", &create_with_options);
    this->handle = handle;
  }

  void ask_confidences(bool with_label_times) {
    confidences = true;
    label_times = with_label_times;
    load(handle, "quarn_decode_options_create", &decode_options_create);
    load(handle, "quarn_decode_options_free", &decode_options_free);
    load(handle, "quarn_decode_options_set_beam_width", &set_beam_width);
    load(handle, "quarn_decode_options_set_beam_threshold", &set_beam_threshold);
    load(handle, "quarn_decode_options_set_token_threshold", &set_token_threshold);
    load(handle, "quarn_decode_options_set_prune_history", &set_prune_history);
    load(handle, "quarn_decode_options_set_hotwords", &set_hotwords);
    load(handle, "quarn_decode_options_set_hotword_weight", &set_hotword_weight);
    load(handle, "quarn_decode_options_set_word_confidence", &set_word_confidence);
    load(handle, "quarn_decode_options_set_label_times", &set_label_times);
    load(handle, "quarn_decode_with_options", &decode_with_options);
    load(handle, "quarn_result_pack_confidences", &pack_confidences);
    load(handle, "quarn_result_label_sizes", &label_sizes);
    load(handle, "quarn_result_pack_labels", &pack_labels);
  }

  template <typename F>
  static void load(void* handle, const char* name, F* out) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
      std::fprintf(stderr, "missing %s\n", name);
      std::exit(2);
    }
    *out = reinterpret_cast<F>(symbol);
  }
};

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct Random {
  uint64_t state;
  uint64_t next() { return splitmix(state); }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& v) { return v[static_cast<std::size_t>(below(static_cast<int>(v.size())))]; }
};

const std::string kMarker = "\xE2\x96\x81";

// Everything that defines a decoder: labels and model settings.
struct DecoderSetup {
  std::vector<std::string> labels;
  std::string model;  // empty: none
  bool word_list = false;
  std::vector<std::string> words;
  double lm_weight = 0.5, word_bonus = 1.0, unknown = -10.0;
  int boundaries = 1;
  bool closed = false;  // only listed words (model settings at their defaults)
};

struct DecodeSpec {
  int frames = 0;
  std::vector<float> logits;
  int beam = 1;
  double beam_threshold = 0, token_threshold = 0;
  int prune_history = 0;
  double hotword_weight = 0;
  std::vector<std::string> hotwords;
};

std::vector<std::string> letters(const std::string& alphabet) {
  std::vector<std::string> out;
  for (char c : alphabet) out.emplace_back(1, c);
  return out;
}

// A random vocabulary of one of several conventions.
std::vector<std::string> random_labels(Random& r) {
  std::vector<std::string> labels;
  switch (r.below(7)) {
    case 0: {  // plain characters, space delimiter, blank first
      labels = {"", " "};
      for (auto& l : letters("etaoinshrdlucmwfgypbvk'")) labels.push_back(l);
      break;
    }
    case 1: {  // wav2vec2 style, '|' delimiter, <pad> blank
      labels = {"<s>", "<pad>", "</s>", "<unk>", "|"};
      for (auto& l : letters("ethaoinsrdl")) labels.push_back(l);
      break;
    }
    case 2: {  // characters and two-letter labels: words spelled two ways
      labels = {"_", " ", "a", "b", "e", "n", "t", "ab", "th", "en", "the"};
      break;
    }
    case 3: {  // word-start markers
      labels = {"<pad>", "<unk>", kMarker, kMarker + "the", kMarker + "a", kMarker + "t", "he", "e", "n",
                "an", "d", "s", kMarker + "in", "g"};
      break;
    }
    case 4: {  // markers, with pieces that also end a word
      labels = {"", kMarker + "a", "b" + kMarker, kMarker + "c" + kMarker, "a", "b", "c",
                kMarker + "ab", "bc", "x\xC3\xA9" + kMarker};
      break;
    }
    case 5: {  // odd labels: spaces and 0x1F inside, multibyte letters
      labels = {"", " ", "a", "b", "a b", "\x1F", "c\x1F", "\xC3\xA9", " c", "d "};
      break;
    }
    default: {  // the Bible's alphabet for the models, few columns
      labels = {"", " "};
      for (auto& l : letters("theoasinrdlw")) labels.push_back(l);
      break;
    }
  }
  return labels;
}

// Words that the labels can spell, for hotwords and word lists.
std::vector<std::string> random_words(Random& r, const std::vector<std::string>& labels, int count) {
  std::vector<std::string> pieces;
  for (const std::string& l : labels) {
    if (l.empty() || l == " " || l.front() == '<') continue;
    std::string p = l;
    if (p.compare(0, 3, kMarker) == 0) p = p.substr(3);
    if (p.size() >= 3 && p.compare(p.size() - 3, 3, kMarker) == 0) p.resize(p.size() - 3);
    if (!p.empty()) pieces.push_back(p);
  }
  std::vector<std::string> words = {"the", "and", "in", "he", "that", "god", "lord", "a"};
  if (pieces.empty()) return words;
  for (int i = 0; i < count; ++i) {
    std::string w;
    const int n = 1 + r.below(4);
    for (int j = 0; j < n; ++j) w += r.pick(pieces);
    if (r.chance(10)) w += " " + r.pick(pieces);  // a two-word phrase
    words.push_back(w);
  }
  return words;
}

DecodeSpec random_decode(Random& r, int n_columns, const std::vector<std::string>& labels) {
  DecodeSpec d;
  d.frames = 1 + r.below(r.chance(20) ? 300 : 60);
  d.logits.resize(static_cast<std::size_t>(d.frames) * static_cast<std::size_t>(n_columns));
  const bool grid = r.chance(50);  // scores on a grid: many exact ties
  int target = r.below(n_columns);
  for (int t = 0; t < d.frames; ++t) {
    if (r.chance(30)) target = r.below(n_columns);
    float* row = &d.logits[static_cast<std::size_t>(t) * static_cast<std::size_t>(n_columns)];
    for (int k = 0; k < n_columns; ++k) {
      float v = grid ? -static_cast<float>(r.below(8)) : -static_cast<float>(r.next() % 20000) / 1000.0f;
      if (k == target) v = grid ? 0.0f : -static_cast<float>(r.next() % 300) / 1000.0f;
      row[k] = v;
    }
    const int special = r.below(100);
    if (special < 2) row[r.below(n_columns)] = std::numeric_limits<float>::quiet_NaN();
    else if (special < 4) row[r.below(n_columns)] = -std::numeric_limits<float>::infinity();
    else if (special < 5) row[r.below(n_columns)] = std::numeric_limits<float>::infinity();
    else if (special < 6) for (int k = 0; k < n_columns; ++k) row[k] = std::numeric_limits<float>::quiet_NaN();
    else if (special < 7) for (int k = 0; k < n_columns; ++k) row[k] = -std::numeric_limits<float>::infinity();
  }
  const int beams[] = {1, 2, 3, 5, 8, 16, 32, 64, 128, 300};
  d.beam = beams[r.below(10)];
  const double thresholds[] = {-std::numeric_limits<double>::infinity(), -25, -8, -2, 0, 0.5};
  d.beam_threshold = thresholds[r.below(r.chance(90) ? 4 : 6)];
  const double tokens[] = {-std::numeric_limits<double>::infinity(), -12, -5, -2, -0.5, 1};
  d.token_threshold = tokens[r.below(6)];
  d.prune_history = r.chance(40);
  if (r.chance(50)) {
    d.hotwords = random_words(r, labels, r.below(12));
    const double weights[] = {3.0, 1.5, -2.0, 0.0, 10.0};
    d.hotword_weight = weights[r.below(5)];
    if (r.chance(10)) d.hotwords.push_back("");
    if (r.chance(10)) d.hotwords.push_back("  \t ");
  }
  return d;
}

std::vector<const char*> pointers(const std::vector<std::string>& strings) {
  std::vector<const char*> out;
  for (const std::string& s : strings) out.push_back(s.c_str());
  return out;
}

quarn_decoder* build(const Library& lib, const DecoderSetup& setup, std::string* error) {
  char err[512] = {0};
  std::vector<const char*> labels = pointers(setup.labels);
  quarn_decoder* d;
  if (setup.closed) {
    quarn_options* options = lib.options_create();
    std::vector<const char*> words = pointers(setup.words);
    if (!setup.model.empty()) lib.options_set_lm_path(options, setup.model.c_str());
    if (setup.word_list) lib.options_set_words(options, words.data(), static_cast<int>(words.size()));
    lib.options_set_closed_vocabulary(options, 1);
    d = lib.create_with_options(labels.data(), static_cast<int>(labels.size()), options, err,
                                sizeof err);
    lib.options_destroy(options);
  } else if (setup.model.empty()) {
    d = lib.create(labels.data(), static_cast<int>(labels.size()), err, sizeof err);
  } else {
    std::vector<const char*> words = pointers(setup.words);
    d = lib.create_with_lm(labels.data(), static_cast<int>(labels.size()), setup.model.c_str(),
                           setup.word_list ? words.data() : nullptr, static_cast<int>(words.size()),
                           setup.lm_weight, setup.word_bonus, setup.unknown, setup.boundaries, err,
                           sizeof err);
  }
  if (d == nullptr) *error = err;
  return d;
}

// The whole result as bytes, or the error text.
std::string run(const Library& lib, const quarn_decoder* decoder, const DecodeSpec& d) {
  char err[512] = {0};
  std::vector<const char*> hot = pointers(d.hotwords);
  quarn_result* result;
  if (lib.confidences) {
    quarn_decode_options* options = lib.decode_options_create();
    lib.set_beam_width(options, d.beam);
    lib.set_beam_threshold(options, d.beam_threshold);
    lib.set_token_threshold(options, d.token_threshold);
    lib.set_prune_history(options, d.prune_history);
    lib.set_hotwords(options, hot.empty() ? nullptr : hot.data(), static_cast<int>(hot.size()));
    lib.set_hotword_weight(options, d.hotword_weight);
    lib.set_word_confidence(options, 1);
    lib.set_label_times(options, lib.label_times ? 1 : 0);
    int code = 0;
    result = lib.decode_with_options(decoder, d.logits.data(), d.frames, lib.n_columns(decoder),
                                     options, &code, err, sizeof err);
    lib.decode_options_free(options);
  } else {
    result = lib.decode(decoder, d.logits.data(), d.frames, lib.n_columns(decoder), d.beam,
                        d.beam_threshold, d.token_threshold, d.prune_history, d.hotword_weight,
                        hot.empty() ? nullptr : hot.data(), static_cast<int>(hot.size()), err,
                        sizeof err);
  }
  if (result == nullptr) return std::string("error: ") + err;
  int n_beams = 0, n_pairs = 0, text_bytes = 0;
  lib.sizes(result, &n_beams, &n_pairs, &text_bytes);
  std::string texts(static_cast<std::size_t>(text_bytes), '\0');
  std::vector<int> counts(static_cast<std::size_t>(n_beams));
  std::vector<int> pairs(2 * static_cast<std::size_t>(n_pairs));
  std::vector<double> log_probs(static_cast<std::size_t>(n_beams));
  std::vector<double> scores(static_cast<std::size_t>(n_beams));
  lib.pack(result, &texts[0], counts.data(), pairs.data(), log_probs.data(), scores.data());
  std::string out = texts;
  auto append = [&out](const void* p, std::size_t n) {
    out.append(static_cast<const char*>(p), n);
  };
  if (lib.confidences) {
    int code = 0;
    std::vector<double> confidences(static_cast<std::size_t>(n_pairs));
    if (lib.pack_confidences(result, confidences.data(), &code, err, sizeof err) != 0)
      out += std::string("error: ") + err;
    append(confidences.data(), confidences.size() * sizeof(double));
  }
  if (lib.label_times) {
    int code = 0;
    int n_labels = 0;
    if (lib.label_sizes(result, &n_labels, &code, err, sizeof err) != 0)
      out += std::string("error: ") + err;
    std::vector<int> label_counts(static_cast<std::size_t>(n_beams));
    std::vector<int> labels(3 * static_cast<std::size_t>(n_labels));
    int* column = labels.data();
    if (lib.pack_labels(result, label_counts.data(), column, column + n_labels, column + 2 * n_labels,
                        &code, err, sizeof err) != 0)
      out += std::string("error: ") + err;
    append(label_counts.data(), label_counts.size() * sizeof(int));
    append(labels.data(), labels.size() * sizeof(int));
  }
  lib.result_free(result);
  append(&n_beams, sizeof n_beams);
  append(counts.data(), counts.size() * sizeof(int));
  append(pairs.data(), pairs.size() * sizeof(int));
  append(log_probs.data(), log_probs.size() * sizeof(double));
  append(scores.data(), scores.size() * sizeof(double));
  return out;
}

uint64_t fnv(uint64_t hash, const std::string& bytes) {
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ULL;
  return hash;
}

using quarn_bench::data;

std::vector<std::string> small_models() {
  return {data("lm/test.arpa"), data("lm/tiny_3gram.arpa"), data("lm/bible_small_2gram.arpa")};
}

// A kind of case: its own random stream and hash, how often a case decodes
// with the large model (loaded once per library, for one vocabulary), and
// how the other cases draw their decoders.
struct CaseKind {
  const char* name;       // in messages: "open" or "closed"
  bool closed;            // the large model's decoders take only its words
  int large_model_chance; // percent
  Random (*stream)(uint64_t seed);
  void (*draw)(Random& r, DecoderSetup* setup);
};

// Open vocabularies: no model, or a small one with or without a word list,
// at various weights.
void draw_open(Random& r, DecoderSetup* setup) {
  setup->labels = random_labels(r);
  if (!r.chance(50)) return;
  setup->model = r.pick(small_models());
  setup->word_list = r.chance(30);
  if (setup->word_list) setup->words = random_words(r, setup->labels, 20);
  setup->boundaries = r.chance(70);
  const double weights[] = {0.5, 1.0, 2.0, 0.0};
  setup->lm_weight = weights[r.below(4)];
  setup->word_bonus = static_cast<double>(r.below(5)) - 1.0;
  setup->unknown = r.chance(80) ? -10.0 : -1.0;
}

// Closed vocabularies: word lists the labels can spell (a few of them
// short, so that many beams stay), with and without a model, the model's
// own words, the call's hotwords counting as listed.
void draw_closed(Random& r, DecoderSetup* setup) {
  setup->labels = random_labels(r);
  setup->closed = true;
  if (r.chance(40)) setup->model = r.pick(small_models());
  setup->word_list = setup->model.empty() || r.chance(60);
  if (!setup->word_list) return;
  setup->words = random_words(r, setup->labels, 5 + r.below(60));
  // Single pieces too: words that end early keep many beams alive.
  const std::vector<std::string> pieces = random_words(r, setup->labels, 8);
  for (const std::string& w : pieces)
    if (w.size() <= 2) setup->words.push_back(w);
  if (r.chance(10)) setup->words.push_back("");
}

const CaseKind kOpenCases = {
    "open", false, 10, [](uint64_t seed) { return Random{seed * 0x2545F4914F6CDD1DULL + 1}; },
    draw_open};
// Their own random stream and hash, so that the open cases and their hash
// stay those of earlier builds.
const CaseKind kClosedCases = {
    "closed", true, 15,
    [](uint64_t seed) { return Random{(seed ^ 0xC105EDULL) * 0x9E3779B97F4A7C15ULL + 7}; },
    draw_closed};

struct CaseTally {
  uint64_t hash = 0xcbf29ce484222325ULL;
  int decodes_without_model = 0, decodes_with_model = 0;
};

// Runs `cases` cases of `kind` on both libraries: 0 when every creation
// and decode agrees (hashed into `tally`), 1 at the first difference, 2
// when the large model does not load.
int compare_cases(const Library& old_lib, const Library& new_lib, const CaseKind& kind,
                  int cases, uint64_t first_seed, CaseTally* tally) {
  DecoderSetup large;
  large.labels = {"", " "};
  for (auto& l : letters("abcdefghijklmnopqrstuvwxyz'")) large.labels.push_back(l);
  large.model = data("lm/bible_3gram.arpa.gz");
  large.closed = kind.closed;
  std::string error;
  quarn_decoder* large_old = build(old_lib, large, &error);
  quarn_decoder* large_new = build(new_lib, large, &error);
  if (large_old == nullptr || large_new == nullptr) {
    std::fprintf(stderr, "%s cases, bible model: %s\n", kind.name, error.c_str());
    return 2;
  }
  int rc = 0;
  for (int c = 0; c < cases && rc == 0; ++c) {
    const uint64_t seed = first_seed + static_cast<uint64_t>(c);
    Random r = kind.stream(seed);
    DecoderSetup setup;
    quarn_decoder* d_old = large_old;
    quarn_decoder* d_new = large_new;
    const bool own = !r.chance(kind.large_model_chance);
    if (!own) {
      setup = large;
    } else {
      kind.draw(r, &setup);
      std::string e1, e2;
      d_old = build(old_lib, setup, &e1);
      d_new = build(new_lib, setup, &e2);
      if (e1 != e2) {
        std::printf("%s case %d: creation differs: '%s' vs '%s'\n", kind.name, c, e1.c_str(),
                    e2.c_str());
        rc = 1;
      } else if (d_old == nullptr) {
        tally->hash = fnv(tally->hash, e1);
        continue;
      }
    }
    const int decodes = rc == 0 ? 1 + r.below(3) : 0;
    const int n_columns = decodes > 0 ? old_lib.n_columns(d_old) : 0;
    for (int i = 0; i < decodes; ++i) {
      const DecodeSpec d = random_decode(r, n_columns, setup.labels);
      const std::string a = run(old_lib, d_old, d);
      const std::string b = run(new_lib, d_new, d);
      if (a != b) {
        std::printf("DIFFERENCE (%s): seed %" PRIu64 " decode %d (labels %zu, model '%s', "
                    "words %zu, beam %d, frames %d, history %d, hotwords %zu)\n",
                    kind.name, seed, i, setup.labels.size(), setup.model.c_str(),
                    setup.words.size(), d.beam, d.frames, d.prune_history, d.hotwords.size());
        rc = 1;
        break;
      }
      tally->hash = fnv(tally->hash, a);
      ++(setup.model.empty() ? tally->decodes_without_model : tally->decodes_with_model);
    }
    if (own) {
      old_lib.free_decoder(d_old);
      new_lib.free_decoder(d_new);
    }
  }
  old_lib.free_decoder(large_old);
  new_lib.free_decoder(large_new);
  return rc;
}

// The open cases, then one closed-vocabulary case for every three of them.
int check(const Library& old_lib, const Library& new_lib, int cases, uint64_t first_seed) {
  CaseTally open;
  if (int rc = compare_cases(old_lib, new_lib, kOpenCases, cases, first_seed, &open)) return rc;
  std::printf("identical: %d cases (%d decodes without a model, %d with); hash %016" PRIx64 "\n",
              cases, open.decodes_without_model, open.decodes_with_model, open.hash);
  CaseTally closed;
  const int closed_cases = (cases + 2) / 3;
  if (int rc = compare_cases(old_lib, new_lib, kClosedCases, closed_cases, first_seed, &closed))
    return rc;
  std::printf("identical: %d closed-vocabulary cases (%d decodes); hash %016" PRIx64 "\n",
              closed_cases, closed.decodes_without_model + closed.decodes_with_model,
              closed.hash);
  return 0;
}

using quarn_bench::Emission;

// One line of print-recognition output made by ../shared/tools/ocr-emissions,
// the columns that differ only by (ASCII) case merged by log-sum-exp, as
// model_words_eval.py --case folded does for the labels the network has.
struct Line {
  std::vector<float> logits;
  int frames = 0;
  std::string reference;  // lower case
  bool bible = false;
};

struct Lines {
  std::vector<std::string> labels;
  std::vector<Line> lines;
};

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The lines of `dir` in manifest order (an empty set when it has none).
Lines read_lines(const std::string& dir) {
  Lines out;
  std::ifstream manifest(dir + "/manifest.jsonl");
  std::vector<int> group;  // merged column of each column
  int merged = 0;
  for (std::string entry; std::getline(manifest, entry);) {
    const auto name_at = entry.find("\"name\": \"");
    if (name_at == std::string::npos) continue;
    const auto begin = name_at + 9;
    const std::string name = entry.substr(begin, entry.find('"', begin) - begin);
    const std::string base = dir + "/" + name;
    int frames = 0, columns = 0;
    std::ifstream(base + ".shape") >> frames >> columns;
    if (frames <= 0) continue;
    if (group.empty()) {
      std::ifstream labels(base + ".labels");
      std::map<std::string, int> seen;
      for (int k = 0; k < columns; ++k) {
        std::string label;
        std::getline(labels, label);
        const std::string key = lower_ascii(label);
        const auto found = seen.find(key);
        if (found != seen.end()) {
          group.push_back(found->second);
        } else {
          seen[key] = merged;
          group.push_back(merged++);
          out.labels.push_back(key);
        }
      }
    }
    std::vector<float> raw(static_cast<std::size_t>(frames) * static_cast<std::size_t>(columns));
    std::ifstream(base + ".f32", std::ios::binary)
        .read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 4));
    Line line;
    line.frames = frames;
    line.logits.assign(static_cast<std::size_t>(frames) * static_cast<std::size_t>(merged),
                       -std::numeric_limits<float>::infinity());
    for (int t = 0; t < frames; ++t) {
      for (int k = 0; k < columns; ++k) {
        float& to = line.logits[static_cast<std::size_t>(t) * merged + group[static_cast<std::size_t>(k)]];
        const double v = raw[static_cast<std::size_t>(t) * columns + k];
        const double m = std::max<double>(to, v);
        to = m == -std::numeric_limits<double>::infinity()
                 ? static_cast<float>(m)
                 : static_cast<float>(m + std::log(std::exp(to - m) + std::exp(v - m)));
      }
    }
    std::string reference = read_file(base + ".ref.lower");
    std::string joined;
    for (std::size_t i = 0; i < reference.size();) {
      const std::size_t start = reference.find_first_not_of(" \t\n\r", i);
      if (start == std::string::npos) break;
      const std::size_t end = reference.find_first_of(" \t\n\r", start);
      if (!joined.empty()) joined += ' ';
      joined += reference.substr(start, end - start);
      i = end == std::string::npos ? reference.size() : end;
    }
    line.reference = joined;
    line.bible = entry.find("\"domain\": \"bible\"") != std::string::npos;
    out.lines.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::size_t word_edits(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                             previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    previous.swap(current);
  }
  return previous[b.size()];
}

// The best text of one decode; empty when no beam is left.
std::string best_text(const Library& lib, const quarn_decoder* d, const DecodeSpec& job) {
  char err[512] = {0};
  quarn_result* r = lib.decode(d, job.logits.data(), job.frames, lib.n_columns(d), job.beam,
                               job.beam_threshold, job.token_threshold, 0, 0.0, nullptr, 0, err,
                               sizeof err);
  if (r == nullptr) return std::string();
  int n_beams = 0, pairs = 0, bytes = 0;
  lib.sizes(r, &n_beams, &pairs, &bytes);
  std::vector<char> texts(static_cast<std::size_t>(bytes) + 1, '\0');
  lib.pack(r, texts.data(), nullptr, nullptr, nullptr, nullptr);
  lib.result_free(r);
  return n_beams > 0 ? std::string(texts.data()) : std::string();
}

// The emission with "<pad>" renamed: the blank is the empty line, and a
// "<pad>" label would become a second blank.
Emission wav2vec2() {
  Emission e = quarn_bench::wav2vec2();
  for (std::string& label : e.labels)
    if (label == "<pad>") label = "<p>";
  return e;
}

double seconds_of(const Library& lib, const quarn_decoder* d, const DecodeSpec& setup, int reps) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) {
    char err[256];
    quarn_result* result =
        lib.decode(d, setup.logits.data(), setup.frames, lib.n_columns(d), setup.beam,
                   setup.beam_threshold, setup.token_threshold, 0, 0.0, nullptr, 0, err, sizeof err);
    if (result == nullptr) {
      std::fprintf(stderr, "decode failed: %s\n", err);
      std::exit(2);
    }
    lib.result_free(result);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

int ratio(const Library& old_lib, const Library& new_lib, int rounds) {
  Emission e = wav2vec2();
  std::printf("| model | beam | old ms | new ms | new/old (median of %d rounds) |\n|---|---:|---:|---:|---:|\n",
              rounds);
  for (int with_model = 0; with_model < 2; ++with_model) {
    DecoderSetup setup;
    setup.labels = e.labels;
    if (with_model) {
      // The Bible model is lower case.
      for (std::string& l : setup.labels)
        if (l.size() == 1) l[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(l[0])));
      setup.model = data("lm/bible_3gram.arpa.gz");
      setup.word_bonus = 1.5;
    }
    std::string error;
    quarn_decoder* d_old = build(old_lib, setup, &error);
    quarn_decoder* d_new = build(new_lib, setup, &error);
    if (d_old == nullptr || d_new == nullptr) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
    for (int beam : {16, 64, 128}) {
      DecodeSpec d;
      d.frames = e.frames;
      d.logits = e.logits;
      d.beam = beam;
      d.beam_threshold = -25.0;
      d.token_threshold = -std::numeric_limits<double>::infinity();
      if (run(old_lib, d_old, d) != run(new_lib, d_new, d)) {
        std::printf("results differ at beam %d\n", beam);
        return 1;
      }
      // About 0.2 s per measurement.
      const double once = seconds_of(old_lib, d_old, d, 1);
      const int reps = std::max(1, static_cast<int>(0.2 / std::max(once, 1e-6)));
      const quarn_bench::AlternatingTimes t = quarn_bench::time_alternating(
          rounds, [&] { return seconds_of(old_lib, d_old, d, reps); },
          [&] { return seconds_of(new_lib, d_new, d, reps); });
      std::printf("| %s | %d | %.2f | %.2f | %.3f |\n", with_model ? "bible 3-gram" : "none", beam,
                  1e3 * quarn_bench::median(t.first), 1e3 * quarn_bench::median(t.second),
                  quarn_bench::median(t.ratios));
      std::fflush(stdout);
    }
    old_lib.free_decoder(d_old);
    new_lib.free_decoder(d_new);
  }
  return 0;
}

// A set of decodes: one decoder setup's inputs.
struct Workload {
  std::string name;
  std::vector<std::string> labels;
  std::vector<DecodeSpec> decodes;
  std::vector<std::string> references;  // per decode; empty for speech
  std::vector<bool> bible;
};

std::vector<Workload> search_workloads(const std::string& ocr_dir) {
  std::vector<Workload> out;
  Emission e = wav2vec2();
  Workload speech;
  speech.name = "wav2vec2 emission";
  speech.labels = e.labels;
  for (std::string& l : speech.labels)
    if (l.size() == 1) l[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(l[0])));
  DecodeSpec d;
  d.frames = e.frames;
  d.logits = e.logits;
  speech.decodes.push_back(d);
  out.push_back(speech);
  if (ocr_dir.empty()) return out;
  Lines lines = read_lines(ocr_dir);
  if (lines.lines.empty()) {
    std::fprintf(stderr, "no lines in %s\n", ocr_dir.c_str());
    std::exit(2);
  }
  Workload print;
  print.name = std::to_string(lines.lines.size()) + " print lines";
  print.labels = lines.labels;
  for (Line& line : lines.lines) {
    DecodeSpec job;
    job.frames = line.frames;
    job.logits = std::move(line.logits);
    print.decodes.push_back(std::move(job));
    print.references.push_back(line.reference);
    print.bible.push_back(line.bible);
  }
  out.push_back(std::move(print));
  return out;
}

// Decode time of a closed vocabulary, an open one with the Bible 3-gram and
// no model, old build against new alternating, on the wav2vec2 emission and
// (with `ocr_dir`) print-recognition lines: beam 64, every column tried,
// beam threshold -25, model weight 0.5, word bonus 1.5.  Checks first that
// both builds give the same results; prints the word error rate of each
// configuration on the lines, and the new build's model/no-model ratio.
int search(const Library& old_lib, const Library& new_lib, int rounds, const std::string& ocr_dir,
           int beam, double beam_threshold, double token_threshold) {
  const char* configs[] = {"closed vocabulary", "open vocabulary", "no model"};
  std::printf("| workload | configuration | old ms | new ms | new/old (median of %d rounds) | WER all | WER Bible |\n"
              "|---|---|---:|---:|---:|---:|---:|\n", rounds);
  for (Workload& w : search_workloads(ocr_dir)) {
    for (DecodeSpec& d : w.decodes) {
      d.beam = beam;
      d.beam_threshold = beam_threshold;
      d.token_threshold = token_threshold;
    }
    std::vector<double> new_ms(3);
    quarn_decoder* new_decoders[3];
    for (int c = 0; c < 3; ++c) {
      DecoderSetup setup;
      setup.labels = w.labels;
      if (c < 2) {
        setup.model = data("lm/bible_3gram.arpa.gz");
        setup.word_bonus = 1.5;
        setup.closed = c == 0;
      }
      std::string error;
      quarn_decoder* d_old = build(old_lib, setup, &error);
      quarn_decoder* d_new = build(new_lib, setup, &error);
      if (d_old == nullptr || d_new == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
      }
      std::size_t edits = 0, words = 0, bible_edits = 0, bible_words = 0;
      for (std::size_t i = 0; i < w.decodes.size(); ++i) {
        if (run(old_lib, d_old, w.decodes[i]) != run(new_lib, d_new, w.decodes[i])) {
          std::printf("results differ: %s, %s, decode %zu\n", w.name.c_str(), configs[c], i);
          return 1;
        }
        if (w.references.empty()) continue;
        const std::vector<std::string> ref = words_of(w.references[i]);
        const std::size_t e = word_edits(words_of(best_text(new_lib, d_new, w.decodes[i])), ref);
        edits += e;
        words += ref.size();
        if (w.bible[i]) {
          bible_edits += e;
          bible_words += ref.size();
        }
      }
      auto time_all = [&w](const Library& lib, const quarn_decoder* d, int reps) {
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r)
          for (const DecodeSpec& job : w.decodes) {
            char err[256];
            lib.result_free(lib.decode(d, job.logits.data(), job.frames, lib.n_columns(d),
                                       job.beam, job.beam_threshold, job.token_threshold, 0, 0.0,
                                       nullptr, 0, err, sizeof err));
          }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
      };
      const double once = time_all(old_lib, d_old, 1);
      const int reps = std::max(1, static_cast<int>(0.3 / std::max(once, 1e-6)));
      const quarn_bench::AlternatingTimes t = quarn_bench::time_alternating(
          rounds, [&] { return time_all(old_lib, d_old, reps); },
          [&] { return time_all(new_lib, d_new, reps); });
      new_ms[static_cast<std::size_t>(c)] = 1e3 * quarn_bench::median(t.second);
      char wer[64] = "", bible_wer[64] = "";
      if (words > 0) std::snprintf(wer, sizeof wer, "%.2f %% (%zu)", 100.0 * edits / words, edits);
      if (bible_words > 0)
        std::snprintf(bible_wer, sizeof bible_wer, "%.2f %% (%zu)", 100.0 * bible_edits / bible_words,
                      bible_edits);
      std::printf("| %s | %s | %.2f | %.2f | %.3f | %s | %s |\n", w.name.c_str(), configs[c],
                  1e3 * quarn_bench::median(t.first), new_ms[static_cast<std::size_t>(c)],
                  quarn_bench::median(t.ratios), wer, bible_wer);
      std::fflush(stdout);
      old_lib.free_decoder(d_old);
      new_decoders[c] = d_new;
    }
    // The model's cost in the new build: open with the model against none,
    // alternating.
    auto time_new = [&](const quarn_decoder* d) {
      const auto start = std::chrono::steady_clock::now();
      for (const DecodeSpec& job : w.decodes) {
        char err[256];
        new_lib.result_free(new_lib.decode(d, job.logits.data(), job.frames, new_lib.n_columns(d),
                                           job.beam, job.beam_threshold, job.token_threshold, 0,
                                           0.0, nullptr, 0, err, sizeof err));
      }
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const quarn_bench::AlternatingTimes m = quarn_bench::time_alternating(
        rounds, [&] { return time_new(new_decoders[2]); }, [&] { return time_new(new_decoders[1]); });
    const quarn_bench::AlternatingTimes k = quarn_bench::time_alternating(
        rounds, [&] { return time_new(new_decoders[2]); }, [&] { return time_new(new_decoders[0]); });
    std::printf("| %s | new build: open with model / no model %.3f, closed / no model %.3f |\n",
                w.name.c_str(), quarn_bench::median(m.ratios), quarn_bench::median(k.ratios));
    for (quarn_decoder* d : new_decoders) new_lib.free_decoder(d);
  }
  return 0;
}

// Word error rate and decode time of one build's closed-vocabulary decodes
// of the print lines in `ocr_dir` under several search settings
// ("beam:beam_threshold:token_threshold"), timed in turn round after round;
// prints each setting's median time and its median ratio to the first.
int settings(const Library& lib, const std::string& ocr_dir, int rounds,
             const std::vector<std::string>& setting_texts) {
  std::vector<Workload> workloads = search_workloads(ocr_dir);
  Workload& w = workloads.back();
  DecoderSetup setup;
  setup.labels = w.labels;
  setup.model = data("lm/bible_3gram.arpa.gz");
  setup.word_bonus = 1.5;
  setup.closed = true;
  std::string error;
  quarn_decoder* d = build(lib, setup, &error);
  if (d == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  struct Setting {
    std::string text;  // "BEAM:BEAM_THRESHOLD:TOKEN_THRESHOLD"
    int beam;
    double beam_threshold, token_threshold;
    std::vector<double> seconds;
  };
  std::vector<Setting> all;
  for (const std::string& text : setting_texts) {
    Setting s{text, 0, 0, 0, {}};
    const std::size_t a = text.find(':'), b = text.find(':', a + 1);
    s.beam = std::atoi(text.substr(0, a).c_str());
    s.beam_threshold = std::atof(text.substr(a + 1, b - a - 1).c_str());
    s.token_threshold = std::atof(text.substr(b + 1).c_str());
    all.push_back(s);
  }
  auto with = [&](const Setting& s, DecodeSpec job) {
    job.beam = s.beam;
    job.beam_threshold = s.beam_threshold;
    job.token_threshold = s.token_threshold;
    return job;
  };
  std::printf("| beam:beam threshold:token threshold | WER all | WER Bible | ms per 100 lines (median of %d rounds) | time / first |\n|---|---:|---:|---:|---:|\n", rounds);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t j = 0; j < all.size(); ++j) {
      Setting& s = all[(j + static_cast<std::size_t>(round)) % all.size()];
      std::vector<DecodeSpec> decodes;
      for (const DecodeSpec& job : w.decodes) decodes.push_back(with(s, job));
      const auto start = std::chrono::steady_clock::now();
      for (const DecodeSpec& job : decodes) {
        char err[256];
        lib.result_free(lib.decode(d, job.logits.data(), job.frames, lib.n_columns(d), job.beam,
                                   job.beam_threshold, job.token_threshold, 0, 0.0, nullptr, 0, err,
                                   sizeof err));
      }
      s.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() *
                          100.0 / static_cast<double>(decodes.size()));
    }
  }
  for (const Setting& s : all) {
    std::size_t edits = 0, words = 0, bible_edits = 0, bible_words = 0;
    for (std::size_t i = 0; i < w.decodes.size(); ++i) {
      const std::vector<std::string> ref = words_of(w.references[i]);
      const std::size_t e = word_edits(words_of(best_text(lib, d, with(s, w.decodes[i]))), ref);
      edits += e;
      words += ref.size();
      if (w.bible[i]) {
        bible_edits += e;
        bible_words += ref.size();
      }
    }
    std::vector<double> ratios;
    for (std::size_t r = 0; r < s.seconds.size(); ++r) ratios.push_back(s.seconds[r] / all[0].seconds[r]);
    std::printf("| %s | %.2f %% (%zu) | %.2f %% (%zu) | %.1f | %.3f |\n", s.text.c_str(),
                100.0 * edits / std::max<std::size_t>(words, 1), edits,
                100.0 * bible_edits / std::max<std::size_t>(bible_words, 1), bible_edits,
                1e3 * quarn_bench::median(s.seconds), quarn_bench::median(ratios));
  }
  lib.free_decoder(d);
  return 0;
}

// A long utterance: the wav2vec2 emission over and over, each copy's rows
// shifted by a seeded amount so that no two copies decode alike.
int memory(const Library& lib, int frames, const std::string& model) {
  Emission e = wav2vec2();
  const std::size_t columns = e.labels.size();
  DecoderSetup setup;
  setup.labels = e.labels;
  for (std::string& l : setup.labels)
    if (l.size() == 1) l[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(l[0])));
  if (model != "none") setup.model = data("lm/" + model);
  std::string error;
  quarn_decoder* d = build(lib, setup, &error);
  if (d == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  DecodeSpec run_spec;
  run_spec.frames = frames;
  run_spec.logits.resize(static_cast<std::size_t>(frames) * columns);
  Random r{42};
  for (int t = 0; t < frames; ++t) {
    const std::size_t source = static_cast<std::size_t>((t + r.below(3)) % e.frames);
    std::copy_n(&e.logits[source * columns], columns, &run_spec.logits[static_cast<std::size_t>(t) * columns]);
  }
  run_spec.beam = 16;
  run_spec.beam_threshold = -25.0;
  run_spec.token_threshold = -10.0;
  run_spec.hotwords = {"the", "king", "lord", "and", "said", "god", "people", "house", "day", "land"};
  run_spec.hotword_weight = 3.0;
  const auto start = std::chrono::steady_clock::now();
  const std::string out = run(lib, d, run_spec);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("frames %d model %s: %.2f s, peak resident %ld kB, result hash %016" PRIx64 "\n", frames,
              model.c_str(), s, usage.ru_maxrss, fnv(0xcbf29ce484222325ULL, out));
  lib.free_decoder(d);
  return 0;
}

// One decode of the wav2vec2 emission for profiling (every column tried,
// beam threshold -25).
int profile(const Library& lib, int beam, std::string model, const std::string& ocr_dir,
            std::size_t max_lines) {
  const bool closed = model.compare(0, 7, "closed:") == 0;
  if (closed) model = model.substr(7);
  std::vector<Workload> workloads = search_workloads(ocr_dir);
  Workload& w = workloads.back();
  if (w.decodes.size() > max_lines) w.decodes.resize(max_lines);
  DecoderSetup setup;
  setup.labels = w.labels;
  if (ocr_dir.empty() && model == "none") setup.labels = wav2vec2().labels;
  if (model != "none") {
    setup.model = data("lm/" + model);
    setup.word_bonus = 1.5;
    setup.closed = closed;
  }
  std::string error;
  quarn_decoder* d = build(lib, setup, &error);
  if (d == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (DecodeSpec& job : w.decodes) {
    job.beam = beam;
    job.beam_threshold = -25.0;
    job.token_threshold = -std::numeric_limits<double>::infinity();
    hash = fnv(hash, run(lib, d, job));
  }
  std::printf("result hash %016" PRIx64 "\n", hash);
  lib.free_decoder(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "check") == 0) {
    Library old_lib(argv[2]), new_lib(argv[3]);
    const int cases = argc > 4 ? std::atoi(argv[4]) : 2000;
    const uint64_t first = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
    return check(old_lib, new_lib, cases, first);
  }
  if (argc >= 4 && std::strcmp(argv[1], "confidences") == 0) {
    Library old_lib(argv[2]), new_lib(argv[3]);
    old_lib.ask_confidences(true);
    new_lib.ask_confidences(true);
    const int cases = argc > 4 ? std::atoi(argv[4]) : 2000;
    const uint64_t first = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
    return check(old_lib, new_lib, cases, first);
  }
  if (argc >= 4 && std::strcmp(argv[1], "ratio") == 0) {
    Library old_lib(argv[2]), new_lib(argv[3]);
    return ratio(old_lib, new_lib, argc > 4 ? std::atoi(argv[4]) : 11);
  }
  if (argc >= 4 && std::strcmp(argv[1], "search") == 0) {
    Library old_lib(argv[2]), new_lib(argv[3]);
    const double all = -std::numeric_limits<double>::infinity();
    return search(old_lib, new_lib, argc > 4 ? std::atoi(argv[4]) : 5, argc > 5 ? argv[5] : "",
                  argc > 6 ? std::atoi(argv[6]) : 64, argc > 7 ? std::atof(argv[7]) : -25.0,
                  argc > 8 ? std::atof(argv[8]) : all);
  }
  if (argc >= 6 && std::strcmp(argv[1], "settings") == 0) {
    Library lib(argv[2]);
    return settings(lib, argv[3], std::atoi(argv[4]), std::vector<std::string>(argv + 5, argv + argc));
  }
  if (argc >= 4 && std::strcmp(argv[1], "memory") == 0) {
    Library lib(argv[2]);
    return memory(lib, std::atoi(argv[3]), argc > 4 ? argv[4] : "none");
  }
  if (argc >= 4 && (std::strcmp(argv[1], "profile") == 0 ||
                    std::strcmp(argv[1], "profile-confidences") == 0)) {
    Library lib(argv[2]);
    if (argv[1][7] != '\0') lib.ask_confidences(false);
    return profile(lib, std::atoi(argv[3]), argc > 4 ? argv[4] : "none", argc > 5 ? argv[5] : "",
                   argc > 6 ? static_cast<std::size_t>(std::atoi(argv[6])) : SIZE_MAX);
  }
  std::fprintf(stderr,
               "usage: compare_builds check OLD.so NEW.so [cases [first_seed]]\n"
               "       compare_builds confidences OLD.so NEW.so [cases [first_seed]]\n"
               "       compare_builds ratio OLD.so NEW.so [rounds]\n"
               "       compare_builds search OLD.so NEW.so [rounds [ocr_dir [beam [beam_threshold [token_threshold]]]]]\n"
               "       compare_builds settings LIB.so OCR_DIR ROUNDS BEAM:BEAM_THRESHOLD:TOKEN_THRESHOLD...\n"
               "       compare_builds memory LIB.so FRAMES [model|none]\n"
               "       compare_builds profile[-confidences] LIB.so BEAM [model|closed:model|none [ocr_dir [lines]]]\n");
  return 2;
}
