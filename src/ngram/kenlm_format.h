// KenLM's binary model file, format version 5: what the reader and the
// writer agree on.  A file is
//   header | vocabulary lookup | search structure | words ("<unk>\0w1\0...")
// with every integer and float in the machine's (little-endian) byte order.
// The search structure is either probing hash tables or a bit-packed trie,
// the latter optionally with quantized weights and array-compressed
// pointers.  Sizes here are computed exactly as KenLM computes them, since
// a file whose sizes differ by a byte is a different file.
#ifndef QUARN_NGRAM_KENLM_FORMAT_H_
#define QUARN_NGRAM_KENLM_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ngram/ngram.h"

namespace quarn {
namespace ngram {
namespace kenlm {

// The first bytes of every binary model, padded with zeros to 56 bytes.
constexpr char kMagic[] = "mmap lm http://kheafield.com/code format version 5\n";
constexpr char kMagicAnyVersion[] = "mmap lm http://kheafield.com/code format version";
constexpr char kMagicIncomplete[] = "mmap lm http://kheafield.com/code incomplete\n";
constexpr std::size_t kMagicField = 56;
// Magic, then test values (0.0f, 1.0f, -0.5f, 1u, UINT32_MAX, 0u, 1ull)
// that tell a file of this byte order and type sizes.
constexpr std::size_t kSanitySize = 88;
// order u8, 3 zero bytes, probing multiplier f32, model type u32,
// has-vocabulary u8, 3 zero bytes, search version u32.
constexpr std::size_t kParametersSize = 20;

enum ModelType : uint32_t {
  kProbing = 0,
  kRestProbing = 1,
  kTrie = 2,
  kQuantTrie = 3,
  kArrayTrie = 4,
  kQuantArrayTrie = 5,
};

inline uint64_t align8(uint64_t n) { return (n + 7) / 8 * 8; }

inline uint64_t header_size(int order) {
  return align8(kSanitySize + kParametersSize + 8 * static_cast<uint64_t>(order));
}

// The 88 bytes every valid file begins with.
void sanity_bytes(unsigned char out[kSanitySize]);

// MurmurHash64A (Austin Appleby, public domain) with seed 0: the hash under
// which both vocabulary forms store a word.
uint64_t hash_word(const char* data, std::size_t length);

// Key of an n-gram in the probing tables: the last word's id, then each
// earlier word folded in, last to first.
inline uint64_t fold_word(uint64_t key, WordIndex word) {
  return (key * 8978948897894561157ULL) ^
         ((static_cast<uint64_t>(word) + 1) * 17894857484156487943ULL);
}

// Bits needed for integers up to `max_value` (0 needs none).
inline uint8_t required_bits(uint64_t max_value) {
  uint8_t bits = 0;
  while (max_value != 0) {
    ++bits;
    max_value >>= 1;
  }
  return bits;
}

// Buckets of a probing table for `entries` entries, computed in float as
// the format's writer does. False when the product does not fit 64 bits
// (only a corrupt header asks for that).
inline bool probing_buckets(uint64_t entries, float multiplier, uint64_t* buckets) {
  const float product = multiplier * static_cast<float>(entries);
  if (!(product < 18446744073709551616.0f)) return false;
  const uint64_t scaled = static_cast<uint64_t>(product);
  *buckets = entries + 1 > scaled ? entries + 1 : scaled;
  return true;
}

// Entry sizes of the probing form.
constexpr uint64_t kVocabEntryBytes = 12;   // u64 hash, u32 id
constexpr uint64_t kUnigramBytes = 8;       // f32 prob, f32 backoff
constexpr uint64_t kMiddleEntryBytes = 16;  // u64 key, f32 prob, f32 backoff
constexpr uint64_t kLongestEntryBytes = 12; // u64 key, f32 prob
// Trie unigram: f32 prob, f32 backoff, u64 index of the first child.
constexpr uint64_t kTrieUnigramBytes = 16;

constexpr uint8_t kQuantVersion = 2;
constexpr uint8_t kArrayVersion = 0;

// Everything the header says, plus the options stored inside the search
// structure of a quantized or array-compressed trie.
struct Parameters {
  int order = 0;
  float probing_multiplier = 1.5f;
  ModelType type = kProbing;
  bool has_vocabulary = true;
  uint32_t search_version = 0;
  std::vector<uint64_t> counts;
  // Quantized trie only.
  uint8_t prob_bits = 0;
  uint8_t backoff_bits = 0;
  // Array-compressed trie only: the -a option the file was built with.
  uint8_t pointer_bits = 22;

  bool is_trie() const { return type >= kTrie; }
  bool quantized() const { return type == kQuantTrie || type == kQuantArrayTrie; }
  bool array_pointers() const { return type == kArrayTrie || type == kQuantArrayTrie; }
};

// One bit-packed level of the trie (orders 2 .. order).  Entry i starts at
// bit i * total_bits: the word id, the weights, and (below the highest
// order) the low bits of the index of its first child.  With array
// compression the high bits of those indices live in `offsets`: entry k is
// the first index whose child index has high part k.
struct TrieLevel {
  uint64_t entries = 0;      // n-grams of this order
  uint64_t offset = 0;       // of the level, from the start of the search
  uint64_t array_count = 0;  // entries of the offsets array (0: none)
  uint64_t array_offset = 0; // of the offsets array's first entry
  uint64_t bits_offset = 0;  // of the packed entries
  uint64_t bytes = 0;        // of the whole level
  uint8_t word_bits = 0;
  uint8_t weight_bits = 0;
  uint8_t pointer_bits = 0;  // inline child-index bits (0 for the highest)
  uint8_t total_bits = 0;
};

// Byte layout of a file, all offsets from the start of the file.
struct Layout {
  uint64_t header = 0;
  uint64_t vocabulary = 0;       // offset
  uint64_t vocabulary_bytes = 0;
  uint64_t search = 0;           // offset
  uint64_t search_bytes = 0;
  uint64_t words = 0;            // offset of the word strings
  // Probing form.
  std::vector<uint64_t> table_offset;   // per order from 2 (from file start)
  std::vector<uint64_t> table_buckets;  // per order from 2
  uint64_t vocab_buckets = 0;
  // Both forms: offset of the unigram array.
  uint64_t unigrams = 0;
  // Trie form.
  uint64_t quant_tables = 0;  // offset of the first quantization table
  std::vector<TrieLevel> levels;  // per order from 2
};

// Computes the layout; false (with `*why`) when a size overflows 64 bits or
// a count is out of the format's range.
bool compute_layout(const Parameters& p, Layout* out, std::string* why);

// The header, written and read here only.  Writing: the header bytes for
// `p`, and the options a quantized or array-compressed trie stores at the
// start of its quantization tables (3 bytes) and of its first level
// (2 bytes).
std::vector<unsigned char> header_bytes(const Parameters& p);
void encode_quant_options(const Parameters& p, unsigned char out[3]);
void encode_array_options(const Parameters& p, unsigned char out[2]);

// Reading, in the order a reader learns them: the parameters from the
// first `length` bytes of a file of `file_size` bytes (`length` is
// kSanitySize + kParametersSize, or the whole file when it is shorter), then
// the counts, then the stored options.  Each throws LoadError naming the
// defect: not a model of this format version and byte order, a build never
// finished, a type, order, count or option this reader does not take.
Parameters decode_parameters(const unsigned char* head, std::size_t length,
                             uint64_t file_size);
// `bytes` holds the 8 * p->order bytes at kSanitySize + kParametersSize.
void decode_counts(const unsigned char* bytes, Parameters* p);
void decode_quant_options(const unsigned char bytes[3], Parameters* p);
void decode_array_options(const unsigned char bytes[2], Parameters* p);
// Where the stored options are, from the counts (and, for the array
// options, the quantization bits).
uint64_t quant_options_offset(const Parameters& p);
uint64_t array_options_offset(const Parameters& p);

const char* type_name(ModelType type);

}  // namespace kenlm
}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_KENLM_FORMAT_H_
