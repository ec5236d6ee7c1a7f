// The committed word sequences of one decode call.  Private to
// src/beam_search.
#ifndef QUARN_BEAM_SEARCH_TEXT_POOL_H_
#define QUARN_BEAM_SEARCH_TEXT_POOL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "beam_search/word_table.h"
#include "hash_index/hash_index.h"

namespace quarn {

// Interns the committed word sequences of one decode call to dense ids, so
// that equal transcripts compare, hash and cache as integers.  Id 0 is the
// empty text.
//
// A text is stored as a node: the text of `parent`, one space, then the
// word `piece`; a root node (no parent) is `piece` alone.  Pieces never hold
// the byte 0x20, so every text has exactly one node (split at its last
// space), and two histories that join the same words the same way share one
// id.  Pieces are ids of the call's WordTable, so appending a word is one
// lookup of two integers, whatever the word's or the text's length.  A word
// holding spaces is appended piece by piece; the texts in between get ids of
// their own that no beam needs to hold.
class TextPool {
 public:
  static constexpr int32_t kNoParent = -1;

  explicit TextPool(WordTable& words);

  // Id of the text `text` with `word` appended as one more word: joined by
  // one space, or `word` alone when `text` is empty.  `text` itself for the
  // empty word.
  int32_t append_word(int32_t text, int32_t word);

  std::size_t size() const { return nodes_.size(); }
  void reserve(std::size_t count) { nodes_.reserve(count); }
  int32_t parent(int32_t id) const { return nodes_[static_cast<std::size_t>(id)].parent; }
  int32_t piece(int32_t id) const { return nodes_[static_cast<std::size_t>(id)].piece; }

  // Keeps the texts marked in `*keep` (one flag per id; the empty text and
  // every kept text's parents are added), renumbers them in their order and
  // their pieces by `word_renumbered` (new word id per old one); `*renumbered`
  // gets each old text id's new one, or -1.
  void compact(std::vector<uint8_t>* keep, const std::vector<int32_t>& word_renumbered,
               std::vector<int32_t>* renumbered);
  // Marks in `*words` (one flag per word id) the pieces of the texts marked
  // in `*keep`, after closing those marks over parents.
  void mark_pieces(std::vector<uint8_t>* keep, std::vector<uint8_t>* words) const;

  // The whole text of `id`.  Costs its length; meant for results and tests.
  std::string text_of(int32_t id) const;

 private:
  struct Node {
    int32_t parent;
    int32_t piece;  // a word id
  };

  int32_t intern(int32_t parent, int32_t piece);

  WordTable& words_;
  std::vector<Node> nodes_;
  HashIndex index_;
};

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_TEXT_POOL_H_
