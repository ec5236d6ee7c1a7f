// The words a closed-vocabulary search may output, and the per-call test of
// words in progress against them.  Private to src/beam_search.
#ifndef QUARN_BEAM_SEARCH_CLOSED_VOCABULARY_H_
#define QUARN_BEAM_SEARCH_CLOSED_VOCABULARY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "beam_search/beam.h"
#include "beam_search/decoder.h"
#include "beam_search/room.h"
#include "hotwords/hotwords.h"

namespace quarn {

// The index of the lowest set bit of a non-zero word, and the number of
// set bits of a word.
inline std::size_t lowest_bit(uint64_t bits) {
#if defined(__GNUC__)
  return static_cast<std::size_t>(__builtin_ctzll(bits));
#else
  std::size_t at = 0;
  for (; (bits & 1u) == 0; bits >>= 1) ++at;
  return at;
#endif
}

// 64-bit words of a bit set of `bits` bits.
inline std::size_t bit_words(std::size_t bits) { return (bits + 63) / 64; }

inline std::size_t count_bits(uint64_t bits) {
#if defined(__GNUC__)
  return static_cast<std::size_t>(__builtin_popcountll(bits));
#else
  std::size_t n = 0;
  for (; bits != 0; bits &= bits - 1) ++n;
  return n;
#endif
}

// Positions [begin, end) of a word list in byte order: the words that begin
// with one prefix, which lie together.
struct WordRange {
  uint32_t begin;
  uint32_t end;
  bool empty() const { return begin == end; }
};

// Narrows `range`, words of `sorted` that begin with a prefix of `letters`,
// to those that begin with `letters` (an empty range where they would be).
WordRange narrow_range(const std::vector<std::string_view>& sorted, WordRange range,
                       std::string_view letters);
WordRange narrow_range(const WordList& sorted, WordRange range, std::string_view letters);

// The listed words, each once, in byte order; never changed after creation
// and shared by the decoders made from one another.
class ClosedVocabulary {
 public:
  // Empty words are left out; repeats are kept once.
  explicit ClosedVocabulary(const std::vector<std::string>& words);

  // The views point into this object's own storage, so a copy would dangle.
  ClosedVocabulary(const ClosedVocabulary&) = delete;
  ClosedVocabulary& operator=(const ClosedVocabulary&) = delete;

  const std::vector<std::string_view>& sorted() const { return sorted_; }

 private:
  std::string store_;
  std::vector<std::string_view> sorted_;
};

// Which words in progress of one decode call may still become an output
// word, and which already are one: a listed word or a word of the call's
// hotwords (the caller asked for those).  Each word id is worked out once,
// from the word it was spelled from, so a word that grows by a letter costs
// a binary search within its shorter word's range.
//
// In a vocabulary of up to kMaxMaskColumns columns, a word also gets a mask
// of the appended labels (ColumnRole::kLabel) that continue it into the
// beginning of an output word, worked out from its ranges without making
// the longer words.  The search then extends a beam only by those columns:
// every other appended label would make a word that keeps() refuses.
class WordFilter {
 public:
  static constexpr std::size_t kMaxMaskColumns = 256;

  // `closed`, `hotwords`, `words` and `vocabulary` must outlive the filter.
  WordFilter(const ClosedVocabulary& closed, const HotwordScorer& hotwords,
             const WordTable& words, const Vocabulary& vocabulary);

  // Whether continuation masks are kept: the vocabulary is narrow enough.
  bool masked() const { return stride_ != 0; }
  // 64-bit words per mask.
  std::size_t stride() const { return stride_; }
  // Where the mask of `word` (a word that begins an output word) starts in
  // mask_data(): bit k of the mask is set when the word followed by the
  // label of the appended-label column k begins an output word.  Only with
  // masks.  May move mask_data().
  std::size_t mask_offset(int32_t word) {
    const std::size_t id = static_cast<std::size_t>(word);
    if (id < memo_.size() && (memo_[id].status & kMasked) != 0) return id * stride_;
    return compute_mask(word);
  }
  const uint64_t* mask_data() const { return masks_.data(); }

  // Whether the step from `parent` to `next` keeps every word listed: a
  // new word in progress begins an output word, a committed one is one.
  bool keeps(const Beam& parent, const Beam& next) {
    if (next.word != parent.word && !(status(next.word) & kBegins)) return false;
    if (next.text != parent.text && !(status(parent.word) & kListed)) return false;
    return true;
  }
  // Whether the word in progress `word` may be committed at the end.
  bool listed(int32_t word) { return word == WordTable::kEmpty || (status(word) & kListed); }

  // Moves the memo of kept words to their new ids (-1: dropped) after the
  // word table was compacted.
  void renumber(const std::vector<int32_t>& renumbered);
  std::size_t entries() const { return memo_.size(); }
  // The storage of a finished call's memos (see take_room()).
  void take_room(WordFilter& used) {
    quarn::take_room(memo_, used.memo_);
    quarn::take_room(masks_, used.masks_);
    quarn::take_room(chain_, used.chain_);
  }

 private:
  static constexpr uint8_t kComputed = 1;
  static constexpr uint8_t kBegins = 2;  // some output word begins with it
  static constexpr uint8_t kListed = 4;  // it is an output word
  static constexpr uint8_t kMasked = 8;  // masks_ holds its continuations

  struct Entry {
    WordRange listed;    // listed words that begin with the word
    WordRange hotwords;  // hotwords that begin with the word
    uint8_t status;
  };

  uint8_t status(int32_t word) {
    const std::size_t id = static_cast<std::size_t>(word);
    if (id < memo_.size() && memo_[id].status != 0) return memo_[id].status;
    return compute(word);
  }
  uint8_t compute(int32_t word);
  std::size_t compute_mask(int32_t word);

  const std::vector<std::string_view>& listed_;
  const WordList& hotwords_;
  const WordTable& words_;
  const Vocabulary& vocabulary_;
  std::size_t stride_ = 0;       // 0: no masks
  std::vector<int32_t> appended_;  // the appended-label columns, by first byte
  std::vector<uint32_t> first_byte_start_;  // per byte, into appended_ (257)
  std::vector<Entry> memo_;     // by word id; status 0 until computed
  std::vector<uint64_t> masks_;  // by word id, stride_ words each
  std::vector<int32_t> chain_;  // scratch: words to compute, longest first
  std::string letters_;         // scratch
  std::string extended_;        // scratch: letters and one label
};

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_CLOSED_VOCABULARY_H_
