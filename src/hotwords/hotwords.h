// The hotword scorer of one decode call.
#ifndef QUARN_HOTWORDS_HOTWORDS_H_
#define QUARN_HOTWORDS_HOTWORDS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hash_index/hash_index.h"
#include "text/text.h"

namespace quarn {

// The fingerprint of a label table, for files that must meet the labels
// they were made for.
uint64_t labels_fingerprint(const std::vector<std::string>& labels);

// Positions [begin, end) of HotwordScorer::sorted_unique: the hotwords that
// begin with some prefix, which lie together in byte order.
struct HotwordRange {
  uint32_t begin;
  uint32_t end;
};

// A table read in place: a compiled set's own vector, or a section of a
// loaded set's mapped file, which every process loading it shares.
template <class T>
class TableView {
 public:
  using value_type = T;
  TableView() = default;
  TableView(const T* data, std::size_t size) : data_(data), size_(size) {}
  explicit TableView(const std::vector<T>& v) : data_(v.data()), size_(v.size()) {}
  const T& operator[](std::size_t i) const { return data_[i]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return data_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  const T* data_ = nullptr;
  std::size_t size_ = 0;
};

// A word as a place in the words' bytes, which is how a file can hold it.
struct WordRef {
  uint32_t offset;
  uint32_t length;
};

// A list of words held as WordRefs into one block of bytes, read as
// string_views.
class WordList {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    iterator() = default;
    iterator(const char* store, const WordRef* at) : store_(store), at_(at) {}
    std::string_view operator*() const { return std::string_view(store_ + at_->offset, at_->length); }
    std::string_view operator[](difference_type k) const { return *(*this + k); }
    iterator& operator++() { ++at_; return *this; }
    iterator operator++(int) { iterator old = *this; ++at_; return old; }
    iterator& operator--() { --at_; return *this; }
    iterator operator--(int) { iterator old = *this; --at_; return old; }
    iterator& operator+=(difference_type k) { at_ += k; return *this; }
    iterator& operator-=(difference_type k) { at_ -= k; return *this; }
    friend iterator operator+(iterator i, difference_type k) { return i += k; }
    friend iterator operator+(difference_type k, iterator i) { return i += k; }
    friend iterator operator-(iterator i, difference_type k) { return i -= k; }
    friend difference_type operator-(iterator a, iterator b) { return a.at_ - b.at_; }
    friend bool operator==(iterator a, iterator b) { return a.at_ == b.at_; }
    friend bool operator!=(iterator a, iterator b) { return a.at_ != b.at_; }
    friend bool operator<(iterator a, iterator b) { return a.at_ < b.at_; }
    friend bool operator>(iterator a, iterator b) { return a.at_ > b.at_; }
    friend bool operator<=(iterator a, iterator b) { return a.at_ <= b.at_; }
    friend bool operator>=(iterator a, iterator b) { return a.at_ >= b.at_; }

   private:
    const char* store_ = nullptr;
    const WordRef* at_ = nullptr;
  };
  using const_iterator = iterator;
  using value_type = std::string_view;

  WordList() = default;
  WordList(const char* store, TableView<WordRef> refs) : store_(store), refs_(refs) {}
  std::string_view operator[](std::size_t i) const {
    return std::string_view(store_ + refs_[i].offset, refs_[i].length);
  }
  std::size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  iterator begin() const { return iterator(store_, refs_.begin()); }
  iterator end() const { return iterator(store_, refs_.end()); }
  const TableView<WordRef>& refs() const { return refs_; }

 private:
  const char* store_ = nullptr;
  TableView<WordRef> refs_;
};

// Hotword phrases split into words, in three tables ordered for the queries.
// Built per decode call from a list of phrases, or once for a compiled set
// (quarn_hotwords_create) that any number of decodes then share; the
// queries are const and never allocate.
class HotwordScorer {
 public:
  HotwordScorer(const std::vector<std::string>& phrases, double weight);
  // A weight per phrase (`weights` as long as `phrases`, each finite),
  // shared by the phrase's words; a word in several phrases takes the weight
  // of the last.  Scores are then sums of the words' own weights:
  // text_value() and node_word_value() give weights and weight() is 1.  A
  // word of weight 0 or more boosts as with one weight, the partial share
  // taken from the word through a node that gives the most; a word of
  // negative weight (suppressed) costs its weight once spelled whole and
  // nothing while partly spelled (see node_boost()).
  HotwordScorer(const std::vector<std::string>& phrases, const std::vector<double>& weights);

  // The tables view the scorer's own storage (or its file), so a copy
  // would dangle.
  HotwordScorer(const HotwordScorer&) = delete;
  HotwordScorer& operator=(const HotwordScorer&) = delete;

  // True when the phrases held no word: every query then answers zero.
  bool empty() const { return words_.empty(); }

  // The number of whole-word hotword matches in `text`.  Costs the text's
  // length times the longest hotword's, whatever the number of hotwords.
  uint64_t count_matches(std::string_view text) const;
  // What the whole-word matches in `text` earn before weight() multiplies
  // it: their count with one weight, the sum of their weights otherwise.
  double text_value(std::string_view text) const;
  // A weight per word (the weighted constructor).
  bool weighted() const { return weighted_; }
  // The hotwords that begin with `partial`, narrowed from those of a
  // shorter spelling: `*range` holds the words beginning with some prefix of
  // `partial` (all_words() for the empty one) and becomes the words
  // beginning with `partial` (an empty range at the position where they
  // would be).  Returns whether there are any, and writes to `*boost` the
  // weight times the spelled share of the shortest of them; when that
  // hotword has no characters (only continuation bytes), `partial` has none
  // either and has spelled all of it: the full weight.
  bool boost_partial(std::string_view partial, HotwordRange* range,
                     double* boost) const;
  HotwordRange all_words() const {
    return HotwordRange{0, static_cast<uint32_t>(sorted_unique_.size())};
  }

  // Views of the words, which are stored once, back to back.
  const WordList& longest_first() const { return longest_first_; }
  const WordList& sorted_unique() const { return sorted_unique_; }
  const WordList& words() const { return words_; }
  // Per word of words(), its phrase's weight; empty with one weight.
  const TableView<double>& word_weights() const { return word_weights_; }
  // sorted_unique() less the suppressed words: the words a closed
  // vocabulary lets the search spell.
  const WordList& sorted_admitted() const {
    return weighted_ ? admitted_ : sorted_unique_;
  }
  double weight() const { return weight_; }

  // Matching a word as it is spelled: a node of the hotwords' prefix tree
  // stands for the bytes spelled so far while some hotword begins with
  // them, kNoHotword once none does.  Extending a word by a label is then a
  // child lookup per byte of the label, whatever the number of hotwords.
  static constexpr uint32_t kNoHotword = UINT32_MAX;
  // The node of the empty word; kNoHotword when there are no hotwords.
  uint32_t root() const { return tree_.empty() ? kNoHotword : 0; }
  // The node of `node`'s bytes followed by `bytes`; kNoHotword stays.
  uint32_t advance(uint32_t node, std::string_view bytes) const;
  // What boost_partial gives the node's bytes, worked out when the tables
  // were built; 0 for kNoHotword, read like any node (kNoHotword + 1 wraps
  // to the first slot), so that scoring a beam needs no test.  With a
  // weight per word: the most that weight * spelled characters / the word's
  // characters gives over the words of weight 0 or more through the node
  // (the full weight for a word without characters), as the share of the
  // shortest does with one weight.  With none through it, a suppressed word
  // ending at the node costs its weight, and any other node 0: a prefix of a
  // suppressed word is also a prefix of words that are not, and charging it
  // would prune those before they part from it.
  double node_boost(uint32_t node) const { return node_boosts_[node + 1u]; }
  // The same for a loop over many nodes: node_boost(node) is
  // node_boosts()[node + 1].
  const double* node_boosts() const { return node_boosts_.data(); }
  // The node's bytes are a whole hotword.
  bool node_is_word(uint32_t node) const { return tree_[node].is_word != 0; }
  // text_value() of the node's bytes as a word of their own: 1 or its
  // weight when they are a hotword, else 0.
  double node_word_value(uint32_t node) const {
    if (!node_is_word(node)) return 0.0;
    if (!weighted_) return 1.0;
    const uint32_t* at = std::lower_bound(word_nodes_.begin(), word_nodes_.end(), node);
    return unique_weights_[static_cast<std::size_t>(at - word_nodes_.begin())];
  }
  // The tables as one block of bytes (versioned, with a checksum), which
  // from_bytes() reads back into a scorer that answers every query alike.
  // `fingerprint` is stored with them for the reader to check.  Throws
  // std::length_error when the words hold 4 GiB or more.
  std::string to_bytes(uint64_t fingerprint) const;
  // The scorer of a block to_bytes() wrote, and its fingerprint.  Every
  // size, index and link is checked, so a truncated, misaligned (not on an
  // 8-byte boundary) or altered block is refused (std::invalid_argument
  // with the reason) and never read out of bounds.  The scorer reads its
  // tables in place from `bytes`, which must stay unchanged while it lives:
  // it holds `owner` (say, the file mapping) until it is destroyed; the
  // hash index of the words is one of those tables.  Blocks of the first
  // version, whose index was built by each reader, are refused.
  static std::unique_ptr<HotwordScorer> from_bytes(std::string_view bytes,
                                                   uint64_t* fingerprint,
                                                   std::shared_ptr<const void> owner = nullptr);
  // Sums the checksum of a block again after its tables were edited, so
  // that tests can reach the checks behind the checksum.  A block shorter
  // than its header is left alone.
  static void seal_bytes(std::string* bytes);

  // No byte of `bytes` begins or continues a whitespace code point,
  // wherever decode_utf8 starts reading: the bytes neither separate words
  // nor, inside a word, end one.  A word made only of such bytes, whose
  // first byte is not a continuation byte, holds count_matches(" " + word)
  // == count_matches(word) == (word is a hotword).
  static bool never_whitespace(std::string_view bytes);

 private:
  static constexpr uint32_t kNoWord = HashIndex::kNone;
  HotwordScorer() : weight_(0.0) {}  // for from_bytes()
  void scan_words();                 // longest_bytes_ and first_byte_
  void index_words();                // own_.index, from sorted_unique_
  // Throws std::invalid_argument unless index_ holds each word of
  // sorted_unique_ once, with its hash, where a lookup finds it.
  void check_index() const;
  void view_own();                   // the views below, of own_

  // The tables are views, of own_ for a compiled set or of the file's
  // bytes for a loaded one.
  WordList longest_first_;  // by character count, stable
  WordList sorted_unique_;  // byte order, no repeats
  WordList words_;          // phrase order, with repeats
  TableView<double> word_weights_;    // per word of words_, weighted only
  TableView<double> unique_weights_;  // per word of sorted_unique_
  WordList admitted_;                 // sorted_unique_ of weight >= 0
  double weight_;
  bool weighted_ = false;
  std::string_view store_;  // every word, in phrase order

  // Position in sorted_unique of `word`, or kNoWord.
  uint32_t find_word(std::string_view word) const;
  // Fewest characters among sorted_unique[begin, end), a non-empty range.
  uint32_t fewest_chars(std::size_t begin, std::size_t end) const;

  // The distinct words by their bytes: open addressing over a power of two
  // of slots (none without words), at most half full, each holding a
  // position in sorted_unique_ (kNoWord: empty) and its word's hash folded
  // to 32 bits.  The hash is this file's own (word_hash()), not the
  // standard library's, so that a saved index reads the same in any build.
  struct IndexSlot {
    uint32_t word;
    uint32_t tag;
  };
  static uint32_t word_hash(std::string_view word);
  TableView<IndexSlot> index_;
  // Per word of sorted_unique: its first position in longest_first.  Among
  // the words matching at one place, the lowest is the one tried first.
  TableView<uint32_t> rank_;
  // Character counts of sorted_unique as the leaves of a minimum tree:
  // leaf i at [n + i], node j the smaller of [2j] and [2j + 1].  Words that
  // share a prefix are contiguous, so the shortest of them is one range
  // query away.
  TableView<uint32_t> chars_tree_;
  std::size_t longest_bytes_ = 0;
  bool first_byte_[256] = {};  // some hotword begins with this byte

  // The prefix tree of sorted_unique: node 0 is the empty prefix.  A
  // node's children hang from it in a list in byte order; most nodes have
  // one or two.  A busy node (the root, the first letters) instead finds its
  // children by byte in a table spanning its lowest to its highest child's
  // byte: walking a long list missed a branch prediction at every lookup.
  struct TreeNode {
    uint32_t first_child;   // kNoHotword when none; kBusy | i for busy_[i]
    uint32_t next_sibling;  // next larger byte under the same parent
    uint8_t byte;           // the byte that leads here from the parent
    uint8_t is_word;
  };
  struct BusyNode {
    uint32_t offset;  // of the table in busy_children_
    uint32_t span;    // entries: highest child byte - lowest + 1
    uint32_t lowest;  // byte of the first entry
  };
  static constexpr uint32_t kBusy = 0x80000000u;  // node ids stay below
  static constexpr std::size_t kBusyChildren = 4;  // children that make a node busy
  void build(const std::vector<std::string>& phrases, const std::vector<double>* weights);
  template <class OnMatch>
  void scan_matches(std::string_view text, OnMatch on_match) const;
  void build_tree();
  void index_busy_nodes();
  TableView<TreeNode> tree_;
  TableView<double> node_boosts_;      // 0, then per node
  TableView<uint32_t> word_nodes_;     // weighted: per word of sorted_unique_, its node
  TableView<BusyNode> busy_;
  TableView<uint32_t> busy_children_;  // by byte, kNoHotword where none

  // A compiled set's storage behind the views.
  struct Own {
    std::string store;
    std::vector<WordRef> longest_first, sorted_unique, words, admitted;
    std::vector<double> word_weights, unique_weights;
    std::vector<uint32_t> rank, chars_tree;
    std::vector<TreeNode> tree;
    std::vector<double> node_boosts = std::vector<double>(1, 0.0);
    std::vector<uint32_t> word_nodes;
    std::vector<BusyNode> busy;
    std::vector<uint32_t> busy_children;
    std::vector<IndexSlot> index;
  };
  Own own_;
  // A loaded set's file, kept while the views read it.
  std::shared_ptr<const void> owner_;
};

// `phrase` holds a word: a character that is not whitespace.
bool has_words(std::string_view phrase);

// The first character of `phrase` that no label holds, as its bytes; empty
// when every character is in some label (U+2581 word-start markers aside).
// A decoder that reads words in another model form meets the phrase in that
// form: each word is checked as `form` puts it (a word with no form matches
// nothing and is not checked) against the labels' characters as they are and
// lower-cased when the form lower-cases.
std::string unwritable_character(std::string_view phrase, const std::vector<std::string>& labels,
                                 ModelWordForm form);

}  // namespace quarn

#endif  // QUARN_HOTWORDS_HOTWORDS_H_
