// Decoding records and the steps that reshape a beam set: merging,
// ranking, history pruning and result assembly.
#include "beam_search/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>
#include <limits>
#include <new>

namespace quarn {

FrameNode::~FrameNode() {
  FrameList next = std::move(prev);
  // While this list is the last owner of the next node, detach that node's
  // tail before letting it go, so destruction is a loop and not a recursion.
  while (next && next.use_count() == 1) {
    FrameList after = std::move(next->prev);
    next = std::move(after);
  }
}

FrameList frames_push(const FrameList& head, int32_t start, int32_t end) {
  return std::make_shared<const FrameNode>(start, end, head);
}

namespace {

uint64_t node_hash(int32_t parent, const char* piece, std::size_t length) {
  const uint64_t h = std::hash<std::string_view>()(std::string_view(piece, length));
  return h ^ (static_cast<uint64_t>(static_cast<int64_t>(parent)) * 0x9e3779b97f4a7c15ULL);
}

}  // namespace

TextPool::TextPool() {
  slots_.assign(64, -1);
  intern(kNoParent, "", 0);
}

void TextPool::grow() {
  slots_.assign(slots_.size() * 2, -1);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t id = 0; id < nodes_.size(); ++id) {
    std::size_t slot = nodes_[id].hash & mask;
    while (slots_[slot] >= 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<int32_t>(id);
  }
}

int32_t TextPool::intern(int32_t parent, const char* piece, std::size_t length) {
  const uint64_t hash = node_hash(parent, piece, length);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  for (int32_t id; (id = slots_[slot]) >= 0; slot = (slot + 1) & mask) {
    const Node& node = nodes_[id];
    if (node.hash == hash && node.parent == parent &&
        node.piece.size() == length &&
        std::memcmp(node.piece.data(), piece, length) == 0)
      return id;
  }
  const int32_t id = static_cast<int32_t>(nodes_.size());
  nodes_.push_back(Node{parent, std::string(piece, length), hash});
  slots_[slot] = id;
  // Keep the table at most half full so probes stay short.
  if (2 * nodes_.size() > slots_.size()) grow();
  return id;
}

int32_t TextPool::append_word(int32_t text, const std::string& word) {
  if (word.empty()) return text;
  const char* data = word.data();
  const std::size_t n = word.size();
  std::size_t start = 0;
  int32_t current = text;
  bool first = true;
  while (true) {
    const char* space = static_cast<const char*>(
        std::memchr(data + start, ' ', n - start));
    const std::size_t end = space ? static_cast<std::size_t>(space - data) : n;
    // On the empty text the first piece is a root: "w", not " w".
    const bool root = first && current == 0;
    current = intern(root ? kNoParent : current, data + start, end - start);
    first = false;
    if (space == nullptr) return current;
    start = end + 1;
  }
}

std::string TextPool::text_of(int32_t id) const {
  std::vector<int32_t> chain;
  for (int32_t at = id; at != kNoParent; at = nodes_[at].parent) chain.push_back(at);
  std::string text;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin()) text.push_back(' ');
    text.append(nodes_[*it].piece);
  }
  return text;
}

PartialTrie::PartialTrie() {
  add_node(-1);  // kEmptyWord
  add_node(-1);  // kWordStart
}

int32_t PartialTrie::add_node(int32_t column) {
  const int32_t id = static_cast<int32_t>(nodes_.size());
  nodes_.push_back(Node{-1, -1, column});
  return id;
}

namespace {

uint64_t spill_key(int32_t node, int32_t column) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(node)) << 32) |
         static_cast<uint32_t>(column);
}

std::size_t spill_slot(uint64_t key, std::size_t mask) {
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> 32) & mask;
}

}  // namespace

int32_t PartialTrie::find_spilled(uint64_t key) const {
  if (spilled_.empty()) return -1;
  const std::size_t mask = spilled_.size() - 1;
  for (std::size_t slot = spill_slot(key, mask);; slot = (slot + 1) & mask) {
    const Spill& entry = spilled_[slot];
    if (entry.child < 0 || entry.key == key) return entry.child;
  }
}

void PartialTrie::spill(uint64_t key, int32_t child) {
  if (2 * (spilled_count_ + 1) > spilled_.size()) {
    std::vector<Spill> old(std::max<std::size_t>(64, 2 * spilled_.size()),
                           Spill{0, -1});
    old.swap(spilled_);
    const std::size_t mask = spilled_.size() - 1;
    for (const Spill& entry : old) {
      if (entry.child < 0) continue;
      std::size_t slot = spill_slot(entry.key, mask);
      while (spilled_[slot].child >= 0) slot = (slot + 1) & mask;
      spilled_[slot] = entry;
    }
  }
  const std::size_t mask = spilled_.size() - 1;
  std::size_t slot = spill_slot(key, mask);
  while (spilled_[slot].child >= 0) slot = (slot + 1) & mask;
  spilled_[slot] = Spill{key, child};
  ++spilled_count_;
}

int32_t PartialTrie::child(int32_t node, int32_t column, bool* created) {
  if (node == kEmptyWord || node == kWordStart) {
    std::vector<int32_t>& children = root_children_[node];
    const std::size_t at = static_cast<std::size_t>(column);
    if (at < children.size() && children[at] >= 0) {
      *created = false;
      return children[at];
    }
    if (at >= children.size()) children.resize(at + 1, -1);
    children[at] = add_node(column);
    *created = true;
    return children[at];
  }
  // A full chain means that later children were spilled.
  uint32_t chained = 0;
  for (int32_t at = nodes_[node].first_child; at >= 0; at = nodes_[at].next_sibling) {
    if (nodes_[at].column == column) {
      *created = false;
      return at;
    }
    ++chained;
  }
  const bool chained_full = chained >= kChained;
  if (chained_full) {
    const int32_t found = find_spilled(spill_key(node, column));
    if (found >= 0) {
      *created = false;
      return found;
    }
  }
  const int32_t id = add_node(column);
  Node& parent = nodes_[node];
  if (chained_full) {
    spill(spill_key(node, column), id);
  } else {
    nodes_[id].next_sibling = parent.first_child;
    parent.first_child = id;
  }
  *created = true;
  return id;
}

std::vector<std::string> split_spaces(const std::string& s) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  const std::size_t n = s.size();
  while (true) {
    while (pos < n && s[pos] == ' ') ++pos;
    if (pos == n) break;
    std::size_t end = s.find(' ', pos);
    if (end == std::string::npos) end = n;
    words.emplace_back(s, pos, end - pos);
    pos = end;
  }
  return words;
}

double log_sum_exp(double a, double b) {
  const bool a_larger = a >= b;
  const double m = a_larger ? a : b;
  const double s = a_larger ? b : a;
  // Two impossible paths stay impossible; the formula would give NaN.
  if (m == -std::numeric_limits<double>::infinity()) return m;
  return m + std::log(std::exp(s - m) + 1.0);
}

namespace {

constexpr uint32_t kEmptySlot = std::numeric_limits<uint32_t>::max();

uint64_t merge_key_hash(int32_t text, int32_t last_token,
                        const std::string& partial) {
  const uint64_t h0 = std::hash<std::string>()(partial);
  const uint64_t t = static_cast<uint64_t>(static_cast<int64_t>(text));
  const uint64_t h1 = h0 ^ ((h0 << 6) + (h0 >> 2) + t * 0x9e3779b97f4a7c15ULL);
  const int32_t token_plus_one = static_cast<int32_t>(
      static_cast<uint32_t>(last_token) + 1u);
  const uint64_t l = static_cast<uint64_t>(static_cast<int64_t>(token_plus_one));
  return h1 ^ ((h1 << 6) + (h1 >> 2) + l * 0xc2b2ae3d27d4eb4fULL);
}

bool same_state(const Beam& a, const Beam& b) {
  return a.text == b.text && a.last_token == b.last_token &&
         a.partial == b.partial;
}

}  // namespace

void BeamMerger::merge_beams(std::vector<Beam>& beams) {
  const std::size_t n = beams.size();
  // Open addressing over positions in the output: the keys are the merged
  // beams themselves, so no key is copied.  At least twice as many slots as
  // beams keeps probes short.
  std::size_t capacity = 16;
  while (capacity < 2 * n) capacity <<= 1;
  slots_.assign(capacity, kEmptySlot);
  const std::size_t mask = capacity - 1;

  // The output is the front of the same vector: a first occurrence moves to
  // the next free position, never past its own, so the unique beams move
  // at most once and a beam already in place does not move at all.
  std::size_t merged = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Beam& beam = beams[i];
    std::size_t slot =
        merge_key_hash(beam.text, beam.last_token, beam.partial) & mask;
    while (slots_[slot] != kEmptySlot && !same_state(beams[slots_[slot]], beam))
      slot = (slot + 1) & mask;
    if (slots_[slot] == kEmptySlot) {
      slots_[slot] = static_cast<uint32_t>(merged);
      if (merged != i) beams[merged] = std::move(beam);
      ++merged;
      continue;
    }
    // The first beam into a state keeps its place; the last one's history
    // (frames, last word, word span) wins.
    Beam& first = beams[slots_[slot]];
    first.log_prob = log_sum_exp(first.log_prob, beam.log_prob);
    first.frames = std::move(beam.frames);
    first.prev_text = beam.prev_text;
    first.last_word = std::move(beam.last_word);
    first.word_start = beam.word_start;
    first.word_end = beam.word_end;
  }
  beams.erase(beams.begin() + static_cast<std::ptrdiff_t>(merged), beams.end());
}

namespace {

// Best score first; equal scores in entry order, as a stable sort leaves
// them.  A strict total order as long as no score is NaN.
struct BestFirst {
  template <typename Ranked>
  bool operator()(const Ranked& a, const Ranked& b) const {
    return a.score > b.score || (a.score == b.score && a.position < b.position);
  }
};

// The reference ranking: the standard stable sort of whole beams, which
// needs no memory it cannot do without.
void stable_sort_and_trim(std::vector<Beam>& beams, std::size_t keep) {
  std::stable_sort(beams.begin(), beams.end(),
                   [](const Beam& a, const Beam& b) { return a.score > b.score; });
  beams.erase(beams.begin() + static_cast<std::ptrdiff_t>(keep), beams.end());
}

}  // namespace

bool BeamRanker::reserve(std::size_t n) {
  // Ranking never fails for want of memory: without room for the pairs
  // (reserved before any beam moves) the stable sort of whole beams serves.
  try {
    order_.reserve(n);
    ranked_.reserve(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void BeamRanker::rank_first(std::size_t keep) {
  const auto middle = order_.begin() + static_cast<std::ptrdiff_t>(keep);
  // Selecting the best `keep` first is linear; only they are then sorted.
  // The order is total, so the outcome is unique whatever the algorithm.
  if (keep < order_.size()) std::nth_element(order_.begin(), middle, order_.end(), BestFirst());
  std::sort(order_.begin(), middle, BestFirst());
}

void BeamRanker::take_ranked(std::vector<Beam>& beams, std::size_t count) {
  bool in_place = true;
  for (std::size_t i = 0; i < count && in_place; ++i)
    in_place = order_[i].position == i;
  if (in_place) {
    beams.erase(beams.begin() + static_cast<std::ptrdiff_t>(count), beams.end());
    return;
  }
  ranked_.clear();
  for (std::size_t i = 0; i < count; ++i)
    ranked_.push_back(std::move(beams[order_[i].position]));
  beams.swap(ranked_);
  ranked_.clear();  // the husks and the beams that did not make the cut
}

void BeamRanker::sort_and_trim(std::vector<Beam>& beams, int32_t width) {
  const std::size_t keep = std::min(beams.size(), static_cast<std::size_t>(width));
  // A NaN score has no place in a total order; such a set (possible only
  // when this is called on its own) keeps the stable sort's order.
  const bool has_nan = std::any_of(beams.begin(), beams.end(),
                                   [](const Beam& b) { return std::isnan(b.score); });
  if (has_nan || !reserve(beams.size())) return stable_sort_and_trim(beams, keep);
  order_.clear();
  for (std::size_t i = 0; i < beams.size(); ++i)
    order_.push_back(Ranked{beams[i].score, static_cast<uint32_t>(i)});
  rank_first(keep);
  take_ranked(beams, keep);
}

void BeamRanker::prune_beams(std::vector<Beam>& beams, double beam_threshold,
                             int32_t width) {
  double best = -std::numeric_limits<double>::infinity();
  for (const Beam& beam : beams) {
    if (beam.score > best) best = beam.score;
  }
  const double threshold = best + beam_threshold;
  // NaN scores fail the comparison and go too.
  auto below = [threshold](const Beam& beam) { return !(beam.score >= threshold); };
  if (!reserve(beams.size())) {
    beams.erase(std::remove_if(beams.begin(), beams.end(), below), beams.end());
    return stable_sort_and_trim(beams, std::min(beams.size(), static_cast<std::size_t>(width)));
  }
  // The threshold cut and the ranking in one pass over the scores: beams
  // below the threshold never enter the order and are destroyed with the
  // rest.
  order_.clear();
  for (std::size_t i = 0; i < beams.size(); ++i) {
    if (!below(beams[i])) order_.push_back(Ranked{beams[i].score, static_cast<uint32_t>(i)});
  }
  const std::size_t keep = std::min(order_.size(), static_cast<std::size_t>(width));
  rank_first(keep);
  take_ranked(beams, keep);
}

void sort_and_trim(std::vector<Beam>& beams, int32_t width) {
  BeamRanker().sort_and_trim(beams, width);
}

void prune_beams(std::vector<Beam>& beams, double beam_threshold,
                 int32_t width) {
  BeamRanker().prune_beams(beams, beam_threshold, width);
}

void HistoryPruner::write_words(int32_t text, const TextPool& pool) {
  // The text's last depth_ words: its non-empty pieces, walking back.
  recent_.clear();
  for (int32_t at = text; at != TextPool::kNoParent && recent_.size() < depth_;
       at = pool.parent(at)) {
    if (!pool.piece(at).empty()) recent_.push_back(&pool.piece(at));
  }
  for (auto word = recent_.rbegin(); word != recent_.rend(); ++word) {
    bytes_.append(**word);
    bytes_.push_back('\x1F');
  }
}

int32_t HistoryPruner::history_of(int32_t text, const TextPool& pool) {
  int32_t& known = history_[static_cast<std::size_t>(text)];
  if (known != kUnknown) return known;
  bytes_.clear();
  write_words(text, pool);
  const int32_t next_id = static_cast<int32_t>(history_ids_.size());
  return known = history_ids_.emplace(bytes_, next_id).first->second;
}

void HistoryPruner::prune_history_beams(std::vector<Beam>& beams,
                                        const TextPool& pool, int32_t order) {
  const std::size_t depth = order - 1 > 0 ? static_cast<std::size_t>(order - 1) : 1;
  if (&pool != pool_ || depth != depth_) {
    pool_ = &pool;
    depth_ = depth;
    history_.clear();
    history_ids_.clear();
  }
  if (history_.size() < pool.size()) history_.resize(pool.size(), kUnknown);
  beam_history_.clear();
  for (const Beam& beam : beams) {
    // Where a word in progress holds the separator, its bytes could read
    // as part of the words before it: compare whole keys then.
    if (beam.partial.find('\x1F') != std::string::npos)
      return prune_by_key_bytes(beams, pool);
    beam_history_.push_back(history_of(beam.text, pool));
  }
  prune_by_history_id(beams);
}

namespace {

std::size_t slots_for(std::size_t n) {
  std::size_t capacity = 16;
  while (capacity < 2 * n) capacity <<= 1;
  return capacity;
}

}  // namespace

void HistoryPruner::prune_by_history_id(std::vector<Beam>& beams) {
  const std::size_t n = beams.size();
  slots_.assign(slots_for(n), kEmptySlot);
  const std::size_t mask = slots_.size() - 1;
  // The keys are the kept beams themselves (the front of the vector), with
  // their history ids moved along in beam_history_.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Beam& beam = beams[i];
    const int32_t history = beam_history_[i];
    std::size_t slot = merge_key_hash(history, beam.last_token, beam.partial) & mask;
    bool seen = false;
    for (uint32_t at; (at = slots_[slot]) != kEmptySlot; slot = (slot + 1) & mask) {
      if (beam_history_[at] == history && beams[at].last_token == beam.last_token &&
          beams[at].partial == beam.partial) {
        seen = true;
        break;
      }
    }
    // A better-ranked beam with this history is kept: drop this one.
    if (seen) continue;
    slots_[slot] = static_cast<uint32_t>(kept);
    beam_history_[kept] = history;
    if (kept != i) beams[kept] = std::move(beams[i]);
    ++kept;
  }
  beams.erase(beams.begin() + static_cast<std::ptrdiff_t>(kept), beams.end());
}

void HistoryPruner::prune_by_key_bytes(std::vector<Beam>& beams, const TextPool& pool) {
  const std::size_t n = beams.size();
  slots_.assign(slots_for(n), kEmptySlot);
  const std::size_t mask = slots_.size() - 1;
  keys_.clear();
  bytes_.clear();

  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Beam& beam = beams[i];
    const std::size_t offset = bytes_.size();
    write_words(beam.text, pool);
    bytes_.append(beam.partial);
    bytes_.push_back('\x1F');
    char digits[16];
    const std::to_chars_result end =
        std::to_chars(digits, digits + sizeof digits, beam.last_token);
    bytes_.append(digits, end.ptr);
    const std::size_t length = bytes_.size() - offset;
    const char* key = bytes_.data() + offset;
    const uint64_t hash = std::hash<std::string_view>()(std::string_view(key, length));
    std::size_t slot = hash & mask;
    bool seen = false;
    for (uint32_t at; (at = slots_[slot]) != kEmptySlot; slot = (slot + 1) & mask) {
      const Key& other = keys_[at];
      if (other.hash == hash && other.length == length &&
          std::memcmp(bytes_.data() + other.offset, key, length) == 0) {
        seen = true;
        break;
      }
    }
    if (seen) {
      bytes_.resize(offset);
      continue;
    }
    slots_[slot] = static_cast<uint32_t>(keys_.size());
    keys_.push_back(Key{hash, static_cast<uint32_t>(offset), static_cast<uint32_t>(length)});
    if (kept != i) beams[kept] = std::move(beams[i]);
    ++kept;
  }
  beams.erase(beams.begin() + static_cast<std::ptrdiff_t>(kept), beams.end());
}

void prune_history_beams(std::vector<Beam>& beams, const TextPool& pool,
                         int32_t order) {
  HistoryPruner().prune_history_beams(beams, pool, order);
}

std::vector<OutputBeam> assemble_output(const std::vector<Beam>& beams,
                                        const TextPool& pool) {
  std::vector<OutputBeam> output;
  output.reserve(beams.size());
  for (const Beam& beam : beams) {
    OutputBeam out;
    // Split and rejoin so that words holding spaces never leave doubled,
    // leading or trailing spaces in the text.
    const std::vector<std::string> words = split_spaces(pool.text_of(beam.text));
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out.text.push_back(' ');
      out.text.append(words[i]);
    }
    for (const FrameNode* node = beam.frames.get(); node != nullptr;
         node = node->prev.get()) {
      out.word_frames.emplace_back(node->start, node->end);
    }
    std::reverse(out.word_frames.begin(), out.word_frames.end());
    out.log_prob = beam.log_prob;
    out.score = beam.score;
    output.push_back(std::move(out));
  }
  return output;
}

}  // namespace quarn
