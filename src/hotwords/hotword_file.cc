// Hotword tables as a block of bytes: written once, read in place by any
// number of processes, which then share its pages.  Layout (native byte
// order, every section 8-byte aligned from the start of the block, so that
// a block on an 8-byte boundary, as a mapped file is, holds every table
// aligned for reading in place):
//   header   magic "QRNHOTW1", version, byte-order mark, flags, fingerprint,
//            one weight, the counts below, first-byte table, checksum
//   store    the words' bytes
//   words    (offset, length) per word in phrase order, then per word of
//            longest_first, sorted_unique and the admitted words
//   weights  per word and per distinct word (weighted sets only)
//   rank, chars_tree, tree nodes, node boosts, busy nodes, busy children,
//            word nodes (weighted only)
//   index    the words' hash index, (word, hash) per slot
// Version 1 had no index (each reader built one with the standard
// library's hash); its files are refused: compile and save the set again.
// The checksum (FNV-1a 64 by 8-byte words, over the header, its own field
// zero, and everything after it) catches damage;
// the checks of from_bytes() keep an altered block from being read out of
// bounds whatever it holds.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "hotwords/hotwords.h"

namespace quarn {

namespace {

constexpr char kMagic[8] = {'Q', 'R', 'N', 'H', 'O', 'T', 'W', '1'};
constexpr uint32_t kVersion = 2;
constexpr uint32_t kByteOrder = 0x01020304u;

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t byte_order;
  uint32_t weighted;
  uint32_t reserved;
  uint64_t fingerprint;
  double weight;
  uint64_t store_bytes, words, unique, admitted, tree, busy, busy_children, index_slots;
  uint64_t checksum;
  uint8_t first_byte[256];
};

uint64_t fnv1a(const unsigned char* p, std::size_t n, uint64_t hash = 0xcbf29ce484222325ULL) {
  for (std::size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 0x100000001b3ULL;
  return hash;
}

// FNV-1a taking eight bytes a step, for the tables (tens of megabytes): a
// byte at a time took longer than the rest of reading them back.
uint64_t checksum(const unsigned char* p, std::size_t n, uint64_t hash) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    hash = (hash ^ word) * 0x100000001b3ULL;
    hash ^= hash >> 29;
  }
  return fnv1a(p + i, n - i, hash);
}

std::size_t padded(std::size_t n) { return (n + 7) & ~static_cast<std::size_t>(7); }

void put(std::string* out, const void* data, std::size_t bytes) {
  out->append(static_cast<const char*>(data), bytes);
  out->append(padded(bytes) - bytes, '\0');
}

[[noreturn]] void refuse(const std::string& why) {
  throw std::invalid_argument("not a usable hotword set file: " + why);
}

// Reads sections off a block in order, each checked against what is left.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  template <class T>
  const T* take(uint64_t count, const char* what) {
    static_assert(alignof(T) <= 8, "sections are 8-byte aligned");
    const std::size_t left = bytes_.size() - at_;
    if (count > left / sizeof(T)) refuse(std::string("the file ends inside its ") + what);
    const auto* p = reinterpret_cast<const T*>(bytes_.data() + at_);
    at_ += std::min<std::size_t>(padded(count * sizeof(T)), left);
    return p;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

uint64_t labels_fingerprint(const std::vector<std::string>& labels) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const std::string& label : labels) {
    const uint64_t length = label.size();
    hash = fnv1a(reinterpret_cast<const unsigned char*>(&length), sizeof length, hash);
    hash = fnv1a(reinterpret_cast<const unsigned char*>(label.data()), label.size(), hash);
  }
  return hash;
}

std::string HotwordScorer::to_bytes(uint64_t fingerprint) const {
  if (store_.size() >= UINT32_MAX) throw std::length_error("hotword words too long to save");
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.byte_order = kByteOrder;
  h.weighted = weighted_ ? 1 : 0;
  h.fingerprint = fingerprint;
  h.weight = weight_;
  h.store_bytes = store_.size();
  h.words = words_.size();
  h.unique = sorted_unique_.size();
  h.admitted = weighted_ ? admitted_.size() : 0;
  h.tree = tree_.size();
  h.busy = busy_.size();
  h.busy_children = busy_children_.size();
  h.index_slots = index_.size();
  for (std::size_t b = 0; b < 256; ++b) h.first_byte[b] = first_byte_[b] ? 1 : 0;
  static_assert(sizeof(Header) % 8 == 0, "the header has no padding to leave unsummed");

  std::string body;
  put(&body, store_.data(), store_.size());
  auto refs = [&](const WordList& words) {
    put(&body, words.refs().data(), words.size() * sizeof(WordRef));
  };
  refs(words_);
  refs(longest_first_);
  refs(sorted_unique_);
  if (weighted_) {
    refs(admitted_);
    put(&body, word_weights_.data(), word_weights_.size() * sizeof(double));
    put(&body, unique_weights_.data(), unique_weights_.size() * sizeof(double));
  }
  put(&body, rank_.data(), rank_.size() * sizeof(uint32_t));
  put(&body, chars_tree_.data(), chars_tree_.size() * sizeof(uint32_t));
  put(&body, tree_.data(), tree_.size() * sizeof(TreeNode));
  put(&body, node_boosts_.data(), node_boosts_.size() * sizeof(double));
  put(&body, busy_.data(), busy_.size() * sizeof(BusyNode));
  put(&body, busy_children_.data(), busy_children_.size() * sizeof(uint32_t));
  if (weighted_) put(&body, word_nodes_.data(), word_nodes_.size() * sizeof(uint32_t));
  put(&body, index_.data(), index_.size() * sizeof(IndexSlot));
  h.checksum = 0;
  h.checksum = checksum(reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                        checksum(reinterpret_cast<const unsigned char*>(&h), sizeof h,
                                 0xcbf29ce484222325ULL));

  std::string out;
  out.reserve(padded(sizeof h) + body.size());
  put(&out, &h, sizeof h);
  out += body;
  return out;
}

void HotwordScorer::seal_bytes(std::string* bytes) {
  if (bytes->size() < padded(sizeof(Header))) return;
  Header h;
  std::memcpy(&h, bytes->data(), sizeof h);
  h.checksum = 0;
  const std::string_view body = std::string_view(*bytes).substr(padded(sizeof h));
  h.checksum = checksum(reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                        checksum(reinterpret_cast<const unsigned char*>(&h), sizeof h,
                                 0xcbf29ce484222325ULL));
  std::memcpy(&(*bytes)[0], &h, sizeof h);
}

void HotwordScorer::check_index() const {
  const std::size_t slots = index_.size();
  const std::size_t n = sorted_unique_.size();
  if (slots == 0) return;
  const std::size_t mask = slots - 1;
  // A lookup walks from the word's home slot to the first empty one, so a
  // word is found when no empty slot lies between its home and its slot:
  // the run of full slots ending at its slot reaches back to its home.
  std::size_t start = 0;
  while (start < slots && index_[start].word != kNoWord) ++start;
  if (start == slots) refuse("its word index is malformed");
  std::vector<bool> seen(n, false);
  std::size_t held = 0;
  std::size_t run = 0;  // full slots up to and including this one
  for (std::size_t k = 1; k <= slots; ++k) {
    const std::size_t slot = (start + k) & mask;
    const IndexSlot& entry = index_[slot];
    if (entry.word == kNoWord) {
      run = 0;
      continue;
    }
    ++run;
    if (entry.word >= n || seen[entry.word] || entry.tag != word_hash(sorted_unique_[entry.word]) ||
        ((slot - (entry.tag & mask)) & mask) >= run)
      refuse("its word index is malformed");
    seen[entry.word] = true;
    ++held;
  }
  if (held != n) refuse("its word index is malformed");
}

std::unique_ptr<HotwordScorer> HotwordScorer::from_bytes(std::string_view bytes,
                                                         uint64_t* fingerprint,
                                                         std::shared_ptr<const void> owner) {
  if (bytes.size() < padded(sizeof(Header))) refuse("it is shorter than its header");
  // The tables are read in place, each on its own alignment.
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 != 0)
    refuse("it does not lie on an 8-byte boundary in memory");
  Header h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) refuse("it does not begin as one");
  if (h.version != kVersion)
    refuse("it is of version " + std::to_string(h.version) + ", this library reads " +
           std::to_string(kVersion));
  if (h.byte_order != kByteOrder) refuse("it was written with another byte order");
  if (h.weighted > 1) refuse("its flags are unknown");
  const std::string_view body = bytes.substr(padded(sizeof h));
  Header unsummed = h;
  unsummed.checksum = 0;
  if (checksum(reinterpret_cast<const unsigned char*>(body.data()), body.size(),
               checksum(reinterpret_cast<const unsigned char*>(&unsummed), sizeof unsummed,
                        0xcbf29ce484222325ULL)) != h.checksum)
    refuse("its checksum does not match (damaged or cut short)");

  std::unique_ptr<HotwordScorer> s(new HotwordScorer());
  s->owner_ = std::move(owner);
  s->weighted_ = h.weighted != 0;
  s->weight_ = h.weight;
  Reader r(body);
  const char* store = r.take<char>(h.store_bytes, "words");
  s->store_ = std::string_view(store, h.store_bytes);
  auto views = [&](uint64_t count, WordList* out) {
    const WordRef* refs = r.take<WordRef>(count, "word table");
    for (uint64_t i = 0; i < count; ++i) {
      if (refs[i].length == 0 || refs[i].offset > h.store_bytes ||
          refs[i].length > h.store_bytes - refs[i].offset)
        refuse("a word lies outside its words");
    }
    *out = WordList(store, TableView<WordRef>(refs, count));
  };
  views(h.words, &s->words_);
  views(h.words, &s->longest_first_);
  views(h.unique, &s->sorted_unique_);
  if (h.unique > h.words || (h.words > 0) != (h.unique > 0)) refuse("its word counts disagree");
  for (uint64_t u = 1; u < h.unique; ++u)
    if (!(s->sorted_unique_[u - 1] < s->sorted_unique_[u])) refuse("its words are out of order");
  auto numbers = [&](auto* view, uint64_t count, const char* what) {
    using T = typename std::remove_reference_t<decltype(*view)>::value_type;
    *view = TableView<T>(r.template take<T>(count, what), count);
  };
  if (s->weighted_) {
    views(h.admitted, &s->admitted_);
    numbers(&s->word_weights_, h.words, "weights");
    numbers(&s->unique_weights_, h.unique, "weights");
  } else if (h.admitted != 0) {
    refuse("its word counts disagree");
  }
  numbers(&s->rank_, h.unique, "ranks");
  numbers(&s->chars_tree_, 2 * h.unique, "character counts");
  numbers(&s->tree_, h.tree, "prefix tree");
  numbers(&s->node_boosts_, h.tree + 1, "boosts");
  numbers(&s->busy_, h.busy, "busy nodes");
  numbers(&s->busy_children_, h.busy_children, "busy nodes");
  if (s->weighted_) numbers(&s->word_nodes_, h.unique, "word nodes");
  // At most half full, so that a lookup always meets an empty slot.
  if (h.unique == 0 ? h.index_slots != 0
                    : h.index_slots < 2 * h.unique || (h.index_slots & (h.index_slots - 1)) != 0)
    refuse("its word index is malformed");
  s->index_ = TableView<IndexSlot>(r.take<IndexSlot>(h.index_slots, "word index"), h.index_slots);
  if (!r.done()) refuse("it holds more than its tables");
  // Sets are compiled from finite weights only: anything else in a file was
  // put there, and would turn scores into NaN or infinities.
  auto finite = [](const TableView<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  if (!std::isfinite(h.weight) || !finite(s->word_weights_) || !finite(s->unique_weights_) ||
      !finite(s->node_boosts_))
    refuse("a weight or boost is not finite");

  // Links: a child and a next sibling are made after their node, so each
  // link points forward (no walk can loop) and inside the tree.
  const uint64_t nodes = h.tree;
  if ((nodes == 0) != (h.unique == 0) || nodes >= kBusy) refuse("its prefix tree is malformed");
  for (uint32_t node = 0; node < nodes; ++node) {
    const TreeNode& t = s->tree_[node];
    if (t.is_word > 1) refuse("its prefix tree is malformed");
    if (t.next_sibling != kNoHotword && (t.next_sibling <= node || t.next_sibling >= nodes))
      refuse("its prefix tree is malformed");
    if (t.first_child == kNoHotword) continue;
    if ((t.first_child & kBusy) != 0) {
      const uint32_t b = t.first_child & ~kBusy;
      if (b >= h.busy) refuse("its prefix tree is malformed");
      const BusyNode& busy = s->busy_[b];
      if (busy.span == 0 || busy.span > 256 || busy.lowest > 255 ||
          busy.offset > h.busy_children || busy.span > h.busy_children - busy.offset)
        refuse("its prefix tree is malformed");
      for (uint32_t k = 0; k < busy.span; ++k) {
        const uint32_t child = s->busy_children_[busy.offset + k];
        if (child != kNoHotword && (child <= node || child >= nodes))
          refuse("its prefix tree is malformed");
      }
    } else if (t.first_child <= node || t.first_child >= nodes) {
      refuse("its prefix tree is malformed");
    }
  }
  for (uint64_t u = 0; u < h.unique; ++u) {
    if (s->rank_[u] >= h.words) refuse("a word's rank is out of range");
    if (s->weighted_ && (s->word_nodes_[u] >= nodes || (u > 0 && s->word_nodes_[u] <= s->word_nodes_[u - 1])))
      refuse("a word's node is out of range");
  }
  if (s->weighted_) {
    // node_word_value() finds a word node's weight among word_nodes_.
    uint64_t word_nodes = 0;
    for (uint32_t node = 0; node < nodes; ++node) word_nodes += s->tree_[node].is_word;
    if (word_nodes != h.unique) refuse("its prefix tree is malformed");
    for (uint64_t u = 0; u < h.unique; ++u)
      if (s->tree_[s->word_nodes_[u]].is_word == 0) refuse("its prefix tree is malformed");
  }
  s->check_index();
  s->scan_words();
  for (std::size_t b = 0; b < 256; ++b)
    if ((h.first_byte[b] != 0) != s->first_byte_[b]) refuse("its first-byte table disagrees");
  *fingerprint = h.fingerprint;
  return s;
}

}  // namespace quarn
