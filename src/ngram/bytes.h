// Fields of a model file in memory: integers and floats at any byte
// address, in the machine's byte order (a binary model's header proves the
// file has it), the sign bit of stored weights, and bit-packed fields.  The
// reader, the writers and the format share these, so each is written once.
#ifndef QUARN_NGRAM_BYTES_H_
#define QUARN_NGRAM_BYTES_H_

#include <cstdint>
#include <cstring>

namespace quarn {
namespace ngram {

inline uint32_t load_u32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_u64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline float load_f32(const unsigned char* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store_u32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_u64(unsigned char* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void store_f32(unsigned char* p, float v) { std::memcpy(p, &v, 4); }

constexpr uint32_t kSignBit = 0x80000000u;

inline uint32_t float_bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}
inline float float_from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
// A stored probability's sign bit is a flag (see the trie and probing
// forms), so it is set and cleared as bits: -0 and +0 differ.
inline float with_sign(float f) { return float_from_bits(float_bits(f) | kSignBit); }
inline float without_sign(float f) { return float_from_bits(float_bits(f) & ~kSignBit); }
inline bool sign_set(float f) { return (float_bits(f) & kSignBit) != 0; }

// KenLM marks an n-gram that some longer n-gram extends by its back-off
// weight: -0.0 means "nothing extends it", and an extended n-gram with a zero
// weight holds +0.0.  A state keeps a context word only when the n-gram it
// ends is extended.
inline bool has_extension(float backoff) { return float_bits(backoff) != kSignBit; }
inline void set_extension(float* backoff) {
  if (!has_extension(*backoff)) *backoff = 0.0f;
}
constexpr float kNoExtension = -0.0f;

// The mask of a field of `length` bits.
inline uint64_t low_bits(uint8_t length) {
  return length >= 64 ? ~0ULL : (1ULL << length) - 1;
}

// Bit-packed fields of up to 57 bits, least significant bit first, read
// as one unaligned 64-bit word (every packed array carries 8 spare bytes).
inline uint64_t read_masked(const unsigned char* base, uint64_t bit, uint64_t mask) {
  return (load_u64(base + (bit >> 3)) >> (bit & 7)) & mask;
}
inline uint64_t read_bits(const unsigned char* base, uint64_t bit, uint8_t length) {
  return read_masked(base, bit, low_bits(length));
}
// Writing assumes the bits are still zero.
inline void write_bits(unsigned char* base, uint64_t bit, uint64_t value) {
  unsigned char* p = base + (bit >> 3);
  store_u64(p, load_u64(p) | value << (bit & 7));
}

}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_BYTES_H_
