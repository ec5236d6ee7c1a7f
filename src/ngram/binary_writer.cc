#include "ngram/binary_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "ngram/kenlm_format.h"
#include "ngram/line_reader.h"
#include "ngram/ngram.h"
#include "ngram/number.h"

namespace quarn {
namespace ngram {
namespace {

using kenlm::fold_word;
using kenlm::write_bits;

constexpr uint32_t kSignBit = 0x80000000u;

uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
float set_sign(float f) { return from_bits(bits_of(f) | kSignBit); }
float clear_sign(float f) { return from_bits(bits_of(f) & ~kSignBit); }
bool extends(float backoff) { return bits_of(backoff) != 0x80000000u; }
void mark_extended(float* backoff) {
  if (!extends(*backoff)) *backoff = 0.0f;
}

void put_u32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put_u64(unsigned char* p, uint64_t v) { std::memcpy(p, &v, 8); }
void put_f32(unsigned char* p, float v) { std::memcpy(p, &v, 4); }
float get_f32(const unsigned char* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t get_u64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// One n-gram line: the probability, the words, the back-off (-0.0 when
// absent or zero: "nothing extends it" until something does).
struct Line {
  float prob;
  float backoff;
  std::string_view words[kMaxOrder];
};

// The ARPA text once more, after the engine's reader has accepted it: the
// counts, then each section's lines in file order.
class ArpaLines {
 public:
  explicit ArpaLines(const std::string& path) : in_(path) {}

  std::vector<uint64_t> counts() {
    std::string_view line;
    bool in_data = false;
    std::vector<uint64_t> counts;
    while (in_.next(&line)) {
      std::string_view t = trim(line);
      if (!in_data) {
        // (a byte-order mark may precede the first line)
        if (t == "\\data\\" || t == "\xEF\xBB\xBF\\data\\") in_data = true;
        continue;
      }
      if (t.empty()) {
        if (counts.empty()) continue;
        break;
      }
      if (t.front() == '\\') {
        pending_ = std::string(line);
        has_pending_ = true;
        break;
      }
      std::size_t eq = t.find('=');
      counts.push_back(std::stoull(std::string(trim(t.substr(eq + 1)))));
    }
    return counts;
  }

  // Positions the reader after the header of section n.
  void section(int n) {
    std::string header = "\\" + std::to_string(n) + "-grams:";
    std::string_view line;
    while (next(&line)) {
      if (trim(line) == header) return;
    }
    throw LoadError("the " + header + " section is missing");
  }

  // The next n-gram line of an order-n section.
  void read(int n, Line* out) {
    if ((++lines_ & 0xffff) == 0 && progress_ != nullptr && *progress_ && total_ != 0) {
      (*progress_)("Reading n-grams", static_cast<double>(lines_) / static_cast<double>(total_));
    }
    std::string_view line;
    do {
      if (!next(&line)) throw LoadError("the file ends inside the " + std::to_string(n) + "-grams");
    } while (trim(line).empty());
    std::size_t i = 0;
    std::string_view tokens[kMaxOrder + 2];
    int found = 0;
    while (i < line.size() && found < kMaxOrder + 2) {
      while (i < line.size() && is_space(line[i])) ++i;
      if (i == line.size()) break;
      std::size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      tokens[found++] = line.substr(start, i - start);
    }
    if (found < n + 1 || !parse_float(tokens[0], &out->prob)) {
      throw LoadError("line " + std::to_string(in_.line_number()) + ": not an n-gram line");
    }
    if (out->prob > 0.0f) out->prob = 0.0f;
    out->backoff = -0.0f;
    if (found > n + 1) {
      float b;
      if (!parse_float(tokens[n + 1], &b)) {
        throw LoadError("line " + std::to_string(in_.line_number()) + ": bad back-off");
      }
      out->backoff = b == 0.0f ? -0.0f : b;
    }
    for (int k = 0; k < n; ++k) out->words[k] = tokens[k + 1];
  }

  uint64_t line_number() const { return in_.line_number(); }

  // Reports the share of the n-gram lines read, every 65536 lines.
  void report(const BuildProgress* progress, uint64_t total) {
    progress_ = progress;
    total_ = total;
  }

 private:
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
  }
  bool next(std::string_view* line) {
    if (has_pending_) {
      has_pending_ = false;
      *line = pending_;
      return true;
    }
    return in_.next(line);
  }

  LineReader in_;
  std::string pending_;
  bool has_pending_ = false;
  const BuildProgress* progress_ = nullptr;
  uint64_t total_ = 0;
  uint64_t lines_ = 0;
};

// KenLM tells the unknown word by its hash; the spelling says the same.
bool is_unknown_word(std::string_view word) { return word == "<unk>" || word == "<UNK>"; }

bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Writes the tables then the words to a new file beside `path` and renames
// it into place, so a failed write never leaves a partial model under the
// name asked for (nor destroys a file already there).
void write_file(const std::string& path, const std::vector<unsigned char>& tables,
                const std::string& words) {
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) throw LoadError("cannot create a file beside " + path + ": " + std::strerror(errno));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0 && write_all(fd, tables.data(), tables.size()) &&
            write_all(fd, words.data(), words.size());
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    throw LoadError("cannot write " + path + ": " + std::strerror(error));
  }
}

// ---------------------------------------------------------------- probing

class ProbingBuilder {
 public:
  ProbingBuilder(const std::string& arpa, const BuildProgress& progress)
      : in_(arpa), progress_(progress) {}

  std::vector<unsigned char> build() {
    p_.counts = in_.counts();
    p_.order = static_cast<int>(p_.counts.size());
    uint64_t total = 0;
    for (uint64_t c : p_.counts) total += c;
    in_.report(&progress_, total);
    p_.type = kenlm::kProbing;
    p_.search_version = 0;
    std::string why;
    if (!kenlm::compute_layout(p_, &l_, &why)) throw LoadError(why);
    image_.assign(l_.words, 0);
    std::vector<unsigned char> header = kenlm::header_bytes(p_);
    std::memcpy(image_.data(), header.data(), header.size());

    read_unigrams();
    for (int n = 2; n <= p_.order; ++n) {
      read_order(n);
    }
    if (!saw_unknown_) {
      unsigned char* u = unigram(0);
      put_f32(u, -100.0f);
      put_f32(u + 4, 0.0f);
    }
    return std::move(image_);
  }
  const std::string& words() const { return words_; }

 private:
  unsigned char* unigram(WordIndex id) { return &image_[l_.unigrams + id * kenlm::kUnigramBytes]; }

  void read_unigrams() {
    in_.section(1);
    WordIndex bound = 1;
    const uint64_t buckets = l_.vocab_buckets;
    unsigned char* table = &image_[l_.vocabulary + 8];
    words_.assign("<unk>", 6);
    uint64_t stored = 0;
    for (uint64_t i = 0; i < p_.counts[0]; ++i) {
      Line line;
      in_.read(1, &line);
      uint64_t h = kenlm::hash_word(line.words[0].data(), line.words[0].size());
      WordIndex id = 0;
      if (is_unknown_word(line.words[0])) {
        saw_unknown_ = true;
      } else {
        id = bound++;
        if (++stored >= buckets) throw LoadError("the vocabulary table is full");
        uint64_t at = h % buckets;
        while (get_u64(table + at * kenlm::kVocabEntryBytes) != 0) {
          if (++at == buckets) at = 0;
        }
        put_u64(table + at * kenlm::kVocabEntryBytes, h);
        put_u32(table + at * kenlm::kVocabEntryBytes + 8, id);
        words_.append(line.words[0].data(), line.words[0].size());
        words_.push_back('\0');
      }
      put_f32(unigram(id), line.prob);
      put_f32(unigram(id) + 4, line.backoff);
    }
    put_u32(&image_[l_.vocabulary], 0);
    put_u32(&image_[l_.vocabulary + 4], bound);
    bound_ = bound;
    entries_.assign(static_cast<std::size_t>(p_.order - 1), 0);
  }

  WordIndex lookup(std::string_view word) const {
    uint64_t h = kenlm::hash_word(word.data(), word.size());
    const uint64_t buckets = l_.vocab_buckets;
    const unsigned char* table = &image_[l_.vocabulary + 8];
    for (uint64_t at = h % buckets;;) {
      uint64_t key = get_u64(table + at * kenlm::kVocabEntryBytes);
      if (key == h) {
        uint32_t id;
        std::memcpy(&id, table + at * kenlm::kVocabEntryBytes + 8, 4);
        return id;
      }
      if (key == 0) return 0;
      if (++at == buckets) at = 0;
    }
  }

  // The table of order n: its entries and size.
  unsigned char* table(int n) { return &image_[l_.table_offset[static_cast<std::size_t>(n - 2)]]; }
  uint64_t entry_bytes(int n) const {
    return n == p_.order ? kenlm::kLongestEntryBytes : kenlm::kMiddleEntryBytes;
  }
  // The entry with `key`, or null.
  unsigned char* find(int n, uint64_t key) {
    const uint64_t buckets = l_.table_buckets[static_cast<std::size_t>(n - 2)];
    unsigned char* t = table(n);
    const uint64_t size = entry_bytes(n);
    for (uint64_t at = key % buckets;;) {
      uint64_t k = get_u64(t + at * size);
      if (k == key) return t + at * size;
      if (k == 0) return nullptr;
      if (++at == buckets) at = 0;
    }
  }
  // A new entry for `key` in the first free bucket from its home.
  unsigned char* insert(int n, uint64_t key) {
    const std::size_t i = static_cast<std::size_t>(n - 2);
    const uint64_t buckets = l_.table_buckets[i];
    if (++entries_[i] >= buckets) {
      throw LoadError("the " + std::to_string(n) +
                      "-gram hash table is full: too many n-grams lack their suffix "
                      "for the probing form");
    }
    unsigned char* t = table(n);
    const uint64_t size = entry_bytes(n);
    uint64_t at = key % buckets;
    while (get_u64(t + at * size) != 0) {
      if (++at == buckets) at = 0;
    }
    put_u64(t + at * size, key);
    return t + at * size;
  }

  void read_order(int n) {
    in_.section(n);
    const uint64_t count = p_.counts[static_cast<std::size_t>(n - 1)];
    WordIndex v[kMaxOrder];  // ids, last word first
    uint64_t keys[kMaxOrder];
    for (uint64_t c = 0; c < count; ++c) {
      Line line;
      in_.read(n, &line);
      for (int k = 0; k < n; ++k) {
        std::string_view w = line.words[n - 1 - k];
        WordIndex id = lookup(w);
        if (id == 0 && w != "<unk>" && w != "<UNK>") {
          throw LoadError("line " + std::to_string(in_.line_number()) + ": the word \"" +
                          std::string(w) + "\" is not among the 1-grams");
        }
        v[k] = id;
      }
      keys[0] = fold_word(v[0], v[1]);
      for (int h = 1; h < n - 1; ++h) keys[h] = fold_word(keys[h - 1], v[h + 1]);
      unsigned char* e = insert(n, keys[n - 2]);
      put_f32(e + 8, set_sign(line.prob));
      if (n < p_.order) put_f32(e + 12, line.backoff);

      // The suffixes down to the first present one; missing ones are added
      // with the probability back-off gives them.
      unsigned char* between[kMaxOrder];  // weights of orders n-1, n-2, ...
      int size = 0;
      for (int lower = n - 3;; --lower) {
        if (lower < 0) {
          between[size++] = unigram(v[0]);
          break;
        }
        unsigned char* found = find(lower + 2, keys[lower]);
        if (found != nullptr) {
          between[size++] = found + 8;
          break;
        }
        unsigned char* blank = insert(lower + 2, keys[lower]);
        put_f32(blank + 12, -0.0f);
        between[size++] = blank + 8;
      }
      if (size > 1) {
        float prob = -std::fabs(get_f32(between[size - 1]));
        int basis = n - size;
        int change = size - 2;
        if (basis == 1) {
          unsigned char* u = unigram(v[1]);
          float b = get_f32(u + 4);
          mark_extended(&b);
          put_f32(u + 4, b);
          prob += b;
          put_f32(between[change--], prob);
          basis = 2;
        }
        uint64_t context = v[1];
        for (int i = 2; i <= basis; ++i) context = fold_word(context, v[i]);
        for (; basis < n - 1; ++basis, --change) {
          unsigned char* found = find(basis, context);
          if (found != nullptr) {
            float b = get_f32(found + 12);
            mark_extended(&b);
            put_f32(found + 12, b);
            prob += b;
          }
          put_f32(between[change], prob);
          context = fold_word(context, v[basis + 1]);
        }
      }
      // Every suffix now knows a longer n-gram ends with it.
      for (int i = 0; i < size; ++i) put_f32(between[i], clear_sign(get_f32(between[i])));

      // The context is extended.
      if (n == 2) {
        unsigned char* u = unigram(v[1]);
        float b = get_f32(u + 4);
        mark_extended(&b);
        put_f32(u + 4, b);
      } else {
        uint64_t context = v[1];
        for (int i = 2; i < n; ++i) context = fold_word(context, v[i]);
        unsigned char* found = find(n - 1, context);
        if (found == nullptr) {
          throw LoadError("line " + std::to_string(in_.line_number()) + ": the context of this " +
                          std::to_string(n) + "-gram is not among the " +
                          std::to_string(n - 1) + "-grams");
        }
        float b = get_f32(found + 12);
        mark_extended(&b);
        put_f32(found + 12, b);
      }
    }
  }

  ArpaLines in_;
  const BuildProgress& progress_;
  kenlm::Parameters p_;
  kenlm::Layout l_;
  std::vector<unsigned char> image_;
  std::string words_;
  std::vector<uint64_t> entries_;
  WordIndex bound_ = 0;
  bool saw_unknown_ = false;
};

// ------------------------------------------------------------------- trie

// The n-grams of one order, words last to first, sorted that way.
struct Records {
  int order = 0;
  std::vector<WordIndex> words;  // order per record
  std::vector<float> prob;
  std::vector<float> backoff;
  std::vector<uint8_t> is_context;  // some longer n-gram has it as context
  std::size_t size() const { return prob.size(); }
  const WordIndex* at(std::size_t i) const { return &words[i * static_cast<std::size_t>(order)]; }
  // Index of the record with these words, or size().
  std::size_t find(const WordIndex* w) const {
    std::size_t lo = 0, hi = size();
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      int c = compare(at(mid), w, order);
      if (c == 0) return mid;
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return size();
  }
  static int compare(const WordIndex* a, const WordIndex* b, int n) {
    for (int k = 0; k < n; ++k) {
      if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
    }
    return 0;
  }
};

// An n-gram the model lacks but the trie needs (the suffix of a listed
// one).  `prob` starts as the probability of its longest listed suffix, of
// order `basis_order`, and is then completed with back-offs.
struct Blank {
  int order;
  int basis_order;
  WordIndex words[kMaxOrder];
  float prob;
  float backoff;
};

// Equal-population bins: each center the mean of its share of the sorted
// values (summed in double); an empty share repeats the previous center.
void make_bins(std::vector<float> values, float* centers, uint32_t bins) {
  std::sort(values.begin(), values.end());
  std::size_t start = 0;
  for (uint32_t i = 0; i < bins; ++i) {
    std::size_t finish = static_cast<std::size_t>(
        (static_cast<uint64_t>(values.size()) * (i + 1)) / bins);
    if (finish == start) {
      centers[i] = i ? centers[i - 1] : -std::numeric_limits<float>::infinity();
    } else {
      double sum = 0.0;
      for (std::size_t k = start; k < finish; ++k) sum += values[k];
      centers[i] = static_cast<float>(sum / static_cast<float>(finish - start));
    }
    start = finish;
  }
}

// The nearest center at or after `reserved`.
uint64_t encode(const float* begin, const float* end, float value, std::size_t reserved) {
  const float* above = std::lower_bound(begin + reserved, end, value);
  if (above == begin + reserved) return reserved;
  if (above == end) return static_cast<uint64_t>(end - begin - 1);
  return static_cast<uint64_t>(above - begin) - ((value - *(above - 1)) < (*above - value) ? 1 : 0);
}

class TrieBuilder {
 public:
  TrieBuilder(const std::string& arpa, const BinaryBuildOptions& options,
              const BuildProgress& progress)
      : in_(arpa), options_(options), progress_(progress) {}

  std::vector<unsigned char> build() {
    std::vector<uint64_t> counts = in_.counts();
    order_ = static_cast<int>(counts.size());
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    in_.report(&progress_, total);
    read_unigrams(counts[0]);
    records_.resize(static_cast<std::size_t>(order_ + 1));
    for (int n = 2; n <= order_; ++n) {
      read_order(n, counts[static_cast<std::size_t>(n - 1)]);
    }
    mark_contexts();
    if (progress_) progress_("Finding missing suffixes", 0.0);
    traverse(true);
    resolve_blanks();

    p_.order = order_;
    p_.counts.assign(static_cast<std::size_t>(order_), 0);
    p_.counts[0] = unigram_count_;
    for (int n = 2; n <= order_; ++n) {
      p_.counts[static_cast<std::size_t>(n - 1)] =
          records_[static_cast<std::size_t>(n)].size() + blanks_per_order_[static_cast<std::size_t>(n)];
    }
    const bool quantized = options_.prob_bits != 0;
    p_.type = static_cast<kenlm::ModelType>(kenlm::kTrie + (quantized ? 1 : 0) +
                                            (options_.array_pointers ? 2 : 0));
    p_.search_version = 1;
    p_.prob_bits = options_.prob_bits;
    p_.backoff_bits = options_.backoff_bits;
    p_.pointer_bits = options_.pointer_bits;
    std::string why;
    if (!kenlm::compute_layout(p_, &l_, &why)) throw LoadError(why);
    image_.assign(l_.words, 0);
    std::vector<unsigned char> header = kenlm::header_bytes(p_);
    std::memcpy(image_.data(), header.data(), header.size());

    // Vocabulary: the number of hashes, then the hashes in order.
    put_u64(&image_[l_.vocabulary], hashes_.size());
    for (std::size_t i = 0; i < hashes_.size(); ++i) put_u64(&image_[l_.vocabulary + 8 + 8 * i], hashes_[i]);
    if (quantized) train();
    if (progress_) progress_("Writing trie", 0.0);
    write_levels();
    return std::move(image_);
  }
  const std::string& words() const { return words_; }

 private:
  void read_unigrams(uint64_t count) {
    in_.section(1);
    struct Word {
      uint64_t hash;
      std::string text;
      float prob, backoff;
    };
    std::vector<Word> words;
    words.reserve(static_cast<std::size_t>(count));
    float unknown_prob = 0.0f, unknown_backoff = 0.0f;
    for (uint64_t i = 0; i < count; ++i) {
      Line line;
      in_.read(1, &line);
      uint64_t h = kenlm::hash_word(line.words[0].data(), line.words[0].size());
      if (is_unknown_word(line.words[0])) {
        saw_unknown_ = true;
        unknown_prob = line.prob;
        unknown_backoff = line.backoff;
        continue;
      }
      words.push_back(Word{h, std::string(line.words[0]), line.prob, line.backoff});
    }
    std::stable_sort(words.begin(), words.end(),
                     [](const Word& a, const Word& b) { return a.hash < b.hash; });
    unigram_count_ = count + (saw_unknown_ ? 0 : 1);
    uni_prob_.assign(static_cast<std::size_t>(unigram_count_), 0.0f);
    uni_backoff_.assign(static_cast<std::size_t>(unigram_count_), 0.0f);
    uni_prob_[0] = unknown_prob;
    uni_backoff_[0] = unknown_backoff;
    words_.assign("<unk>", 6);
    hashes_.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      hashes_.push_back(words[i].hash);
      uni_prob_[i + 1] = words[i].prob;
      uni_backoff_[i + 1] = words[i].backoff;
      words_ += words[i].text;
      words_.push_back('\0');
    }
  }

  WordIndex lookup(std::string_view word) const {
    uint64_t h = kenlm::hash_word(word.data(), word.size());
    auto it = std::lower_bound(hashes_.begin(), hashes_.end(), h);
    if (it == hashes_.end() || *it != h) return 0;
    return static_cast<WordIndex>(it - hashes_.begin() + 1);
  }

  void read_order(int n, uint64_t count) {
    in_.section(n);
    Records& r = records_[static_cast<std::size_t>(n)];
    r.order = n;
    if (count > UINT32_MAX) {
      throw LoadError("the model has more " + std::to_string(n) +
                      "-grams than the trie writer handles (4294967295)");
    }
    const std::size_t width = static_cast<std::size_t>(n);
    std::vector<WordIndex>& words = r.words;
    words.reserve(static_cast<std::size_t>(count) * width);
    r.prob.reserve(static_cast<std::size_t>(count));
    if (n < order_) r.backoff.reserve(static_cast<std::size_t>(count));
    for (uint64_t c = 0; c < count; ++c) {
      Line line;
      in_.read(n, &line);
      for (int k = 0; k < n; ++k) {
        std::string_view w = line.words[n - 1 - k];
        WordIndex id = lookup(w);
        if (id == 0 && w != "<unk>" && w != "<UNK>") {
          throw LoadError("line " + std::to_string(in_.line_number()) + ": the word \"" +
                          std::string(w) + "\" is not among the 1-grams");
        }
        words.push_back(id);
      }
      r.prob.push_back(line.prob);
      if (n < order_) r.backoff.push_back(line.backoff);
    }
    // Sort by the reversed words: an index permutation, then applied in
    // place cycle by cycle, so the records are never held twice.
    std::vector<uint32_t> perm(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = static_cast<uint32_t>(i);
    std::sort(perm.begin(), perm.end(), [&](uint32_t a, uint32_t b) {
      return Records::compare(&words[a * width], &words[b * width], n) < 0;
    });
    WordIndex held[kMaxOrder];
    for (std::size_t i = 0; i < perm.size(); ++i) {
      if (perm[i] == i) continue;
      std::memcpy(held, &words[i * width], sizeof(WordIndex) * width);
      const float held_prob = r.prob[i];
      const float held_backoff = n < order_ ? r.backoff[i] : 0.0f;
      std::size_t j = i;
      for (;;) {
        const std::size_t from = perm[j];
        perm[j] = static_cast<uint32_t>(j);
        if (from == i) {
          std::memcpy(&words[j * width], held, sizeof(WordIndex) * width);
          r.prob[j] = held_prob;
          if (n < order_) r.backoff[j] = held_backoff;
          break;
        }
        std::memcpy(&words[j * width], &words[from * width], sizeof(WordIndex) * width);
        r.prob[j] = r.prob[from];
        if (n < order_) r.backoff[j] = r.backoff[from];
        j = from;
      }
    }
    for (std::size_t i = 1; i < perm.size(); ++i) {
      if (Records::compare(r.at(i - 1), r.at(i), n) == 0) {
        throw LoadError("the model lists a " + std::to_string(n) +
                        "-gram twice; the trie form cannot hold duplicates");
      }
    }
    r.is_context.assign(perm.size(), 0);
  }

  // Marks every n-gram that is the context of a longer one; a context that
  // is not listed makes the model unwritable as a trie.
  void mark_contexts() {
    uni_is_context_.assign(static_cast<std::size_t>(unigram_count_), 0);
    for (int n = 2; n <= order_; ++n) {
      const Records& r = records_[static_cast<std::size_t>(n)];
      for (std::size_t i = 0; i < r.size(); ++i) {
        const WordIndex* context = r.at(i) + 1;
        if (n == 2) {
          uni_is_context_[context[0]] = 1;
          continue;
        }
        Records& lower = records_[static_cast<std::size_t>(n - 1)];
        std::size_t at = lower.find(context);
        if (at == lower.size()) {
          throw LoadError("the context of a " + std::to_string(n) +
                          "-gram is not among the " + std::to_string(n - 1) + "-grams");
        }
        lower.is_context[at] = 1;
      }
    }
  }

  // Visits every unigram and n-gram in trie order (each n-gram after its
  // suffix of one word less, siblings by id), finding in the first pass the
  // suffixes the model lacks and writing the entries in the second.
  void traverse(bool finding) {
    std::size_t cursor[kMaxOrder + 1] = {};
    std::size_t blank_cursor = 0;
    WordIndex path[kMaxOrder] = {};
    int path_length = 0;
    float basis[kMaxOrder];
    bool basis_blank[kMaxOrder] = {};
    for (uint64_t u = 0;;) {
      // The smallest pending sequence: unigram u or some order's next record.
      int best = 0;
      const WordIndex* best_words = nullptr;
      WordIndex unigram_word = static_cast<WordIndex>(u);
      if (u < unigram_count_) {
        best = 1;
        best_words = &unigram_word;
      }
      for (int n = 2; n <= order_; ++n) {
        const Records& r = records_[static_cast<std::size_t>(n)];
        std::size_t c = cursor[n];
        if (c == r.size()) continue;
        const WordIndex* w = r.at(c);
        if (best == 0 || before(w, n, best_words, best)) {
          best = n;
          best_words = w;
        }
      }
      if (best == 0) break;
      const int n = best;
      float prob = n == 1 ? uni_prob_[u] : records_[static_cast<std::size_t>(n)].prob[cursor[n]];

      // Walk the path; insert the missing ancestors (order 2 and up).
      basis[n - 1] = prob;
      basis_blank[n - 1] = false;
      int same = 0;
      int overlap = std::min(n - 1, path_length);
      while (same < overlap && path[same] == best_words[same]) ++same;
      if (same != n - 1) {
        if (same == 0) throw LoadError("a word used as context is missing from the 1-grams");
        int lower = same - 1;  // index of the deepest usable probability
        while (basis_blank[lower]) --lower;
        for (int b = same + 1; b < n; ++b) {
          if (finding) {
            Blank blank;
            blank.order = b;
            std::memcpy(blank.words, best_words, sizeof(WordIndex) * static_cast<std::size_t>(b));
            blank.prob = basis[lower];
            blank.basis_order = lower + 1;
            blank.backoff = -0.0f;
            blanks_.push_back(blank);
          } else {
            const Blank& blank = blanks_[blank_cursor++];
            write_middle(b, best_words[b - 1], blank.prob, blank.backoff);
          }
          path[b - 1] = best_words[b - 1];
          basis_blank[b - 1] = true;
        }
      }
      path[n - 1] = best_words[n - 1];
      path_length = n;

      if (n == 1) {
        if (!finding) unigram_next_[u] = inserted_[2];  // its children start here
        ++u;
      } else {
        if (!finding) {
          const Records& r = records_[static_cast<std::size_t>(n)];
          if (n == order_) {
            write_longest(best_words[n - 1], r.prob[cursor[n]]);
          } else {
            float b = r.backoff[cursor[n]];
            if (r.is_context[cursor[n]]) mark_extended(&b);
            write_middle(n, best_words[n - 1], r.prob[cursor[n]], b);
          }
        }
        ++cursor[n];
      }
    }
  }

  // Trie order: a before b when a's words compare lower, a prefix first.
  static bool before(const WordIndex* a, int na, const WordIndex* b, int nb) {
    int n = na < nb ? na : nb;
    for (int k = 0; k < n; ++k) {
      if (a[k] != b[k]) return a[k] < b[k];
    }
    return na < nb;
  }

  // Gives each missing n-gram its probability: the basis probability plus
  // the back-offs of its contexts from the basis order up, marking those
  // contexts extended.
  void resolve_blanks() {
    blanks_per_order_.assign(static_cast<std::size_t>(order_ + 1), 0);
    std::vector<std::vector<WordIndex>> extends_right(static_cast<std::size_t>(order_ + 1));
    for (Blank& blank : blanks_) {
      ++blanks_per_order_[static_cast<std::size_t>(blank.order)];
      const int lower = blank.basis_order;
      float prob = blank.prob;
      for (int i = lower; i < blank.order; ++i) {
        const WordIndex* context = blank.words + 1;
        if (i == 1) {
          mark_extended(&uni_backoff_[context[0]]);
          prob += uni_backoff_[context[0]];
          continue;
        }
        Records& r = records_[static_cast<std::size_t>(i)];
        std::size_t at = r.find(context);
        if (at == r.size()) {
          extends_right[static_cast<std::size_t>(i)].insert(
              extends_right[static_cast<std::size_t>(i)].end(), context, context + i);
          continue;
        }
        if (!extends(r.backoff[at])) {
          r.backoff[at] = 0.0f;
        } else {
          prob += r.backoff[at];
        }
      }
      blank.prob = prob;
    }
    for (Blank& blank : blanks_) {
      blank.backoff = -0.0f;
      if (blank.order == order_ - 1) continue;
      const std::vector<WordIndex>& marks = extends_right[static_cast<std::size_t>(blank.order)];
      for (std::size_t k = 0; k < marks.size(); k += static_cast<std::size_t>(blank.order)) {
        if (Records::compare(&marks[k], blank.words, blank.order) == 0) {
          blank.backoff = 0.0f;
          break;
        }
      }
    }
    for (std::size_t u = 0; u < uni_is_context_.size(); ++u) {
      if (uni_is_context_[u]) mark_extended(&uni_backoff_[u]);
    }
    if (!saw_unknown_) {
      uni_prob_[0] = -100.0f;
      uni_backoff_[0] = 0.0f;
    }
  }

  void train() {
    const uint32_t prob_bins = 1u << p_.prob_bits;
    const uint32_t backoff_bins = 1u << p_.backoff_bits;
    tables_.assign(static_cast<std::size_t>(order_ + 1), std::vector<float>());
    backoff_tables_.assign(static_cast<std::size_t>(order_ + 1), std::vector<float>());
    unsigned char* out = &image_[l_.quant_tables - 8];
    out[0] = kenlm::kQuantVersion;
    out[1] = p_.prob_bits;
    out[2] = p_.backoff_bits;
    unsigned char* at = out + 8;
    for (int n = 2; n <= order_; ++n) {
      const Records& r = records_[static_cast<std::size_t>(n)];
      std::vector<float> probs;
      for (const Blank& b : blanks_) {
        if (b.order == n) probs.push_back(b.prob);
      }
      probs.insert(probs.end(), r.prob.begin(), r.prob.end());
      std::vector<float>& table = tables_[static_cast<std::size_t>(n)];
      table.assign(prob_bins, 0.0f);
      make_bins(probs, table.data(), prob_bins);
      std::memcpy(at, table.data(), 4 * prob_bins);
      at += 4 * prob_bins;
      if (n == order_) break;
      std::vector<float> backoffs;
      for (float b : r.backoff) {
        if (b != 0.0f) backoffs.push_back(b);
      }
      std::vector<float>& bt = backoff_tables_[static_cast<std::size_t>(n)];
      bt.assign(backoff_bins, 0.0f);
      bt[0] = -0.0f;
      bt[1] = 0.0f;
      make_bins(backoffs, bt.data() + 2, backoff_bins - 2);
      std::memcpy(at, bt.data(), 4 * backoff_bins);
      at += 4 * backoff_bins;
    }
  }

  void write_levels() {
    inserted_.assign(static_cast<std::size_t>(order_ + 2), 0);
    unigram_next_.assign(static_cast<std::size_t>(unigram_count_) + 1, 0);
    array_written_.assign(static_cast<std::size_t>(order_ + 1), 1);
    traverse(false);
    unigram_next_[unigram_count_] = inserted_[2];
    for (uint64_t u = 0; u < unigram_count_ + 1; ++u) {
      unsigned char* e = &image_[l_.unigrams + u * kenlm::kTrieUnigramBytes];
      if (u < unigram_count_) {
        put_f32(e, uni_prob_[u]);
        put_f32(e + 4, uni_backoff_[u]);
      }
      put_u64(e + 8, unigram_next_[u]);
    }
    // Each middle level's closing child index, then the array headers.
    for (int n = 2; n < order_; ++n) {
      const kenlm::TrieLevel& t = l_.levels[static_cast<std::size_t>(n - 2)];
      write_pointer(n, inserted_[static_cast<std::size_t>(n)], inserted_[static_cast<std::size_t>(n + 1)]);
      if (t.array_count != 0) {
        uint64_t& written = array_written_[static_cast<std::size_t>(n)];
        if (written != t.array_count) {
          throw LoadError("internal error: the pointer array of the " + std::to_string(n) +
                          "-grams is incomplete");
        }
        put_u64(&image_[t.array_offset], 0);
        image_[t.offset] = kenlm::kArrayVersion;
        image_[t.offset + 1] = p_.pointer_bits;
      }
    }
  }

  // The child index of entry `index` of order n's level.
  void write_pointer(int n, uint64_t index, uint64_t value) {
    const kenlm::TrieLevel& t = l_.levels[static_cast<std::size_t>(n - 2)];
    unsigned char* bits = &image_[t.bits_offset];
    uint64_t bit = index * t.total_bits + t.word_bits + t.weight_bits;
    if (t.array_count != 0) {
      uint64_t high = value >> t.pointer_bits;
      uint64_t& written = array_written_[static_cast<std::size_t>(n)];
      for (; written <= high; ++written) {
        if (written >= t.array_count) throw LoadError("internal error: pointer array overflow");
        put_u64(&image_[t.array_offset + 8 * written], index);
      }
      value &= (1ULL << t.pointer_bits) - 1;
    }
    write_bits(bits, bit, value);
  }

  void write_middle(int n, WordIndex word, float prob, float backoff) {
    const std::size_t level = static_cast<std::size_t>(n - 2);
    const kenlm::TrieLevel& t = l_.levels[level];
    uint64_t index = inserted_[static_cast<std::size_t>(n)]++;
    unsigned char* bits = &image_[t.bits_offset];
    uint64_t bit = index * t.total_bits;
    write_bits(bits, bit, word);
    bit += t.word_bits;
    if (p_.prob_bits != 0) {
      const std::vector<float>& pt = tables_[static_cast<std::size_t>(n)];
      const std::vector<float>& bt = backoff_tables_[static_cast<std::size_t>(n)];
      uint64_t qp = encode(pt.data(), pt.data() + pt.size(), prob, 0);
      uint64_t qb;
      if (backoff == 0.0f) {
        qb = extends(backoff) ? 1 : 0;
      } else {
        qb = encode(bt.data(), bt.data() + bt.size(), backoff, 2);
      }
      write_bits(bits, bit, (qp << p_.backoff_bits) | qb);
    } else {
      write_bits(bits, bit, bits_of(prob) & ~kSignBit);
      write_bits(bits, bit + 31, bits_of(backoff));
    }
    write_pointer(n, index, inserted_[static_cast<std::size_t>(n + 1)]);
  }

  void write_longest(WordIndex word, float prob) {
    const kenlm::TrieLevel& t = l_.levels.back();
    uint64_t index = inserted_[static_cast<std::size_t>(order_)]++;
    unsigned char* bits = &image_[t.bits_offset];
    uint64_t bit = index * t.total_bits;
    write_bits(bits, bit, word);
    bit += t.word_bits;
    if (p_.prob_bits != 0) {
      const std::vector<float>& pt = tables_[static_cast<std::size_t>(order_)];
      write_bits(bits, bit, encode(pt.data(), pt.data() + pt.size(), prob, 0));
    } else {
      write_bits(bits, bit, bits_of(prob) & ~kSignBit);
    }
  }

  ArpaLines in_;
  BinaryBuildOptions options_;
  const BuildProgress& progress_;
  int order_ = 0;
  bool saw_unknown_ = false;
  uint64_t unigram_count_ = 0;
  std::vector<uint64_t> hashes_;
  std::vector<float> uni_prob_, uni_backoff_;
  std::vector<uint8_t> uni_is_context_;
  std::string words_;
  std::vector<Records> records_;  // by order
  std::vector<Blank> blanks_;     // in trie order
  std::vector<uint64_t> blanks_per_order_;
  kenlm::Parameters p_;
  kenlm::Layout l_;
  std::vector<unsigned char> image_;
  std::vector<std::vector<float>> tables_, backoff_tables_;
  std::vector<uint64_t> inserted_;       // entries written per order
  std::vector<uint64_t> unigram_next_;
  std::vector<uint64_t> array_written_;  // next offsets-array entry per order
};

}  // namespace

void write_binary_model(const std::string& arpa_path, const std::string& out_path,
                        const BinaryBuildOptions& options,
                        const BuildProgress& progress) {
  {
    // The engine's reader decides whether the model is sound, with its
    // messages; the tables it builds are dropped at once.
    if (progress) progress("Checking the ARPA file", 0.0);
    std::unique_ptr<Model> check = Model::load(arpa_path);
    if (check->is_binary()) throw LoadError("the input is already a binary model");
    if (check->order() < 2) {
      throw LoadError("the binary formats need a model of order 2 or more");
    }
  }
  if (options.trie && ((options.prob_bits == 0) != (options.backoff_bits == 0))) {
    throw LoadError("quantization needs both probability and back-off bits");
  }
  if (options.prob_bits > 25 || options.backoff_bits > 25) {
    throw LoadError("quantization supports at most 25 bits");
  }
  if (options.trie) {
    TrieBuilder builder(arpa_path, options, progress);
    std::vector<unsigned char> tables = builder.build();
    if (progress) progress("Writing the file", 1.0);
    write_file(out_path, tables, builder.words());
  } else {
    ProbingBuilder builder(arpa_path, progress);
    std::vector<unsigned char> tables = builder.build();
    if (progress) progress("Writing the file", 1.0);
    write_file(out_path, tables, builder.words());
  }
}

}  // namespace ngram
}  // namespace quarn
