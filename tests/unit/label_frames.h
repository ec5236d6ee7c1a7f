// Frames spelled by label texts, for tests of any vocabulary a decoder has.
#ifndef QUARN_TESTS_UNIT_LABEL_FRAMES_H_
#define QUARN_TESTS_UNIT_LABEL_FRAMES_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "beam_search/decoder.h"

namespace quarn_test {

// One frame per label text of `seq`, whose only likely column (0) is that
// label's ("" the blank); every other column `unlikely`.
inline std::vector<float> spell_labels(const quarn::Decoder& d, const std::vector<std::string>& seq,
                                       float unlikely) {
  const std::size_t n = d.vocabulary().size();
  std::vector<float> m(seq.size() * n, unlikely);
  for (std::size_t t = 0; t < seq.size(); ++t) {
    std::size_t k = 0;
    while (k < n && d.vocabulary().labels()[k] != seq[t]) ++k;
    EXPECT_LT(k, n) << "no label " << seq[t];
    m[t * n + k] = 0.0f;
  }
  return m;
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_UNIT_LABEL_FRAMES_H_
