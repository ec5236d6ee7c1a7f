#include "beam_search/text_pool.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace quarn {

TextPool::TextPool(WordTable& words) : words_(words) {
  intern(kNoParent, WordTable::kEmpty);
}

int32_t TextPool::intern(int32_t parent, int32_t piece) {
  bool inserted = false;
  const uint32_t id = index_.find_or_insert(
      hash_ints(static_cast<uint32_t>(parent), static_cast<uint32_t>(piece)),
      static_cast<uint32_t>(nodes_.size()),
      [&](uint32_t other) { return nodes_[other].parent == parent && nodes_[other].piece == piece; },
      &inserted);
  if (inserted) {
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
    if (nodes_[id].parent != kNoParent) kept[static_cast<std::size_t>(nodes_[id].parent)] = 1;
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
    nodes_[static_cast<std::size_t>(count)] =
        Node{node.parent == kNoParent ? kNoParent : (*renumbered)[static_cast<std::size_t>(node.parent)],
             word_renumbered[static_cast<std::size_t>(node.piece)]};
    (*renumbered)[id] = count++;
  }
  nodes_.resize(static_cast<std::size_t>(count));
  nodes_.shrink_to_fit();
  index_.reset(nodes_.size());
  for (std::size_t id = 0; id < nodes_.size(); ++id)
    index_.insert(hash_ints(static_cast<uint32_t>(nodes_[id].parent), static_cast<uint32_t>(nodes_[id].piece)),
                  static_cast<uint32_t>(id));
}

std::string TextPool::text_of(int32_t id) const {
  std::vector<int32_t> chain;
  for (int32_t at = id; at != kNoParent; at = parent(at)) chain.push_back(at);
  std::string text;
  std::string scratch;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin()) text.push_back(' ');
    text.append(words_.letters(piece(*it), &scratch));
  }
  return text;
}

}  // namespace quarn
