// quarn_hotwords_load on any file image (seeded with small saved sets that
// fuzz/make_hotword_file_corpus.py writes).  The image is loaded as it is,
// where the checksum stops nearly every change, and again with its checksum
// summed anew, so that mutated tables reach the checks behind it.  A file is
// either refused with a reason (no descriptor left open), or it loads (no
// descriptor left open once freed) and then decodes without reading outside
// the file (the sanitizers watch), with scores that are numbers; saved
// again and loaded back, it decodes to the same bits and saves to the same
// bytes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hotwords/hotwords.h"

namespace {

// The labels of the seeds' words, and a few frames that spell some of them.
const char* const kLabels[] = {"", " ", "a", "b", "d", "e", "l", "n", "o", "r", "t", "k", "f",
                               "\xC3\xA9"};
constexpr int kColumns = sizeof kLabels / sizeof kLabels[0];
constexpr int kFrames = 24;

std::vector<float> frames() {
  std::vector<float> logits(static_cast<std::size_t>(kFrames) * kColumns);
  uint32_t seed = 12345;
  for (float& x : logits) {
    seed = seed * 1103515245u + 12345u;
    x = -static_cast<float>((seed >> 16) % 64) * 0.125f;
  }
  return logits;
}

quarn_fuzz::Packed decode(const quarn_decoder* decoder, const quarn_hotwords* set) {
  static const std::vector<float> logits = frames();
  quarn_fuzz::ErrorBuffer err(quarn_fuzz::ErrorBuffer::kCapacity - 8);
  quarn_result* result = quarn_decode_with_hotwords(decoder, logits.data(), kFrames, kColumns, 8,
                                                    -30.0, -12.0, 0, set, err.data(), err.length());
  QUARN_FUZZ_CHECK(result != nullptr);
  err.check_untouched();
  quarn_fuzz::Packed packed = quarn_fuzz::check_result(result, kFrames, 8);
  quarn_result_free(result);
  return packed;
}

// Loads `image` from `file`; when it loads, checks what must hold of it.
void check_image(const std::string& image, quarn_fuzz::MemoryFile& file, quarn_fuzz::MemoryFile& again,
                 const quarn_decoder* decoder) {
  file.write(image);
  const int descriptors = quarn_fuzz::open_descriptors();
  quarn_fuzz::ErrorBuffer err(quarn_fuzz::ErrorBuffer::kCapacity - 8);
  int code = 0;
  quarn_hotwords* set = quarn_hotwords_load(nullptr, file.path().c_str(), &code, err.data(),
                                            err.length());
  // A refused file is closed; a loaded set may hold its file until freed.
  if (set == nullptr) {
    QUARN_FUZZ_CHECK(quarn_fuzz::open_descriptors() == descriptors);
    QUARN_FUZZ_CHECK(code == QUARN_ERR_INPUT || code == QUARN_ERR_NO_MEMORY);
    QUARN_FUZZ_CHECK(!err.text().empty());
    return;
  }
  err.check_untouched();
  // Checked against the decoder's labels: read alike, or refused for them.
  quarn_fuzz::ErrorBuffer labels_err(quarn_fuzz::ErrorBuffer::kCapacity - 8);
  quarn_hotwords* checked = quarn_hotwords_load(decoder, file.path().c_str(), &code,
                                                labels_err.data(), labels_err.length());
  if (checked == nullptr) {
    QUARN_FUZZ_CHECK(code == QUARN_ERR_INPUT);
    QUARN_FUZZ_CHECK(labels_err.text().find("holds hotwords checked against other labels") !=
                     std::string::npos);
  }
  quarn_hotwords_free(checked);

  const quarn_fuzz::Packed first = decode(decoder, set);
  QUARN_FUZZ_CHECK(decode(decoder, set) == first);
  QUARN_FUZZ_CHECK(quarn_hotwords_save(set, again.path().c_str(), &code, err.data(),
                                       err.length()) == 0);
  const std::string saved = again.read();
  quarn_hotwords* reloaded = quarn_hotwords_load(nullptr, again.path().c_str(), &code, err.data(),
                                                 err.length());
  QUARN_FUZZ_CHECK(reloaded != nullptr);
  QUARN_FUZZ_CHECK(decode(decoder, reloaded) == first);
  QUARN_FUZZ_CHECK(quarn_hotwords_save(reloaded, again.path().c_str(), &code, err.data(),
                                       err.length()) == 0);
  QUARN_FUZZ_CHECK(again.read() == saved);
  err.check_untouched();
  quarn_hotwords_free(reloaded);
  quarn_hotwords_free(set);
  QUARN_FUZZ_CHECK(quarn_fuzz::open_descriptors() == descriptors);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quarn_fuzz::MemoryFile file("quarn-fuzz-hotwords");
  static quarn_fuzz::MemoryFile again("quarn-fuzz-hotwords-again");
  static quarn_decoder* decoder = [] {
    char err[160] = "";
    quarn_decoder* d = quarn_create(kLabels, kColumns, err, sizeof err);
    if (d == nullptr) {
      std::fprintf(stderr, "%s\n", err);
      std::abort();
    }
    return d;
  }();
  std::string image(reinterpret_cast<const char*>(data), size);
  check_image(image, file, again, decoder);
  quarn::HotwordScorer::seal_bytes(&image);
  check_image(image, file, again, decoder);
  return 0;
}
