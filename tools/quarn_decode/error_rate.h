// Word and character error counts of a transcription against a reference:
// the edit distance (substitutions, insertions, deletions, each costing 1).
#ifndef QUARN_TOOLS_ERROR_RATE_H_
#define QUARN_TOOLS_ERROR_RATE_H_

#include <cstdint>
#include <string>

namespace quarn_tool {

struct ErrorCounts {
  int64_t word_errors = 0;
  int64_t words = 0;        // words of the reference
  int64_t char_errors = 0;
  int64_t chars = 0;        // characters of the reference

  ErrorCounts& operator+=(const ErrorCounts& other);
  // Errors per reference word or character; NaN for an empty reference.
  double word_error_rate() const;
  double char_error_rate() const;
};

// Words are the pieces between whitespace.  Characters are the code points
// of the words joined by single spaces (so the spaces count, and runs of
// whitespace count as one); a byte that is not UTF-8 counts as one
// character.  Both texts are compared exactly as written.
ErrorCounts count_errors(const std::string& reference, const std::string& hypothesis);

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_ERROR_RATE_H_
