// The engine's platform pieces: the portable path of each gives what the
// compiler's or system's path gives.  (The whole suite also runs on a build
// with only the portable paths, QUARN_PORTABLE.)
#include <errno.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "ngram/platform.h"
#include "ngram/tables.h"

namespace {

using quarn::ngram::multiply_high;
using quarn::ngram::multiply_high_portable;

constexpr uint64_t kMax = ~uint64_t{0};
static_assert(multiply_high_portable(kMax, kMax) == kMax - 1, "");
static_assert(multiply_high_portable(uint64_t{1} << 32, uint64_t{1} << 32) == 1, "");
static_assert(multiply_high_portable(kMax, 12345) == 12344, "");

TEST(NgramPlatform, PortableMultiplyHighAgreesWithTheBuiltOne) {
  const uint64_t corners[] = {0, 1, 2, 0xffffffffu, uint64_t{1} << 32,
                              (uint64_t{1} << 32) + 1, uint64_t{1} << 63,
                              kMax - 1, kMax, 0x9e3779b97f4a7c15u};
  for (uint64_t a : corners) {
    for (uint64_t b : corners) {
      EXPECT_EQ(multiply_high_portable(a, b), multiply_high(a, b)) << a << " " << b;
#if defined(QUARN_HAVE_INT128)
      EXPECT_EQ(multiply_high_portable(a, b),
                quarn::ngram::multiply_high_int128(a, b)) << a << " " << b;
#endif
    }
  }
  std::mt19937_64 random(12);
  for (int i = 0; i < 100000; ++i) {
    const uint64_t hash = random();
    const uint64_t size = random() >> (random() % 64);
    const uint64_t high = multiply_high_portable(hash, size);
    ASSERT_EQ(high, multiply_high(hash, size)) << hash << " " << size;
    // What the tables rely on: a hash maps into [0, size).
    if (size > 0) {
      ASSERT_LT(high, size);
    }
  }
}

TEST(NgramPlatform, BothStrerrorVariantsGiveTheMessage) {
  const std::string expected = std::strerror(ENOENT);
  EXPECT_EQ(quarn::ngram::error_text(ENOENT), expected);
  char buffer[64];
  std::strcpy(buffer, "written by the XSI call");
  // XSI: a status, the message in the buffer.
  EXPECT_EQ(quarn::ngram::strerror_result(0, buffer, ENOENT), "written by the XSI call");
  EXPECT_EQ(quarn::ngram::strerror_result(ERANGE, buffer, 12345), "error 12345");
  // GNU: the message itself, which need not be in the buffer.
  const char* message = "a static message";
  EXPECT_EQ(quarn::ngram::strerror_result(message, buffer, ENOENT), "a static message");
  EXPECT_EQ(quarn::ngram::strerror_result(static_cast<const char*>(nullptr), buffer, 7),
            "error 7");
}

TEST(NgramPlatform, LargeZeroedBlocksAreZeroAndWritable) {
  // Beyond the huge-page size the block is mapped and advised; below it
  // comes from calloc.  Both must be zero and usable to the last byte.
  for (std::size_t bytes : {std::size_t{100}, std::size_t{3} << 20}) {
    quarn::ngram::advise_huge_pages(nullptr, 0);  // advice on nothing is harmless
    auto* p = static_cast<unsigned char*>(quarn::ngram::allocate_zeroed(bytes));
    ASSERT_NE(p, nullptr);
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < bytes; ++i) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u) << bytes;
    std::memset(p, 0xab, bytes);
    EXPECT_EQ(p[bytes - 1], 0xab);
    quarn::ngram::free_zeroed(p, bytes);
  }
}

}  // namespace
