// The engine's door for model-file tools (built into their own library, not
// the decoder's): writing an ARPA model as a KenLM binary model, byte for
// byte what KenLM's build_binary writes for the same input and options, and
// reading what a binary model's header says.
#ifndef QUARN_NGRAM_BINARY_WRITER_H_
#define QUARN_NGRAM_BINARY_WRITER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ngram/ngram.h"  // LoadError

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

// What the header of a KenLM binary model says, with the file's size.
struct BinaryModelInfo {
  const char* type_name = "";  // e.g. "trie with quantization"
  int order = 0;
  std::vector<uint64_t> counts;  // from 1-grams up
  bool trie = false;
  bool quantized = false;
  int prob_bits = 0;  // quantized only
  int backoff_bits = 0;
  bool array_pointers = false;
  int pointer_bits = 0;  // array-compressed pointers only
  float probing_multiplier = 0.0f;  // probing only
  bool has_vocabulary = false;  // stores the words' spellings
  uint64_t file_bytes = 0;
};

// False when the file at `path` is not a KenLM binary model (ARPA text,
// say); otherwise fills `info` from the file, checked as the engine checks
// it before use.  Throws LoadError for a damaged binary model.
bool read_binary_model_info(const std::string& path, BinaryModelInfo* info);

}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_BINARY_WRITER_H_
