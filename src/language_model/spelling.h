// A spelling model of words: character n-grams that say how plausible a
// word's spelling is, for scoring words the language model does not know.
// Private to src/language_model.
#ifndef QUARN_LANGUAGE_MODEL_SPELLING_H_
#define QUARN_LANGUAGE_MODEL_SPELLING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarn {

// Interpolated Witten-Bell estimates over the characters of weighted words,
// the end of a word being a symbol of its own.  Witten-Bell takes the
// fractional counts that weighting by unigram probability gives, where
// absolute discounting or Kneser-Ney need whole counts of counts.  Each
// prediction is then mixed with a uniform one over the alphabet (kFloor),
// so that no character costs more than log10(kFloor / symbols): words the
// model's vocabulary never spells (names, "gnu", "gmbh") are judged less
// harshly against the same letters split or misread.  Built once, then
// only read.
class SpellingModel {
 public:
  // Characters of history per prediction, at most; the alphabet's size may
  // lower it (keys pack the history into 64 bits).
  static constexpr int kOrder = 5;
  // The uniform share of every prediction.  Chosen on print-recognition
  // lines with a Bible model (bench/README.md, "Open vocabulary: the
  // spelling model's training weights"): 0.05 to 0.2 did about the same,
  // 0 judged words from outside the vocabulary's domain too harshly; more
  // keeps more words in progress within the beam threshold (slower).
  static constexpr double kFloor = 0.05;

  // `words`: each word (UTF-8; a malformed byte is a character of its own)
  // with its weight (> 0; others are skipped).  Deterministic for the same
  // words in the same order.
  explicit SpellingModel(const std::vector<std::pair<std::string, double>>& words);

  // The beginning of a word as far as it is spelled: its log10 probability
  // and the last symbols it ends with (each + 1, packed as in keys).  A
  // longer word's follows from a shorter one's with extend(), adding the
  // same terms in the same order as spelling it whole, unless the letters
  // added begin inside a character (each call reads its letters alone).
  struct Prefix {
    double log10 = 0.0;
    uint64_t history = 0;
    int length = 0;
  };
  Prefix start() const;
  void extend(Prefix* prefix, std::string_view letters) const;

  // log10 probability of `word` spelled whole (its end included).
  double word_log10(std::string_view word) const;
  // log10 probability that a word begins with `prefix` (no end): never
  // below that of any word it begins.
  double prefix_log10(std::string_view prefix) const;

  int order() const { return order_; }

 private:
  using Symbol = uint32_t;
  static constexpr Symbol kBoundary = 0;  // before the first character, after the last

  Symbol symbol_of(uint32_t code_point) const;
  // log10 p(symbol | the last `length` symbols of history, oldest first),
  // while the table is built (its values then log10).
  double conditional(const Symbol* history, int length, Symbol symbol) const;
  // p itself, with the history packed (the last `length` symbols + 1, the
  // newest lowest), once it is built (its values then probabilities).
  double conditional_packed(uint64_t history, int length, Symbol symbol) const;
  // The back-off walk both share, adding logarithms or multiplying
  // probabilities; `context_of(k)` is the key of the history's last k
  // symbols.
  template <bool kLinear, typename ContextOf>
  double backed_off(int length, Symbol symbol, ContextOf context_of) const;
  // The share a history's key leaves to the shorter history; `none` when
  // the history was never seen.
  double share_of(uint64_t context, double none) const;
  void push(Prefix* prefix, Symbol symbol) const;
  // log10 of a probability mixed with the floor.
  double mixed(double probability) const;
  // The key of a history; a (history, symbol) pair's is it | symbol + 1.
  uint64_t history_key(const Symbol* history, int length) const;

  int order_ = 1;
  int bits_ = 1;               // per symbol in a key
  Symbol other_ = 1;           // the symbol of every character never seen
  double uniform_ = 0;         // 1 / (number of symbols)
  double uniform_log10_ = 0;   // log10 of it
  double floor_ = 0;           // kFloor / (number of symbols)
  std::vector<Symbol> small_;  // symbols of code points below 256
  std::unordered_map<uint32_t, Symbol> large_;
  // One open-addressed table (a power of two of slots, key 0 free) for
  // both: p of each seen (history, symbol), whose keys end in a symbol,
  // and each seen history's share left to the shorter history, whose keys
  // end in zero bits (log10 of both while the table is built).  The empty
  // history's share is kept aside, as its key is 0.  Lookups per character
  // were most of the spelling's cost with a node-based map.
  std::vector<uint64_t> keys_;
  std::vector<double> values_;
  // Per (history, symbol) slot: its estimate mixed with the floor, the
  // term a prediction seen after its whole history adds (most are); the
  // others mix as they back off.
  std::vector<double> mixed_;
  uint64_t slot_mask_ = 0;
  double empty_share_ = 0.0;
  bool has_empty_share_ = false;
  const double* find(uint64_t key) const {
    for (uint64_t slot = (key * 0x9E3779B97F4A7C15ull) >> 20 & slot_mask_;;
         slot = (slot + 1) & slot_mask_) {
      if (keys_[slot] == key) return &values_[slot];
      if (keys_[slot] == 0) return nullptr;
    }
  }
  // Stores `value` under `key` and returns its slot; key 0 (the empty
  // history's share, kept aside) has none: keys_.size().
  std::size_t insert(uint64_t key, double value);
};

}  // namespace quarn

#endif  // QUARN_LANGUAGE_MODEL_SPELLING_H_
