// Where the committed words and the emitted labels of each beam lie in
// time.  Private to
// src/beam_search.
#ifndef QUARN_BEAM_SEARCH_WORD_SPANS_H_
#define QUARN_BEAM_SEARCH_WORD_SPANS_H_

#include <cstdint>
#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "beam_search/room.h"

namespace quarn {

// Lists that grow at the head and share their tails: all the beams that
// descend from one path share the nodes of its past, and extending a beam
// copies one id.  Nodes are never changed.  No reference counts are kept;
// instead collect() drops the nodes that no live beam reaches, once the
// table has doubled since the last time.  It also settles the nodes that
// every live list ends with: every later list extends a live one, so they
// begin every list from then on and move to one plain vector, oldest first.
// What the table holds as nodes is then bounded by what the beams can still
// reach, and only the settled items grow with the length.  A list is the
// settled items followed by its nodes, oldest first.
//
// `Node` holds its item and `int32_t prev`; `Node::settled()` is the item
// kept for it once settled.
template <typename Node>
class SharedLists {
 public:
  static constexpr int32_t kNone = -1;
  using Settled = std::decay_t<decltype(std::declval<const Node&>().settled())>;

  // A new list head `node` in front of node.prev (may be kNone).
  int32_t push(const Node& node) {
    nodes_.push_back(node);
    return static_cast<int32_t>(nodes_.size() - 1);
  }
  const Node& node(int32_t id) const { return nodes_[static_cast<std::size_t>(id)]; }
  std::size_t size() const { return nodes_.size(); }
  // The items that begin every list, oldest first.
  const std::vector<Settled>& settled() const { return settled_; }
  // The storage of a finished call's lists (see take_room()).
  void take_room(SharedLists& used) {
    quarn::take_room(nodes_, used.nodes_);
    quarn::take_room(renumbered_, used.renumbered_);
    quarn::take_room(below_, used.below_);
    quarn::take_room(settled_, used.settled_);
  }

  // When the table has grown enough, keeps only the nodes reached from the
  // heads `*head_of(i)` for i < count (renumbering them, in order) and
  // rewrites those heads.
  template <typename HeadOf>
  void collect(std::size_t count, HeadOf head_of) {
    if (nodes_.size() < next_collection_) return;
    renumbered_.assign(nodes_.size(), kUnreached);
    bool every_list_has_nodes = count > 0;
    for (std::size_t i = 0; i < count; ++i) {
      const int32_t head = *head_of(i);
      if (head == kNone) every_list_has_nodes = false;
      for (int32_t at = head; at != kNone && renumbered_[static_cast<std::size_t>(at)] == kUnreached;
           at = nodes_[static_cast<std::size_t>(at)].prev)
        renumbered_[static_cast<std::size_t>(at)] = kNone;
    }
    if (every_list_has_nodes) settle_common_tail(count, head_of);
    // A node's tail is older, so it is renumbered before the node itself.
    int32_t kept = 0;
    for (std::size_t id = 0; id < nodes_.size(); ++id) {
      if (renumbered_[id] == kUnreached) continue;
      Node node = nodes_[id];
      // A node right after the settled ones now begins its list's nodes.
      if (node.prev != kNone) {
        const int32_t prev = renumbered_[static_cast<std::size_t>(node.prev)];
        node.prev = prev == kUnreached ? kNone : prev;
      }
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

  // Moves the newest node that every head reaches, and the nodes before
  // it, to settled_; they are marked unreached, and heads at that node
  // become kNone (nothing after the settled spans).
  template <typename HeadOf>
  void settle_common_tail(std::size_t count, HeadOf head_of) {
    // Heads under each reached node, newest first (a node's tail is older).
    below_.assign(nodes_.size(), 0);
    int32_t heads = 0;
    for (std::size_t i = 0; i < count; ++i) {
      int32_t& n = below_[static_cast<std::size_t>(*head_of(i))];
      if (n == 0) ++heads;
      n = 1;
    }
    int32_t common = kNone;
    for (std::size_t id = nodes_.size(); id-- > 0;) {
      if (below_[id] == 0) continue;
      if (below_[id] == heads) {
        common = static_cast<int32_t>(id);
        break;
      }
      const int32_t prev = nodes_[id].prev;
      if (prev != kNone) below_[static_cast<std::size_t>(prev)] += below_[id];
    }
    if (common == kNone) return;
    const std::size_t first = settled_.size();
    for (int32_t at = common; at != kNone; at = nodes_[static_cast<std::size_t>(at)].prev) {
      settled_.push_back(nodes_[static_cast<std::size_t>(at)].settled());
      renumbered_[static_cast<std::size_t>(at)] = kUnreached;
    }
    std::reverse(settled_.begin() + static_cast<std::ptrdiff_t>(first), settled_.end());
    for (std::size_t i = 0; i < count; ++i) {
      int32_t* head = head_of(i);
      if (*head == common) *head = kNone;
    }
  }

  std::vector<Node> nodes_;
  std::vector<int32_t> renumbered_;
  std::vector<int32_t> below_;
  std::vector<Settled> settled_;
  std::size_t next_collection_ = kFirstCollection;
};

struct WordSpanNode {
  int32_t start;  // frame of the word's first label
  int32_t end;    // one past the frame of its last non-blank label
  int32_t prev;   // the path's word before it, or kNone
  std::pair<int32_t, int32_t> settled() const { return {start, end}; }
};

// The frame spans of committed words.
class WordSpans : public SharedLists<WordSpanNode> {
 public:
  using Node = WordSpanNode;
  // A new list head holding (start, end) in front of `head` (may be kNone).
  int32_t push(int32_t head, int32_t start, int32_t end) {
    return SharedLists<WordSpanNode>::push(Node{start, end, head});
  }
};

// The emitted labels of each beam, one node per emission.  A node holds its
// column, the frame where it was emitted and the last frame of the run of
// the label before it: a run grows while its label repeats, after its node
// is made, so the beam itself holds the last frame of its newest run.
struct LabelNode {
  int32_t column;
  int32_t first;       // frame of the emission
  int32_t prev_last;   // last frame of the previous label's run, or -1
  int32_t prev;        // the path's label before it, or kNone
  const LabelNode& settled() const { return *this; }
};

using LabelTimes = SharedLists<LabelNode>;

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_WORD_SPANS_H_
