/*
 * Folds label text to lower case through the library and maps the caller's matrix columns onto the
 * library's. lower_case calls quarn_lower_case twice, once for the size and once to fill the
 * buffer. FoldedLabels fixes each column's target when it is built, and merged applies that map to
 * every score matrix, adding the probabilities of merged columns in log space.
 */
#include "label_folding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "input_error.h"
#include "quarn.h"

namespace quarn_tool {
namespace {

// The larger value goes first, so the exponent is at most 0 and cannot overflow. When the smaller
// is -inf the result is the larger, which is also -inf when both are. Example: log_sum_exp(0, 0) =
// log 2, about 0.693.
float log_sum_exp(float a, float b) {
  if (a < b) std::swap(a, b);
  if (b == -std::numeric_limits<float>::infinity()) return a;
  return static_cast<float>(a + std::log1p(std::exp(static_cast<double>(b) - a)));
}

}  // namespace

std::string lower_case(std::string_view text) {
  // The library takes the length as an int.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw InputError("text of " + std::to_string(text.size()) + " bytes is too long to fold");
  }
  const int n_bytes = static_cast<int>(text.size());
  std::string out;
  int needed = 0;
  char err[256] = "";
  // With a null buffer the first call only reports the size it needs through `needed`.
  int size = quarn_lower_case(text.data(), n_bytes, nullptr, 0, &needed, nullptr, err,
                              sizeof err);
  if (size >= 0) {
    out.resize(static_cast<std::size_t>(needed));
    size = quarn_lower_case(text.data(), n_bytes, &out[0], needed, nullptr, nullptr, err,
                            sizeof err);
  }
  // `err` holds the message from whichever call failed.
  if (size < 0) throw InputError(err);
  // The second call's return value sets the final length.
  out.resize(static_cast<std::size_t>(size));
  return out;
}

FoldedLabels::FoldedLabels(const std::vector<std::string>& labels) {
  std::map<std::string, int> column_of_text;  // folded text -> first column
  std::map<std::string, const std::string*> source_of_text;
  for (const std::string& label : labels) {
    std::string folded = lower_case(label);
    const auto found = column_of_text.find(folded);
    // Only labels that folding made equal merge; labels that were already
    // equal stay apart, for the library to refuse as it always does.
    if (found != column_of_text.end() && *source_of_text[folded] != label) {
      target_.push_back(found->second);
      merges_ = true;
      continue;
    }
    const int column = static_cast<int>(labels_.size());
    if (found == column_of_text.end()) {
      column_of_text.emplace(folded, column);
      source_of_text.emplace(folded, &label);
    }
    target_.push_back(column);
    labels_.push_back(std::move(folded));
  }
}

Matrix FoldedLabels::merged(Matrix matrix) const {
  const int from = static_cast<int>(target_.size());
  // When nothing merges or the shape fits neither form, the matrix is returned as is.
  if (!merges_ || (matrix.columns != from && matrix.columns != from + 1)) return matrix;
  const bool appended_blank = matrix.columns == from + 1;
  const int to = static_cast<int>(labels_.size()) + (appended_blank ? 1 : 0);
  Matrix out;
  out.frames = matrix.frames;
  out.columns = to;
  // Every cell starts at -inf, the log of zero, so its first source is added to nothing.
  out.values.assign(static_cast<std::size_t>(matrix.frames) * to,
                    -std::numeric_limits<float>::infinity());
  for (int f = 0; f < matrix.frames; ++f) {
    const float* row = matrix.values.data() + static_cast<int64_t>(f) * matrix.columns;
    float* merged_row = out.values.data() + static_cast<int64_t>(f) * to;
    for (int c = 0; c < from; ++c) {
      float& into = merged_row[target_[c]];
      into = log_sum_exp(into, row[c]);
    }
    // The appended blank is copied as it is, never merged.
    if (appended_blank) merged_row[to - 1] = row[from];
  }
  return out;
}

}  // namespace quarn_tool
