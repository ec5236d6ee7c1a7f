// A back-off n-gram language model read from ARPA text (plain or gzip), of
// order 1 to 6, or from a KenLM binary model file (format version 5, order
// 2 to 6), recognised by its content.  Scores are log10 probabilities in single precision, computed
// the way KenLM's probing model computes them, so that a decoder tuned with
// KenLM gets the same numbers.  This header is the engine's only door.
#ifndef QUARN_NGRAM_NGRAM_H_
#define QUARN_NGRAM_NGRAM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn {
namespace ngram {

using WordIndex = uint32_t;

constexpr int kMaxOrder = 6;

// The context of a word history, most recent word first.  Only context that
// some longer n-gram can still extend is kept (length <= order - 1); the
// back-off weights are those of the n-grams ending at each context word.
// Words and weights past `length` are zero, so equal histories have equal
// bytes.  Trivially copyable; fits the decoder's 44-byte state block.
struct State {
  WordIndex words[kMaxOrder - 1];
  float backoff[kMaxOrder - 1];
  uint8_t length;
  uint8_t padding[3];  // always zero
};
static_assert(sizeof(State) == 44, "State must fit a 44-byte state block");
static_assert(alignof(State) <= 8, "State must fit an 8-aligned block");

// A model file that cannot be read; what() is a sentence naming the line
// (and byte offset) at fault.
class LoadError : public std::runtime_error {
 public:
  explicit LoadError(const std::string& reason) : std::runtime_error(reason) {}
};

// How a binary model file is brought into memory: mapped read-only and
// shared between processes (pages are read when first touched), or read
// whole up front (no page faults later).  ARPA text is always parsed.
enum class LoadMethod { kMap, kRead };

class Model {
 public:
  // Reads the model file at `path`: a KenLM binary model when it begins
  // with that format's magic bytes, otherwise ARPA text (gzip compression
  // recognised by its magic bytes).  Throws LoadError for anything that is
  // not a sound model, std::bad_alloc when memory runs out.
  static std::unique_ptr<Model> load(const std::string& path,
                                     LoadMethod method = LoadMethod::kMap);

  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  int order() const;

  // The word's vocabulary index; 0 (the unknown word) for any string that is
  // not among the model's 1-grams.
  WordIndex index(std::string_view word) const;
  WordIndex begin_sentence() const;  // <s>
  WordIndex end_sentence() const;    // </s>

  // The context right after <s>, and the empty context.
  void begin_sentence_state(State* out) const;
  void null_context_state(State* out) const;

  // log10 p(word | in) with back-off; `out` (not `in`) receives the context
  // after `word`.  An index outside the vocabulary scores as unknown.
  float score(const State& in, WordIndex word, State* out) const;
  // The same, also giving the length of the n-gram that matched (1 for the
  // unigram).
  float score(const State& in, WordIndex word, State* out, int* matched) const;

  // True for a model read from a binary file.
  bool is_binary() const { return binary_ != nullptr; }
  // False for a binary file built without its vocabulary words (lookups
  // still work: they go by hash).
  bool stores_words() const;
  // Calls `visit` with the spelling of every stored 1-gram word, <s> and
  // </s> included (and a binary file's "<unk>"); none when !stores_words().
  void for_each_word(const std::function<void(std::string_view)>& visit) const;

  // Bytes held by the model's tables, for measurements.
  std::size_t memory_bytes() const;

  struct Data;   // the tables; defined by the engine's sources
  class Binary;  // a binary model file in memory

 private:
  explicit Model(std::unique_ptr<Data> data);
  explicit Model(std::unique_ptr<Binary> binary);
  float score_tables(const State& in, WordIndex word, State* out,
                     int* matched) const;
  std::unique_ptr<Data> data_;      // set for ARPA text
  std::unique_ptr<Binary> binary_;  // set for a binary file
};

}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_NGRAM_H_
