// Model files outside decoding: building a binary model from ARPA text,
// describing a model file, and scoring sentences with the raw model, for
// the quarn-lm tool and the tests.  Built into the quarn_model_tools
// library, not the decoder's; it shows no engine type.
#ifndef QUARN_MODEL_TOOLS_MODEL_FILE_H_
#define QUARN_MODEL_TOOLS_MODEL_FILE_H_

#include <functional>
#include <istream>
#include <ostream>
#include <string>

namespace quarn {

struct BinaryModelOptions {
  bool trie = false;
  int prob_bits = 0;     // quantized probabilities and back-offs when
  int backoff_bits = 0;  // both are non-zero (trie only)
  bool array_pointers = false;
  int pointer_bits = 22;
};

// Writes the ARPA model at `arpa_path` as a binary model at `out_path`.
// `progress`, when set, hears the stage and the fraction done.  Throws
// std::runtime_error with the reason.
void build_binary_model(const std::string& arpa_path, const std::string& out_path,
                        const BinaryModelOptions& options,
                        const std::function<void(const char*, double)>& progress);

// A few lines naming the format, order, n-gram counts, quantization and
// size of the model file.  Throws std::runtime_error.
std::string describe_model(const std::string& path);

// Scores each line of `in` as a sentence (words split at blanks and tabs,
// then </s>) from the begin-of-sentence state, writing per word
// "word=id length log10prob", the total and the unknown words, then the
// corpus perplexity.  `eager` reads a binary model whole instead of
// mapping it.  Throws std::runtime_error.
void query_model(const std::string& path, bool eager, std::istream& in,
                 std::ostream& out);

}  // namespace quarn

#endif  // QUARN_MODEL_TOOLS_MODEL_FILE_H_
