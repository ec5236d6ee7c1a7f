// A KenLM binary model (format version 5), mapped read-only and shared, or
// read whole into memory on request.  Every structure is used in place; the
// header is checked against the file size before anything else is read, and
// every index read from the file is bounded before use, so a damaged file
// can give wrong scores but never a read outside the file.
#ifndef QUARN_NGRAM_BINARY_MODEL_H_
#define QUARN_NGRAM_BINARY_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ngram/kenlm_format.h"
#include "ngram/ngram.h"

namespace quarn {
namespace ngram {

// True when the file at `path` begins like a KenLM binary model (complete
// or not); false for anything else, including a file that cannot be read.
bool is_binary_model_file(const std::string& path);

class Model::Binary {
 public:
  // Throws LoadError naming the defect.
  static std::unique_ptr<Binary> open(const std::string& path, LoadMethod method);
  ~Binary();
  Binary(const Binary&) = delete;
  Binary& operator=(const Binary&) = delete;

  int order() const { return params_.order; }
  WordIndex index(std::string_view word) const;
  WordIndex begin_sentence() const { return begin_sentence_; }
  WordIndex end_sentence() const { return end_sentence_; }
  float unigram_backoff(WordIndex word) const;
  float score(const State& in, WordIndex word, State* out, int* matched) const;
  void score_batch(ScoreQuery* queries, std::size_t count) const;

  const kenlm::Parameters& parameters() const { return params_; }
  std::size_t file_bytes() const { return size_; }
  // The stored words, "<unk>" first, each ended by a zero byte; empty when
  // the file holds none.
  std::string_view words() const { return words_; }

 private:
  Binary() = default;
  // The steps of open() after the header: the file brought into memory,
  // then its structure checked.
  void bring_in(int fd, LoadMethod method);
  void check_structure();
  void check_probing_vocabulary();
  void check_trie_vocabulary();
  void resolve_trie_steps();
  void check_words();
  WordIndex probing_index(uint64_t hash) const;
  WordIndex trie_index(uint64_t hash) const;
  float probing_score(const State& in, WordIndex word, State* out, int* matched) const;
  float trie_score(const State& in, WordIndex word, State* out, int* matched) const;
  void probing_prefetch(const State& in, WordIndex word) const;
  void trie_score_batch(ScoreQuery* queries, std::size_t count) const;
  // One pair's trie walk in a batch, taken a level at a time.
  struct TrieWalk {
    uint64_t begin, end, guess;
    float prob;
    int context, level, keep, matched;
    bool active;
  };
  void trie_walk_begin(const ScoreQuery& q, TrieWalk* w) const;
  void trie_walk_step(const ScoreQuery& q, TrieWalk* w) const;
  // The search for `word` among the entries [begin, end) of trie level
  // `level`, in two halves so that a walk can fetch ahead: where the search
  // starts (its cache lines asked for), and the search itself, which gives
  // the entry's index (false when absent).
  uint64_t trie_start(std::size_t level, uint64_t begin, uint64_t end,
                      WordIndex word) const;
  bool trie_search(std::size_t level, uint64_t begin, uint64_t end, uint64_t guess,
                   WordIndex word, uint64_t* at) const;
  // The weights of entry `at` of level `level`; `backoff` is untouched for
  // the highest order.
  void trie_weights(std::size_t level, uint64_t at, float* prob, float* backoff) const;
  // The children of entry `at` of middle level `level`, bounded by the next
  // level's size.
  void trie_children(std::size_t level, uint64_t at, uint64_t* begin,
                     uint64_t* end) const;

  // What a trie lookup needs of one level, resolved once at open so the
  // lookup chain does no address arithmetic on the layout.
  struct TrieStep {
    const unsigned char* bits = nullptr;  // the packed entries
    uint64_t total_bits = 0;
    uint64_t pointer_field = 0;  // bit offset of the child index in an entry
    uint64_t next_entries = 0;   // entries of the level below (child bound)
    uint64_t word_mask = 0;     // of the word id field
    uint64_t pointer_mask = 0;  // of the child index field
    uint8_t word_bits = 0;
    uint8_t pointer_bits = 0;
    bool has_array = false;
  };
  TrieStep steps_[kMaxOrder - 1];

  const unsigned char* base_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  kenlm::Parameters params_;
  kenlm::Layout layout_;
  WordIndex bound_ = 0;  // ids are below this
  WordIndex begin_sentence_ = 0;
  WordIndex end_sentence_ = 0;
  uint64_t trie_words_ = 0;  // hashes in the sorted vocabulary
  std::string_view words_;
  const float* quant_ = nullptr;  // set when weights are quantized
  double vocab_share_ = 0.0;      // 1 / (words + 1), for trie guesses
};

}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_BINARY_MODEL_H_
