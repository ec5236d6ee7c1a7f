// The n-grams of one order as the trie builder holds them: words last to
// first, sorted that way, so that an n-gram's suffixes and contexts are
// found by binary search.
#ifndef QUARN_NGRAM_TRIE_RECORDS_H_
#define QUARN_NGRAM_TRIE_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ngram/ngram.h"

namespace quarn {
namespace ngram {

struct Records {
  int order = 0;
  std::vector<WordIndex> words;  // order per record
  std::vector<float> prob;
  std::vector<float> backoff;       // empty for the highest order
  std::vector<uint8_t> is_context;  // some longer n-gram has it as context
  std::size_t size() const { return prob.size(); }
  const WordIndex* at(std::size_t i) const { return &words[i * static_cast<std::size_t>(order)]; }
  // Index of the record with these words, or size().
  std::size_t find(const WordIndex* w) const;
  static int compare(const WordIndex* a, const WordIndex* b, int n);

  // Sorts the records by their words, in place (an index permutation
  // applied cycle by cycle, so the records are never held twice), and
  // clears is_context.  Throws LoadError when an n-gram is listed twice.
  void sort();
};

}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_TRIE_RECORDS_H_
