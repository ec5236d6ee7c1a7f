/*
 * Implements the trie of words in progress. Each id is a node in nodes_, and parents_, flags_ and,
 * when words may be spelled twice, canonical_ and spans_ hold one entry per node. A node's
 * children are found through a root array, a short sibling chain, a per-column block in dense_, or
 * the table-wide spilled_ index. append_slow(), start() and intern() make nodes through child() or
 * add_node(); settle() then maps a node's letters to the first node with those letters, and stores
 * those letters once in bytes_. compact() keeps the marked nodes, renumbers them in order and
 * rebuilds every lookup with link().
 */
#include "beam_search/word_table.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "beam_search/room.h"

namespace quarn {

WordTable::WordTable(const Vocabulary& vocabulary) : vocabulary_(vocabulary) {
  const std::size_t columns = vocabulary.size();
  // The letters index exists only when words may be spelled twice. The empty letters are entered
  // as kEmpty, so a new node whose letters come out empty stands for kEmpty.
  if (!vocabulary.unique_spellings() || vocabulary.words_can_hold_spaces()) {
    letters_index_ = std::make_unique<HashIndex>();
    letters_index_->insert(hash_bytes(std::string_view()), kEmpty);
  }
  // Ids 0 and 1 go to the roots in this order, matching kEmpty and kStartRoot. add_node() pushes
  // no flags, so flags_ gets the roots' entries here by hand.
  add_node(-1, -1);  // kEmpty
  add_node(-1, -1);  // kStartRoot
  flags_.assign(2, 0);
  if (!spelled_once()) {
    // Both roots have an empty span and stand for kEmpty, which keeps the per-node tables one
    // entry per id from the start.
    canonical_.assign(2, kEmpty);
    spans_.assign(2, Span{0, 0});
  }
  root_children_[kEmpty].assign(columns, -1);
  // The start root's array is sized only when the vocabulary marks word starts.
  if (vocabulary.word_start_marker()) root_children_[kStartRoot].assign(columns, -1);
}

void WordTable::take_room(WordTable& used) {
  // Each container is handed on through quarn::take_room() from the same member of `used`; the
  // letters index only when both tables have one.
  quarn::take_room(nodes_, used.nodes_);
  quarn::take_room(parents_, used.parents_);
  quarn::take_room(flags_, used.flags_);
  spilled_.take_room(used.spilled_);
  quarn::take_room(dense_, used.dense_);
  if (letters_index_ != nullptr && used.letters_index_ != nullptr)
    letters_index_->take_room(*used.letters_index_);
  quarn::take_room(canonical_, used.canonical_);
  quarn::take_room(spans_, used.spans_);
  quarn::take_room(bytes_, used.bytes_);
  quarn::take_room(loose_, used.loose_);
  quarn::take_room(kept_bytes_, used.kept_bytes_);
  quarn::take_room(kept_loose_, used.kept_loose_);
  quarn::take_room(path_, used.path_);
  quarn::take_room(scratch_, used.scratch_);
}

uint8_t WordTable::flags_of(std::string_view letters) {
  uint8_t flags = 0;
  // A word's flags record whether its letters hold a space or the unit separator byte 0x1F.
  if (letters.find(' ') != std::string_view::npos) flags |= kSpaceFlag;
  if (letters.find('\x1F') != std::string_view::npos) flags |= kUnitSeparatorFlag;
  return flags;
}

int32_t WordTable::add_node(int32_t parent, int32_t column) {
  // Ids are int32, so the table stops at INT32_MAX nodes. The new node has no children and no
  // sibling; its flags are pushed by the caller.
  if (nodes_.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("too many words in progress");
  const int32_t id = static_cast<int32_t>(nodes_.size());
  nodes_.push_back(Node{-1, -1, column});
  parents_.push_back(parent);
  return id;
}

int32_t WordTable::child(int32_t parent, int32_t column) {
  // The node reached from `parent` by `column`, made when new.
  if (parent == kEmpty || parent == kStartRoot) {
    int32_t& known = root_children_[parent][static_cast<std::size_t>(column)];
    if (known < 0) known = add_node(parent, column);
    return known;
  }
  const int32_t first = nodes_[static_cast<std::size_t>(parent)].first_child;
  const std::size_t columns = vocabulary_.size();
  // A first_child below -1 tags a dense block: -2 is block 0 and -5 is block 3.
  if (first < -1) {
    const std::size_t at = dense_block(first) * columns + static_cast<std::size_t>(column);
    if (dense_[at] < 0) {
      const int32_t id = add_node(parent, column);
      dense_[at] = id;
    }
    return dense_[at];
  }
  // Walks the chain, which never holds more than kChained (8) children, counting it as it goes.
  uint32_t chained = 0;
  for (int32_t at = first; at >= 0; at = nodes_[static_cast<std::size_t>(at)].next_sibling) {
    if (nodes_[static_cast<std::size_t>(at)].column == column) return at;
    ++chained;
  }
  // In a narrow vocabulary the ninth child turns the chain into a block. With 100 columns and
  // dense_ of size 300, the block is 3 and the parent's tag becomes -5. The old chained nodes stay
  // put and are only indexed by column.
  if (chained >= kChained && columns <= kMaxDenseColumns) {
    // Busy: from now on the node's children are found by column.
    const std::size_t block = dense_.size() / columns;
    dense_.resize(dense_.size() + columns, -1);
    int32_t* children = &dense_[block * columns];
    for (int32_t at = first; at >= 0; at = nodes_[static_cast<std::size_t>(at)].next_sibling)
      children[nodes_[static_cast<std::size_t>(at)].column] = at;
    const int32_t id = add_node(parent, column);
    dense_[block * columns + static_cast<std::size_t>(column)] = id;
    nodes_[static_cast<std::size_t>(parent)].first_child = dense_tag(block);
    return id;
  }
  // A full chain means that later children were spilled.
  const uint64_t key = hash_ints(static_cast<uint32_t>(parent), static_cast<uint32_t>(column));
  // Spilled children share one index keyed by a hash of (parent, column), so a match must check
  // both of them.
  auto is_step = [&](uint32_t node) {
    return parents_[node] == parent && nodes_[node].column == column;
  };
  // A node's children are spilled only once its chain is full, so a shorter chain means the child
  // is surely new.
  if (chained >= kChained) {
    const uint32_t found = spilled_.find(key, is_step);
    if (found != HashIndex::kNone) return static_cast<int32_t>(found);
  }
  const int32_t id = add_node(parent, column);
  if (chained >= kChained) {
    spilled_.insert(key, static_cast<uint32_t>(id));
  } else {
    Node& node = nodes_[static_cast<std::size_t>(parent)];
    // A new child goes to the front of the chain, newest first.
    nodes_[static_cast<std::size_t>(id)].next_sibling = node.first_child;
    node.first_child = id;
  }
  return id;
}

// Repeats the placement rules of child() for a node that already exists; compact() calls it in
// ascending id order, so each chain ends up newest first again.
void WordTable::link(int32_t parent, int32_t id) {
  const int32_t column = nodes_[static_cast<std::size_t>(id)].column;
  if (parent == kEmpty || parent == kStartRoot) {
    root_children_[parent][static_cast<std::size_t>(column)] = id;
    return;
  }
  Node& node = nodes_[static_cast<std::size_t>(parent)];
  const std::size_t columns = vocabulary_.size();
  if (node.first_child < -1) {
    dense_[dense_block(node.first_child) * columns + static_cast<std::size_t>(column)] = id;
    return;
  }
  uint32_t chained = 0;
  for (int32_t at = node.first_child; at >= 0; at = nodes_[static_cast<std::size_t>(at)].next_sibling)
    ++chained;
  if (chained < kChained) {
    nodes_[static_cast<std::size_t>(id)].next_sibling = node.first_child;
    node.first_child = id;
  } else if (columns <= kMaxDenseColumns) {
    const std::size_t block = dense_.size() / columns;
    dense_.resize(dense_.size() + columns, -1);
    int32_t* children = &dense_[block * columns];
    for (int32_t at = node.first_child; at >= 0; at = nodes_[static_cast<std::size_t>(at)].next_sibling)
      children[nodes_[static_cast<std::size_t>(at)].column] = at;
    children[column] = id;
    node.first_child = dense_tag(block);
  } else {
    spilled_.insert(hash_ints(static_cast<uint32_t>(parent), static_cast<uint32_t>(column)),
                    static_cast<uint32_t>(id));
  }
}

void WordTable::compact(std::vector<uint8_t>* keep, std::vector<int32_t>* renumbered) {
  std::vector<uint8_t>& kept = *keep;
  // Ids past the marks are padded as unmarked; the roots are always kept.
  kept.resize(nodes_.size(), 0);
  kept[kEmpty] = 1;
  kept[kStartRoot] = 1;
  // A word is spelled from a smaller id, and stands for the first node
  // with its letters: one pass from the top closes the marks over both.
  for (std::size_t id = nodes_.size(); id-- > 2;) {
    if (!kept[id]) continue;
    if (parents_[id] >= 0) kept[static_cast<std::size_t>(parents_[id])] = 1;
    if (!spelled_once()) kept[static_cast<std::size_t>(canonical_[id])] = 1;
  }
  renumbered->assign(nodes_.size(), -1);
  if (!spelled_once()) {
    kept_bytes_.clear();
    kept_loose_.clear();
  }
  int32_t count = 0;
  for (std::size_t id = 0; id < nodes_.size(); ++id) {
    if (!kept[id]) continue;
    const std::size_t to = static_cast<std::size_t>(count);
    const int32_t parent = parents_[id];
    int32_t column = nodes_[id].column;
    // A loose node's column indexes loose_, so its letters move to the kept list in their new
    // order and the column follows them.
    if (parent == kLoose) {
      column = static_cast<int32_t>(kept_loose_.size());
      kept_loose_.push_back(std::move(loose_[static_cast<std::size_t>(nodes_[id].column)]));
    }
    // Overwriting in place works because `to` never exceeds `id`. Children are cleared here and
    // hung back by link() below.
    nodes_[to] = Node{-1, -1, column};
    // A parent has a smaller id, so it is already renumbered; kLoose and -1 stay as they are.
    parents_[to] = parent < 0 ? parent : (*renumbered)[static_cast<std::size_t>(parent)];
    flags_[to] = flags_[id];
    if (!spelled_once()) {
      // A node that stands for itself is not renumbered yet and reads -1. Only such nodes copy
      // their letters, packed, into kept_bytes_; the others share the span of their canonical
      // node, which has already moved.
      const int32_t canonical = (*renumbered)[static_cast<std::size_t>(canonical_[id])];
      canonical_[to] = canonical < 0 ? count : canonical;  // a node is its own
      if (canonical_[to] == count) {
        const Span span = spans_[id];
        spans_[to] = Span{static_cast<uint32_t>(kept_bytes_.size()), span.length};
        kept_bytes_.append(bytes_, span.offset, span.length);
      } else {
        spans_[to] = spans_[static_cast<std::size_t>(canonical_[to])];
      }
    }
    (*renumbered)[id] = count++;
  }
  nodes_.resize(static_cast<std::size_t>(count));
  parents_.resize(static_cast<std::size_t>(count));
  flags_.resize(static_cast<std::size_t>(count));
  // Every child lookup is rebuilt from parents_ alone.
  for (std::vector<int32_t>& children : root_children_) std::fill(children.begin(), children.end(), -1);
  dense_.clear();
  spilled_ = HashIndex();
  for (int32_t id = 2; id < count; ++id) {
    if (parents_[static_cast<std::size_t>(id)] >= 0) link(parents_[static_cast<std::size_t>(id)], id);
  }
  if (spelled_once()) return;
  canonical_.resize(static_cast<std::size_t>(count));
  spans_.resize(static_cast<std::size_t>(count));
  // The packed letters are swapped in, and the old buffers stay behind as compact()'s scratch for
  // the next call.
  bytes_.swap(kept_bytes_);
  loose_.swap(kept_loose_);
  letters_index_->reset(static_cast<std::size_t>(count));
  // Only canonical nodes enter the index. kEmpty stands for itself, so the empty letters are
  // entered again, as in the constructor.
  for (int32_t id = 0; id < count; ++id) {
    if (canonical_[static_cast<std::size_t>(id)] != id) continue;
    const Span span = spans_[static_cast<std::size_t>(id)];
    letters_index_->insert(hash_bytes(std::string_view(bytes_).substr(span.offset, span.length)),
                           static_cast<uint32_t>(id));
  }
}

int32_t WordTable::append_slow(int32_t word, int32_t column) {
  const std::size_t before = nodes_.size();
  const int32_t node = child(word, column);
  // An unchanged node count means the step existed, and its answer is its canonical node.
  if (nodes_.size() == before) return spelled_once() ? node : canonical_[static_cast<std::size_t>(node)];
  // A new word inherits the flags of the word it extends and adds those of its last column. Every
  // new node pushes exactly one flags entry, so flags_ stays indexed by id.
  uint8_t flags = flags_[static_cast<std::size_t>(word)];
  if (vocabulary_.holds_space(column)) flags |= kSpaceFlag;
  if (vocabulary_.holds_unit_separator(column)) flags |= kUnitSeparatorFlag;
  if (spelled_once()) {
    flags_.push_back(flags);
    return node;
  }
  const Span shorter = spans_[static_cast<std::size_t>(word)];
  // The new node's letters are the shorter word's stored letters followed by the column's label.
  scratch_.assign(bytes_, shorter.offset, shorter.length);
  scratch_.append(vocabulary_.label(column));
  return settle(node, flags);
}

int32_t WordTable::start(int32_t column) {
  const std::string_view letters = vocabulary_.start_letters(column);
  if (letters.empty()) return kEmpty;
  const std::size_t before = nodes_.size();
  const int32_t node = child(kStartRoot, column);
  // A step from the start root that already existed returns the canonical node recorded for it.
  if (nodes_.size() == before) return canonical_[static_cast<std::size_t>(node)];
  scratch_.assign(letters.data(), letters.size());
  return settle(node, flags_of(letters));
}

int32_t WordTable::intern(std::string_view letters) {
  if (letters.empty()) return kEmpty;
  scratch_.assign(letters.data(), letters.size());
  // Letters made before return the id they already have, so no node is added.
  const uint32_t found = letters_index_->find(hash_bytes(scratch_), [&](uint32_t id) {
    const Span span = spans_[id];
    return std::string_view(bytes_).substr(span.offset, span.length) == scratch_;
  });
  if (found != HashIndex::kNone) return static_cast<int32_t>(found);
  // A miss makes a loose node whose column is its place in loose_.
  loose_.push_back(scratch_);
  const int32_t node = add_node(kLoose, static_cast<int32_t>(loose_.size() - 1));
  return settle(node, flags_of(letters));
}

int32_t WordTable::settle(int32_t node, uint8_t flags) {
  // scratch_ holds the new node's letters.
  bool inserted = false;
  // Returns the first node with equal letters; if there is none, `node` itself is entered and
  // becomes canonical.
  const uint32_t id = letters_index_->find_or_insert(
      hash_bytes(scratch_), static_cast<uint32_t>(node),
      [&](uint32_t other) {
        const Span span = spans_[other];
        return std::string_view(bytes_).substr(span.offset, span.length) == scratch_;
      },
      &inserted);
  // Flags, canonical id and span are pushed together, so these tables stay aligned with nodes_.
  flags_.push_back(flags);
  canonical_.push_back(static_cast<int32_t>(id));
  if (!inserted) {
    // A duplicate shares the span of the word it stands for, so its letters are never stored
    // twice.
    spans_.push_back(spans_[id]);
    return static_cast<int32_t>(id);
  }
  // Spans are uint32, which caps the stored letters below 4 GiB.
  if (bytes_.size() + scratch_.size() > std::numeric_limits<uint32_t>::max())
    throw std::length_error("words in progress too long");
  spans_.push_back(Span{static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(scratch_.size())});
  bytes_.append(scratch_);
  return node;
}

std::string_view WordTable::letters(int32_t word, std::string* scratch) const {
  if (!spelled_once()) {
    const Span span = spans_[static_cast<std::size_t>(word)];
    return std::string_view(bytes_).substr(span.offset, span.length);
  }
  // Every word is spelled from the empty word: read the columns back, then
  // write the labels from the end.
  path_.clear();
  std::size_t length = 0;
  // Collects the columns from the last one back to the first, summing the label lengths. For
  // labels "ca" then "t", path_ is [t, ca] and length is 3.
  for (int32_t at = word; at != kEmpty; at = parents_[static_cast<std::size_t>(at)]) {
    const int32_t column = nodes_[static_cast<std::size_t>(at)].column;
    path_.push_back(column);
    length += vocabulary_.label(column).size();
  }
  scratch->resize(length);
  char* end = &(*scratch)[0] + length;
  // Writes from the end: "t" goes to offset 2, then "ca" to offset 0.
  for (int32_t column : path_) {
    const std::string& label = vocabulary_.label(column);
    end -= label.size();
    if (label.size() == 1) {
      *end = label[0];  // most labels are one byte: no call
    } else {
      std::memcpy(end, label.data(), label.size());
    }
  }
  return *scratch;
}

}  // namespace quarn
