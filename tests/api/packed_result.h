// A decode result copied out through quarn_sizes and quarn_pack, compared
// bit for bit, and the synthetic frames the reliability tests decode.
#ifndef QUARN_TESTS_API_PACKED_RESULT_H_
#define QUARN_TESTS_API_PACKED_RESULT_H_

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "api/handles.h"
#include "quarn.h"

namespace quarn_test {

// Every buffer quarn_pack writes, exactly as written.
struct PackedResult {
  int n_beams = -1, n_pairs = -1, text_bytes = -1;
  std::vector<char> texts;
  std::vector<int> counts, pairs;
  std::vector<double> log_probs, scores;

  // Doubles compare by representation: a result must be reproduced to the
  // last bit, not approximately.
  bool operator==(const PackedResult& o) const {
    return n_beams == o.n_beams && n_pairs == o.n_pairs &&
           text_bytes == o.text_bytes && texts == o.texts &&
           counts == o.counts && pairs == o.pairs &&
           same_bits(log_probs, o.log_probs) && same_bits(scores, o.scores);
  }
  bool operator!=(const PackedResult& o) const { return !(*this == o); }

  static bool same_bits(const std::vector<double>& a,
                        const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() ||
            std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
  }

  // The best text, for failure messages.
  std::string best_text() const {
    return texts.empty() ? std::string("(no beams)") : std::string(texts.data());
  }
};

inline PackedResult pack_result(const quarn_result* result) {
  PackedResult p;
  quarn_sizes(result, &p.n_beams, &p.n_pairs, &p.text_bytes);
  p.texts.assign(static_cast<std::size_t>(p.text_bytes), '\0');
  p.counts.assign(static_cast<std::size_t>(p.n_beams), 0);
  p.pairs.assign(2 * static_cast<std::size_t>(p.n_pairs), 0);
  p.log_probs.assign(static_cast<std::size_t>(p.n_beams), 0.0);
  p.scores.assign(static_cast<std::size_t>(p.n_beams), 0.0);
  quarn_pack(result, p.texts.data(), p.counts.data(), p.pairs.data(),
             p.log_probs.data(), p.scores.data());
  return p;
}

// A result packed and freed, or a failure (a null result) as n_beams -1
// with the error message as text, so that a failure compares unequal to
// every result and shows its reason.
inline PackedResult pack_or_failure(quarn_result* raw, const char* err) {
  ResultPtr result(raw);
  if (!result) {
    PackedResult failed;
    failed.texts.assign(err, err + std::strlen(err) + 1);
    return failed;
  }
  return pack_result(result.get());
}

// The character vocabulary of the synthetic frames: blank, space,
// apostrophe, a to z.
inline std::vector<const char*> character_labels() {
  static const char* const kLetters[] = {
      "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
      "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"};
  std::vector<const char*> labels = {"", " ", "'"};
  labels.insert(labels.end(), std::begin(kLetters), std::end(kLetters));
  return labels;
}

// Log-probability frames that spell `text` (lower-case letters, apostrophe
// and space) over character_labels(): each character holds for two frames,
// followed by a blank frame.  Seeded noise keeps competing spellings alive
// in the beam, so different seeds give different searches.
inline std::vector<float> spelled_frames(const std::string& text, uint32_t seed,
                                         int* n_frames) {
  const int columns = static_cast<int>(character_labels().size());
  std::vector<int> path;
  for (char c : text) {
    const int column = c == ' ' ? 1 : c == '\'' ? 2 : 3 + (c - 'a');
    path.insert(path.end(), {column, column, 0});
  }
  std::vector<float> logits(path.size() * columns);
  uint32_t state = seed * 2654435761u + 1u;
  for (std::size_t t = 0; t < path.size(); ++t) {
    for (int k = 0; k < columns; ++k) {
      state = state * 1664525u + 1013904223u;
      const float noise = static_cast<float>(state >> 8) / 16777216.0f;  // [0, 1)
      logits[t * columns + k] = 3.5f * noise + (k == path[t] ? 4.0f : 0.0f);
    }
  }
  *n_frames = static_cast<int>(path.size());
  quarn_prepare(logits.data(), *n_frames, columns);
  return logits;
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_API_PACKED_RESULT_H_
