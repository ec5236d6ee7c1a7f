// One run of the tool: the command line's settings and the files they name,
// read once, and the steps every input goes through before decoding.
#ifndef QUARN_TOOLS_SESSION_H_
#define QUARN_TOOLS_SESSION_H_

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decoder.h"
#include "label_folding.h"
#include "matrix_file.h"
#include "options.h"

namespace quarn_tool {

constexpr int kExitSomeFailed = 1;
constexpr int kExitSetupError = 2;

// One line on standard error, "quarn-decode: MESSAGE".
inline void report(const std::string& message) {
  std::fprintf(stderr, "quarn-decode: %s\n", message.c_str());
}

inline void warn(const std::string& message) { report("warning: " + message); }

// Everything a decode needs that comes from the command line and the files
// it names; built once, then shared read-only by the workers.
struct Session {
  Options options;
  std::vector<std::string> inputs;
  std::size_t label_count = 0;            // lines of the labels file
  std::vector<std::string> labels;        // as the library gets them
  std::optional<FoldedLabels> folding;    // with --lowercase-labels
  std::unique_ptr<Decoder> decoder;       // with --tune: the first setting's
  std::vector<std::string> references;    // with --tune, one per input
};

// Reads the labels, word list, hotwords, manifest and (with --tune)
// references, warns about mismatches among them, and creates the decoder.
// Throws InputError for anything that stops the whole run.
Session open_session(Options options);

// The input at `path` as the library must see it: read, its scores checked,
// prepared when asked, and with folded columns merged.  Throws InputError
// naming the file.
Matrix load_checked(const Session& session, const std::string& path);

// Decodes one loaded matrix with `decoder` (the session's, or one of the
// same labels); a refusal becomes an InputError naming `path`.  With
// --chunk-frames the rows go through a stream, and `on_chunk` sees the best
// after each chunk.
std::vector<Hypothesis> decode_matrix(const Session& session, const Decoder& decoder,
                                      const std::string& path, const Matrix& matrix,
                                      int max_results,
                                      const Decoder::ChunkObserver& on_chunk = {});

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_SESSION_H_
