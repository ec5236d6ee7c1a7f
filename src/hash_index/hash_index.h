// The hash index behind the lookup tables of the beam search, the hotwords
// and the language model's word list (the n-gram engine keeps its own
// tables, ngram/tables.h, keyed by hashes of word ids): open
// addressing over 32-bit values (ids or positions) whose keys live in the
// owner's own storage.  The owner hashes a key and says whether a stored
// value holds it; the index keeps each value with 32 bits of its hash, so
// most mismatches are rejected without touching the owner's storage, and so
// it can grow without asking for hashes again.
#ifndef QUARN_HASH_INDEX_HASH_INDEX_H_
#define QUARN_HASH_INDEX_HASH_INDEX_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace quarn {

// A 64-bit hash of up to three 32-bit integers: each spread by its own odd
// multiplier, so the index's folding of the high half into the low one
// mixes every input bit into the slot.
inline uint64_t hash_ints(uint32_t a, uint32_t b = 0, uint32_t c = 0) {
  return (a * 0x9e3779b97f4a7c15ULL) ^ (b * 0xc2b2ae3d27d4eb4fULL) ^
         (c * 0xd6e8feb86659fd93ULL);
}

// The standard library's hash of a byte string.
inline uint64_t hash_bytes(std::string_view bytes) {
  return std::hash<std::string_view>()(bytes);
}

class HashIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Empties the index and sizes it so that `expected` values fit without
  // growing (at most half full).
  void reset(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < 2 * expected) capacity <<= 1;
    slots_.assign(capacity, Slot{kNone, 0});
    count_ = 0;
  }

  std::size_t size() const { return count_; }

  // Takes the slots of `used` when they are more than this index's, keeping
  // this index's values (a lookup finds what it found before); `used` is
  // left with the smaller slots, empty.  Lets a caller reuse the memory of
  // an index it is done with instead of growing a new one.
  void take_room(HashIndex& used) {
    if (used.slots_.size() <= slots_.size()) return;
    std::vector<Slot> mine;
    mine.swap(slots_);
    slots_.swap(used.slots_);
    std::fill(slots_.begin(), slots_.end(), Slot{kNone, 0});
    for (const Slot& entry : mine)
      if (entry.value != kNone) place(entry);
    used.count_ = 0;
  }

  // The value stored under `hash` for which `holds(value)` is true, or kNone.
  template <typename Holds>
  uint32_t find(uint64_t hash, Holds&& holds) const {
    if (slots_.empty()) return kNone;
    const uint32_t tag = fold(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = tag & mask;; slot = (slot + 1) & mask) {
      const Slot& entry = slots_[slot];
      if (entry.value == kNone) return kNone;
      if (entry.tag == tag && holds(entry.value)) return entry.value;
    }
  }

  // As find(); when nothing holds the key, stores `value` and returns it
  // with `*inserted` set.
  template <typename Holds>
  uint32_t find_or_insert(uint64_t hash, uint32_t value, Holds&& holds, bool* inserted) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const uint32_t tag = fold(hash);
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = tag & mask;
    for (;; slot = (slot + 1) & mask) {
      const Slot& entry = slots_[slot];
      if (entry.value == kNone) break;
      if (entry.tag == tag && holds(entry.value)) {
        *inserted = false;
        return entry.value;
      }
    }
    slots_[slot] = Slot{value, tag};
    ++count_;
    *inserted = true;
    return value;
  }

  // Stores `value`, known to be absent.
  void insert(uint64_t hash, uint32_t value) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    place(Slot{value, fold(hash)});
    ++count_;
  }

 private:
  struct Slot {
    uint32_t value;  // kNone: empty
    uint32_t tag;    // the hash folded to 32 bits
  };

  static uint32_t fold(uint64_t hash) { return static_cast<uint32_t>(hash ^ (hash >> 32)); }

  void place(Slot entry) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = entry.tag & mask;
    while (slots_[slot].value != kNone) slot = (slot + 1) & mask;
    slots_[slot] = entry;
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : 2 * slots_.size(), Slot{kNone, 0});
    old.swap(slots_);
    for (const Slot& entry : old)
      if (entry.value != kNone) place(entry);
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace quarn

#endif  // QUARN_HASH_INDEX_HASH_INDEX_H_
