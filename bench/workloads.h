// Seeded synthetic decoder inputs that look like a trained recogniser's
// output: natural word sequences (taken from the shared sentence corpus, so
// a language model sees real text) spelled into a per-frame label path with
// repeats and blank runs, each frame a peaky log-softmax distribution with a
// few confusable competitors.  Everything is a pure function of the seed, so
// every run and every machine decodes the same matrices.
#ifndef QUARN_BENCH_WORKLOADS_H_
#define QUARN_BENCH_WORKLOADS_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "beam_search/decoder.h"
#include "language_model/language_model.h"

namespace quarn_bench {

// splitmix64: tiny, fast and the same on every platform (the standard
// distributions are not).
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  uint32_t below(uint32_t n) {
    return static_cast<uint32_t>((next() >> 32) * n >> 32);
  }
  // Uniform in [lo, hi).
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1.0p-53;
  }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }

 private:
  uint64_t state_;
};

inline std::string shared_data(const std::string& relative) {
  return std::string(QUARN_SHARED_DATA) + "/" + relative;
}

inline const char* kMarker = "\xE2\x96\x81";  // U+2581, starts a word

// The sentences of kenlm-scores/sentences_corpus.txt, as word lists, with
// words that hold anything but a-z and the apostrophe left out so every word
// can be spelled in the character vocabulary.
inline const std::vector<std::vector<std::string>>& corpus_sentences() {
  static const std::vector<std::vector<std::string>> sentences = [] {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(shared_data("kenlm-scores/sentences_corpus.txt"));
    if (!in) throw std::runtime_error("sentence corpus missing under " QUARN_SHARED_DATA);
    std::string line, word;
    while (std::getline(in, line)) {
      std::vector<std::string> words;
      std::istringstream split(line);
      while (split >> word) {
        const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || c == '\'';
        });
        if (plain) words.push_back(word);
      }
      if (!words.empty()) out.push_back(std::move(words));
    }
    return out;
  }();
  return sentences;
}

// Distinct corpus words, most frequent first (ties in byte order).
inline const std::vector<std::string>& corpus_words_by_frequency() {
  static const std::vector<std::string> words = [] {
    std::map<std::string, int> counts;
    for (const auto& sentence : corpus_sentences())
      for (const std::string& w : sentence) ++counts[w];
    std::vector<std::pair<int, std::string>> ranked;
    for (const auto& [w, n] : counts) ranked.emplace_back(-n, w);
    std::sort(ranked.begin(), ranked.end());
    std::vector<std::string> out;
    for (auto& entry : ranked) out.push_back(std::move(entry.second));
    return out;
  }();
  return words;
}

// A vocabulary plus how words are spelled in it.
struct Vocabulary {
  std::vector<std::string> labels;
  int blank = 0;
  int space = -1;  // the word delimiter column of a character vocabulary
  bool marker = false;
  std::map<std::string, int> column_of;  // label -> column
  // Columns an acoustic model tends to confuse with each column.
  std::vector<std::vector<int>> confusable;

  // The columns that spell `word`, marking its start (marker vocabulary) or
  // not (character vocabulary, which puts the delimiter between words).
  std::vector<int> spell(const std::string& word) const {
    std::vector<int> pieces;
    if (!marker) {
      for (char c : word) pieces.push_back(column_of.at(std::string(1, c)));
      return pieces;
    }
    // Greedy longest match: a word-start piece first, then continuations.
    std::size_t pos = 0;
    bool first = true;
    while (pos < word.size()) {
      for (std::size_t len = word.size() - pos; len > 0; --len) {
        const std::string piece =
            (first ? std::string(kMarker) : std::string()) + word.substr(pos, len);
        auto found = column_of.find(piece);
        if (found != column_of.end()) {
          pieces.push_back(found->second);
          pos += len;
          break;
        }
        if (len == 1) throw std::logic_error("unspellable word " + word);
      }
      first = false;
    }
    return pieces;
  }
};

// Blank, space, a-z and the apostrophe: 29 columns, the usual English
// character model.  Letters are confused with letters that sound or look
// alike.
inline Vocabulary char_vocabulary() {
  Vocabulary v;
  v.labels.push_back("");
  v.labels.push_back(" ");
  for (char c = 'a'; c <= 'z'; ++c) v.labels.emplace_back(1, c);
  v.labels.push_back("'");
  v.blank = 0;
  v.space = 1;
  for (std::size_t k = 0; k < v.labels.size(); ++k) v.column_of[v.labels[k]] = static_cast<int>(k);
  static const char* const kGroups[] = {"aeiou", "bpv", "dt", "fs", "gkcq",
                                        "mn",    "lr",  "wy", "xz", "hj'"};
  v.confusable.resize(v.labels.size());
  for (const char* group : kGroups) {
    for (const char* a = group; *a; ++a)
      for (const char* b = group; *b; ++b)
        if (*a != *b)
          v.confusable[v.column_of[std::string(1, *a)]].push_back(
              v.column_of[std::string(1, *b)]);
  }
  for (auto& others : v.confusable)
    if (others.empty()) others = {v.column_of["e"], v.column_of["a"]};
  return v;
}

// 1,000 columns: blank, the 26 letters and the apostrophe both word-initial
// ("▁a") and inside a word ("a"), the most frequent corpus words as whole
// pieces, and then frequent word endings, as a trained sentence-piece model
// would have them.  Pieces are confused with pieces of the same first letter.
inline Vocabulary marker_vocabulary(std::size_t size = 1000) {
  Vocabulary v;
  v.marker = true;
  auto add = [&v](const std::string& label) {
    if (v.column_of.count(label)) return;
    v.column_of[label] = static_cast<int>(v.labels.size());
    v.labels.push_back(label);
  };
  add("");
  std::string letters = "abcdefghijklmnopqrstuvwxyz'";
  for (char c : letters) add(std::string(kMarker) + c);
  for (char c : letters) add(std::string(1, c));
  const std::vector<std::string>& words = corpus_words_by_frequency();
  // Two thirds whole words, one third endings of two to four letters.
  const std::size_t whole_words = v.labels.size() + (size - v.labels.size()) * 2 / 3;
  for (std::size_t i = 0; i < words.size() && v.labels.size() < whole_words; ++i)
    if (words[i].size() > 1) add(std::string(kMarker) + words[i]);
  std::map<std::string, int> ending_counts;
  for (const auto& sentence : corpus_sentences())
    for (const std::string& w : sentence)
      for (std::size_t len = 2; len <= 4 && len < w.size(); ++len)
        ++ending_counts[w.substr(w.size() - len)];
  std::vector<std::pair<int, std::string>> endings;
  for (const auto& [e, n] : ending_counts) endings.emplace_back(-n, e);
  std::sort(endings.begin(), endings.end());
  for (std::size_t i = 0; i < endings.size() && v.labels.size() < size; ++i)
    add(endings[i].second);
  // Confusable: pieces sharing the first letter of their text.
  std::map<char, std::vector<int>> by_letter;
  auto text_start = [](const std::string& label) {
    return label.compare(0, 3, kMarker) == 0 ? label[3] : label[0];
  };
  for (std::size_t k = 1; k < v.labels.size(); ++k)
    by_letter[text_start(v.labels[k])].push_back(static_cast<int>(k));
  v.confusable.resize(v.labels.size());
  for (std::size_t k = 1; k < v.labels.size(); ++k) {
    for (int other : by_letter[text_start(v.labels[k])])
      if (other != static_cast<int>(k)) v.confusable[k].push_back(other);
  }
  return v;
}

// One utterance: a frame matrix of natural-log probabilities and the words
// it was spelled from.
struct Workload {
  std::vector<float> logits;
  int n_frames = 0;
  int n_columns = 0;
  std::vector<std::string> words;
};

// `n_frames` frames spelling consecutive corpus sentences from a seeded
// starting point.  Roughly 50 frames per second of speech: each label is
// held one or two frames (a repeat CTC collapses), followed by zero to three
// blank frames (at least one between equal labels); words in a character
// vocabulary are separated by the space column; there is silence at the
// start and now and then between sentences.
inline Workload make_workload(const Vocabulary& vocab, int n_frames, uint64_t seed) {
  Rng rng(seed);
  const auto& sentences = corpus_sentences();
  const int n_columns = static_cast<int>(vocab.labels.size());
  Workload w;
  w.n_frames = n_frames;
  w.n_columns = n_columns;

  // The target column of each frame.
  std::vector<int> path;
  path.reserve(static_cast<std::size_t>(n_frames));
  auto emit = [&](int column, int frames) {
    for (int i = 0; i < frames; ++i) path.push_back(column);
  };
  emit(vocab.blank, 2 + static_cast<int>(rng.below(8)));
  std::size_t sentence = rng.below(static_cast<uint32_t>(sentences.size()));
  int previous = -1;
  while (static_cast<int>(path.size()) < n_frames) {
    for (const std::string& word : sentences[sentence]) {
      if (vocab.space >= 0 && !w.words.empty()) {
        emit(vocab.space, 1 + static_cast<int>(rng.below(2)));
        previous = vocab.space;
      }
      for (int column : vocab.spell(word)) {
        if (column == previous || rng.chance(0.3)) emit(vocab.blank, 1);
        emit(column, 1 + static_cast<int>(rng.chance(0.35)));
        emit(vocab.blank, static_cast<int>(rng.below(3)));
        previous = column;
      }
      w.words.push_back(word);
    }
    if (rng.chance(0.3)) emit(vocab.blank, 5 + static_cast<int>(rng.below(20)));
    sentence = (sentence + 1) % sentences.size();
  }
  path.resize(static_cast<std::size_t>(n_frames));

  // Peaky frames, as real character models give them (their second best
  // column lies about 11 nats behind on average, their median column 20 to
  // 30): the target far ahead; one to three confusable labels (the next
  // label of the path among them on blank frames, as at label onsets) two to
  // nine nats behind, one frame in ten within a nat; the rest 12 to 28 behind.
  w.logits.resize(static_cast<std::size_t>(n_frames) * n_columns);
  std::vector<double> row(static_cast<std::size_t>(n_columns));
  for (int t = 0; t < n_frames; ++t) {
    for (double& x : row) x = -rng.uniform(12.0, 28.0);
    const int target = path[static_cast<std::size_t>(t)];
    const double top = 0.0;
    row[static_cast<std::size_t>(target)] = top;
    const int competitors = 1 + static_cast<int>(rng.below(3));
    for (int c = 0; c < competitors; ++c) {
      int other;
      if (target == vocab.blank) {
        const std::size_t ahead = std::min<std::size_t>(t + 1 + rng.below(3), path.size() - 1);
        other = path[ahead] != vocab.blank ? path[ahead] : 1 + static_cast<int>(rng.below(n_columns - 1));
      } else {
        const std::vector<int>& near = vocab.confusable[static_cast<std::size_t>(target)];
        other = c == 0 && rng.chance(0.5) ? vocab.blank
                                          : near[rng.below(static_cast<uint32_t>(near.size()))];
      }
      if (other == target) continue;
      const double gap = rng.chance(0.1) ? rng.uniform(0.0, 1.0) : rng.uniform(2.0, 9.0);
      row[static_cast<std::size_t>(other)] = std::max(row[static_cast<std::size_t>(other)], top - gap);
    }
    double max = row[0];
    for (double x : row) max = std::max(max, x);
    double sum = 0.0;
    for (double x : row) sum += std::exp(x - max);
    const double log_sum = max + std::log(sum);
    float* out = w.logits.data() + static_cast<std::size_t>(t) * n_columns;
    for (int k = 0; k < n_columns; ++k)
      out[k] = static_cast<float>(row[static_cast<std::size_t>(k)] - log_sum);
  }
  return w;
}

// `count` distinct hotwords: the first few are words of the workload (so
// some boosts fire), the rest corpus words from a seeded shuffle, every
// tenth a two-word phrase.
inline std::vector<std::string> make_hotwords(const Workload& workload, std::size_t count,
                                              uint64_t seed) {
  Rng rng(seed);
  std::vector<std::string> pool = corpus_words_by_frequency();
  for (std::size_t i = pool.size(); i > 1; --i)
    std::swap(pool[i - 1], pool[rng.below(static_cast<uint32_t>(i))]);
  std::set<std::string> chosen;
  std::vector<std::string> out;
  auto take = [&](const std::string& phrase) {
    if (out.size() < count && chosen.insert(phrase).second) out.push_back(phrase);
  };
  for (std::size_t i = 0; i < count / 2 && !workload.words.empty(); ++i) {
    const std::string& w = workload.words[rng.below(static_cast<uint32_t>(workload.words.size()))];
    if (w.size() > 3) take(w);
  }
  for (std::size_t i = 0; out.size() < count && i + 1 < pool.size(); ++i)
    take(i % 10 == 9 ? pool[i] + " " + pool[i + 1] : pool[i]);
  return out;
}

// The language-model options of every benchmark.
inline quarn::LanguageModelOptions bench_lm_options() {
  quarn::LanguageModelOptions o;
  o.lm_weight = 0.5;
  o.word_bonus = 1.5;
  o.unknown_word_score = -10.0;
  return o;
}

// A decoder over `vocab`, with the model lm/<model_file> when it is given.
inline std::unique_ptr<quarn::Decoder> make_decoder(const Vocabulary& vocab,
                                                    const std::string& model_file = "") {
  std::unique_ptr<quarn::LanguageModel> lm;
  if (!model_file.empty())
    lm = std::make_unique<quarn::LanguageModel>(shared_data("lm/" + model_file),
                                                std::vector<std::string>{}, false,
                                                bench_lm_options());
  return std::make_unique<quarn::Decoder>(quarn::Vocabulary(vocab.labels), std::move(lm));
}

}  // namespace quarn_bench

#endif  // QUARN_BENCH_WORKLOADS_H_
