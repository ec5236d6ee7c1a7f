// Writes an ARPA model as a KenLM binary model, byte for byte what KenLM's
// build_binary writes for the same input and options.
#ifndef QUARN_NGRAM_BINARY_WRITER_H_
#define QUARN_NGRAM_BINARY_WRITER_H_

#include <cstdint>
#include <functional>
#include <string>

namespace quarn {
namespace ngram {

struct BinaryBuildOptions {
  bool trie = false;
  uint8_t prob_bits = 0;     // with backoff_bits: quantized trie when non-zero
  uint8_t backoff_bits = 0;
  bool array_pointers = false;
  uint8_t pointer_bits = 22;
};

// Called with a short description of the stage and a fraction done.
using BuildProgress = std::function<void(const char* stage, double fraction)>;

// Reads `arpa_path` (checked by the engine's own reader first, so a bad file
// is refused with the same messages) and writes `out_path`.  Throws
// LoadError for a model that cannot be written, with the reason.
void write_binary_model(const std::string& arpa_path, const std::string& out_path,
                        const BinaryBuildOptions& options,
                        const BuildProgress& progress);

}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_BINARY_WRITER_H_
