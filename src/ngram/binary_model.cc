#include "ngram/binary_model.h"

#include "ngram/platform.h"
#include "ngram/tables.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace quarn {
namespace ngram {
namespace {

using kenlm::read_bits;

constexpr uint32_t kSignBit = 0x80000000u;

// The first bytes every KenLM binary file (complete or not) begins with.
constexpr char kBinaryPrefix[] = "mmap lm ";

std::string errno_text(int error) { return error_text(error); }

float float_at(const unsigned char* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}
uint32_t u32_at(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t u64_at(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
float with_sign(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  bits |= kSignBit;
  std::memcpy(&f, &bits, 4);
  return f;
}
bool sign_set(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return (bits & kSignBit) != 0;
}
// Asks for the cache line at `p` ahead of use, where the compiler can.
QUARN_PREFETCH_INLINE void prefetch(const void* p) { prefetch_line(p); }
constexpr int kNeighbourLines = 3;
constexpr uint64_t kScanEntries = 6;

uint64_t low_bits(uint8_t length) { return length >= 64 ? ~0ULL : (1ULL << length) - 1; }
// A packed field whose mask is known (see kenlm::read_bits).
inline uint64_t read_masked(const unsigned char* base, uint64_t bit, uint64_t mask) {
  uint64_t word;
  std::memcpy(&word, base + (bit >> 3), 8);
  return (word >> (bit & 7)) & mask;
}

float float_from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Closes a descriptor on every path out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool read_fully(int fd, unsigned char* out, std::size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Finds `key` among the sorted values of the positions [lo, hi), starting
// from the position `guess` (in that range): gallops outwards from the guess
// until the key is bracketed, then halves the bracket.  Integer steps only,
// and every step narrows the range, so unsorted (damaged) data still ends
// the search.
template <class ValueAt>
bool find_sorted(const ValueAt& value_at, uint64_t lo, uint64_t hi, uint64_t guess,
                 uint64_t key, uint64_t* at) {
  uint64_t value = value_at(guess);
  if (value == key) {
    *at = guess;
    return true;
  }
  if (value < key) {
    const uint64_t end = hi;
    lo = guess + 1;
    hi = lo;
    uint64_t step = 1;
    while (hi < end && value_at(hi) < key) {
      lo = hi + 1;
      hi = end - hi > step ? hi + step : end;
      step *= 2;
    }
    if (hi < end) ++hi;
  } else {
    const uint64_t begin = lo;
    hi = guess;
    lo = hi;
    uint64_t step = 1;
    while (lo > begin && value_at(lo - 1) > key) {
      hi = lo - 1;
      lo = lo - 1 - begin > step ? lo - 1 - step : begin;
      step *= 2;
    }
    if (lo > begin) --lo;
  }
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    uint64_t v = value_at(mid);
    if (v < key) {
      lo = mid + 1;
    } else if (v > key) {
      hi = mid;
    } else {
      *at = mid;
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_binary_model_file(const std::string& path) {
  Descriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return false;
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  unsigned char head[sizeof kBinaryPrefix - 1];
  if (!read_fully(file.fd, head, sizeof head, 0)) return false;
  return std::memcmp(head, kBinaryPrefix, sizeof head) == 0;
}

Model::Binary::~Binary() {
  if (base_ == nullptr) return;
  if (mapped_) {
    ::munmap(const_cast<unsigned char*>(base_), size_);
  } else {
    free_zeroed(const_cast<unsigned char*>(base_), size_ + 8);
  }
}

std::unique_ptr<Model::Binary> Model::Binary::open(const std::string& path,
                                                    LoadMethod method) {
  Descriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) throw LoadError("cannot open the file: " + errno_text(errno));
  struct stat st;
  if (::fstat(file.fd, &st) != 0) {
    throw LoadError("cannot inspect the file: " + errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) throw LoadError("this is not a regular file");
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  // The header first, by plain reads: nothing is mapped before the sizes
  // it declares are known to fit the file.
  unsigned char head[kenlm::kSanitySize + kenlm::kParametersSize];
  std::size_t head_bytes = size < sizeof head ? static_cast<std::size_t>(size) : sizeof head;
  if (!read_fully(file.fd, head, head_bytes, 0)) {
    throw LoadError("cannot read the file: " + errno_text(errno));
  }
  const std::size_t incomplete = sizeof kenlm::kMagicIncomplete - 1;
  if (head_bytes >= incomplete &&
      std::memcmp(head, kenlm::kMagicIncomplete, incomplete) == 0) {
    throw LoadError(
        "this KenLM binary model was never finished (its header says the "
        "build was incomplete)");
  }
  const std::size_t any_version = sizeof kenlm::kMagicAnyVersion - 1;
  if (head_bytes >= any_version + 2 &&
      std::memcmp(head, kenlm::kMagicAnyVersion, any_version) == 0) {
    std::string version;
    for (std::size_t i = any_version + 1; i < head_bytes && head[i] >= '0' && head[i] <= '9' &&
                                          version.size() < 9;
         ++i) {
      version += static_cast<char>(head[i]);
    }
    if (head[any_version] == ' ' && !version.empty() && version != "5") {
      throw LoadError("this KenLM binary model has format version " + version +
                      "; only version 5 is read (rebuild it from the ARPA file)");
    }
  }
  if (size < kenlm::kSanitySize + kenlm::kParametersSize) {
    throw LoadError("the KenLM binary model is cut short: " + std::to_string(size) +
                    " bytes, less than the header of a KenLM binary model");
  }
  unsigned char sanity[kenlm::kSanitySize];
  kenlm::sanity_bytes(sanity);
  if (std::memcmp(head, sanity, kenlm::kMagicField) != 0) {
    throw LoadError("this is not a KenLM binary model of format version 5 "
                    "(its magic text differs)");
  }
  if (std::memcmp(head, sanity, kenlm::kSanitySize) != 0) {
    throw LoadError(
        "the header's test values differ from this machine's: the KenLM "
        "binary model was made for another byte order or word size, or is "
        "damaged");
  }

  std::unique_ptr<Binary> b(new Binary);
  kenlm::Parameters& p = b->params_;
  const unsigned char* q = head + kenlm::kSanitySize;
  p.order = q[0];
  p.probing_multiplier = float_at(q + 4);
  uint32_t type = u32_at(q + 8);
  p.has_vocabulary = q[12] != 0;
  p.search_version = u32_at(q + 16);
  if (p.order < 2 || p.order > kMaxOrder) {
    throw LoadError("the header gives order " + std::to_string(p.order) +
                    "; orders 2 to " + std::to_string(kMaxOrder) + " are supported");
  }
  if (type > kenlm::kQuantArrayTrie) {
    throw LoadError("the header gives the unknown model type " + std::to_string(type));
  }
  p.type = static_cast<kenlm::ModelType>(type);
  if (p.type == kenlm::kRestProbing) {
    throw LoadError(
        "probing hash tables with rest costs are not supported; rebuild the "
        "binary model as probing or trie");
  }
  const uint32_t expected_version = p.is_trie() ? 1 : 0;
  if (p.search_version != expected_version) {
    throw LoadError("the header gives " + std::string(kenlm::type_name(p.type)) +
                    " version " + std::to_string(p.search_version) + "; version " +
                    std::to_string(expected_version) + " is read");
  }
  if (!p.is_trie() && !(p.probing_multiplier >= 1.0f &&
                        p.probing_multiplier <= 1e6f)) {
    throw LoadError("the header gives the probing multiplier " +
                    std::to_string(p.probing_multiplier) + ", outside 1 to 1000000");
  }
  const uint64_t header = kenlm::header_size(p.order);
  if (size < header) {
    throw LoadError("the KenLM binary model is cut short: " + std::to_string(size) +
                    " bytes, less than its " + std::to_string(header) + "-byte header");
  }
  p.counts.resize(static_cast<std::size_t>(p.order));
  if (!read_fully(file.fd, reinterpret_cast<unsigned char*>(p.counts.data()),
                  8 * p.counts.size(), kenlm::kSanitySize + kenlm::kParametersSize)) {
    throw LoadError("cannot read the file: " + errno_text(errno));
  }

  if (p.counts[0] == 0 || p.counts[0] > UINT32_MAX) {
    throw LoadError("the header gives " + std::to_string(p.counts[0]) +
                    " words, outside 1 to 4294967295");
  }

  // Options stored inside the search structure, needed for its size.
  const uint64_t trie_search = header + 8 + 8 * p.counts[0];
  if (p.quantized()) {
    unsigned char quant[3];
    if (trie_search + 3 > size || !read_fully(file.fd, quant, 3, trie_search)) {
      throw LoadError("the KenLM binary model is cut short before its quantization tables");
    }
    if (quant[0] != kenlm::kQuantVersion) {
      throw LoadError("the quantization tables have version " + std::to_string(quant[0]) +
                      "; version 2 is read");
    }
    if (quant[1] < 1 || quant[1] > 25 || quant[2] < 1 || quant[2] > 25) {
      throw LoadError("the quantization uses " + std::to_string(quant[1]) +
                      " probability bits and " + std::to_string(quant[2]) +
                      " back-off bits; 1 to 25 of each are supported");
    }
    p.prob_bits = quant[1];
    p.backoff_bits = quant[2];
  }
  if (p.array_pointers() && p.order > 2) {
    uint64_t quant_bytes = 0;
    if (p.quantized()) {
      quant_bytes = static_cast<uint64_t>(p.order - 2) *
                        (((1ULL << p.backoff_bits) + (1ULL << p.prob_bits)) * 4) +
                    (1ULL << p.prob_bits) * 4 + 8;
    }
    uint64_t at = trie_search + quant_bytes + (p.counts[0] + 2) * kenlm::kTrieUnigramBytes;
    unsigned char array[2];
    if (at + 2 > size || !read_fully(file.fd, array, 2, at)) {
      throw LoadError("the KenLM binary model is cut short before its first trie level");
    }
    if (array[0] != kenlm::kArrayVersion) {
      throw LoadError("the array-compressed pointers have version " +
                      std::to_string(array[0]) + "; version 0 is read");
    }
    p.pointer_bits = array[1];
  }

  std::string why;
  if (!kenlm::compute_layout(p, &b->layout_, &why)) throw LoadError(why);
  const kenlm::Layout& l = b->layout_;
  if (size < l.words) {
    throw LoadError("the KenLM binary model is cut short: " + std::to_string(size) +
                    " bytes, but its header describes " + std::to_string(l.words) +
                    " bytes of tables");
  }
  if (size > SIZE_MAX) throw LoadError("the file is too large to map");

  // The whole file, words included, mapped or read.
  b->size_ = static_cast<std::size_t>(size);
  if (method == LoadMethod::kMap) {
    void* m = ::mmap(nullptr, b->size_, PROT_READ, MAP_SHARED, file.fd, 0);
    if (m == MAP_FAILED) throw LoadError("cannot map the file: " + errno_text(errno));
    b->base_ = static_cast<const unsigned char*>(m);
    b->mapped_ = true;
  } else {
    // The engine's own allocator: large buffers are backed by huge pages
    // where the system offers them, so random lookups miss the address
    // translation cache less often than in a mapping of the file.
    unsigned char* buffer = static_cast<unsigned char*>(allocate_zeroed(b->size_ + 8));
    b->base_ = buffer;
    if (!read_fully(file.fd, buffer, b->size_, 0)) {
      throw LoadError("cannot read the file: " + errno_text(errno));
    }
  }
  b->check_structure(path);
  return b;
}

// Everything past the header that must hold before a lookup may trust it.
void Model::Binary::check_structure(const std::string& /*path*/) {
  const kenlm::Parameters& p = params_;
  const kenlm::Layout& l = layout_;
  if (!p.is_trie()) {
    uint32_t version = u32_at(base_ + l.vocabulary);
    bound_ = u32_at(base_ + l.vocabulary + 4);
    if (version != 0) {
      throw LoadError("the vocabulary has version " + std::to_string(version) +
                      "; version 0 is read");
    }
    if (bound_ < 1 || bound_ > p.counts[0] + 1) {
      throw LoadError("the vocabulary claims " + std::to_string(bound_) +
                      " words, but the header counts " + std::to_string(p.counts[0]));
    }
  } else {
    trie_words_ = u64_at(base_ + l.vocabulary);
    if (trie_words_ >= p.counts[0] + 1 || trie_words_ >= UINT32_MAX) {
      throw LoadError("the vocabulary claims " + std::to_string(trie_words_) +
                      " words, but the header counts " + std::to_string(p.counts[0]));
    }
    bound_ = static_cast<WordIndex>(trie_words_ + 1);
    vocab_share_ = 1.0 / (static_cast<double>(p.counts[0]) + 1.0);
    if (p.quantized()) quant_ = reinterpret_cast<const float*>(base_ + l.quant_tables);
    for (std::size_t k = 0; k < l.levels.size() && k < kMaxOrder - 1; ++k) {
      const kenlm::TrieLevel& t = l.levels[k];
      TrieStep& step = steps_[k];
      step.bits = base_ + t.bits_offset;
      step.total_bits = t.total_bits;
      step.pointer_field = static_cast<uint64_t>(t.word_bits) + t.weight_bits;
      step.next_entries = k + 1 < l.levels.size() ? l.levels[k + 1].entries : 0;
      step.word_bits = t.word_bits;
      step.pointer_bits = t.pointer_bits;
      step.word_mask = low_bits(t.word_bits);
      step.pointer_mask = low_bits(t.pointer_bits);
      step.has_array = t.array_count != 0;
    }
  }

  // The words, if stored: "<unk>" first, one per id, each ended by a zero
  // byte, filling the rest of the file.
  if (p.has_vocabulary) {
    const char* begin = reinterpret_cast<const char*>(base_ + l.words);
    const char* end = reinterpret_cast<const char*>(base_ + size_);
    if (end - begin < 6 || std::memcmp(begin, "<unk>", 6) != 0) {
      throw LoadError("the vocabulary words at byte " + std::to_string(l.words) +
                      " do not begin with <unk>: the KenLM binary model is damaged or cut short");
    }
    uint64_t words = 0;
    for (const char* at = begin; at < end;) {
      const void* zero = std::memchr(at, 0, static_cast<std::size_t>(end - at));
      if (zero == nullptr) {
        throw LoadError("the last vocabulary word is not ended by a zero byte: "
                        "the KenLM binary model is cut short");
      }
      at = static_cast<const char*>(zero) + 1;
      ++words;
    }
    if (words != bound_) {
      throw LoadError("the file stores " + std::to_string(words) +
                      " vocabulary words, but its vocabulary has " +
                      std::to_string(bound_) + " ids");
    }
    words_ = std::string_view(begin, static_cast<std::size_t>(end - begin));
  } else if (size_ != l.words) {
    throw LoadError("the file has " + std::to_string(size_ - l.words) +
                    " bytes after its tables, where no words were stored");
  }

  begin_sentence_ = index("<s>");
  end_sentence_ = index("</s>");
  if (begin_sentence_ == 0) {
    throw LoadError("the vocabulary does not include the begin-of-sentence word <s>");
  }
  if (end_sentence_ == 0) {
    throw LoadError("the vocabulary does not include the end-of-sentence word </s>");
  }
}

WordIndex Model::Binary::index(std::string_view word) const {
  uint64_t hash = kenlm::hash_word(word.data(), word.size());
  return params_.is_trie() ? trie_index(hash) : probing_index(hash);
}

WordIndex Model::Binary::probing_index(uint64_t hash) const {
  const uint64_t buckets = layout_.vocab_buckets;
  const unsigned char* table = base_ + layout_.vocabulary + 8;
  uint64_t i = hash % buckets;
  for (uint64_t probes = 0; probes < buckets; ++probes) {
    const unsigned char* e = table + i * kenlm::kVocabEntryBytes;
    uint64_t key = u64_at(e);
    if (key == hash) {
      WordIndex id = u32_at(e + 8);
      return id < bound_ ? id : 0;
    }
    if (key == 0) return 0;
    if (++i == buckets) i = 0;
  }
  return 0;
}

WordIndex Model::Binary::trie_index(uint64_t hash) const {
  // The hashes are spread evenly, so a word's place is about its hash's
  // share of the range.
  const unsigned char* hashes = base_ + layout_.vocabulary + 8;
  const uint64_t n = trie_words_;
  if (n == 0) return 0;
  uint64_t guess = ((hash >> 32) * n) >> 32;
  if (guess >= n) guess = n - 1;
  uint64_t at;
  if (!find_sorted([hashes](uint64_t i) { return u64_at(hashes + 8 * i); }, 0, n, guess,
                   hash, &at)) {
    return 0;
  }
  return static_cast<WordIndex>(at + 1);
}

float Model::Binary::unigram_backoff(WordIndex word) const {
  if (word >= bound_) word = 0;
  const uint64_t stride = params_.is_trie() ? kenlm::kTrieUnigramBytes : kenlm::kUnigramBytes;
  return float_at(base_ + layout_.unigrams + word * stride + 4);
}

float Model::Binary::score(const State& in, WordIndex word, State* out,
                           int* matched) const {
  if (word >= bound_) word = 0;
  return params_.is_trie() ? trie_score(in, word, out, matched)
                           : probing_score(in, word, out, matched);
}

namespace {

// Clears the state past the kept context, so equal histories have equal
// bytes.
void finish_state(State* out, int keep) {
  out->length = static_cast<uint8_t>(keep);
  std::memset(out->padding, 0, sizeof out->padding);
  for (int k = keep; k < kMaxOrder - 1; ++k) {
    out->words[k] = 0;
    out->backoff[k] = 0.0f;
  }
}

}  // namespace

float Model::Binary::probing_score(const State& in, WordIndex word, State* out,
                                   int* matched_out) const {
  const int order = params_.order;
  const int context = in.length < order ? in.length : order - 1;
  const unsigned char* unigram = base_ + layout_.unigrams + word * kenlm::kUnigramBytes;
  const float stored = float_at(unigram);
  float prob = with_sign(stored);
  // A clear sign bit on a stored probability says some longer n-gram ends
  // with this one; without it the search can stop.
  bool extended_left = !sign_set(stored);
  const float backoff = float_at(unigram + 4);
  out->words[0] = word;
  out->backoff[0] = backoff;
  int keep = has_extension(backoff) ? 1 : 0;
  int matched = 1;
  // Every key depends only on ids, so all buckets are asked for before the
  // first probe: the cache misses of the orders overlap.
  uint64_t keys[kMaxOrder];
  uint64_t homes[kMaxOrder];
  uint64_t key = word;
  for (int k = 0; k < context; ++k) {
    key = kenlm::fold_word(key, in.words[k]);
    const std::size_t t = static_cast<std::size_t>(k);
    const uint64_t entry = k + 2 == order ? kenlm::kLongestEntryBytes : kenlm::kMiddleEntryBytes;
    keys[k] = key;
    homes[k] = key % layout_.table_buckets[t];
    prefetch(base_ + layout_.table_offset[t] + homes[k] * entry);
  }
  for (int k = 0; k < context && extended_left; ++k) {
    key = keys[k];
    const std::size_t t = static_cast<std::size_t>(k);
    const uint64_t buckets = layout_.table_buckets[t];
    const bool longest = k + 2 == order;
    const uint64_t entry = longest ? kenlm::kLongestEntryBytes : kenlm::kMiddleEntryBytes;
    const unsigned char* table = base_ + layout_.table_offset[t];
    uint64_t i = homes[k];
    const unsigned char* found = nullptr;
    for (uint64_t probes = 0; probes < buckets; ++probes) {
      const unsigned char* e = table + i * entry;
      uint64_t stored_key = u64_at(e);
      if (stored_key == key) {
        found = e;
        break;
      }
      if (stored_key == 0) break;
      if (++i == buckets) i = 0;
    }
    if (found == nullptr) break;
    const float p = float_at(found + 8);
    prob = with_sign(p);
    matched = k + 2;
    if (longest) break;
    const float b = float_at(found + 12);
    out->words[k + 1] = in.words[k];
    out->backoff[k + 1] = b;
    if (has_extension(b)) keep = k + 2;
    extended_left = !sign_set(p);
  }
  for (int k = matched - 1; k < context; ++k) prob += in.backoff[k];
  finish_state(out, keep);
  if (matched_out != nullptr) *matched_out = matched;
  return prob;
}

QUARN_HOT_INLINE uint64_t Model::Binary::trie_start(std::size_t level, uint64_t begin, uint64_t end,
                                   WordIndex word) const {
  const TrieStep& t = steps_[level];
  const unsigned char* bits = t.bits;
  const uint64_t total_bits = t.total_bits;
  if (end - begin <= kScanEntries) {
    // A few siblings, scanned in order: they may straddle two lines; ask
    // for both.
    prefetch(bits + (begin * total_bits >> 3));
    prefetch(bits + ((end - 1) * total_bits >> 3));
    return begin;
  }
  // Word ids are spread about evenly over the vocabulary, so an id's place
  // among its siblings is about its share of the vocabulary.
  const uint64_t width = end - begin;
  uint64_t step = static_cast<uint64_t>(static_cast<double>(word) * vocab_share_ *
                                        static_cast<double>(width));
  const uint64_t guess = begin + (step < width ? step : width - 1);
  // The guess usually lands a few lines from the entry; fetch its
  // neighbourhood at once so the next probes do not wait in turn.
  const uint64_t guess_byte = guess * total_bits >> 3;
  const uint64_t lowest = begin * total_bits >> 3;
  const uint64_t highest = (end - 1) * total_bits >> 3;
  const uint64_t reach = kNeighbourLines * 64;
  uint64_t first = guess_byte - lowest > reach ? guess_byte - reach : lowest;
  const uint64_t last = highest - guess_byte > reach ? guess_byte + reach : highest;
  for (; first <= last; first += 64) prefetch(bits + first);
  return guess;
}

QUARN_HOT_INLINE bool Model::Binary::trie_search(std::size_t level, uint64_t begin, uint64_t end,
                                uint64_t guess, WordIndex word, uint64_t* at) const {
  const TrieStep& t = steps_[level];
  const unsigned char* bits = t.bits;
  const uint64_t total_bits = t.total_bits;
  const uint64_t word_mask = t.word_mask;
  if (end - begin <= kScanEntries) {
    // Scanning a few siblings costs less than guessing.
    uint64_t bit = begin * total_bits;
    for (uint64_t at_entry = begin; at_entry < end; ++at_entry, bit += total_bits) {
      uint64_t value = read_masked(bits, bit, word_mask);
      if (value >= word) {
        if (value != word) return false;
        *at = at_entry;
        return true;
      }
    }
    return false;
  }
  return find_sorted(
      [bits, total_bits, word_mask](uint64_t i) {
        return read_masked(bits, i * total_bits, word_mask);
      },
      begin, end, guess, word, at);
}

QUARN_HOT_INLINE void Model::Binary::trie_weights(std::size_t level, uint64_t at, float* prob,
                                 float* backoff) const {
  const TrieStep& t = steps_[level];
  const unsigned char* bits = t.bits;
  const uint64_t weights = at * t.total_bits + t.word_bits;
  const bool highest = level + 2 == static_cast<std::size_t>(params_.order);
  if (quant_ != nullptr) {
    const uint8_t pb = params_.prob_bits, bb = params_.backoff_bits;
    // Per middle order a probability table then a back-off table; the
    // highest order's probabilities after the last of them.
    const unsigned char* table = base_ + layout_.quant_tables +
        static_cast<uint64_t>(level) * (((1ULL << pb) + (1ULL << bb)) * 4);
    if (highest) {
      *prob = float_at(table + 4 * read_bits(bits, weights, pb));
      return;
    }
    uint64_t qb = read_bits(bits, weights, bb);
    uint64_t qp = read_bits(bits, weights + bb, pb);
    *prob = float_at(table + 4 * qp);
    *backoff = float_at(table + (1ULL << pb) * 4 + 4 * qb);
    return;
  }
  *prob = float_from_bits(static_cast<uint32_t>(read_bits(bits, weights, 31)) | kSignBit);
  if (!highest) {
    *backoff = float_from_bits(static_cast<uint32_t>(read_bits(bits, weights + 31, 32)));
  }
}

QUARN_HOT_INLINE void Model::Binary::trie_children(std::size_t level, uint64_t at, uint64_t* begin,
                                  uint64_t* end) const {
  const TrieStep& step = steps_[level];
  const unsigned char* bits = step.bits;
  const uint64_t field = step.pointer_field;
  const uint64_t bit = at * step.total_bits + field;
  uint64_t first = read_masked(bits, bit, step.pointer_mask);
  uint64_t last = read_masked(bits, bit + step.total_bits, step.pointer_mask);
  if (step.has_array) {
    const kenlm::TrieLevel& t = layout_.levels[level];
    // The high part of a child index is the last array entry not above the
    // entry's own index.
    const unsigned char* array = base_ + t.array_offset;
    auto high_part = [&](uint64_t index) {
      uint64_t lo = 0, hi = t.array_count;  // first entry above index
      while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (u64_at(array + 8 * mid) <= index) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return lo == 0 ? 0 : lo - 1;
    };
    first |= high_part(at) << t.pointer_bits;
    last |= high_part(at + 1) << t.pointer_bits;
  }
  const uint64_t limit = step.next_entries;
  if (last > limit) last = limit;
  *begin = first;
  *end = last;
}

float Model::Binary::trie_score(const State& in, WordIndex word, State* out,
                                int* matched_out) const {
  const int order = params_.order;
  const int context = in.length < order ? in.length : order - 1;
  const unsigned char* unigram = base_ + layout_.unigrams + word * kenlm::kTrieUnigramBytes;
  // The range ends in the next entry, which may begin the next line.
  prefetch(unigram + kenlm::kTrieUnigramBytes + 8);
  float prob = float_at(unigram);
  const float backoff = float_at(unigram + 4);
  uint64_t begin = u64_at(unigram + 8);
  uint64_t end = u64_at(unigram + 8 + kenlm::kTrieUnigramBytes);
  if (end > layout_.levels[0].entries) end = layout_.levels[0].entries;
  out->words[0] = word;
  out->backoff[0] = backoff;
  int keep = has_extension(backoff) ? 1 : 0;
  int matched = 1;
  uint64_t guess = context > 0 && begin < end ? trie_start(0, begin, end, in.words[0]) : 0;
  for (int k = 0; k < context && begin < end; ++k) {
    const std::size_t level = static_cast<std::size_t>(k);
    uint64_t at;
    if (!trie_search(level, begin, end, guess, in.words[k], &at)) break;
    matched = k + 2;
    float b = 0.0f;
    if (k + 2 == order) {
      trie_weights(level, at, &prob, &b);
      break;
    }
    // The next level's lines are asked for before this entry's weights are
    // decoded, so the wait for them starts sooner.
    trie_children(level, at, &begin, &end);
    if (k + 1 < context && begin < end) guess = trie_start(level + 1, begin, end, in.words[k + 1]);
    trie_weights(level, at, &prob, &b);
    out->words[k + 1] = in.words[k];
    out->backoff[k + 1] = b;
    if (has_extension(b)) keep = k + 2;
  }
  for (int k = matched - 1; k < context; ++k) prob += in.backoff[k];
  finish_state(out, keep);
  if (matched_out != nullptr) *matched_out = matched;
  return prob;
}

namespace {

// Pairs walked side by side: enough to keep several misses in flight, few
// enough that each walk's lines are still cached when it comes round again.
constexpr std::size_t kBatchWalks = 8;

}  // namespace

QUARN_PREFETCH_INLINE void Model::Binary::probing_prefetch(const State& in,
                                                            WordIndex word) const {
  const int order = params_.order;
  const int context = in.length < order ? in.length : order - 1;
  prefetch(base_ + layout_.unigrams + word * kenlm::kUnigramBytes);
  uint64_t key = word;
  for (int k = 0; k < context; ++k) {
    key = kenlm::fold_word(key, in.words[k]);
    const std::size_t t = static_cast<std::size_t>(k);
    const uint64_t entry = k + 2 == order ? kenlm::kLongestEntryBytes : kenlm::kMiddleEntryBytes;
    prefetch(base_ + layout_.table_offset[t] + key % layout_.table_buckets[t] * entry);
  }
}

void Model::Binary::score_batch(ScoreQuery* queries, std::size_t count) const {
  if (params_.is_trie()) {
    trie_score_batch(queries, count);
    return;
  }
  for (std::size_t first = 0; first < count; first += kBatchWalks) {
    const std::size_t n = count - first < kBatchWalks ? count - first : kBatchWalks;
    ScoreQuery* group = queries + first;
    for (std::size_t i = 0; i < n; ++i) {
      const WordIndex word = group[i].word < bound_ ? group[i].word : 0;
      probing_prefetch(*group[i].in, word);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const WordIndex word = group[i].word < bound_ ? group[i].word : 0;
      group[i].prob = probing_score(*group[i].in, word, group[i].out, &group[i].matched);
    }
  }
}

// The walk of trie_score, cut at each level so that the walks of a group
// take turns: while one waits for its next level's lines (asked for as soon
// as that level's range is known), the others work.  Each walk computes
// exactly what trie_score computes, in the same order.
void Model::Binary::trie_score_batch(ScoreQuery* queries, std::size_t count) const {
  struct Walk {
    uint64_t begin, end, guess;
    float prob;
    int context, level, keep, matched;
    bool active;
  };
  const int order = params_.order;
  const uint64_t level0_entries = layout_.levels[0].entries;
  for (std::size_t first = 0; first < count; first += kBatchWalks) {
    const std::size_t n = count - first < kBatchWalks ? count - first : kBatchWalks;
    ScoreQuery* group = queries + first;
    Walk walks[kBatchWalks];
    for (std::size_t i = 0; i < n; ++i) {
      const WordIndex word = group[i].word < bound_ ? group[i].word : 0;
      const unsigned char* unigram = base_ + layout_.unigrams + word * kenlm::kTrieUnigramBytes;
      prefetch(unigram);
      prefetch(unigram + kenlm::kTrieUnigramBytes + 8);
    }
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      const State& in = *group[i].in;
      State* out = group[i].out;
      Walk& w = walks[i];
      const WordIndex word = group[i].word < bound_ ? group[i].word : 0;
      const unsigned char* unigram = base_ + layout_.unigrams + word * kenlm::kTrieUnigramBytes;
      w.context = in.length < order ? in.length : order - 1;
      w.prob = float_at(unigram);
      const float backoff = float_at(unigram + 4);
      w.begin = u64_at(unigram + 8);
      w.end = u64_at(unigram + 8 + kenlm::kTrieUnigramBytes);
      if (w.end > level0_entries) w.end = level0_entries;
      out->words[0] = word;
      out->backoff[0] = backoff;
      w.keep = has_extension(backoff) ? 1 : 0;
      w.matched = 1;
      w.level = 0;
      w.active = w.context > 0 && w.begin < w.end;
      if (w.active) {
        w.guess = trie_start(0, w.begin, w.end, in.words[0]);
        any = true;
      }
    }
    while (any) {
      any = false;
      for (std::size_t i = 0; i < n; ++i) {
        Walk& w = walks[i];
        if (!w.active) continue;
        const State& in = *group[i].in;
        State* out = group[i].out;
        const int k = w.level;
        const std::size_t level = static_cast<std::size_t>(k);
        uint64_t at;
        w.active = false;
        if (!trie_search(level, w.begin, w.end, w.guess, in.words[k], &at)) continue;
        w.matched = k + 2;
        float b = 0.0f;
        if (k + 2 == order) {
          trie_weights(level, at, &w.prob, &b);
          continue;
        }
        trie_children(level, at, &w.begin, &w.end);
        w.level = k + 1;
        if (w.level < w.context && w.begin < w.end) {
          w.guess = trie_start(level + 1, w.begin, w.end, in.words[k + 1]);
          w.active = true;
          any = true;
        }
        trie_weights(level, at, &w.prob, &b);
        out->words[k + 1] = in.words[k];
        out->backoff[k + 1] = b;
        if (has_extension(b)) w.keep = k + 2;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const State& in = *group[i].in;
      Walk& w = walks[i];
      float prob = w.prob;
      for (int k = w.matched - 1; k < w.context; ++k) prob += in.backoff[k];
      finish_state(group[i].out, w.keep);
      group[i].prob = prob;
      group[i].matched = w.matched;
    }
  }
}

}  // namespace ngram
}  // namespace quarn
