/*
 * Builds and checks the header of KenLM-format binary models and computes the byte offset of every
 * section of such a file. header_bytes writes the fixed sanity block and the parameter fields; on
 * reading, decode_parameters checks the magic, the test values and the parameters before returning
 * them, and decode_counts, decode_quant_options and decode_array_options then complete the same
 * Parameters. compute_layout turns complete Parameters into offsets: header, vocabulary, then
 * either probing hash tables or the trie's quantization tables, unigram array and packed levels,
 * then the word text. Any size that would pass 64 bits fails with a reason instead of wrapping.
 */
#include "ngram/kenlm_format.h"

#include "ngram/bytes.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace quarn {
namespace ngram {
namespace kenlm {
namespace {

// a * b + c, false on overflow.
bool mul_add(uint64_t a, uint64_t b, uint64_t c, uint64_t* out) {
  // Requiring b <= (UINT64_MAX - c) / a keeps a * b at most UINT64_MAX - c, so neither the product
  // nor the addition wraps; with a at zero the product is zero and any b passes.
  if (a != 0 && b > (UINT64_MAX - c) / a) return false;
  *out = a * b + c;
  return true;
}
bool add(uint64_t a, uint64_t b, uint64_t* out) {
  // a + b wraps exactly when a exceeds the room left above b.
  if (a > UINT64_MAX - b) return false;
  *out = a + b;
  return true;
}

// How many low bits of the child indices an array-compressed level moves
// into its offsets array: the choice that saves the most bits, the
// smallest such on ties.
uint8_t chopped_bits(uint64_t max_offset, uint64_t max_next, uint8_t configured) {
  // Each extra chopped bit doubles the offsets array, at 64 bits per entry, and saves one bit on
  // each of max_offset entries. With required at 10, max_next 1000 and max_offset 500: chop 1
  // scores 1*64 - 500 = -436, chop 3 scores 7*64 - 1500 = -1052, and chop 4 scores 15*64 - 2000 =
  // -1040, so 3 wins.
  uint8_t required = required_bits(max_next);
  uint8_t limit = required < configured ? required : configured;
  uint8_t best = 0;
  int64_t lowest = std::numeric_limits<int64_t>::max();
  for (uint8_t chop = 0; chop <= limit; ++chop) {
    int64_t change = static_cast<int64_t>(max_next >> (required - chop)) * 64 -
                     static_cast<int64_t>(max_offset) * chop;
    // The strict comparison keeps the first, smallest chop when two choices score the same.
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
  // The 7 rounds up to whole bytes. For example, 10 entries of 20 bits give 11 * 20 + 7 = 227
  // bits, so 28 bytes, plus the 8 spare bytes that the unaligned 64-bit reads may touch: 36.
  if (!mul_add(entries + 1, bits, 7, &total)) return false;
  *out = total / 8 + 8;
  return true;
}

// Bytes of a quantized trie's tables with their options word before them
// (none without quantization): per middle order a probability table then a
// back-off table, then the highest order's probabilities.
uint64_t quant_bytes(const Parameters& p) {
  if (!p.quantized()) return 0;
  // Each table holds 4-byte floats, one per code. For order 3 with 8 and 8 bits: longest 1024,
  // middle 2048, total 2048 + 1024 + 8 = 3080.
  const uint64_t longest_table = (1ULL << p.prob_bits) * 4;
  const uint64_t middle_table = (1ULL << p.backoff_bits) * 4 + longest_table;
  return static_cast<uint64_t>(p.order - 2) * middle_table + longest_table + 8;
}

}  // namespace

void sanity_bytes(unsigned char out[kSanitySize]) {
  // Zeroing first lets padding bytes compare equal in check_sanity's memcmp.
  std::memset(out, 0, kSanitySize);
  std::memcpy(out, kMagic, sizeof kMagic - 1);
  // Known floats, 32-bit and 64-bit integers are stored in machine layout, so a file written on a
  // machine with another byte order or word size shows different bytes here.
  const float floats[3] = {0.0f, 1.0f, -0.5f};
  std::memcpy(out + kMagicField, floats, sizeof floats);
  const uint32_t ints[3] = {1u, UINT32_MAX, 0u};
  std::memcpy(out + kMagicField + 12, ints, sizeof ints);
  const uint64_t one = 1;
  std::memcpy(out + kMagicField + 24, &one, 8);
}

// The vocabulary depends on these exact bits: build_trie sorts words by this hash and finds them
// by binary search over it, so any change to the mixing makes existing files unreadable.
uint64_t hash_word(const char* data, std::size_t length) {
  const uint64_t m = 0xc6a4a7935bd1e995ULL;
  uint64_t h = static_cast<uint64_t>(length) * m;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t blocks = length / 8;
  for (std::size_t i = 0; i < blocks; ++i, p += 8) {
    uint64_t k = load_u64(p);
    k *= m;
    k ^= k >> 47;
    k *= m;
    h ^= k;
    h *= m;
  }
  std::size_t rest = length & 7;
  if (rest != 0) {
    // The remaining 1 to 7 bytes are folded in with byte i shifted to bits 8i, as a little-endian
    // load of the tail would place them.
    for (std::size_t i = rest; i-- > 0;) h ^= static_cast<uint64_t>(p[i]) << (8 * i);
    h *= m;
  }
  // The closing shifts and multiply spread every input bit over the whole result.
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
  // Reached only for values outside the enum, which decode_parameters never stores in p.type.
  return "unknown";
}

std::vector<unsigned char> header_bytes(const Parameters& p) {
  unsigned char sanity[kSanitySize];
  sanity_bytes(sanity);
  std::vector<unsigned char> out(sanity, sanity + kSanitySize);
  // Bytes not stored below, such as those between the order and the multiplier, stay zero from
  // resize.
  out.resize(header_size(p.order), 0);
  unsigned char* q = out.data() + kSanitySize;
  // The offsets inside the parameter block match the ones decode_parameters reads.
  q[0] = static_cast<unsigned char>(p.order);
  store_f32(q + 4, p.probing_multiplier);
  store_u32(q + 8, p.type);
  q[12] = p.has_vocabulary ? 1 : 0;
  store_u32(q + 16, p.search_version);
  for (int i = 0; i < p.order; ++i) {
    // One 64-bit count per order follows the parameter block.
    store_u64(q + kParametersSize + 8 * i, p.counts[static_cast<std::size_t>(i)]);
  }
  return out;
}

void encode_quant_options(const Parameters& p, unsigned char out[3]) {
  // build_trie writes these bytes at the word just before the quantization tables.
  out[0] = kQuantVersion;
  out[1] = p.prob_bits;
  out[2] = p.backoff_bits;
}

void encode_array_options(const Parameters& p, unsigned char out[2]) {
  out[0] = kArrayVersion;
  out[1] = p.pointer_bits;
}

namespace {

// The magic text: refused with the reason when it names an unfinished
// build or another format version.
void check_magic(const unsigned char* head, std::size_t length) {
  const std::size_t incomplete = sizeof kMagicIncomplete - 1;
  // The unfinished-build marker is tested first so that it gets its own message rather than a
  // version mismatch.
  if (length >= incomplete && std::memcmp(head, kMagicIncomplete, incomplete) == 0) {
    throw LoadError(
        "this KenLM binary model was never finished (its header says the "
        "build was incomplete)");
  }
  const std::size_t any_version = sizeof kMagicAnyVersion - 1;
  // Only a space followed by digits counts as a version; at most 9 digits are kept. A matching
  // prefix with version 5, or without the space, goes on to check_sanity.
  if (length >= any_version + 2 && std::memcmp(head, kMagicAnyVersion, any_version) == 0) {
    std::string version;
    for (std::size_t i = any_version + 1;
         i < length && head[i] >= '0' && head[i] <= '9' && version.size() < 9; ++i) {
      version += static_cast<char>(head[i]);
    }
    if (head[any_version] == ' ' && !version.empty() && version != "5") {
      throw LoadError("this KenLM binary model has format version " + version +
                      "; only version 5 is read (rebuild it from the ARPA file)");
    }
  }
}

// The magic and the test values, after the magic text's own reasons.
void check_sanity(const unsigned char* head, std::size_t length, uint64_t file_size) {
  check_magic(head, length);
  // Files too short for the fixed block and the parameters are refused before any field is
  // compared.
  if (file_size < kSanitySize + kParametersSize) {
    throw LoadError("the KenLM binary model is cut short: " + std::to_string(file_size) +
                    " bytes, less than the header of a KenLM binary model");
  }
  unsigned char sanity[kSanitySize];
  sanity_bytes(sanity);
  // Comparing the magic alone first tells another format apart from the same format made on
  // another machine.
  if (std::memcmp(head, sanity, kMagicField) != 0) {
    throw LoadError("this is not a KenLM binary model of format version 5 "
                    "(its magic text differs)");
  }
  if (std::memcmp(head, sanity, kSanitySize) != 0) {
    throw LoadError(
        "the header's test values differ from this machine's: the KenLM "
        "binary model was made for another byte order or word size, or is "
        "damaged");
  }
}

// The decoded parameters this reader takes.
void check_parameters(const Parameters& p, uint32_t type, uint64_t file_size) {
  if (p.order < 2 || p.order > kMaxOrder) {
    throw LoadError("the header gives order " + std::to_string(p.order) +
                    "; orders 2 to " + std::to_string(kMaxOrder) + " are supported");
  }
  // The raw value is tested because p.type is only set when it lies in range.
  if (type > kQuantArrayTrie) {
    throw LoadError("the header gives the unknown model type " + std::to_string(type));
  }
  if (p.type == kRestProbing) {
    throw LoadError(
        "probing hash tables with rest costs are not supported; rebuild the "
        "binary model as probing or trie");
  }
  // Trie forms are read at search version 1 and probing at 0, matching build_trie's search_version
  // of 1.
  const uint32_t expected_version = p.is_trie() ? 1 : 0;
  if (p.search_version != expected_version) {
    throw LoadError("the header gives " + std::string(type_name(p.type)) + " version " +
                    std::to_string(p.search_version) + "; version " +
                    std::to_string(expected_version) + " is read");
  }
  // The negated range test also rejects a multiplier that is NaN.
  if (!p.is_trie() && !(p.probing_multiplier >= 1.0f && p.probing_multiplier <= 1e6f)) {
    throw LoadError("the header gives the probing multiplier " +
                    std::to_string(p.probing_multiplier) + ", outside 1 to 1000000");
  }
  const uint64_t header = header_size(p.order);
  if (file_size < header) {
    throw LoadError("the KenLM binary model is cut short: " + std::to_string(file_size) +
                    " bytes, less than its " + std::to_string(header) + "-byte header");
  }
}

}  // namespace

Parameters decode_parameters(const unsigned char* head, std::size_t length,
                             uint64_t file_size) {
  check_sanity(head, length, file_size);
  Parameters p;
  const unsigned char* q = head + kSanitySize;
  p.order = q[0];
  p.probing_multiplier = load_f32(q + 4);
  const uint32_t type = load_u32(q + 8);
  p.has_vocabulary = q[12] != 0;
  p.search_version = load_u32(q + 16);
  // An out-of-range type leaves p.type at its default; check_parameters then reports the raw
  // value.
  if (type <= kQuantArrayTrie) p.type = static_cast<ModelType>(type);
  check_parameters(p, type, file_size);
  return p;
}

void decode_counts(const unsigned char* bytes, Parameters* p) {
  p->counts.resize(static_cast<std::size_t>(p->order));
  for (std::size_t i = 0; i < p->counts.size(); ++i) p->counts[i] = load_u64(bytes + 8 * i);
  // The 1-gram count is the vocabulary size; word ids are 32 bits, so it must fit in one and be at
  // least one.
  if (p->counts[0] == 0 || p->counts[0] > UINT32_MAX) {
    throw LoadError("the header gives " + std::to_string(p->counts[0]) +
                    " words, outside 1 to 4294967295");
  }
}

void decode_quant_options(const unsigned char bytes[3], Parameters* p) {
  if (bytes[0] != kQuantVersion) {
    throw LoadError("the quantization tables have version " + std::to_string(bytes[0]) +
                    "; version 2 is read");
  }
  // Each table size is 1 shifted by these counts, in quant_bytes.
  if (bytes[1] < 1 || bytes[1] > 25 || bytes[2] < 1 || bytes[2] > 25) {
    throw LoadError("the quantization uses " + std::to_string(bytes[1]) +
                    " probability bits and " + std::to_string(bytes[2]) +
                    " back-off bits; 1 to 25 of each are supported");
  }
  p->prob_bits = bytes[1];
  p->backoff_bits = bytes[2];
}

void decode_array_options(const unsigned char bytes[2], Parameters* p) {
  if (bytes[0] != kArrayVersion) {
    throw LoadError("the array-compressed pointers have version " +
                    std::to_string(bytes[0]) + "; version 0 is read");
  }
  p->pointer_bits = bytes[1];
}

uint64_t quant_options_offset(const Parameters& p) {
  // Skips the header, the vocabulary's 8-byte count word and one 8-byte hash per word, landing at
  // the options word just before l->quant_tables in trie_layout.
  return header_size(p.order) + 8 + 8 * p.counts[0];
}

uint64_t array_options_offset(const Parameters& p) {
  // Skips the quantization block (zero bytes without quantization) and the unigram array, which
  // lands on the first trie level's offset, where build_trie writes the array options.
  return quant_options_offset(p) + quant_bytes(p) + (p.counts[0] + 2) * kTrieUnigramBytes;
}

namespace {

bool overflow(std::string* why) {
  *why = "the n-gram counts in the header are too large for any file";
  // It always returns false, so callers can return its result directly.
  return false;
}

// The vocabulary and the search structure of the probing form, from
// l->vocabulary on.
bool probing_layout(const Parameters& p, Layout* l, std::string* why) {
  const std::vector<uint64_t>& c = p.counts;
  // The vocabulary hash table comes first, then c[0] + 1 unigram entries, then one hash table per
  // higher order, with offsets accumulating in `at`.
  if (!probing_buckets(c[0], p.probing_multiplier, &l->vocab_buckets)) return overflow(why);
  if (!mul_add(l->vocab_buckets, kVocabEntryBytes, 8, &l->vocabulary_bytes)) return overflow(why);
  if (!add(l->vocabulary, l->vocabulary_bytes, &l->search)) return overflow(why);
  l->unigrams = l->search;
  uint64_t at;
  if (!mul_add(c[0] + 1, kUnigramBytes, l->unigrams, &at)) return overflow(why);
  for (int n = 2; n <= p.order; ++n) {
    uint64_t buckets;
    if (!probing_buckets(c[static_cast<std::size_t>(n - 1)], p.probing_multiplier, &buckets)) {
      return overflow(why);
    }
    l->table_offset.push_back(at);
    l->table_buckets.push_back(buckets);
    uint64_t entry = n == p.order ? kLongestEntryBytes : kMiddleEntryBytes;
    if (!mul_add(buckets, entry, at, &at)) return overflow(why);
  }
  l->search_bytes = at - l->search;
  return true;
}

// Trie level n (2 .. order) starting at byte `at`; false on overflow.
bool trie_level(const Parameters& p, int n, uint64_t at, TrieLevel* level) {
  const std::vector<uint64_t>& c = p.counts;
  level->entries = c[static_cast<std::size_t>(n - 1)];
  level->offset = at;
  level->word_bits = required_bits(c[0]);
  uint64_t array_bytes = 0;
  // Lower levels hold a probability, a back-off and a child index; the highest order holds only a
  // probability. Unquantized, 63 bits are 31 for the probability (its sign bit dropped) and 32 for
  // the back-off, matching write_middle's back-off at bit + 31.
  if (n < p.order) {
    uint64_t max_next = c[static_cast<std::size_t>(n)];
    uint8_t required = required_bits(max_next);
    level->weight_bits = p.quantized() ? p.prob_bits + p.backoff_bits : 63;
    if (p.array_pointers()) {
      // The max_offset passed is entries + 1, the number of child-index fields the level holds
      // including its closing one.
      uint8_t chop = chopped_bits(level->entries + 1, max_next, p.pointer_bits);
      level->pointer_bits = required - chop;
      // One array entry is kept for each value of the high bits up to max_next's, plus one.
      level->array_count = (max_next >> (required - chop)) + 1;
      // The array size is the word before the array, the array itself, and 7 bytes of room for
      // alignment.
      array_bytes = 8 * (1 + level->array_count) + 7;
      // The array begins 8 bytes past the first 8-aligned byte.
      level->array_offset = align8(at) + 8;
    } else {
      level->pointer_bits = required;
    }
  } else {
    level->weight_bits = p.quantized() ? p.prob_bits : 31;
  }
  level->total_bits =
      static_cast<uint8_t>(level->word_bits + level->weight_bits + level->pointer_bits);
  level->bits_offset = at + array_bytes;
  uint64_t packed;
  if (!packed_bytes(level->entries, level->total_bits, &packed)) return false;
  level->bytes = array_bytes + packed;
  return true;
}

// The vocabulary and the search structure of the trie form, from
// l->vocabulary on.
bool trie_layout(const Parameters& p, Layout* l, std::string* why) {
  const std::vector<uint64_t>& c = p.counts;
  // The vocabulary is a count word followed by one 8-byte hash per word, as build_trie's lay_out
  // stores it.
  if (!mul_add(c[0], 8, 8, &l->vocabulary_bytes)) return overflow(why);
  l->search = l->vocabulary + l->vocabulary_bytes;
  uint64_t at = l->search;
  if (p.quantized()) l->quant_tables = at + 8;
  at += quant_bytes(p);
  l->unigrams = at;
  // build_trie's write_levels fills c[0] + 1 unigram entries, the last holding only the closing
  // child index; the layout reserves c[0] + 2 entries.
  if (!mul_add(c[0] + 2, kTrieUnigramBytes, at, &at)) return overflow(why);
  for (int n = 2; n <= p.order; ++n) {
    TrieLevel level;
    if (!trie_level(p, n, at, &level)) return overflow(why);
    if (!add(at, level.bytes, &at)) return overflow(why);
    l->levels.push_back(level);
  }
  l->search_bytes = at - l->search;
  return true;
}

}  // namespace

bool compute_layout(const Parameters& p, Layout* out, std::string* why) {
  const std::vector<uint64_t>& c = p.counts;
  // Word ids are 32 bits; packed fields at most 57.
  if (c[0] == 0 || c[0] > UINT32_MAX) {
    *why = "the header gives " + std::to_string(c[0]) + " words, outside 1 to 4294967295";
    return false;
  }
  for (int n = 2; n <= p.order; ++n) {
    // Counts below 2^56 keep every child index within the 57 bits that a packed-field read can
    // fetch.
    if (c[static_cast<std::size_t>(n - 1)] >= (1ULL << 56)) return overflow(why);
  }
  Layout l;
  l.header = header_size(p.order);
  l.vocabulary = l.header;
  // The layout is built in a local and moved out only on success, so *out is left untouched when
  // this fails.
  if (!(p.is_trie() ? trie_layout(p, &l, why) : probing_layout(p, &l, why))) return false;
  // The vocabulary's word text begins right after the search structure.
  if (!add(l.search, l.search_bytes, &l.words)) return overflow(why);
  *out = std::move(l);
  return true;
}

}  // namespace kenlm
}  // namespace ngram
}  // namespace quarn
