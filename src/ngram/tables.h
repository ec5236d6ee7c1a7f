// The engine's storage: the vocabulary and one open-addressing hash table of
// n-grams per order, keyed by a 64-bit hash of the n-gram's word ids.  No
// string is kept per n-gram; a key collision (odds about n^2 / 2^64) would
// silently merge two n-grams, as in KenLM's probing model.
#ifndef QUARN_NGRAM_TABLES_H_
#define QUARN_NGRAM_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "ngram/bytes.h"
#include "ngram/ngram.h"
#include "ngram/platform.h"

namespace quarn {
namespace ngram {

// Bijective 64-bit mixer (the finaliser of MurmurHash3).
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Key of an n-gram, built from its last word towards its first: the key of
// (w_k .. w_n) is extend_key(key of (w_{k+1} .. w_n), w_k).  Scoring extends
// the matched n-gram one context word at a time, so every key it needs costs
// one step.  Mixing at every step keeps short id sequences from colliding
// through linear relations.
inline uint64_t word_key(WordIndex word) {
  return mix64(word + 0x9e3779b97f4a7c15ULL);
}
inline uint64_t extend_key(uint64_t key, WordIndex word) {
  return mix64(key + (static_cast<uint64_t>(word) + 1) * 0xd6e8feb86659fd93ULL);
}

// 64-bit hash of a byte string, eight bytes at a time.
inline uint64_t hash_bytes(const char* p, std::size_t n) {
  uint64_t h = 0x84222325cbf29ce4ULL ^ (n * 0x9e3779b97f4a7c15ULL);
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ mix64(v)) * 0x100000001b3ULL;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ mix64(v)) * 0x100000001b3ULL;
  }
  return mix64(h);
}

// Zero-filled array.  Big ones are mapped directly and asked to be backed
// by huge pages: the tables are probed at random, and with small pages most
// probes would also miss the address-translation cache.  Untouched pages
// cost no memory.
void* allocate_zeroed(std::size_t bytes);
void free_zeroed(void* p, std::size_t bytes);

template <class T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  explicit ZeroedArray(std::size_t n)
      : data_(static_cast<T*>(allocate_zeroed(n * sizeof(T)))), size_(n) {}
  ~ZeroedArray() { free_zeroed(data_, size_ * sizeof(T)); }
  ZeroedArray(ZeroedArray&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

// Entry of every order below the highest: 16 bytes.
struct MiddleEntry {
  uint64_t key;
  float prob;
  float backoff;
  uint64_t get_key() const { return key; }
  void set_key(uint64_t k) { key = k; }
};

// Entry of the highest order, which has no back-off: 12 bytes, the key kept
// as two halves so the array packs without padding.
struct LongestEntry {
  uint32_t key_low;
  uint32_t key_high;
  float prob;
  uint64_t get_key() const {
    return (static_cast<uint64_t>(key_high) << 32) | key_low;
  }
  void set_key(uint64_t k) {
    key_low = static_cast<uint32_t>(k);
    key_high = static_cast<uint32_t>(k >> 32);
  }
};

// Linear probing over a fixed-capacity array; key 0 marks an empty bucket
// (a real key of 0 is stored as 1).  Invariant: at least one bucket is empty,
// so every probe sequence ends.  Capacity is 1.5 times the expected number
// of entries; the loader grows the table when insertions exceed that.
template <class Entry>
class ProbingTable {
 public:
  static uint64_t normalize(uint64_t key) { return key ? key : 1; }

  ProbingTable() = default;
  explicit ProbingTable(std::size_t expected) { reset(expected); }

  void reset(std::size_t expected) {
    std::size_t capacity = expected + expected / 2 + 2;
    buckets_ = ZeroedArray<Entry>(capacity);
    size_ = 0;
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return buckets_.size(); }
  std::size_t memory_bytes() const { return buckets_.size() * sizeof(Entry); }

  const Entry* bucket_of(uint64_t key) const {
    // Multiply-shift maps the key's high bits onto [0, capacity) without a
    // division.
    return buckets_.data() +
           static_cast<std::size_t>(multiply_high(key, buckets_.size()));
  }
  QUARN_PREFETCH_INLINE void prefetch(uint64_t key) const {
    prefetch_line(bucket_of(normalize(key)));
  }

  const Entry* find(uint64_t key) const {
    key = normalize(key);
    const Entry* e = bucket_of(key);
    const Entry* end = buckets_.data() + buckets_.size();
    for (;;) {
      uint64_t k = e->get_key();
      if (k == key) return e;
      if (k == 0) return nullptr;
      if (++e == end) e = buckets_.data();
    }
  }
  Entry* find(uint64_t key) {
    return const_cast<Entry*>(static_cast<const ProbingTable*>(this)->find(key));
  }

  // The entry for `key`; a new zeroed one (key set) when absent.  `inserted`
  // tells which.
  Entry* find_or_insert(uint64_t key, bool* inserted) {
    if ((size_ + 1) * 10 > buckets_.size() * 9) grow();
    key = normalize(key);
    Entry* e = const_cast<Entry*>(bucket_of(key));
    Entry* end = buckets_.data() + buckets_.size();
    for (;;) {
      uint64_t k = e->get_key();
      if (k == key) {
        *inserted = false;
        return e;
      }
      if (k == 0) {
        e->set_key(key);
        ++size_;
        *inserted = true;
        return e;
      }
      if (++e == end) e = buckets_.data();
    }
  }

 private:
  void grow() {
    ZeroedArray<Entry> old = std::move(buckets_);
    buckets_ = ZeroedArray<Entry>(old.size() * 2 + 2);
    Entry* end = buckets_.data() + buckets_.size();
    for (std::size_t i = 0; i < old.size(); ++i) {
      const Entry& src = old.data()[i];
      if (src.get_key() == 0) continue;
      Entry* e = const_cast<Entry*>(bucket_of(src.get_key()));
      while (e->get_key() != 0) {
        if (++e == end) e = buckets_.data();
      }
      *e = src;
    }
  }

  ZeroedArray<Entry> buckets_;
  std::size_t size_ = 0;
};

// Word strings to ids.  Each word's bytes live once in an arena, after
// their length; a slot holds the word's hash, id and arena position, so a
// lookup touches the slot and the spelling only.  Id 0 is the unknown word
// and has no slot, so a slot with id 0 is empty.  Invariant: at least a
// third of the slots are empty, so every probe sequence ends soon.
class Vocabulary {
 public:
  Vocabulary() : positions_(1, 0) { rehash(16); }

  void reserve(std::size_t words) {
    if (words * 3 / 2 + 2 > slots_.size()) rehash(words * 3 / 2 + 2);
    positions_.reserve(words + 1);
  }

  // Number of ids handed out, including 0.
  std::size_t size() const { return positions_.size(); }

  static uint64_t hash(std::string_view word) {
    return hash_bytes(word.data(), word.size());
  }
  QUARN_PREFETCH_INLINE void prefetch(uint64_t hash) const {
    prefetch_line(slots_.data() + home(hash));
  }

  WordIndex find(std::string_view word) const { return find(word, hash(word)); }
  WordIndex find(std::string_view word, uint64_t hash) const {
    for (std::size_t i = home(hash);; i = next(i)) {
      const Slot& s = slots_.data()[i];
      if (s.id == 0) return 0;
      if (s.hash == hash && spelled(s.position, word)) return s.id;
    }
  }

  // Adds `word` with the next id and returns that id; returns 0 if the word
  // was already there (its first id stays).
  WordIndex add(std::string_view word) {
    if ((size() + 1) * 3 > slots_.size() * 2) rehash(slots_.size() * 2);
    uint64_t h = hash(word);
    std::size_t i = home(h);
    for (;; i = next(i)) {
      const Slot& s = slots_.data()[i];
      if (s.id == 0) break;
      if (s.hash == h && spelled(s.position, word)) return 0;
    }
    WordIndex id = static_cast<WordIndex>(size());
    std::size_t position = arena_.size();
    uint32_t length = static_cast<uint32_t>(word.size());
    if (word.size() > UINT32_MAX || position > UINT32_MAX - 4 - word.size()) {
      throw LoadError("the vocabulary is larger than 4 GB");
    }
    const char* l = reinterpret_cast<const char*>(&length);
    arena_.insert(arena_.end(), l, l + 4);
    arena_.insert(arena_.end(), word.begin(), word.end());
    slots_.data()[i] = Slot{h, id, static_cast<uint32_t>(position)};
    positions_.push_back(static_cast<uint32_t>(position));
    return id;
  }

  // The spelling of a known id (not 0).
  std::string_view spelling(WordIndex id) const {
    uint32_t length;
    std::memcpy(&length, arena_.data() + positions_[id], 4);
    return std::string_view(arena_.data() + positions_[id] + 4, length);
  }

  std::size_t memory_bytes() const {
    return slots_.size() * sizeof(Slot) + arena_.capacity() +
           positions_.capacity() * sizeof(uint32_t);
  }

 private:
  struct Slot {
    uint64_t hash;
    WordIndex id;
    uint32_t position;  // of the spelling in arena_
  };

  bool spelled(uint32_t position, std::string_view word) const {
    uint32_t length;
    std::memcpy(&length, arena_.data() + position, 4);
    return length == word.size() &&
           std::memcmp(arena_.data() + position + 4, word.data(), length) == 0;
  }
  std::size_t home(uint64_t hash) const {
    return static_cast<std::size_t>(multiply_high(hash, slots_.size()));
  }
  std::size_t next(std::size_t i) const {
    return i + 1 == slots_.size() ? 0 : i + 1;
  }
  void rehash(std::size_t capacity) {
    ZeroedArray<Slot> old = std::move(slots_);
    slots_ = ZeroedArray<Slot>(capacity);
    for (std::size_t j = 0; j < old.size(); ++j) {
      const Slot& s = old.data()[j];
      if (s.id == 0) continue;
      std::size_t i = home(s.hash);
      while (slots_.data()[i].id != 0) i = next(i);
      slots_.data()[i] = s;
    }
  }

  ZeroedArray<Slot> slots_;
  std::vector<char> arena_;
  std::vector<uint32_t> positions_;  // arena position per id; 0 for id 0
};

struct Unigram {
  float prob;
  float backoff;
};

// Everything a loaded model holds.  Invariants: unigrams has one entry per
// vocabulary id (0 is the unknown word); middle[i] holds the n-grams of
// order i + 2 for orders below `order`, longest those of order `order`
// (empty when order is 1); every n-gram's context and every suffix are
// present too, so scoring may stop at the first missing extension.  Stored
// probabilities carry the sign bit (0 reads back as -0, as in KenLM).
struct Model::Data {
  int order = 0;
  WordIndex begin_sentence = 0;
  WordIndex end_sentence = 0;
  Vocabulary vocabulary;
  std::vector<Unigram> unigrams;
  std::vector<ProbingTable<MiddleEntry>> middle;
  ProbingTable<LongestEntry> longest;
};

// Reads an ARPA file into tables; throws LoadError.
std::unique_ptr<Model::Data> read_arpa(const std::string& path);

}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_TABLES_H_
