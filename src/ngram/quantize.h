// Quantized weights of a trie: per order, the probabilities (and below the
// highest order the back-offs) binned into 2^bits equal-population bins,
// each weight stored as its nearest bin's number.  Back-off bins 0 and 1
// are kept for -0.0 and +0.0, which tell whether an n-gram is extended.
#ifndef QUARN_NGRAM_QUANTIZE_H_
#define QUARN_NGRAM_QUANTIZE_H_

#include <cstdint>
#include <vector>

namespace quarn {
namespace ngram {

class Quantizer {
 public:
  Quantizer(int order, uint8_t prob_bits, uint8_t backoff_bits);

  // The bins of order n (2 .. order), from all its probabilities and, below
  // the highest order, its back-offs.
  void train(int n, std::vector<float> probs, const std::vector<float>& backoffs);
  // The tables in file order: per order a probability table, then (below
  // the highest) a back-off table.
  void write_tables(unsigned char* out) const;

  // The packed weight fields of an entry of order n.
  uint64_t encode_middle(int n, float prob, float backoff) const;
  uint64_t encode_longest(float prob) const;

 private:
  int order_;
  uint8_t prob_bits_, backoff_bits_;
  std::vector<std::vector<float>> probs_, backoffs_;  // centers, by order
};

}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_QUANTIZE_H_
