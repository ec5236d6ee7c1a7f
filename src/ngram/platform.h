// What the n-gram engine needs from the compiler and the system beyond
// standard C++, each with a portable path that is always compiled (and unit
// tested), so that the engine builds and gives the same results everywhere.
#ifndef QUARN_NGRAM_PLATFORM_H_
#define QUARN_NGRAM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>

#if !defined(QUARN_PORTABLE_ONLY) && defined(__linux__)
#include <sys/mman.h>
#endif

// QUARN_PORTABLE_ONLY (the CMake option QUARN_PORTABLE) builds the engine
// with the portable path of everything below, so that CI tests those too.

namespace quarn {
namespace ngram {

// High 64 bits of the 128-bit product a * b, from 32-bit halves.
constexpr uint64_t multiply_high_portable(uint64_t a, uint64_t b) {
  const uint64_t a_low = a & 0xffffffffu, a_high = a >> 32;
  const uint64_t b_low = b & 0xffffffffu, b_high = b >> 32;
  const uint64_t low_low = a_low * b_low;
  const uint64_t high_low = a_high * b_low;
  const uint64_t low_high = a_low * b_high;
  const uint64_t high_high = a_high * b_high;
  // The middle column: each term < 2^32 * 2^32, their sum fits in 64 bits.
  const uint64_t middle = (low_low >> 32) + (high_low & 0xffffffffu) + low_high;
  return high_high + (high_low >> 32) + (middle >> 32);
}

#if defined(__SIZEOF_INT128__) && !defined(QUARN_PORTABLE_ONLY)
#define QUARN_HAVE_INT128 1
// The same through the compiler's 128-bit integers: one instruction on
// 64-bit targets.
inline uint64_t multiply_high_int128(uint64_t a, uint64_t b) {
  __extension__ typedef unsigned __int128 uint128;
  return static_cast<uint64_t>((static_cast<uint128>(a) * b) >> 64);
}
#endif

// (a * b) >> 64: maps a hash onto [0, b) without a division.
inline uint64_t multiply_high(uint64_t a, uint64_t b) {
#if defined(QUARN_HAVE_INT128)
  return multiply_high_int128(a, b);
#else
  return multiply_high_portable(a, b);
#endif
}

// For functions that do nothing but prefetch: a prefetch has no visible
// effect, so GCC takes such a function, when not inlined, for a pure one and
// deletes its calls.  Inlined, the prefetches stay.
#if defined(__GNUC__) || defined(__clang__)
#define QUARN_PREFETCH_INLINE inline __attribute__((always_inline))
#else
#define QUARN_PREFETCH_INLINE inline
#endif

// For the small steps of a lookup that several walks share: a call per
// step would cost as much as the step.
#if defined(__GNUC__) || defined(__clang__)
#define QUARN_HOT_INLINE inline __attribute__((always_inline))
#else
#define QUARN_HOT_INLINE inline
#endif

// Asks for the cache line at `p` ahead of use; nothing where the compiler
// has no prefetch built-in.
QUARN_PREFETCH_INLINE void prefetch_line(const void* p) {
#if (defined(__GNUC__) || defined(__clang__)) && !defined(QUARN_PORTABLE_ONLY)
  __builtin_prefetch(p, 0, 3);
#else
  (void)p;
#endif
}

// The system's message for an errno value, whichever strerror_r the C
// library provides (defined in line_reader.cc).
std::string error_text(int error);

// Chooses between the two strerror_r results: the XSI one returns a status
// and writes `buffer`; the GNU one returns the message, which may not be in
// `buffer`.  Overloading on the return type makes either one compile.
inline std::string strerror_result(int status, const char* buffer, int error) {
  if (status == 0) return buffer;
  return "error " + std::to_string(error);
}
inline std::string strerror_result(const char* message, const char*, int error) {
  if (message != nullptr) return message;
  return "error " + std::to_string(error);
}

// Huge pages for large tables: asked for where the system knows the advice
// (Linux's MADV_HUGEPAGE); elsewhere ordinary pages serve the same way.
inline void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(MADV_HUGEPAGE) && !defined(QUARN_PORTABLE_ONLY)
  madvise(p, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_PLATFORM_H_
