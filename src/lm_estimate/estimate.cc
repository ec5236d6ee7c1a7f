// Modified Kneser-Ney estimation as lmplz does it, step by step: count the
// n-grams of the padded sentences, turn lower-order counts into adjusted
// counts (distinct left extensions), compute discounts per order, the
// uninterpolated probabilities and interpolation weights per context, then
// interpolate each order with the next lower one.  Every arithmetic step is
// done in lmplz's precision and order (mostly float), because the ARPA text
// prints floats in their shortest form and a one-ulp difference shows.
#include "lm_estimate/lm_estimate.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <sstream>

#include "ngram/number.h"

namespace quarn {
namespace lm_estimate {
namespace {

constexpr uint32_t kUnk = 0;
constexpr uint32_t kBos = 1;
constexpr uint32_t kEos = 2;

// lmplz's word delimiters; '\n' also ends the sentence.
inline bool is_delimiter(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0';
}

inline uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// n is at most kMaxOrder: plain loops beat library calls here.
inline bool words_equal(const uint32_t* a, const uint32_t* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline uint64_t hash_words(const uint32_t* w, int n) {
  uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < n; ++i) h = (h ^ w[i]) * 0x100000001b3ULL + (h >> 29);
  return mix(h);
}

inline uint64_t hash_text(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return mix(h);
}

// Word -> id, ids given in order of first appearance after the three
// special words.
class Vocabulary {
 public:
  Vocabulary() : slots_(1024, 0), tags_(1024, 0) {
    insert("<unk>");
    insert("<s>");
    insert("</s>");
  }

  uint32_t find_or_insert(std::string_view word) {
    const uint64_t h = hash_text(word);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    uint64_t mask = slots_.size() - 1;
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t s = slots_[i];
      if (s == 0) break;
      // The hash's high half first: a word is compared only when it
      // almost surely matches.
      if (tags_[i] == tag && same_text(words_[s - 1], word)) return s - 1;
    }
    return insert(word);
  }

  // The id of `word`, or kUnk when it is not a corpus word.
  uint32_t find(std::string_view word) const {
    uint64_t mask = slots_.size() - 1;
    for (uint64_t i = hash_text(word) & mask;; i = (i + 1) & mask) {
      uint32_t s = slots_[i];
      if (s == 0) return kUnk;
      if (words_[s - 1] == word) return s - 1;
    }
  }

  std::size_t size() const { return words_.size(); }
  std::vector<std::string_view>& words() { return words_; }

 private:
  uint32_t insert(std::string_view word) {
    if ((words_.size() + 1) * 2 > slots_.size()) grow();
    uint32_t id = static_cast<uint32_t>(words_.size());
    words_.push_back(word);
    place(id);
    return id;
  }
  static bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  void place(uint32_t id) {
    uint64_t mask = slots_.size() - 1;
    const uint64_t h = hash_text(words_[id]);
    uint64_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = id + 1;
    tags_[i] = static_cast<uint32_t>(h >> 32);
  }
  void grow() {
    slots_.assign(slots_.size() * 2, 0);
    tags_.assign(slots_.size(), 0);
    for (uint32_t id = 0; id < words_.size(); ++id) place(id);
  }

  std::vector<std::string_view> words_;
  std::vector<uint32_t> slots_;  // id + 1, 0 empty
  std::vector<uint32_t> tags_;   // high half of the word's hash
};

// Open-addressing index over n-word keys kept in an external flat array
// (`n` ids per entry); stores entry numbers.
class GramIndex {
 public:
  explicit GramIndex(int n) : n_(n) {}

  // Entry number of `key` in `keys`, or -1.
  int64_t find(const uint32_t* key, const std::vector<uint32_t>& keys) const {
    uint64_t mask = slots_.size() - 1;
    for (uint64_t i = hash_words(key, n_) & mask;; i = (i + 1) & mask) {
      uint32_t s = slots_[i];
      if (s == 0) return -1;
      if (words_equal(&keys[static_cast<std::size_t>(s - 1) * n_], key, n_)) {
        return s - 1;
      }
    }
  }

  // Indexes entries 0..entries-1 of `keys`.
  void build(const std::vector<uint32_t>& keys, uint32_t entries) {
    std::size_t size = 1024;
    while (size * 2 < static_cast<std::size_t>(entries) * 3) size *= 2;
    slots_.assign(size, 0);
    for (uint32_t e = 0; e < entries; ++e) place(&keys[static_cast<std::size_t>(e) * n_], e);
  }

 private:
  void place(const uint32_t* key, uint32_t e) {
    uint64_t mask = slots_.size() - 1;
    uint64_t i = hash_words(key, n_) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = e + 1;
  }

  int n_;
  std::vector<uint32_t> slots_;  // entry + 1, 0 empty
};

// One order's n-grams during estimation, in suffix order (last word first,
// lmplz's order for the ARPA file) except for unigrams, which are in id
// order (the same thing).
struct Table {
  int n = 0;
  std::vector<uint32_t> words;
  std::vector<uint64_t> count;   // adjusted count (raw at the highest order
                                 // and for n-grams starting with <s>)
  std::vector<uint64_t> actual;  // raw count, for pruning
  std::vector<uint8_t> marked;   // pruned
  // lmplz counts the last n-gram of each order still open when its walk
  // over the highest order ends under its raw count, not its adjusted
  // count, in the statistics the discounts come from (the n-gram keeps its
  // adjusted count).  The discounts must be the same, so this is kept.
  bool last_counted_raw = false;
  std::size_t size() const { return count.size(); }
  const uint32_t* at(std::size_t i) const { return &words[i * n]; }
};

struct Discount {
  float amount[4];
  float get(uint64_t count) const { return amount[std::min<uint64_t>(count, 3)]; }
  float apply(uint64_t count) const { return static_cast<float>(count) - get(count); }
};

std::string float_text(float value) {
  char buf[ngram::kShortestBufferSize];
  char* end = ngram::format_shortest(value, true, buf);
  return std::string(buf, end);
}

std::vector<uint64_t> full_thresholds(const EstimateOptions& options) {
  std::vector<uint64_t> t = options.prune;
  if (t.empty()) t.assign(static_cast<std::size_t>(options.order), 0);
  t.resize(static_cast<std::size_t>(options.order), t.back());
  return t;
}

// Suffix order: last word first, then towards the front.
struct SuffixLess {
  const uint32_t* base;
  int n;
  bool operator()(uint32_t a, uint32_t b) const {
    const uint32_t* x = base + static_cast<std::size_t>(a) * n;
    const uint32_t* y = base + static_cast<std::size_t>(b) * n;
    for (int i = n - 1; i > 0; --i) {
      if (x[i] != y[i]) return x[i] < y[i];
    }
    return x[0] < y[0];
  }
};

// The counts of the highest-order n-grams while the corpus is read: the
// words live in the slot beside the count, so that a lookup (one per word
// of the corpus) touches one cache line.
class GramCounter {
 public:
  explicit GramCounter(int n) : n_(n), slots_(256) {}

  void add(const uint32_t* key, uint64_t amount) { add(key, hash_words(key, n_), amount); }

  // Starts loading the slot of a key about to be added.
  void prefetch(uint64_t hash) const {
    __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }

  // `hash` is hash_words(key, n).
  void add(const uint32_t* key, uint64_t hash, uint64_t amount) {
    if ((used_ + 1) * 10 > slots_.size() * 7) grow();
    Slot& s = find(key, hash);
    if (s.w[0] == kEmpty) {
      for (int i = 0; i < n_; ++i) s.w[i] = key[i];
      s.count = 0;
      ++used_;
    }
    s.count += amount;
  }

  // Moves the n-grams and counts out, in no particular order.
  void take(std::vector<uint32_t>& words, std::vector<uint64_t>& counts) {
    words.reserve(used_ * n_);
    counts.reserve(used_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const Slot& s = slots_[i];
      if (s.w[0] == kEmpty) continue;
      for (int j = 0; j < n_; ++j) words.push_back(s.w[j]);
      counts.push_back(s.count);
    }
    slots_ = Slots(0);
    used_ = 0;
  }

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  struct Slot {
    uint32_t w[kMaxOrder];
    uint64_t count;
  };
  // The slots, in memory asked to be backed by huge pages when large: the
  // lookups are random over tens of megabytes, and small pages cost a TLB
  // miss and, the first time, a page fault each.
  class Slots {
   public:
    explicit Slots(std::size_t size) : size_(size) {
      if (size == 0) return;
      constexpr std::size_t kHuge = std::size_t{2} << 20;
      const bool huge = size * sizeof(Slot) >= 2 * kHuge;
      const std::size_t align = huge ? kHuge : 64;
      const std::size_t bytes = (size * sizeof(Slot) + align - 1) / align * align;
      data_ = static_cast<Slot*>(std::aligned_alloc(align, bytes));
      if (data_ == nullptr) throw std::bad_alloc();
      if (huge) madvise(data_, bytes, MADV_HUGEPAGE);  // advice: failure changes nothing
      for (std::size_t i = 0; i < size; ++i) data_[i].w[0] = kEmpty;
    }
    Slots(Slots&& o) noexcept : data_(o.data_), size_(o.size_) {
      o.data_ = nullptr;
      o.size_ = 0;
    }
    Slots& operator=(Slots&& o) noexcept {
      std::swap(data_, o.data_);
      std::swap(size_, o.size_);
      return *this;
    }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
    ~Slots() { std::free(data_); }
    Slot& operator[](std::size_t i) { return data_[i]; }
    const Slot& operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return size_; }

   private:
    Slot* data_ = nullptr;
    std::size_t size_ = 0;
  };

  Slot& find(const uint32_t* key, uint64_t hash) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.w[0] == kEmpty || words_equal(s.w, key, n_)) return s;
    }
  }
  void grow() {
    Slots old(slots_.size() * 2);
    std::swap(old, slots_);
    for (std::size_t i = 0; i < old.size(); ++i) {
      const Slot& s = old[i];
      if (s.w[0] != kEmpty) find(s.w, hash_words(s.w, n_)) = s;
    }
  }

  int n_;
  Slots slots_;
  std::size_t used_ = 0;
};

// Reads the corpus and counts its highest-order n-grams.  Every sentence is
// preceded by order-1 <s> and followed by </s>, the last line too when the
// text does not end in a newline (unless that line holds no word).  (lmplz gives that line no </s>, and its
// last n-grams then extend nothing yet take back-off weights in turn, which
// shifts every later weight of the order: a wrong model, so such a text is
// read as if its newline were there.)
void count_corpus(std::string_view text, const EstimateOptions& options, Vocabulary& vocab,
                  Table& full, uint64_t& tokens, std::vector<std::string>& warnings) {
  const int n = options.order;
  full.n = n;
  GramCounter counter(n);
  bool warned = false;
  // A sentence's ids after order-1 <s>: its n-grams are hashed and their
  // slots prefetched all before they are counted, so that the cache misses
  // of the counting table overlap.
  std::vector<uint32_t> sentence;
  std::vector<uint64_t> hashes;
  auto add = [&](uint32_t word) { sentence.push_back(word); };
  auto count_sentence = [&]() {
    const std::size_t grams = sentence.size() - static_cast<std::size_t>(n - 1);
    hashes.resize(grams);
    for (std::size_t i = 0; i < grams; ++i) {
      hashes[i] = hash_words(&sentence[i], n);
      counter.prefetch(hashes[i]);
    }
    for (std::size_t i = 0; i < grams; ++i) counter.add(&sentence[i], hashes[i], 1);
  };
  if (n == 1) {
    // Unigram counting has no history to carry <unk> and <s>; they are
    // listed with count 0.
    uint32_t specials[2] = {kUnk, kBos};
    for (uint32_t& s : specials) counter.add(&s, 0);
  }
  tokens = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end) {
    sentence.assign(static_cast<std::size_t>(n - 1), kBos);
    bool ended = false;
    while (p != end) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '\n') {
        ended = true;
        ++p;
        break;
      }
      if (is_delimiter(c)) {
        ++p;
        continue;
      }
      const char* start = p;
      while (p != end && !is_delimiter(static_cast<unsigned char>(*p))) ++p;
      std::string_view word(start, static_cast<std::size_t>(p - start));
      uint32_t id = vocab.find_or_insert(word);
      if (id <= kEos) {
        if (!options.skip_symbols) {
          throw EstimateError("Special word " + std::string(word) +
                              " is not allowed in the corpus.  Pass --skip_symbols to "
                              "read <s>, </s> and <unk> as whitespace.");
        }
        if (!warned) {
          warnings.push_back(std::string(word) +
                             " appears in the input.  All instances of <s>, </s>, and "
                             "<unk> are read as whitespace.");
          warned = true;
        }
        continue;
      }
      add(id);
      ++tokens;
    }
    if (!ended && sentence.size() == static_cast<std::size_t>(n - 1)) break;  // blanks after the last newline
    add(kEos);
    count_sentence();
  }
  if (tokens == 0) throw EstimateError("the corpus has no words");
  counter.take(full.words, full.count);
}

// Sorts a table's entries (words and counts only) into suffix order.
void sort_suffix(Table& t, std::size_t vocab_size) {
  std::vector<uint32_t> perm(t.size());
  int bits = 1;
  while (bits < 32 && (uint64_t{1} << bits) < vocab_size) ++bits;
  if (bits * t.n <= 128) {
    // The words packed into one integer, last word highest, compare in
    // suffix order: a flat sort instead of chasing the word array.
    struct Packed {
      unsigned __int128 key;
      uint32_t index;
    };
    std::vector<Packed> packed(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
      const uint32_t* w = t.at(i);
      unsigned __int128 k = 0;
      for (int j = t.n - 1; j >= 0; --j) k = (k << bits) | w[j];
      packed[i] = Packed{k, static_cast<uint32_t>(i)};
    }
    std::sort(packed.begin(), packed.end(),
              [](const Packed& a, const Packed& b) { return a.key < b.key; });
    for (std::size_t i = 0; i < t.size(); ++i) perm[i] = packed[i].index;
  } else {
    std::iota(perm.begin(), perm.end(), 0u);
    std::sort(perm.begin(), perm.end(), SuffixLess{t.words.data(), t.n});
  }
  std::vector<uint32_t> words(t.words.size());
  std::vector<uint64_t> count(t.size());
  for (std::size_t i = 0; i < perm.size(); ++i) {
    const uint32_t* from = t.at(perm[i]);
    for (int j = 0; j < t.n; ++j) words[i * t.n + j] = from[j];
    count[i] = t.count[perm[i]];
  }
  t.words.swap(words);
  t.count.swap(count);
}

void append(Table& t, const uint32_t* w, uint64_t count, uint64_t actual) {
  for (int j = 0; j < t.n; ++j) t.words.push_back(w[j]);
  t.count.push_back(count);
  t.actual.push_back(actual);
}

// From the sorted highest-order counts, the tables of every order: an
// n-gram below the highest order counts the distinct words seen before it
// (its adjusted count), except that one starting with <s> keeps its raw
// count; highest-order n-grams with <s> after the first word (padding) are
// dropped.  Lower orders come out in suffix order because suffixes of
// suffix-sorted n-grams are sorted.
std::vector<Table> adjust_counts(const Table& full) {
  const int n = full.n;
  std::vector<Table> tables(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) tables[k].n = k + 1;
  if (n == 1) {
    tables[0].words = full.words;
    tables[0].count = full.count;
    tables[0].actual = full.count;
    return tables;
  }
  // <unk> and <s> lead the unigrams; <s> is never pruned.
  const uint32_t unk = kUnk, bos = kBos;
  append(tables[0], &unk, 0, 0);
  append(tables[0], &bos, 0, std::numeric_limits<uint64_t>::max());
  std::vector<std::size_t> open(static_cast<std::size_t>(n), 0);  // open[k]: k-gram index
  Table& top = tables[n - 1];
  for (std::size_t e = 0; e < full.size(); ++e) {
    const uint32_t* g = full.at(e);
    const uint64_t c = full.count[e];
    int same = 0;
    if (e != 0) {
      const uint32_t* prev = full.at(e - 1);
      while (same < n - 1 && prev[n - 1 - same] == g[n - 1 - same]) ++same;
    }
    for (int k = 1; k <= same; ++k) tables[k - 1].actual[open[k]] += c;
    if (same != 0) ++tables[same - 1].count[open[same]];
    for (int k = same + 1; k <= n - 1; ++k) {
      const uint32_t* suffix = g + (n - k);
      Table& t = tables[k - 1];
      open[k] = t.size();
      if (suffix[0] == kBos) {
        append(t, suffix, c, c);
        break;
      }
      append(t, suffix, 1, c);
    }
    if (g[1] != kBos) append(top, g, c, c);
  }
  // The orders the last n-gram's walk reached are the ones left open.
  const uint32_t* last = full.at(full.size() - 1);
  for (int k = 1; k <= n - 1; ++k) {
    tables[k - 1].last_counted_raw = true;
    if (last[n - k] == kBos) break;
  }
  return tables;
}

void mark_pruned(std::vector<Table>& tables, const std::vector<uint64_t>& thresholds,
                 const std::vector<bool>& prune_words) {
  const int n = static_cast<int>(tables.size());
  for (int k = 1; k <= n; ++k) {
    Table& t = tables[k - 1];
    t.marked.assign(t.size(), 0);
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (k == 1 && (n == 1 ? t.words[i] <= kEos : t.words[i] == kUnk)) continue;
      uint64_t basis = k == n ? t.count[i] : t.actual[i];
      bool m = basis <= thresholds[k - 1];
      if (!m && !prune_words.empty()) {
        const uint32_t* w = t.at(i);
        for (int j = 0; j < k; ++j) {
          if (prune_words[w[j]]) {
            m = true;
            break;
          }
        }
      }
      t.marked[i] = m;
    }
  }
}

std::vector<Discount> compute_discounts(const std::vector<Table>& tables,
                                        const EstimateOptions& options,
                                        std::vector<std::string>& warnings) {
  std::vector<Discount> discounts;
  for (std::size_t k = 0; k < tables.size(); ++k) {
    uint64_t s[5] = {0, 0, 0, 0, 0};
    const Table& t = tables[k];
    for (uint64_t c : t.count) {
      if (c < 5) ++s[c];
    }
    if (t.last_counted_raw && t.size() != 0) {
      const uint64_t adjusted = t.count.back(), raw = t.actual.back();
      if (adjusted < 5) --s[adjusted];
      if (raw < 5) ++s[raw];
    }
    Discount d;
    std::string problem;
    for (unsigned j = 1; j < 4 && problem.empty(); ++j) {
      if (s[j] == 0) {
        problem = "Could not calculate Kneser-Ney discounts for " + std::to_string(k + 1) +
                  "-grams with adjusted count " + std::to_string(j + 1) +
                  " because we didn't observe any " + std::to_string(k + 1) +
                  "-grams with adjusted count " + std::to_string(j) +
                  "; Is this small or artificial data?  Try deduplicating the input.  To "
                  "override this error for e.g. a class-based model, rerun with "
                  "--discount_fallback";
      }
    }
    if (problem.empty()) {
      // Chen and Goodman's estimate, in lmplz's precision.
      d.amount[0] = 0.0f;
      float y = static_cast<float>(s[1]) /
                static_cast<float>(static_cast<double>(s[1]) + 2.0 * static_cast<double>(s[2]));
      for (unsigned j = 1; j < 4; ++j) {
        d.amount[j] = static_cast<float>(j) - static_cast<float>(j + 1) * y *
                                                  static_cast<float>(s[j + 1]) /
                                                  static_cast<float>(s[j]);
        if (d.amount[j] < 0.0f || d.amount[j] > static_cast<float>(j)) {
          problem = "ERROR: " + std::to_string(k + 1) +
                    "-gram discount out of range for adjusted count " + std::to_string(j) +
                    ": " + float_text(d.amount[j]) +
                    ".  This means modified Kneser-Ney smoothing thinks something is weird "
                    "about your data.  To override this error for e.g. a class-based model, "
                    "rerun with --discount_fallback";
          break;
        }
      }
    }
    if (!problem.empty()) {
      if (!options.discount_fallback) throw EstimateError(problem);
      d.amount[0] = 0.0f;
      for (int j = 0; j < 3; ++j) d.amount[j + 1] = options.fallback[j];
      warnings.push_back("substituting fallback discounts for " + std::to_string(k + 1) +
                         "-grams: D1=" + float_text(d.amount[1]) +
                         " D2=" + float_text(d.amount[2]) + " D3+=" + float_text(d.amount[3]));
    }
    discounts.push_back(d);
  }
  return discounts;
}

// Interpolation weight and denominator of one context.
struct ContextSums {
  uint64_t denominator = 0;
  uint64_t normalizer = 0;  // counts of pruned extensions
  uint64_t counts[4] = {0, 0, 0, 0};

  void add(uint64_t count, bool marked) {
    denominator += count;
    const uint64_t cutoff = marked ? 0 : count;
    normalizer += count - cutoff;
    if (cutoff > 0) ++counts[std::min<uint64_t>(cutoff, 3)];
  }
  float gamma(const Discount& d) const {
    float g = 0.0f;
    for (unsigned i = 1; i <= 3; ++i) g += d.get(i) * static_cast<float>(counts[i]);
    g += static_cast<float>(normalizer);
    g /= static_cast<float>(denominator);
    return g;
  }
};

struct ContextWeight {
  float gamma;
  float denominator;  // 0: no extension, not a context
};

bool suffix_equal(const uint32_t* lower, const uint32_t* higher, int lower_n) {
  return words_equal(lower, higher + 1, lower_n);
}

// With a vocabulary limit (options.limit_vocab): true for every word to
// prune, that is every word not listed and not <unk>, <s> or </s>; empty
// without a limit.
std::vector<bool> words_outside_limit(const EstimateOptions& options, const Vocabulary& vocab) {
  std::vector<bool> prune_words;
  if (!options.limit_vocab) return prune_words;
  prune_words.assign(vocab.size(), true);
  const char* p = options.limit_vocab_text.data();
  const char* end = p + options.limit_vocab_text.size();
  while (p != end) {
    if (is_delimiter(static_cast<unsigned char>(*p))) {
      ++p;
      continue;
    }
    const char* start = p;
    while (p != end && !is_delimiter(static_cast<unsigned char>(*p))) ++p;
    prune_words[vocab.find(std::string_view(start, static_cast<std::size_t>(p - start)))] = false;
  }
  prune_words[kUnk] = prune_words[kBos] = prune_words[kEos] = false;
  return prune_words;
}

// Every n-gram's context (its first n-1 words) among the next lower
// order's entries, and each such entry's weight as a context: sums are
// gathered one order at a time and reduced to floats at once.
struct Contexts {
  // weights[k - 2][c]: entry c of order k - 1 as a context of order k.
  std::vector<std::vector<ContextWeight>> weights;
  // context_of[k - 1][i]: the context of entry i of order k.
  std::vector<std::vector<uint32_t>> context_of;

  Contexts(const std::vector<Table>& tables, const std::vector<Discount>& discounts, int n)
      : weights(static_cast<std::size_t>(n)), context_of(static_cast<std::size_t>(n)) {
    for (int k = 2; k <= n; ++k) {
      const Table& lower = tables[k - 2];
      const Table& t = tables[k - 1];
      GramIndex index(k - 1);
      index.build(lower.words, static_cast<uint32_t>(lower.size()));
      std::vector<ContextSums> s(lower.size());
      std::vector<uint32_t>& ctx = context_of[k - 1];
      ctx.resize(t.size());
      for (std::size_t i = 0; i < t.size(); ++i) {
        int64_t c = index.find(t.at(i), lower.words);
        if (c < 0) throw EstimateError("internal error: an n-gram's context is missing");
        ctx[i] = static_cast<uint32_t>(c);
        s[static_cast<std::size_t>(c)].add(t.count[i], t.marked[i]);
      }
      std::vector<ContextWeight>& w = weights[k - 2];
      w.resize(lower.size());
      for (std::size_t c = 0; c < lower.size(); ++c) {
        w[c].denominator = static_cast<float>(s[c].denominator);
        w[c].gamma = s[c].denominator != 0 ? s[c].gamma(discounts[k - 1]) : 0.0f;
      }
    }
  }
};

// The interpolated probabilities and backoffs of the orders, one after
// another from the unigrams, each order's probabilities feeding the next.
class Interpolation {
 public:
  Interpolation(const EstimateOptions& options, const std::vector<uint64_t>& thresholds,
                const std::vector<Discount>& discounts, std::vector<Table>& tables)
      : options_(options),
        thresholds_(thresholds),
        discounts_(discounts),
        tables_(tables),
        n_(options.order),
        contexts_(tables, discounts, options.order) {
    // The context sums of the unigrams: the empty context's.
    for (std::size_t i = 0; i < tables[0].size(); ++i) {
      unigram_sums_.add(tables[0].count[i], tables[0].marked[i]);
    }
    uint64_t unigrams_kept = 0;
    for (uint8_t m : tables[0].marked) unigrams_kept += !m;
    // Uniform over the kept unigrams but <s>.
    uniform_ = static_cast<float>(1.0 / static_cast<float>(unigrams_kept - 1));
  }

  // Writes order k's kept entries into `out`; the lower orders are done,
  // their kept words in `lower_words` (null for the unigrams).
  void order(int k, OrderEntries& out, const std::vector<uint32_t>* lower_words) {
    Table& t = tables_[k - 1];
    const Discount& d = discounts_[k - 1];
    const bool any_marked =
        std::find(t.marked.begin(), t.marked.end(), uint8_t{1}) != t.marked.end();
    probs_.clear();
    std::size_t j = 0;  // position among the lower order's kept entries
    const bool matched_backoffs = k < n_ && (options_.limit_vocab || thresholds_[k] > 0);
    std::size_t next_context = 0;  // in this order's entries as contexts
    const float unigram_gamma = unigram_sums_.gamma(d);
    const float unigram_denominator = static_cast<float>(unigram_sums_.denominator);
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t.marked[i]) continue;
      const uint32_t* w = t.at(i);
      float prob, gamma, lower;
      if (k == 1) {
        lower = uniform_;
        unigram(w[0], d, t.count[i], unigram_denominator, unigram_gamma, &prob, &gamma);
      } else {
        const ContextWeight& cw = contexts_.weights[k - 2][contexts_.context_of[k - 1][i]];
        prob = d.apply(t.count[i]) / cw.denominator;
        gamma = cw.gamma;
        j = suffix_position(*lower_words, j, w, k);
        lower = lower_probs_[j];
      }
      const float p = prob + gamma * lower;
      probs_.push_back(p);
      if (any_marked) {
        for (int m = 0; m < k; ++m) out.words.push_back(w[m]);
      }
      out.log_prob.push_back(std::min(0.0f, std::log10(p)));
      if (k < n_) {
        const float backoff = next_backoff(contexts_.weights[k - 1], i, w[k - 1],
                                           matched_backoffs, &next_context);
        out.log_backoff.push_back(std::log10(backoff));
      }
    }
    lower_probs_.swap(probs_);
    // What this order needed is done with; its kept words are the output's.
    if (!any_marked) out.words.swap(t.words);
    t = Table();
    std::vector<uint32_t>().swap(contexts_.context_of[k - 1]);
    if (k >= 2) std::vector<ContextWeight>().swap(contexts_.weights[k - 2]);
  }

 private:
  // A unigram's probability and interpolation weight: <unk> takes the
  // discounted mass, <s> probability one (so that it can be scored as part
  // of a sentence without changing its probability), any other word its
  // discounted count over the total.
  void unigram(uint32_t word, const Discount& d, uint64_t count, float unigram_denominator,
               float unigram_gamma, float* prob, float* gamma) const {
    if (word == kUnk) {
      *prob = options_.interpolate_unigrams ? 0.0f : unigram_gamma;
      *gamma = options_.interpolate_unigrams ? unigram_gamma : 0.0f;
    } else if (word == kBos) {
      *prob = 1.0f;
      *gamma = 0.0f;
    } else {
      *prob = d.apply(count) / unigram_denominator;
      *gamma = options_.interpolate_unigrams ? unigram_gamma : 0.0f;
    }
  }

  // The position, from `j` on, of the lower order's kept entry that is the
  // suffix of the k-gram `w`.
  std::size_t suffix_position(const std::vector<uint32_t>& lower_words, std::size_t j,
                              const uint32_t* w, int k) const {
    const std::size_t lower_n = static_cast<std::size_t>(k - 1);
    while (j < lower_probs_.size() && !suffix_equal(&lower_words[j * lower_n], w, k - 1)) {
      ++j;
    }
    if (j == lower_probs_.size()) {
      throw EstimateError("internal error: an n-gram's suffix is missing");
    }
    return j;
  }

  // lmplz hands out the context weights in order to the n-grams not ending
  // in <unk> or </s>: one after another when the next order is unpruned,
  // else by matching each n-gram, giving up for the rest of the order at
  // the first that does not match.  The backoff of entry i, ending in
  // `last`; 1 when it gets none.
  static float next_backoff(const std::vector<ContextWeight>& cws, std::size_t i, uint32_t last,
                            bool matched_backoffs, std::size_t* next_context) {
    float backoff = 1.0f;
    if (last == kUnk || last == kEos) return backoff;
    if (!matched_backoffs) {
      while (*next_context < cws.size() && cws[*next_context].denominator == 0.0f) {
        ++*next_context;
      }
      if (*next_context < cws.size()) backoff = cws[(*next_context)++].gamma;
    } else if (*next_context <= i && cws[i].denominator != 0.0f) {
      backoff = cws[i].gamma;
      *next_context = i + 1;
    } else {
      *next_context = cws.size();
    }
    return backoff;
  }

  const EstimateOptions& options_;
  const std::vector<uint64_t>& thresholds_;
  const std::vector<Discount>& discounts_;
  std::vector<Table>& tables_;
  const int n_;
  Contexts contexts_;
  ContextSums unigram_sums_;
  float uniform_ = 0.0f;
  std::vector<float> lower_probs_, probs_;
};

}  // namespace

void check_options(const EstimateOptions& options) {
  if (options.order < 1 || options.order > kMaxOrder) {
    throw EstimateError("the order must be 1 to " + std::to_string(kMaxOrder) + ", not " +
                        std::to_string(options.order));
  }
  if (options.prune.size() > static_cast<std::size_t>(options.order)) {
    throw EstimateError("You specified pruning thresholds for orders 1 through " +
                        std::to_string(options.prune.size()) +
                        " but the model only has order " + std::to_string(options.order));
  }
  for (std::size_t i = 1; i < options.prune.size(); ++i) {
    if (options.prune[i] < options.prune[i - 1]) {
      throw EstimateError(
          "Pruning thresholds should be in non-decreasing order.  Otherwise substrings would "
          "be removed, which is bad for query-time data structures.");
    }
  }
  if (options.discount_fallback) {
    for (int i = 0; i < 3; ++i) {
      float d = options.fallback[i];
      if (!(d >= 0.0f && d <= static_cast<float>(i + 1))) {
        throw EstimateError("The discount for count " + std::to_string(i + 1) +
                            " was parsed as " + float_text(d) + " which is not in the range [0, " +
                            std::to_string(i + 1) + "].");
      }
    }
  }
}

Model estimate(std::string_view text, const EstimateOptions& options) {
  check_options(options);
  const int n = options.order;
  Model model;
  model.order = n;
  Vocabulary vocab;
  Table full;
  uint64_t tokens = 0;
  count_corpus(text, options, vocab, full, tokens, model.warnings);
  sort_suffix(full, vocab.size());
  std::vector<Table> tables = adjust_counts(full);
  {
    Table done;
    std::swap(full, done);
  }

  const std::vector<uint64_t> thresholds = full_thresholds(options);
  mark_pruned(tables, thresholds, words_outside_limit(options, vocab));
  const std::vector<Discount> discounts = compute_discounts(tables, options, model.warnings);
  for (Table& t : tables) std::vector<uint64_t>().swap(t.actual);

  Interpolation interpolation(options, thresholds, discounts, tables);
  model.orders.resize(static_cast<std::size_t>(n));
  for (int k = 1; k <= n; ++k) {
    interpolation.order(k, model.orders[k - 1], k > 1 ? &model.orders[k - 2].words : nullptr);
  }
  model.vocab.assign(vocab.words().begin(), vocab.words().end());
  return model;
}

namespace {

// Buffered output with room for one line past the flush mark, filled byte
// by byte: the pieces are short words and numbers.
class Writer {
 public:
  explicit Writer(std::FILE* f) : f_(f), buf_(kSize + kSlack) {}
  ~Writer() { flush(); }
  void put(std::string_view s) {
    if (s.size() > kSlack) {
      flush();
      if (std::fwrite(s.data(), 1, s.size(), f_) != s.size()) ok_ = false;
      return;
    }
    char* p = &buf_[used_];
    for (char c : s) *p++ = c;
    used_ += s.size();
    if (used_ >= kSize) flush();
  }
  void put(char c) {
    buf_[used_++] = c;
    if (used_ >= kSize) flush();
  }
  void put(float v) {
    used_ = static_cast<std::size_t>(ngram::format_shortest(v, true, &buf_[used_]) - &buf_[0]);
    if (used_ >= kSize) flush();
  }
  bool flush() {
    if (used_ != 0 && std::fwrite(buf_.data(), 1, used_, f_) != used_) ok_ = false;
    used_ = 0;
    return ok_;
  }

 private:
  static constexpr std::size_t kSize = 1 << 16;
  static constexpr std::size_t kSlack = 4096;
  std::FILE* f_;
  std::vector<char> buf_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

}  // namespace

bool write_arpa(const Model& model, std::FILE* out) {
  Writer w(out);
  w.put("\\data\\\n");
  for (int k = 1; k <= model.order; ++k) {
    w.put("ngram " + std::to_string(k) + "=" +
          std::to_string(model.orders[k - 1].log_prob.size()) + "\n");
  }
  w.put('\n');
  for (int k = 1; k <= model.order; ++k) {
    const OrderEntries& o = model.orders[k - 1];
    w.put("\\" + std::to_string(k) + "-grams:\n");
    for (std::size_t i = 0; i < o.log_prob.size(); ++i) {
      w.put(o.log_prob[i]);
      const uint32_t* words = &o.words[i * k];
      for (int j = 0; j < k; ++j) {
        w.put(j == 0 ? '\t' : ' ');
        w.put(model.vocab[words[j]]);
      }
      if (k < model.order) {
        w.put('\t');
        w.put(o.log_backoff[i]);
      }
      w.put('\n');
    }
    w.put('\n');
  }
  w.put("\\end\\\n");
  return w.flush() && std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace lm_estimate
}  // namespace quarn
