// Where the committed words of each beam lie in time.  Private to
// src/beam_search.
#ifndef QUARN_BEAM_SEARCH_WORD_SPANS_H_
#define QUARN_BEAM_SEARCH_WORD_SPANS_H_

#include <cstdint>
#include <algorithm>
#include <vector>

namespace quarn {

// The frame spans of committed words as lists that grow at the head and
// share their tails: all the beams that descend from one path share the
// nodes of its past, and extending a beam copies one id.  Nodes are never
// changed.  No reference counts are kept; instead collect() drops the nodes
// that no live beam reaches, once the table has doubled since the last
// time, so memory stays proportional to what the beams hold.
class WordSpans {
 public:
  static constexpr int32_t kNone = -1;

  struct Node {
    int32_t start;  // frame of the word's first label
    int32_t end;    // one past the frame of its last non-blank label
    int32_t prev;   // the path's word before it, or kNone
  };

  // A new list head holding (start, end) in front of `head` (may be kNone).
  int32_t push(int32_t head, int32_t start, int32_t end) {
    nodes_.push_back(Node{start, end, head});
    return static_cast<int32_t>(nodes_.size() - 1);
  }
  const Node& node(int32_t id) const { return nodes_[static_cast<std::size_t>(id)]; }
  std::size_t size() const { return nodes_.size(); }

  // When the table has grown enough, keeps only the nodes reached from the
  // heads `*head_of(i)` for i < count (renumbering them, in order) and
  // rewrites those heads.
  template <typename HeadOf>
  void collect(std::size_t count, HeadOf head_of) {
    if (nodes_.size() < next_collection_) return;
    renumbered_.assign(nodes_.size(), kUnreached);
    for (std::size_t i = 0; i < count; ++i) {
      for (int32_t at = *head_of(i); at != kNone && renumbered_[static_cast<std::size_t>(at)] == kUnreached;
           at = nodes_[static_cast<std::size_t>(at)].prev)
        renumbered_[static_cast<std::size_t>(at)] = kNone;
    }
    // A node's tail is older, so it is renumbered before the node itself.
    int32_t kept = 0;
    for (std::size_t id = 0; id < nodes_.size(); ++id) {
      if (renumbered_[id] == kUnreached) continue;
      Node node = nodes_[id];
      if (node.prev != kNone) node.prev = renumbered_[static_cast<std::size_t>(node.prev)];
      nodes_[static_cast<std::size_t>(kept)] = node;
      renumbered_[id] = kept++;
    }
    nodes_.resize(static_cast<std::size_t>(kept));
    for (std::size_t i = 0; i < count; ++i) {
      int32_t* head = head_of(i);
      if (*head != kNone) *head = renumbered_[static_cast<std::size_t>(*head)];
    }
    next_collection_ = std::max<std::size_t>(kFirstCollection, 2 * nodes_.size());
  }

 private:
  static constexpr int32_t kUnreached = -2;
  static constexpr std::size_t kFirstCollection = 1 << 14;

  std::vector<Node> nodes_;
  std::vector<int32_t> renumbered_;
  std::size_t next_collection_ = kFirstCollection;
};

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_WORD_SPANS_H_
