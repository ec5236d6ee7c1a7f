// Whether this test binary runs under a sanitizer that replaces the memory
// allocator and reserves shadow memory (AddressSanitizer, ThreadSanitizer,
// MemorySanitizer).  GCC announces them with macros, clang with
// __has_feature.
#ifndef QUARN_TESTS_API_SANITIZERS_H_
#define QUARN_TESTS_API_SANITIZERS_H_

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QUARN_TEST_SANITIZED 1
#endif
#endif

// RUNNING_ON_VALGRIND is non-zero under valgrind, whose allocator and
// address-space use are likewise its own; 0 where valgrind's header is
// missing.
#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef RUNNING_ON_VALGRIND
#define RUNNING_ON_VALGRIND 0
#endif

#endif  // QUARN_TESTS_API_SANITIZERS_H_
