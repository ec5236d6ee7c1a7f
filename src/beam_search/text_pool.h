// The committed word sequences of one decode call.  Private to
// src/beam_search.
#ifndef QUARN_BEAM_SEARCH_TEXT_POOL_H_
#define QUARN_BEAM_SEARCH_TEXT_POOL_H_

#include <cstdint>
#include <string>
#include <string_view>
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
//
// On a long utterance every beam's text begins with the same words, which
// no later frame can change: the words before the deepest text that all
// the texts still held extend.  settle_above() moves those words out of the
// nodes into one settled string; the text it is called with then stands for
// the settled words, one space and its piece.  What the pool holds as nodes
// is then bounded by what the search can still reach, and only the settled
// string grows with the length.
class TextPool {
 public:
  static constexpr int32_t kNoParent = -1;
  static constexpr int32_t kSettledParent = -2;  // the settled words

  explicit TextPool(WordTable& words);

  // Id of the text `text` with `word` appended as one more word: joined by
  // one space, or `word` alone when `text` is empty.  `text` itself for the
  // empty word.
  int32_t append_word(int32_t text, int32_t word);

  std::size_t size() const { return nodes_.size(); }
  void reserve(std::size_t count) { nodes_.reserve(count); }
  // The storage of a finished call's pool (see take_room()).
  void take_room(TextPool& used);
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

  // The deepest text that every text flagged in `held` (one flag per id)
  // is or extends; -1 when they have none in common.
  int32_t common_ancestor(const std::vector<uint8_t>& held);
  // Moves the words of `text`'s ancestors to the settled words.  No text
  // extends them again once every text that can still grow extends `text`;
  // they must not be read as nodes afterwards (compact() drops them).
  void settle_above(int32_t text);
  // The settled words, joined by single spaces.
  const std::string& settled() const { return settled_; }
  // Up to `count` of the last settled words, newest first.
  void last_settled_words(std::size_t count, std::vector<std::string_view>* newest_first) const;

  // Appends the whole text of `id` to `*out` (the settled words, then its
  // pieces, joined by single spaces) into room of its exact length.  Costs
  // its length.
  void write_text(int32_t id, std::string* out) const;
  // The whole text of `id`, for tests.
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
  std::string settled_;
  std::vector<int32_t> below_;          // scratch: held texts under each node
  mutable std::vector<int32_t> chain_;  // scratch: a text's nodes
  mutable std::string letters_;         // scratch
};

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_TEXT_POOL_H_
