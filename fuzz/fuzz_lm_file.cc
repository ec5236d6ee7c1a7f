// The language-model loader on mutated model files (ARPA text, gzip, or
// anything else).  A file is either refused with "could not load language
// model <path>: <reason>" and leaves nothing behind (no memory, no open
// file), or it is loaded and the model then guides a decode to a
// well-formed result.

#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

using quarn_fuzz::ErrorBuffer;

// A character vocabulary that spells the words of the seed models.
const char* const kLabels[] = {"", " ", "a", "b", "c", "'", "\xC3\xA9"};
constexpr int kColumns = sizeof kLabels / sizeof kLabels[0];
constexpr int kFrames = 12;

// Fixed frames in which every column is plausible somewhere, so the search
// commits and scores several different words.
std::vector<float> fixed_frames() {
  std::vector<float> logits(kColumns * kFrames);
  uint32_t state = 12345;
  for (float& value : logits) {
    state = state * 1103515245u + 12345u;
    value = static_cast<float>((state >> 16) % 64) / 8.0f;
  }
  quarn_prepare(logits.data(), kFrames, kColumns);
  return logits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quarn_fuzz::MemoryFile file("quarn-fuzz-model");
  static const std::vector<float> logits = fixed_frames();
  file.write(data, size);

  const int descriptors = quarn_fuzz::open_descriptors();
  ErrorBuffer err(ErrorBuffer::kCapacity - 8);
  quarn_decoder* decoder = quarn_create_with_lm(
      kLabels, kColumns, file.path().c_str(), nullptr, 0, 0.8, 1.5, -4.0, 1,
      err.data(), err.length());
  // Loading closes the model file whether it succeeds or not.
  QUARN_FUZZ_CHECK(quarn_fuzz::open_descriptors() == descriptors);
  if (decoder == nullptr) {
    const std::string prefix =
        "could not load language model " + file.path() + ": ";
    const std::string message = err.text();
    QUARN_FUZZ_CHECK(message.compare(0, prefix.size(), prefix) == 0);
    QUARN_FUZZ_CHECK(message.size() > prefix.size());  // a reason is given
    return 0;
  }
  err.check_untouched();

  const char* hotwords[] = {"ab", "c\xC3\xA9"};
  quarn_result* result =
      quarn_decode(decoder, logits.data(), kFrames, kColumns, 8, -20.0, -6.0, 1,
                   2.0, hotwords, 2, err.data(), err.length());
  quarn_fuzz::check_result(result, kFrames, 8);
  quarn_result_free(result);
  quarn_free(decoder);
  return 0;
}
