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
//       scores, tiny and wide beams.  Prints a hash of all results; exits 1
//       at the first difference.
//   compare_builds ratio OLD.so NEW.so [rounds]
//       Decode time of the wav2vec2 emission (every column tried, beam
//       threshold -25) at beams 16, 64 and 128, without and with the Bible
//       3-gram model, old and new alternating; prints the median of the
//       per-round ratios new/old.
//   compare_builds profile LIB.so BEAM [model|none]
//       One decode of the wav2vec2 emission, as the ratio runs it, for
//       profiling one build.
//   compare_builds memory LIB.so FRAMES [model|none]
//       One decode of a long synthetic utterance (beam 16, token -10, 10
//       hotwords); prints the process's peak resident memory.
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
  if (setup.model.empty()) {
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
  quarn_result* result =
      lib.decode(decoder, d.logits.data(), d.frames, lib.n_columns(decoder), d.beam,
                 d.beam_threshold, d.token_threshold, d.prune_history, d.hotword_weight,
                 hot.empty() ? nullptr : hot.data(), static_cast<int>(hot.size()), err, sizeof err);
  if (result == nullptr) return std::string("error: ") + err;
  int n_beams = 0, n_pairs = 0, text_bytes = 0;
  lib.sizes(result, &n_beams, &n_pairs, &text_bytes);
  std::string texts(static_cast<std::size_t>(text_bytes), '\0');
  std::vector<int> counts(static_cast<std::size_t>(n_beams));
  std::vector<int> pairs(2 * static_cast<std::size_t>(n_pairs));
  std::vector<double> log_probs(static_cast<std::size_t>(n_beams));
  std::vector<double> scores(static_cast<std::size_t>(n_beams));
  lib.pack(result, &texts[0], counts.data(), pairs.data(), log_probs.data(), scores.data());
  lib.result_free(result);
  std::string out = texts;
  auto append = [&out](const void* p, std::size_t n) {
    out.append(static_cast<const char*>(p), n);
  };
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

int check(const Library& old_lib, const Library& new_lib, int cases, uint64_t first_seed) {
  const std::vector<std::string> small_models = {data("lm/test.arpa"), data("lm/tiny_3gram.arpa"),
                                                 data("lm/bible_small_2gram.arpa")};
  // The large model loads once per library, for one vocabulary.
  DecoderSetup bible;
  bible.labels = {"", " "};
  for (auto& l : letters("abcdefghijklmnopqrstuvwxyz'")) bible.labels.push_back(l);
  bible.model = data("lm/bible_3gram.arpa.gz");
  std::string error;
  quarn_decoder* bible_old = build(old_lib, bible, &error);
  quarn_decoder* bible_new = build(new_lib, bible, &error);
  if (bible_old == nullptr || bible_new == nullptr) {
    std::fprintf(stderr, "bible model: %s\n", error.c_str());
    return 2;
  }

  uint64_t hash = 0xcbf29ce484222325ULL;
  std::map<std::string, int> kinds;
  for (int c = 0; c < cases; ++c) {
    const uint64_t seed = first_seed + static_cast<uint64_t>(c);
    Random r{seed * 0x2545F4914F6CDD1DULL + 1};
    DecoderSetup setup;
    quarn_decoder* d_old;
    quarn_decoder* d_new;
    bool own = true;
    if (r.chance(10)) {
      setup = bible;
      d_old = bible_old;
      d_new = bible_new;
      own = false;
    } else {
      setup.labels = random_labels(r);
      if (r.chance(50)) {
        setup.model = r.pick(small_models);
        setup.word_list = r.chance(30);
        if (setup.word_list) setup.words = random_words(r, setup.labels, 20);
        setup.boundaries = r.chance(70);
        const double weights[] = {0.5, 1.0, 2.0, 0.0};
        setup.lm_weight = weights[r.below(4)];
        setup.word_bonus = static_cast<double>(r.below(5)) - 1.0;
        setup.unknown = r.chance(80) ? -10.0 : -1.0;
      }
      std::string e1, e2;
      d_old = build(old_lib, setup, &e1);
      d_new = build(new_lib, setup, &e2);
      if (e1 != e2) {
        std::printf("case %d: creation differs: '%s' vs '%s'\n", c, e1.c_str(), e2.c_str());
        return 1;
      }
      if (d_old == nullptr) {
        hash = fnv(hash, e1);
        continue;
      }
    }
    const int n_columns = old_lib.n_columns(d_old);
    const int decodes = 1 + r.below(3);
    for (int i = 0; i < decodes; ++i) {
      const DecodeSpec d = random_decode(r, n_columns, setup.labels);
      const std::string a = run(old_lib, d_old, d);
      const std::string b = run(new_lib, d_new, d);
      if (a != b) {
        std::printf("DIFFERENCE: seed %" PRIu64 " decode %d (labels %zu, model '%s', beam %d, "
                    "frames %d, history %d, hotwords %zu)\n",
                    seed, i, setup.labels.size(), setup.model.c_str(), d.beam, d.frames,
                    d.prune_history, d.hotwords.size());
        return 1;
      }
      hash = fnv(hash, a);
      ++kinds[setup.model.empty() ? "no model" : "model"];
    }
    if (own) {
      old_lib.free_decoder(d_old);
      new_lib.free_decoder(d_new);
    }
  }
  old_lib.free_decoder(bible_old);
  new_lib.free_decoder(bible_new);
  std::printf("identical: %d cases (%d decodes without a model, %d with); hash %016" PRIx64 "\n",
              cases, kinds["no model"], kinds["model"], hash);
  return 0;
}

using quarn_bench::Emission;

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
int profile(const Library& lib, int beam, const std::string& model) {
  Emission e = wav2vec2();
  DecoderSetup setup;
  setup.labels = e.labels;
  if (model != "none") {
    for (std::string& l : setup.labels)
      if (l.size() == 1) l[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(l[0])));
    setup.model = data("lm/" + model);
    setup.word_bonus = 1.5;
  }
  std::string error;
  quarn_decoder* d = build(lib, setup, &error);
  if (d == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  DecodeSpec run_spec;
  run_spec.frames = e.frames;
  run_spec.logits = e.logits;
  run_spec.beam = beam;
  run_spec.beam_threshold = -25.0;
  run_spec.token_threshold = -std::numeric_limits<double>::infinity();
  std::printf("result hash %016" PRIx64 "\n", fnv(0xcbf29ce484222325ULL, run(lib, d, run_spec)));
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
  if (argc >= 4 && std::strcmp(argv[1], "ratio") == 0) {
    Library old_lib(argv[2]), new_lib(argv[3]);
    return ratio(old_lib, new_lib, argc > 4 ? std::atoi(argv[4]) : 11);
  }
  if (argc >= 4 && std::strcmp(argv[1], "memory") == 0) {
    Library lib(argv[2]);
    return memory(lib, std::atoi(argv[3]), argc > 4 ? argv[4] : "none");
  }
  if (argc >= 4 && std::strcmp(argv[1], "profile") == 0) {
    Library lib(argv[2]);
    return profile(lib, std::atoi(argv[3]), argc > 4 ? argv[4] : "none");
  }
  std::fprintf(stderr,
               "usage: compare_builds check OLD.so NEW.so [cases [first_seed]]\n"
               "       compare_builds ratio OLD.so NEW.so [rounds]\n"
               "       compare_builds memory LIB.so FRAMES [model|none]\n"
               "       compare_builds profile LIB.so BEAM [model|none]\n");
  return 2;
}
