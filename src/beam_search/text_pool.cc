/*
 * Interns texts as (parent, piece) nodes in `nodes_`, with a hash index on the pair so an equal
 * text always gets the existing id. append_word splits a word at its spaces and interns one node
 * per piece, each under the previous one. mark_pieces closes a keep set over parents and flags the
 * pieces it uses; compact then rewrites the nodes in place with the given word renumbering and
 * rebuilds the index. common_ancestor finds the deepest node every held text reaches, and
 * settle_above folds that node's ancestors into `settled_`, which write_text puts before any text
 * whose chain ends at kSettledParent. The scratch members are overwritten by each call that uses
 * them.
 */
#include "beam_search/text_pool.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "beam_search/room.h"

namespace quarn {

TextPool::TextPool(WordTable& words) : words_(words) {
  // Interned first, so id 0 is the root with the empty piece, the empty text that append_word
  // tests for.
  intern(kNoParent, WordTable::kEmpty);
}

void TextPool::take_room(TextPool& used) {
  quarn::take_room(nodes_, used.nodes_);
  index_.take_room(used.index_);
  quarn::take_room(settled_, used.settled_);
  quarn::take_room(below_, used.below_);
  quarn::take_room(chain_, used.chain_);
  quarn::take_room(letters_, used.letters_);
}

int32_t TextPool::intern(int32_t parent, int32_t piece) {
  bool inserted = false;
  // The offered id is the current size: a new pair is pushed right after, at that index, keeping
  // index and nodes in step. The lambda compares both fields because different pairs can share a
  // hash.
  const uint32_t id = index_.find_or_insert(
      hash_ints(static_cast<uint32_t>(parent), static_cast<uint32_t>(piece)),
      static_cast<uint32_t>(nodes_.size()),
      [&](uint32_t other) { return nodes_[other].parent == parent && nodes_[other].piece == piece; },
      &inserted);
  if (inserted) {
    // Ids are returned as int32_t, so the pool must not grow past its largest value.
    if (nodes_.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
      throw std::length_error("too many texts");
    nodes_.push_back(Node{parent, piece});
  }
  return static_cast<int32_t>(id);
}

int32_t TextPool::append_word(int32_t text, int32_t word) {
  if (word == WordTable::kEmpty) return text;
  // On the empty text the first piece is a root: "w", not " w".
  if (!words_.holds_space(word)) return intern(text == 0 ? kNoParent : text, word);
  // Copied: interning a piece may move the table's letters.
  std::string scratch;
  const std::string letters(words_.letters(word, &scratch));
  const char* data = letters.data();
  const std::size_t n = letters.size();
  std::size_t start = 0;
  int32_t current = text;
  bool first = true;
  while (true) {
    const char* space = static_cast<const char*>(std::memchr(data + start, ' ', n - start));
    const std::size_t end = space ? static_cast<std::size_t>(space - data) : n;
    // Only the first piece on the empty text is a root. Appending "a b" to id 0 interns "a" with
    // kNoParent, then "b" under it; appending it to text 5 puts "a" under 5.
    const bool root = first && current == 0;
    const int32_t piece = words_.intern(std::string_view(data + start, end - start));
    current = intern(root ? kNoParent : current, piece);
    first = false;
    if (space == nullptr) return current;
    start = end + 1;
  }
}

void TextPool::mark_pieces(std::vector<uint8_t>* keep, std::vector<uint8_t>* words) const {
  std::vector<uint8_t>& kept = *keep;
  kept.resize(nodes_.size(), 0);
  kept[0] = 1;
  // A text's parent has a smaller id: one pass from the top closes the marks.
  for (std::size_t id = nodes_.size(); id-- > 1;) {
    if (!kept[id]) continue;
    // A parent of kSettledParent is negative and has no node to mark.
    if (nodes_[id].parent >= 0) kept[static_cast<std::size_t>(nodes_[id].parent)] = 1;
    (*words)[static_cast<std::size_t>(nodes_[id].piece)] = 1;
  }
}

void TextPool::compact(std::vector<uint8_t>* keep, const std::vector<int32_t>& word_renumbered,
                       std::vector<int32_t>* renumbered) {
  const std::vector<uint8_t>& kept = *keep;
  renumbered->assign(nodes_.size(), -1);
  int32_t count = 0;
  for (std::size_t id = 0; id < nodes_.size(); ++id) {
    if (!kept[id]) continue;
    const Node node = nodes_[id];
    // Slot `count` is never past `id`, so writing in place is sound, and a parent's smaller id
    // means its new number is already set.
    nodes_[static_cast<std::size_t>(count)] =
        Node{node.parent < 0 ? node.parent : (*renumbered)[static_cast<std::size_t>(node.parent)],
             word_renumbered[static_cast<std::size_t>(node.piece)]};
    (*renumbered)[id] = count++;
  }
  nodes_.resize(static_cast<std::size_t>(count));
  // Every id and piece may have changed, so the index is built anew.
  index_.reset(nodes_.size());
  for (std::size_t id = 0; id < nodes_.size(); ++id)
    index_.insert(hash_ints(static_cast<uint32_t>(nodes_[id].parent), static_cast<uint32_t>(nodes_[id].piece)),
                  static_cast<uint32_t>(id));
}

int32_t TextPool::common_ancestor(const std::vector<uint8_t>& held) {
  // Counts the held texts at or under each node, deepest first (a parent
  // has a smaller id); the common ancestors are the nodes that count them
  // all, and the deepest of them has the largest id.
  below_.assign(nodes_.size(), 0);
  int32_t total = 0;
  for (std::size_t id = nodes_.size(); id-- > 0;) {
    if (id < held.size() && held[id]) {
      ++below_[id];
      ++total;
    }
    const int32_t parent = nodes_[id].parent;
    // With held texts 4 and 6 and the chain 6→4→2→0, below_ ends at 1 for 6 and 2 for 4, 2 and 0;
    // the scan from the top returns 4.
    if (below_[id] > 0 && parent >= 0) below_[static_cast<std::size_t>(parent)] += below_[id];
  }
  for (std::size_t id = nodes_.size(); total > 0 && id-- > 0;) {
    if (below_[id] == total) return static_cast<int32_t>(id);
  }
  // When nothing is held, or the held texts reach no node in common.
  return -1;
}

void TextPool::settle_above(int32_t text) {
  Node& top = nodes_[static_cast<std::size_t>(text)];
  if (top.parent < 0) return;
  chain_.clear();
  // The walk stops at either negative parent, so earlier settled words stay in settled_ and these
  // follow them; chain_ is newest first, hence the reverse loop.
  for (int32_t at = top.parent; at >= 0; at = parent(at)) chain_.push_back(at);
  // Empty pieces (of words holding spaces) add no word.
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    const std::string_view letters = words_.letters(piece(*it), &letters_);
    if (letters.empty()) continue;
    if (!settled_.empty()) settled_.push_back(' ');
    settled_.append(letters);
  }
  // The ancestors remain in nodes_ but are no longer reached from `text`.
  top.parent = kSettledParent;
}

void TextPool::last_settled_words(std::size_t count, std::vector<std::string_view>* newest_first) const {
  const std::string_view all(settled_);
  std::size_t end = all.size();
  while (count > 0 && end > 0) {
    // For settled_ "a bc d" and count 2, the first pass finds the space at 4 and yields "d"; the
    // second finds 1 and yields "bc".
    const std::size_t space = all.rfind(' ', end - 1);
    const std::size_t start = space == std::string_view::npos ? 0 : space + 1;
    newest_first->push_back(all.substr(start, end - start));
    --count;
    end = space == std::string_view::npos ? 0 : space;
  }
}

void TextPool::write_text(int32_t id, std::string* out) const {
  chain_.clear();
  int32_t at = id;
  for (; at >= 0; at = parent(at)) chain_.push_back(at);
  const bool after_settled = at == kSettledParent;
  // The length first, so that the text is written once, into its own room.
  std::size_t length = after_settled ? settled_.size() : 0;
  for (int32_t node : chain_) length += words_.letters(piece(node), &letters_).size();
  // One space between consecutive nodes, plus one after the settled words.
  length += chain_.empty() ? 0 : chain_.size() - 1 + (after_settled ? 1 : 0);
  out->reserve(out->size() + length);
  if (after_settled) out->append(settled_);
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (it != chain_.rbegin() || after_settled) out->push_back(' ');
    out->append(words_.letters(piece(*it), &letters_));
  }
}

std::string TextPool::text_of(int32_t id) const {
  std::string text;
  write_text(id, &text);
  return text;
}

}  // namespace quarn
