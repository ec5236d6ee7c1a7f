/*
 * Sorts one order's records into word order and finds a record by binary search in that order, so
 * find() assumes sort() has run. sort() moves words, prob and backoff together, rejects repeated
 * n-grams and resets is_context to zeros.
 */
#include "ngram/trie_records.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace quarn {
namespace ngram {

std::size_t Records::find(const WordIndex* w) const {
  std::size_t lo = 0, hi = size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = compare(at(mid), w, order);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return size();
}

int Records::compare(const WordIndex* a, const WordIndex* b, int n) {
  for (int k = 0; k < n; ++k) {
    if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
  }
  return 0;
}

void Records::sort() {
  const int n = order;
  const std::size_t width = static_cast<std::size_t>(n);
  const bool has_backoff = !backoff.empty();
  // perm[i] is the record that belongs at position i.
  std::vector<uint32_t> perm(size());
  for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = static_cast<uint32_t>(i);
  std::sort(perm.begin(), perm.end(), [&](uint32_t a, uint32_t b) {
    return compare(&words[a * width], &words[b * width], n) < 0;
  });
  WordIndex held[kMaxOrder];
  for (std::size_t i = 0; i < perm.size(); ++i) {
    // Each cycle is walked once, and perm[j] = j marks a position done. With perm [2,0,1],
    // position 0 takes record 2, position 2 takes record 1, and position 1 takes the held record
    // 0.
    if (perm[i] == i) continue;
    std::memcpy(held, &words[i * width], sizeof(WordIndex) * width);
    const float held_prob = prob[i];
    const float held_backoff = has_backoff ? backoff[i] : 0.0f;
    std::size_t j = i;
    for (;;) {
      const std::size_t from = perm[j];
      perm[j] = static_cast<uint32_t>(j);
      if (from == i) {
        std::memcpy(&words[j * width], held, sizeof(WordIndex) * width);
        prob[j] = held_prob;
        if (has_backoff) backoff[j] = held_backoff;
        break;
      }
      std::memcpy(&words[j * width], &words[from * width], sizeof(WordIndex) * width);
      prob[j] = prob[from];
      if (has_backoff) backoff[j] = backoff[from];
      j = from;
    }
  }
  // Once sorted, equal n-grams are adjacent, so checking neighbours finds every duplicate.
  for (std::size_t i = 1; i < perm.size(); ++i) {
    if (compare(at(i - 1), at(i), n) == 0) {
      throw LoadError("the model lists a " + std::to_string(n) +
                      "-gram twice; the trie form cannot hold duplicates");
    }
  }
  is_context.assign(perm.size(), 0);
}

}  // namespace ngram
}  // namespace quarn
