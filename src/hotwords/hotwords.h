// The hotword scorer of one decode call, and the library's UTF-8 helpers.
#ifndef QUARN_HOTWORDS_HOTWORDS_H_
#define QUARN_HOTWORDS_HOTWORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarn {

// Number of characters: bytes that are not UTF-8 continuation bytes.
std::size_t utf8_length(const std::string& s);

// The code point at byte `pos` (< s.size()) and its length in bytes; a
// malformed sequence yields the lead byte's own value with length 1.
std::pair<uint32_t, std::size_t> decode_utf8(const std::string& s,
                                             std::size_t pos);

// The code points that separate hotwords.
bool is_whitespace(uint32_t code_point);

// Hotword phrases split into words, in three tables ordered for the queries.
// Built per decode call; the queries are const and never allocate.
class HotwordScorer {
 public:
  HotwordScorer(const std::vector<std::string>& phrases, double weight);

  // The match index views the tables' strings, so a copy would dangle.
  HotwordScorer(const HotwordScorer&) = delete;
  HotwordScorer& operator=(const HotwordScorer&) = delete;

  // True when the phrases held no word: every query then answers zero.
  bool empty() const { return words.empty(); }

  // weight times the number of whole-word hotword matches in `text`.
  double score(const std::string& text) const;
  // The number of whole-word hotword matches in `text`.  Costs the text's
  // length times the longest hotword's, whatever the number of hotwords.
  uint64_t count_matches(const std::string& text) const;
  // Position in sorted_unique of the first word not less than `prefix`.
  std::size_t prefix_begin(const std::string& prefix) const;
  // Some hotword begins with `prefix`.
  bool has_prefix(const std::string& prefix) const;
  // weight times the spelled share of the shortest hotword `partial` begins.
  // When that hotword has no characters (only continuation bytes), `partial`
  // has none either and has spelled all of it: the full weight.
  double score_partial(const std::string& partial) const;

  std::vector<std::string> longest_first;  // by character count, stable
  std::vector<std::string> sorted_unique;  // byte order, no repeats
  std::vector<std::string> words;          // phrase order, with repeats
  double weight;

 private:
  // The first position in longest_first of each distinct word: among the
  // words matching at one place, the lowest rank is the one tried first.
  // Views into longest_first, which never changes after construction.
  std::unordered_map<std::string_view, uint32_t> rank_;
  std::size_t longest_bytes_ = 0;
  bool first_byte_[256] = {};  // some hotword begins with this byte
};

}  // namespace quarn

#endif  // QUARN_HOTWORDS_HOTWORDS_H_
