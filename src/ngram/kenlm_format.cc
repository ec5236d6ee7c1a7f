#include "ngram/kenlm_format.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace quarn {
namespace ngram {
namespace kenlm {
namespace {

// a * b + c, false on overflow.
bool mul_add(uint64_t a, uint64_t b, uint64_t c, uint64_t* out) {
  if (a != 0 && b > (UINT64_MAX - c) / a) return false;
  *out = a * b + c;
  return true;
}
bool add(uint64_t a, uint64_t b, uint64_t* out) {
  if (a > UINT64_MAX - b) return false;
  *out = a + b;
  return true;
}

// How many low bits of the child indices an array-compressed level moves
// into its offsets array: the choice that saves the most bits, the
// smallest such on ties.
uint8_t chopped_bits(uint64_t max_offset, uint64_t max_next, uint8_t configured) {
  uint8_t required = required_bits(max_next);
  uint8_t limit = required < configured ? required : configured;
  uint8_t best = 0;
  int64_t lowest = std::numeric_limits<int64_t>::max();
  for (uint8_t chop = 0; chop <= limit; ++chop) {
    int64_t change = static_cast<int64_t>(max_next >> (required - chop)) * 64 -
                     static_cast<int64_t>(max_offset) * chop;
    if (change < lowest) {
      lowest = change;
      best = chop;
    }
  }
  return best;
}

// Bytes of a packed array of `entries` + 1 entries of `bits` each, plus
// the spare word every reader may touch.
bool packed_bytes(uint64_t entries, unsigned bits, uint64_t* out) {
  uint64_t total;
  if (!mul_add(entries + 1, bits, 7, &total)) return false;
  *out = total / 8 + 8;
  return true;
}

}  // namespace

void sanity_bytes(unsigned char out[kSanitySize]) {
  std::memset(out, 0, kSanitySize);
  std::memcpy(out, kMagic, sizeof kMagic - 1);
  const float floats[3] = {0.0f, 1.0f, -0.5f};
  std::memcpy(out + kMagicField, floats, sizeof floats);
  const uint32_t ints[3] = {1u, UINT32_MAX, 0u};
  std::memcpy(out + kMagicField + 12, ints, sizeof ints);
  const uint64_t one = 1;
  std::memcpy(out + kMagicField + 24, &one, 8);
}

uint64_t hash_word(const char* data, std::size_t length) {
  const uint64_t m = 0xc6a4a7935bd1e995ULL;
  uint64_t h = static_cast<uint64_t>(length) * m;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t blocks = length / 8;
  for (std::size_t i = 0; i < blocks; ++i, p += 8) {
    uint64_t k;
    std::memcpy(&k, p, 8);
    k *= m;
    k ^= k >> 47;
    k *= m;
    h ^= k;
    h *= m;
  }
  std::size_t rest = length & 7;
  if (rest != 0) {
    for (std::size_t i = rest; i-- > 0;) h ^= static_cast<uint64_t>(p[i]) << (8 * i);
    h *= m;
  }
  h ^= h >> 47;
  h *= m;
  h ^= h >> 47;
  return h;
}

const char* type_name(ModelType type) {
  switch (type) {
    case kProbing: return "probing hash tables";
    case kRestProbing: return "probing hash tables with rest costs";
    case kTrie: return "trie";
    case kQuantTrie: return "trie with quantization";
    case kArrayTrie: return "trie with array-compressed pointers";
    case kQuantArrayTrie: return "trie with quantization and array-compressed pointers";
  }
  return "unknown";
}

std::vector<unsigned char> header_bytes(const Parameters& p) {
  unsigned char sanity[kSanitySize];
  sanity_bytes(sanity);
  std::vector<unsigned char> out(sanity, sanity + kSanitySize);
  out.resize(header_size(p.order), 0);
  unsigned char* q = out.data() + kSanitySize;
  q[0] = static_cast<unsigned char>(p.order);
  std::memcpy(q + 4, &p.probing_multiplier, 4);
  uint32_t type = p.type;
  std::memcpy(q + 8, &type, 4);
  q[12] = p.has_vocabulary ? 1 : 0;
  std::memcpy(q + 16, &p.search_version, 4);
  for (int i = 0; i < p.order; ++i) {
    std::memcpy(q + kParametersSize + 8 * i, &p.counts[static_cast<std::size_t>(i)], 8);
  }
  return out;
}

bool compute_layout(const Parameters& p, Layout* out, std::string* why) {
  Layout l;
  const int order = p.order;
  const std::vector<uint64_t>& c = p.counts;
  auto overflow = [why]() {
    *why = "the n-gram counts in the header are too large for any file";
    return false;
  };
  // Word ids are 32 bits; packed fields at most 57.
  if (c[0] == 0 || c[0] > UINT32_MAX) {
    *why = "the header gives " + std::to_string(c[0]) +
           " words, outside 1 to 4294967295";
    return false;
  }
  for (int n = 2; n <= order; ++n) {
    if (c[static_cast<std::size_t>(n - 1)] >= (1ULL << 56)) return overflow();
  }
  l.header = header_size(order);
  l.vocabulary = l.header;
  uint64_t search_bytes = 0;
  if (!p.is_trie()) {
    if (!probing_buckets(c[0], p.probing_multiplier, &l.vocab_buckets)) return overflow();
    if (!mul_add(l.vocab_buckets, kVocabEntryBytes, 8, &l.vocabulary_bytes)) return overflow();
    if (!add(l.vocabulary, l.vocabulary_bytes, &l.search)) return overflow();
    l.unigrams = l.search;
    uint64_t at;
    if (!mul_add(c[0] + 1, kUnigramBytes, l.unigrams, &at)) return overflow();
    for (int n = 2; n <= order; ++n) {
      uint64_t buckets;
      if (!probing_buckets(c[static_cast<std::size_t>(n - 1)], p.probing_multiplier, &buckets)) {
        return overflow();
      }
      l.table_offset.push_back(at);
      l.table_buckets.push_back(buckets);
      uint64_t entry = n == order ? kLongestEntryBytes : kMiddleEntryBytes;
      if (!mul_add(buckets, entry, at, &at)) return overflow();
    }
    search_bytes = at - l.search;
  } else {
    if (!mul_add(c[0], 8, 8, &l.vocabulary_bytes)) return overflow();
    l.search = l.vocabulary + l.vocabulary_bytes;
    uint64_t at = l.search;
    if (p.quantized()) {
      uint64_t longest_table = (1ULL << p.prob_bits) * 4;
      uint64_t middle_table = (1ULL << p.backoff_bits) * 4 + longest_table;
      l.quant_tables = at + 8;
      at += static_cast<uint64_t>(order - 2) * middle_table + longest_table + 8;
    }
    l.unigrams = at;
    if (!mul_add(c[0] + 2, kTrieUnigramBytes, at, &at)) return overflow();
    const uint8_t word_bits = required_bits(c[0]);
    const uint8_t middle_weights = p.quantized() ? p.prob_bits + p.backoff_bits : 63;
    const uint8_t longest_weights = p.quantized() ? p.prob_bits : 31;
    for (int n = 2; n <= order; ++n) {
      TrieLevel level;
      level.entries = c[static_cast<std::size_t>(n - 1)];
      level.offset = at;
      level.word_bits = word_bits;
      uint64_t array_bytes = 0;
      if (n < order) {
        uint64_t max_next = c[static_cast<std::size_t>(n)];
        uint8_t required = required_bits(max_next);
        level.weight_bits = middle_weights;
        if (p.array_pointers()) {
          uint8_t chop = chopped_bits(level.entries + 1, max_next, p.pointer_bits);
          level.pointer_bits = required - chop;
          level.array_count = (max_next >> (required - chop)) + 1;
          array_bytes = 8 * (1 + level.array_count) + 7;
          // The array begins 8 bytes past the first 8-aligned byte.
          level.array_offset = align8(at) + 8;
        } else {
          level.pointer_bits = required;
        }
      } else {
        level.weight_bits = longest_weights;
      }
      level.total_bits = static_cast<uint8_t>(level.word_bits + level.weight_bits +
                                              level.pointer_bits);
      level.bits_offset = at + array_bytes;
      uint64_t packed;
      if (!packed_bytes(level.entries, level.total_bits, &packed)) return overflow();
      level.bytes = array_bytes + packed;
      if (!add(at, level.bytes, &at)) return overflow();
      l.levels.push_back(level);
    }
    search_bytes = at - l.search;
  }
  l.search_bytes = search_bytes;
  if (!add(l.search, search_bytes, &l.words)) return overflow();
  *out = std::move(l);
  return true;
}

}  // namespace kenlm
}  // namespace ngram
}  // namespace quarn
