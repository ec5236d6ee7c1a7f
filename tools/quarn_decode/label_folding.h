// --lowercase-labels: label texts folded to lower case for lower-case
// language models, with the columns that folding makes equal merged.
#ifndef QUARN_TOOLS_LABEL_FOLDING_H_
#define QUARN_TOOLS_LABEL_FOLDING_H_

#include <string>
#include <string_view>
#include <vector>

#include "matrix_file.h"

namespace quarn_tool {

// `text` lower-cased exactly as the library lower-cases words for the model
// (quarn_lower_case()): Unicode's simple mapping, one code point to one.
// Throws InputError with the library's message if it refuses.
std::string lower_case(std::string_view text);

// The labels as the library gets them and where each of the caller's
// columns goes.  Labels that differ before folding but not after (a cased
// network's "A" and "a") become one column whose probability is the sum of
// theirs, so that neither spelling is lost.
class FoldedLabels {
 public:
  explicit FoldedLabels(const std::vector<std::string>& labels);

  const std::vector<std::string>& labels() const { return labels_; }
  // True when some columns are merged, so matrices must be rewritten.
  bool merges() const { return merges_; }

  // The matrix in the library's columns: each merged column is the
  // log-sum-exp of its sources.  `matrix` has the caller's label count of
  // columns, or one more when the library appended a blank column, which
  // is carried over as the last column.  Other shapes are returned
  // unchanged for the library to refuse with its own message.
  Matrix merged(Matrix matrix) const;

 private:
  std::vector<std::string> labels_;
  std::vector<int> target_;  // the caller's column -> the library's column
  bool merges_ = false;
};

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_LABEL_FOLDING_H_
