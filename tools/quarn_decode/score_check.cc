/*
 * Scans a row-major frames-by-columns score matrix once, recording the first NaN or +inf with its
 * frame and column and how many frames hold one. For raw scores it also records the first frame
 * that is entirely -inf. A bad value is reported ahead of an all -inf frame.
 */
#include "score_check.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "input_error.h"

namespace quarn_tool {
namespace {

constexpr float kPlusInfinity = std::numeric_limits<float>::infinity();

bool unusable(float value) { return std::isnan(value) || value == kPlusInfinity; }

}  // namespace

void check_scores(const std::string& path, const float* values, int frames, int columns,
                  bool raw) {
  int first_frame = -1, first_column = -1;
  int64_t bad_frames = 0;
  int first_empty_frame = -1;
  for (int f = 0; f < frames; ++f) {
    // The 64-bit offset keeps frame times columns from overflowing int on large matrices.
    const float* row = values + static_cast<int64_t>(f) * columns;
    int bad_column = -1;
    // Starts true only when there are columns, so a zero-column frame never counts as all -inf.
    bool all_minus_infinity = columns > 0;
    for (int c = 0; c < columns; ++c) {
      // Only the first bad column of a frame is kept, so each bad frame is counted once.
      if (bad_column < 0 && unusable(row[c])) bad_column = c;
      if (row[c] != -kPlusInfinity) all_minus_infinity = false;
    }
    if (bad_column >= 0) {
      ++bad_frames;
      if (first_frame < 0) {
        first_frame = f;
        first_column = bad_column;
      }
    } else if (raw && all_minus_infinity && first_empty_frame < 0) {
      first_empty_frame = f;
    }
  }
  const std::string what = raw ? "raw score" : "log-probability";
  if (first_frame >= 0) {
    const float value = values[static_cast<int64_t>(first_frame) * columns + first_column];
    std::string problem = what + " at frame " + std::to_string(first_frame) + ", column " +
                          std::to_string(first_column) + " is " +
                          (std::isnan(value) ? "NaN" : "+inf");
    if (bad_frames > 1) {
      problem += " (" + std::to_string(bad_frames) + " frames hold NaN or +inf)";
    }
    problem += raw ? ": --prepare would turn such a frame into a flat one"
                   : ": scores must be log-probabilities (numbers, or -inf for "
                     "probability 0)";
    throw file_error(path, problem);
  }
  if (first_empty_frame >= 0) {
    throw file_error(path, "every raw score of frame " + std::to_string(first_empty_frame) +
                               " is -inf: --prepare cannot make a distribution of it");
  }
}

}  // namespace quarn_tool
