// What the fuzz targets share: turning fuzzer bytes into the values that
// break arithmetic and parsing, and the checks every failure and every
// result must pass.  A failed check aborts, so libFuzzer keeps the input.
#ifndef QUARN_FUZZ_FUZZ_SUPPORT_H_
#define QUARN_FUZZ_FUZZ_SUPPORT_H_

#include <dirent.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quarn.h"

namespace quarn_fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}

#define QUARN_FUZZ_CHECK(condition)                              \
  do {                                                           \
    if (!(condition)) ::quarn_fuzz::fail(#condition, __FILE__, __LINE__); \
  } while (0)

// A double from a table of values that upset arithmetic, or any bit pattern
// (NaN payloads included).
inline double consume_double(FuzzedDataProvider& in) {
  static const double kSpecial[] = {
      0.0,
      -0.0,
      1.0,
      -1.0,
      -5.0,
      -30.0,
      2.5,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::lowest(),
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(),
      1e-300,
  };
  constexpr unsigned kCount = sizeof kSpecial / sizeof kSpecial[0];
  const unsigned pick = in.ConsumeIntegralInRange<unsigned>(0, kCount);
  if (pick < kCount) return kSpecial[pick];
  const uint64_t bits = in.ConsumeIntegral<uint64_t>();
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A frame score: mostly an ordinary log-probability or logit, sometimes a
// value no network should emit (NaN, infinities, huge, denormal, positive),
// sometimes any bit pattern at all.
inline float consume_float(FuzzedDataProvider& in) {
  static const float kSpecial[] = {
      0.0f,
      -0.0f,
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::quiet_NaN(),
      -std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<float>::max(),
      std::numeric_limits<float>::lowest(),
      std::numeric_limits<float>::denorm_min(),
      -std::numeric_limits<float>::denorm_min(),
      std::numeric_limits<float>::min(),
      1e30f,
      -1e30f,
      100.0f,
      -34.538776f,
      -1e-40f,
  };
  constexpr unsigned kCount = sizeof kSpecial / sizeof kSpecial[0];
  const uint8_t pick = in.ConsumeIntegral<uint8_t>();
  if (pick < kCount) return kSpecial[pick];
  if (pick >= 0xF0) {
    const uint32_t bits = in.ConsumeIntegral<uint32_t>();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // Spread the rest over [-27.75, 28.5] in quarter steps.
  return (static_cast<float>(pick) - 127.0f) * 0.25f;
}

// A label or hotword: one of the forms the vocabulary analysis and the
// UTF-8 helpers treat specially, or arbitrary bytes (malformed UTF-8
// included, NUL excluded since the strings are NUL-terminated).
inline std::string consume_text(FuzzedDataProvider& in, std::size_t max_bytes) {
  static const char* const kSpecial[] = {
      "",
      " ",
      "|",
      "_",
      "<pad>",
      "[PAD]",
      "<PaD>",
      "<unk>",
      "[UNK]",
      "\xE2\x81\x87",                  // U+2047, the canonical unknown label
      "\xE2\x96\x81",                  // U+2581 alone
      "\xE2\x96\x81" "a",
      "a" "\xE2\x96\x81",
      "\xE2\x96\x81\xE2\x81\x87\xE2\x96\x81",
      "##",
      "##a",
      "#",
      "\xE2\x96",                      // a cut-off marker
      "\xC3\xA9",                      // U+00E9
      "\xA0",                          // a stray byte that reads as U+00A0
      "\xE3\x80\x80",                  // U+3000, ideographic space
      "a",
      "b",
      "ab",
      "a b",
      "\t",
  };
  constexpr unsigned kCount = sizeof kSpecial / sizeof kSpecial[0];
  const unsigned pick = in.ConsumeIntegralInRange<unsigned>(0, 2 * kCount);
  if (pick < kCount) return kSpecial[pick];
  std::string text = in.ConsumeRandomLengthString(max_bytes);
  // ConsumeRandomLengthString may return embedded NULs; the C interface
  // would only see the part before the first one.
  text.resize(std::strlen(text.c_str()));
  return text;
}

// A list of C strings whose storage lives as long as the list.
class CStringList {
 public:
  void add(std::string text) {
    storage_.push_back(std::make_unique<std::string>(std::move(text)));
    pointers_.push_back(storage_.back()->c_str());
  }
  void add_null() { pointers_.push_back(nullptr); }
  const char* const* data() const { return pointers_.data(); }
  int size() const { return static_cast<int>(pointers_.size()); }

 private:
  std::vector<std::unique_ptr<std::string>> storage_;
  std::vector<const char*> pointers_;
};

// An error buffer with a canary past its declared length, so a write beyond
// err_len or a write on success is caught.
class ErrorBuffer {
 public:
  static constexpr int kCapacity = 160;
  static constexpr char kCanary = '\x5A';

  explicit ErrorBuffer(int err_len) : err_len_(err_len) {
    std::memset(bytes_, kCanary, sizeof bytes_);
  }
  char* data() { return bytes_; }
  int length() const { return err_len_; }

  // Nothing was written at all.
  void check_untouched() const {
    for (char c : bytes_) QUARN_FUZZ_CHECK(c == kCanary);
  }

  // Exactly `message`, cut to err_len - 1 bytes and zero-padded; nothing past
  // err_len.  A null or non-positive length must leave the buffer alone.
  void check_message(const std::string& message) const {
    if (err_len_ <= 0) {
      check_untouched();
      return;
    }
    const std::size_t room = static_cast<std::size_t>(err_len_) - 1;
    for (std::size_t i = 0; i < room; ++i) {
      const char expected = i < message.size() ? message[i] : '\0';
      QUARN_FUZZ_CHECK(bytes_[i] == expected);
    }
    QUARN_FUZZ_CHECK(bytes_[room] == '\0');
    for (std::size_t i = room + 1; i < sizeof bytes_; ++i)
      QUARN_FUZZ_CHECK(bytes_[i] == kCanary);
  }

  // The message as written (for failures whose text is not fixed).
  std::string text() const {
    if (err_len_ <= 0) return std::string();
    return std::string(bytes_, strnlen(bytes_, static_cast<std::size_t>(err_len_)));
  }

 private:
  int err_len_;
  char bytes_[kCapacity];
};

// A result copied out through quarn_sizes and quarn_pack into buffers of
// exactly the measured sizes, so any write past them is an ASan report.
struct Packed {
  int n_beams = -1, n_pairs = -1, text_bytes = -1;
  std::vector<char> texts;
  std::vector<int> counts, pairs;
  std::vector<double> log_probs, scores;

  bool operator==(const Packed& o) const {
    // Bit for bit: doubles compare by representation, NaN payloads included.
    return n_beams == o.n_beams && n_pairs == o.n_pairs &&
           text_bytes == o.text_bytes && texts == o.texts &&
           counts == o.counts && pairs == o.pairs &&
           same_bits(log_probs, o.log_probs) && same_bits(scores, o.scores);
  }

  static bool same_bits(const std::vector<double>& a,
                        const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() ||
            std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
  }
};

inline Packed pack(const quarn_result* result) {
  Packed p;
  quarn_sizes(result, &p.n_beams, &p.n_pairs, &p.text_bytes);
  QUARN_FUZZ_CHECK(p.n_beams >= 0 && p.n_pairs >= 0 && p.text_bytes >= p.n_beams);
  auto texts = std::make_unique<char[]>(p.text_bytes);
  auto counts = std::make_unique<int[]>(p.n_beams);
  auto pairs = std::make_unique<int[]>(2 * static_cast<std::size_t>(p.n_pairs));
  auto log_probs = std::make_unique<double[]>(p.n_beams);
  auto scores = std::make_unique<double[]>(p.n_beams);
  quarn_pack(result, texts.get(), counts.get(), pairs.get(), log_probs.get(),
             scores.get());
  p.texts.assign(texts.get(), texts.get() + p.text_bytes);
  p.counts.assign(counts.get(), counts.get() + p.n_beams);
  p.pairs.assign(pairs.get(), pairs.get() + 2 * p.n_pairs);
  p.log_probs.assign(log_probs.get(), log_probs.get() + p.n_beams);
  p.scores.assign(scores.get(), scores.get() + p.n_beams);
  return p;
}

// What every successful decode must satisfy, whatever the input: at most
// beam_width beams; texts that fill the measured bytes exactly; word spans
// inside the utterance, in time order and not overlapping; scores that are
// numbers, best first.
inline Packed check_result(const quarn_result* result, int n_frames,
                           int beam_width) {
  QUARN_FUZZ_CHECK(result != nullptr);
  Packed p = pack(result);
  QUARN_FUZZ_CHECK(p.n_beams <= beam_width);

  std::size_t at = 0;
  for (int i = 0; i < p.n_beams; ++i) {
    const void* end = std::memchr(p.texts.data() + at, '\0', p.texts.size() - at);
    QUARN_FUZZ_CHECK(end != nullptr);
    at = static_cast<std::size_t>(static_cast<const char*>(end) - p.texts.data()) + 1;
  }
  QUARN_FUZZ_CHECK(at == p.texts.size());

  std::size_t pair = 0;
  for (int i = 0; i < p.n_beams; ++i) {
    QUARN_FUZZ_CHECK(p.counts[i] >= 0);
    int previous_end = 0;
    for (int k = 0; k < p.counts[i]; ++k, ++pair) {
      QUARN_FUZZ_CHECK(pair < static_cast<std::size_t>(p.n_pairs));
      const int start = p.pairs[2 * pair], end = p.pairs[2 * pair + 1];
      QUARN_FUZZ_CHECK(start >= previous_end);
      QUARN_FUZZ_CHECK(start < end);
      QUARN_FUZZ_CHECK(end <= n_frames);
      previous_end = end;
    }
  }
  QUARN_FUZZ_CHECK(pair == static_cast<std::size_t>(p.n_pairs));

  for (int i = 0; i < p.n_beams; ++i) {
    QUARN_FUZZ_CHECK(!std::isnan(p.scores[i]));
    if (i > 0) QUARN_FUZZ_CHECK(p.scores[i - 1] >= p.scores[i]);
  }
  return p;
}

// A file in memory, named by a path the library opens (and maps) like any
// other file: no disk traffic and nothing to clean up.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  void write(const uint8_t* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0 ||
        pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) {
      std::perror("writing the in-memory file");
      std::abort();
    }
  }
  void write(const std::string& bytes) {
    write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::string read() const {
    std::string bytes(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    if (pread(fd_, &bytes[0], bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      std::perror("reading the in-memory file");
      std::abort();
    }
    return bytes;
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// The descriptors this process holds (with the one reading the list).
inline int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) std::abort();
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

}  // namespace quarn_fuzz

#endif  // QUARN_FUZZ_FUZZ_SUPPORT_H_
