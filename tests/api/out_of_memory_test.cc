// A decode that cannot get memory fails cleanly: null, "out of memory" in
// the error buffer, the process alive and the decoder still usable.  The
// shortage is made real in a child process whose address-space limit is
// lowered.
//
// Skipped under AddressSanitizer and ThreadSanitizer, which reserve terabytes
// of address space for their shadow memory and cannot run under such a
// limit, and under valgrind, which manages the program's memory itself.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/packed_result.h"
#include "api/sanitizers.h"
#include "quarn.h"

namespace {

// How the child's run ended, as its exit status.
enum ChildOutcome {
  kPassed = 0,
  kNoDecoder = 10,
  kBaselineFailed,
  kLimitNotSet,
  kWideDecodeSucceeded,
  kWrongMessage,
  kLimitNotRestored,
  kDecoderUnusable,
  kResultChanged,
  kWrongCode,
  kStreamNotFailed,
};

const char* describe(int outcome) {
  switch (outcome) {
    case kNoDecoder: return "the decoder could not be created";
    case kBaselineFailed: return "the ordinary decode failed before the limit";
    case kLimitNotSet: return "setrlimit failed";
    case kWideDecodeSucceeded: return "the decode succeeded under the limit";
    case kWrongMessage: return "the error message was not \"out of memory\"";
    case kLimitNotRestored: return "the limit could not be restored";
    case kDecoderUnusable: return "the decoder failed after the shortage";
    case kResultChanged: return "the decoder gave another result after the shortage";
    case kWrongCode: return "the code was not QUARN_ERR_NO_MEMORY";
    case kStreamNotFailed:
      return "a stream that ran out of memory did not refuse the next push with its code";
    default: return "unexpected exit status";
  }
}

long virtual_memory_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      long kilobytes = 0;
      status >> kilobytes;
      return kilobytes * 1024;
    }
  }
  return -1;
}

constexpr int kLabels = 1500;

// How much address space the child keeps beyond what it has mapped, and
// what the wide decode carries: different limits and options make the
// shortage hit different allocations (beam storage, merge index, hotword
// and history tables).  Any of them is enough for the ordinary decode; none
// for the wide one, whose second frame alone holds kLabels^2 beams.
struct Shortage {
  long headroom_bytes;
  bool hotwords_and_pruning;
};

int run_child(const Shortage& shortage) {
  std::vector<std::string> names = {"", " "};
  for (int i = 2; i < kLabels; ++i) names.push_back("w" + std::to_string(i));
  std::vector<const char*> labels;
  for (const std::string& name : names) labels.push_back(name.c_str());
  char err[64] = "";
  quarn_decoder* decoder = quarn_create(labels.data(), kLabels, err, sizeof err);
  if (decoder == nullptr) return kNoDecoder;

  // An ordinary decode, to compare with after the shortage.
  const int small_frames = 6;
  std::vector<float> small(static_cast<std::size_t>(small_frames) * kLabels);
  for (std::size_t i = 0; i < small.size(); ++i)
    small[i] = static_cast<float>((i * 7919) % 101) / 10.0f;
  quarn_prepare(small.data(), small_frames, kLabels);
  auto decode_small = [&]() -> quarn_result* {
    return quarn_decode(decoder, small.data(), small_frames, kLabels, 8, -10.0,
                        -6.0, 0, 0.0, nullptr, 0, err, sizeof err);
  };
  quarn_result* baseline = decode_small();
  if (baseline == nullptr) return kBaselineFailed;
  const quarn_test::PackedResult expected = quarn_test::pack_result(baseline);
  quarn_result_free(baseline);

  // The same wide decode through the decode options, and as a stream;
  // both are set up before the limit.
  const char* hotwords[] = {"w2w3", "w17 w999", "w4"};
  const bool extras = shortage.hotwords_and_pruning;
  quarn_decode_options* options = quarn_decode_options_create();
  quarn_decode_options_set_beam_width(options, INT_MAX);
  quarn_decode_options_set_beam_threshold(options, -INFINITY);
  quarn_decode_options_set_token_threshold(options, -INFINITY);
  quarn_decode_options_set_prune_history(options, extras ? 1 : 0);
  quarn_decode_options_set_hotwords(options, extras ? hotwords : nullptr, extras ? 3 : 0);
  quarn_decode_options_set_hotword_weight(options, extras ? 2.0 : 0.0);
  int code = QUARN_OK;
  quarn_stream* stream = quarn_stream_begin_with_options(decoder, options, &code, err, sizeof err);
  if (stream == nullptr) return kBaselineFailed;

  // Only the soft limit is lowered, so that it can be raised back.
  struct rlimit saved;
  getrlimit(RLIMIT_AS, &saved);
  struct rlimit lowered = saved;
  lowered.rlim_cur =
      static_cast<rlim_t>(virtual_memory_bytes() + shortage.headroom_bytes);
  if (saved.rlim_max != RLIM_INFINITY && lowered.rlim_cur > saved.rlim_max)
    lowered.rlim_cur = saved.rlim_max;
  if (setrlimit(RLIMIT_AS, &lowered) != 0) return kLimitNotSet;

  // Every prefix survives: equal scores, no width, no thresholds.
  const int wide_frames = 4;
  const std::vector<float> uniform(static_cast<std::size_t>(wide_frames) * kLabels,
                                   -std::log(static_cast<float>(kLabels)));
  quarn_result* wide = quarn_decode(
      decoder, uniform.data(), wide_frames, kLabels, INT_MAX, -INFINITY,
      -INFINITY, extras ? 1 : 0, extras ? 2.0 : 0.0, extras ? hotwords : nullptr,
      extras ? 3 : 0, err, sizeof err);
  if (wide != nullptr) return kWideDecodeSucceeded;
  if (std::strcmp(err, "out of memory") != 0) {
    std::fprintf(stderr, "message: %s\n", err);
    return kWrongMessage;
  }
  wide = quarn_decode_with_options(decoder, uniform.data(), wide_frames, kLabels, options, &code,
                                   err, sizeof err);
  if (wide != nullptr) return kWideDecodeSucceeded;
  if (std::strcmp(err, "out of memory") != 0) return kWrongMessage;
  if (code != QUARN_ERR_NO_MEMORY) return kWrongCode;
  if (quarn_stream_push_v2(stream, uniform.data(), wide_frames, kLabels, &code, err,
                           sizeof err) == 0)
    return kWideDecodeSucceeded;
  if (std::strcmp(err, "out of memory") != 0) return kWrongMessage;
  if (code != QUARN_ERR_NO_MEMORY) return kWrongCode;
  // The stream's state is unknown after that: it refuses what follows.
  if (quarn_stream_push_v2(stream, uniform.data(), 1, kLabels, &code, err, sizeof err) == 0 ||
      std::strcmp(err, "the stream failed earlier") != 0 || code != QUARN_ERR_ARGUMENT)
    return kStreamNotFailed;
  quarn_stream_free(stream);
  quarn_decode_options_free(options);

  if (setrlimit(RLIMIT_AS, &saved) != 0) return kLimitNotRestored;
  quarn_result* after = decode_small();
  if (after == nullptr) return kDecoderUnusable;
  const bool same = quarn_test::pack_result(after) == expected;
  quarn_result_free(after);
  quarn_free(decoder);
  return same ? kPassed : kResultChanged;
}

TEST(OutOfMemory, DecodeReportsItAndTheDecoderStaysUsable) {
#if defined(QUARN_TEST_SANITIZED)
  GTEST_SKIP() << "sanitizer shadow memory cannot live under an address-space limit";
#endif
  if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "valgrind manages the memory itself";

  const Shortage shortages[] = {
      {128L << 20, false},
      {128L << 20, true},
      {16L << 20, true},
  };
  for (const Shortage& shortage : shortages) {
    SCOPED_TRACE("headroom " + std::to_string(shortage.headroom_bytes >> 20) +
                 " MB, hotwords and pruning " +
                 std::to_string(shortage.hotwords_and_pruning));
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(run_child(shortage));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), kPassed) << describe(WEXITSTATUS(status));
  }
}

// A setter that cannot copy its strings: each of the hotwords and the
// context words keeps its own failure, which every call using the options
// reports until that setter succeeds again.  Exit 0, or the step that went
// wrong (1 + its index).
int run_setter_child() {
  const char* labels[] = {"", " ", "a"};
  char err[96] = "";
  int code = QUARN_OK;
  quarn_decoder* decoder = quarn_create(labels, 3, err, sizeof err);
  quarn_decode_options* options = quarn_decode_options_create();
  if (decoder == nullptr || options == nullptr) return 1;
  const std::vector<float> frames = {0.0f, -9.0f, -9.0f, -9.0f, -9.0f, 0.0f};
  // Longer than the room left below the limit: no copy of it can be made.
  const std::string huge(128L << 20, 'a');
  const char* too_long[] = {huge.c_str()};
  const char* small[] = {"a"};
  auto refused = [&] {
    quarn_result* r =
        quarn_decode_with_options(decoder, frames.data(), 2, 3, options, &code, err, sizeof err);
    if (r != nullptr) {
      quarn_result_free(r);
      return false;
    }
    quarn_stream* s = quarn_stream_begin_with_options(decoder, options, nullptr, nullptr, 0);
    quarn_stream_free(s);
    return s == nullptr && code == QUARN_ERR_NO_MEMORY &&
           std::strcmp(err, "out of memory while setting options") == 0;
  };

  struct rlimit saved;
  getrlimit(RLIMIT_AS, &saved);
  struct rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(virtual_memory_bytes() + (64L << 20));
  if (saved.rlim_max != RLIM_INFINITY && lowered.rlim_cur > saved.rlim_max)
    lowered.rlim_cur = saved.rlim_max;
  if (setrlimit(RLIMIT_AS, &lowered) != 0) return 2;
  quarn_decode_options_set_hotwords(options, too_long, 1);
  quarn_decode_options_set_context_words(options, too_long, 1);
  if (setrlimit(RLIMIT_AS, &saved) != 0) return 3;

  if (quarn_decode_options_get_n_hotwords(options) != 0 ||
      quarn_decode_options_get_n_context_words(options) != 0)
    return 4;
  if (!refused()) return 5;
  quarn_decode_options_set_hotwords(options, small, 1);  // the context words still failed
  if (quarn_decode_options_get_n_hotwords(options) != 1 || !refused()) return 6;
  quarn_decode_options_set_context_words(options, small, 1);
  quarn_result* r =
      quarn_decode_with_options(decoder, frames.data(), 2, 3, options, &code, err, sizeof err);
  if (r == nullptr || code != QUARN_OK) return 7;
  quarn_result_free(r);
  quarn_decode_options_free(options);
  quarn_free(decoder);
  return 0;
}

TEST(OutOfMemory, ASetterThatCannotCopyFailsTheCallsUsingItsOptions) {
#if defined(QUARN_TEST_SANITIZED)
  GTEST_SKIP() << "sanitizer shadow memory cannot live under an address-space limit";
#endif
  if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "valgrind manages the memory itself";
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(run_setter_child());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

}  // namespace
