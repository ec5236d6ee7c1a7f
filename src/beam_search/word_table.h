// Words in progress by id, for one decode call.  Private to src/beam_search.
#ifndef QUARN_BEAM_SEARCH_WORD_TABLE_H_
#define QUARN_BEAM_SEARCH_WORD_TABLE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "beam_search/decoder.h"
#include "hash_index/hash_index.h"

namespace quarn {

// Gives every word spelled during one decode call a small id: equal letters,
// equal id, so beams compare, hash and cache their words in progress as
// integers.  A word is found from the word it extends and one column, so
// the search never builds or hashes letters per extension; letters are
// written only when a new word appears and when a word is read out.
//
// Ids are the nodes of a trie over columns.  Node kEmpty is the empty word;
// node kStartRoot (not a word) is the parent of the words begun by a
// word-start piece.  The roots index their children by column; another
// node's first kChained children hang from it in a list, newest first (they
// are made close in time to their parent and lie close to it in memory).
// A node that gets more children (a beam tried with every column) indexes
// them by column too, when the vocabulary is narrow; in a wide one they are
// found through one index for the whole table.
//
// Where a vocabulary can spell a word two ways, or a word can hold spaces,
// a new node's letters are looked up among the words made so far and the
// node stands for the first word with those letters (its canonical id);
// words that are not spelled at all (the pieces of a word holding spaces)
// get nodes of their own.  Otherwise every node is a distinct word and no
// letters are stored.
class WordTable {
 public:
  static constexpr int32_t kEmpty = 0;

  explicit WordTable(const Vocabulary& vocabulary);

  // The word `word` followed by the label of `column`.
  int32_t append(int32_t word, int32_t column) {
    // Known steps from a root or a busy node, in a vocabulary where every
    // node is a word, are one read.
    if (spelled_once()) {
      const int32_t first = nodes_[static_cast<std::size_t>(word)].first_child;
      int32_t known = -1;
      if (word == kEmpty) {
        known = root_children_[kEmpty][static_cast<std::size_t>(column)];
      } else if (first < -1) {
        known = dense_[dense_block(first) * vocabulary_.size() + static_cast<std::size_t>(column)];
      }
      if (known >= 0) return known;
    }
    return append_slow(word, column);
  }
  // The word that the word-start piece of `column` begins: its start
  // letters; kEmpty when it has none.
  int32_t start(int32_t column);
  // The word with these letters.
  int32_t intern(std::string_view letters);

  // The letters of `word`, written into `*scratch` unless they are stored.
  std::string_view letters(int32_t word, std::string* scratch) const;
  // A word that `word` begins with, shorter by the label of its last
  // column; kEmpty for a word that was never spelled from another.
  int32_t shorter(int32_t word) const {
    const int32_t parent = parents_[static_cast<std::size_t>(word)];
    return parent >= 0 && parent != kStartRoot ? parent : kEmpty;
  }
  // The letters that `word` adds to shorter(word): letters(word) is
  // letters(shorter(word)) followed by these.
  std::string_view added_letters(int32_t word) const {
    const std::size_t id = static_cast<std::size_t>(word);
    const int32_t column = nodes_[id].column;
    if (parents_[id] == kLoose) return loose_[static_cast<std::size_t>(column)];
    if (parents_[id] == kStartRoot) return vocabulary_.start_letters(column);
    return vocabulary_.label(column);
  }
  bool holds_space(int32_t word) const { return flags_[static_cast<std::size_t>(word)] & kSpaceFlag; }
  bool holds_unit_separator(int32_t word) const {
    return flags_[static_cast<std::size_t>(word)] & kUnitSeparatorFlag;
  }

  std::size_t size() const { return nodes_.size(); }
  // Every node is a distinct word: a word is made only from shorter() and
  // its last column, and no two (word, column) make the same one.
  bool spelled_once() const { return letters_index_ == nullptr; }

  // Keeps the words marked in `*keep` (one flag per id; the roots, the
  // words each kept word was spelled from and the words they stand for are
  // added) and renumbers them in their order; `*renumbered` gets each old
  // id's new one, or -1.  Only lookups change: a kept word keeps its
  // letters and its place among the others, and a dropped word made again
  // gets a new id with the same letters, which no kept word has.
  void compact(std::vector<uint8_t>* keep, std::vector<int32_t>* renumbered);

  // Room for `count` words, so that the per-word tables are not copied as
  // they grow.
  void reserve(std::size_t count) {
    nodes_.reserve(count);
    parents_.reserve(count);
    flags_.reserve(count);
  }
  // The storage of a finished call's table (see take_room()).
  void take_room(WordTable& used);

 private:
  static constexpr int32_t kStartRoot = 1;
  static constexpr int32_t kLoose = -2;  // parent of a word not spelled
  static constexpr uint32_t kChained = 8;
  // Widest vocabulary whose busy nodes index children by column.
  static constexpr std::size_t kMaxDenseColumns = 256;
  static constexpr uint8_t kSpaceFlag = 1;
  static constexpr uint8_t kUnitSeparatorFlag = 2;

  // Twelve bytes: a long utterance makes close to ten per frame.
  struct Node {
    int32_t first_child;   // newest chained child, -1, or a dense block
    int32_t next_sibling;  // next older chained sibling, or -1
    int32_t column;        // read from the parent; a loose word's letters
  };
  struct Span {
    uint32_t offset;
    uint32_t length;
  };

  int32_t append_slow(int32_t word, int32_t column);
  int32_t child(int32_t parent, int32_t column);
  int32_t add_node(int32_t parent, int32_t column);
  // Hangs the existing node `id` under `parent`, as child() would have.
  void link(int32_t parent, int32_t id);
  // first_child of a node whose children are in dense_ at `block`.
  static int32_t dense_tag(std::size_t block) { return -2 - static_cast<int32_t>(block); }
  static std::size_t dense_block(int32_t tag) { return static_cast<std::size_t>(-2 - tag); }
  // The id of the new node `node`'s letters; `flags` are theirs.
  int32_t settle(int32_t node, uint8_t flags);
  static uint8_t flags_of(std::string_view letters);

  const Vocabulary& vocabulary_;
  std::vector<Node> nodes_;
  // Per node: the node it was spelled from, kStartRoot, or kLoose; -1 for
  // the roots.  Apart from nodes_, as it is read only for new words.
  std::vector<int32_t> parents_;
  std::vector<uint8_t> flags_;
  std::vector<int32_t> root_children_[2];        // by column; -1: none yet
  HashIndex spilled_;                            // children past kChained
  std::vector<int32_t> dense_;                   // blocks of children by column
  // Only where words may be spelled twice (see the class comment).
  std::unique_ptr<HashIndex> letters_index_;     // canonical ids by letters
  std::vector<int32_t> canonical_;               // per node
  std::vector<Span> spans_;                      // per node: letters in bytes_
  std::string bytes_;
  std::vector<std::string> loose_;               // letters of loose words
  std::string kept_bytes_;                       // scratch of compact()
  std::vector<std::string> kept_loose_;
  mutable std::vector<int32_t> path_;            // scratch for letters()
  std::string scratch_;
};

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_WORD_TABLE_H_
