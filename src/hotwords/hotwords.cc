// Hotword tables and queries.  Text is never validated (see text/text.h).

#include "hotwords/hotwords.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "text/text.h"

namespace quarn {

namespace {

inline const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// `word` begins with `prefix`, byte for byte.
inline bool begins_with(std::string_view word, std::string_view prefix) {
  return word.size() >= prefix.size() &&
         std::memcmp(word.data(), prefix.data(), prefix.size()) == 0;
}

// Appends the whitespace-separated words of `phrase` to `store`, back to
// back, and views of them in `store` to `out`: `store` has room reserved
// for them all, so that it never moves.
void split_words(const std::string& phrase, std::string* store,
                 std::vector<std::string_view>* out) {
  const std::size_t n = phrase.size();
  // An ASCII byte is its own code point, most bytes of most phrases.
  auto next = [&phrase](std::size_t pos) {
    const auto byte = static_cast<unsigned char>(phrase[pos]);
    return byte < 0x80 ? std::pair<uint32_t, std::size_t>(byte, 1) : decode_utf8(phrase, pos);
  };
  std::size_t pos = 0;
  while (true) {
    while (pos < n) {
      const auto cp = next(pos);
      if (!is_whitespace(cp.first)) break;
      pos += cp.second;
    }
    if (pos >= n) return;
    const std::size_t start = pos;
    while (pos < n) {
      const auto cp = next(pos);
      if (is_whitespace(cp.first)) break;
      pos += cp.second;
    }
    if (store->size() + (pos - start) > store->capacity()) throw std::logic_error("hotword store moved");
    out->emplace_back(store->data() + store->size(), pos - start);
    store->append(phrase, start, pos - start);
  }
}

// The positions of `chars` (character counts, at most `most_chars`) from
// the longest word to the shortest, equal counts in their order.
std::vector<uint32_t> longest_first_order(const std::vector<uint32_t>& chars,
                                          std::size_t most_chars) {
  const std::size_t count = chars.size();
  std::vector<uint32_t> by_length(count);
  if (most_chars < 4 * count + 64) {
    std::vector<uint32_t> starts(most_chars + 2, 0);
    for (uint32_t c : chars) ++starts[most_chars - c + 1];
    for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
    for (std::size_t i = 0; i < count; ++i)
      by_length[starts[most_chars - chars[i]]++] = static_cast<uint32_t>(i);
  } else {  // a few very long words: sorting beats counting
    for (std::size_t i = 0; i < count; ++i) by_length[i] = static_cast<uint32_t>(i);
    std::stable_sort(by_length.begin(), by_length.end(),
                     [&chars](uint32_t a, uint32_t b) { return chars[a] > chars[b]; });
  }
  return by_length;
}

}  // namespace

HotwordScorer::HotwordScorer(const std::vector<std::string>& phrases,
                             double weight)
    : weight_(weight) {
  build(phrases, nullptr);
}

HotwordScorer::HotwordScorer(const std::vector<std::string>& phrases,
                             const std::vector<double>& weights)
    : weight_(1.0), weighted_(true) {
  if (weights.size() != phrases.size())
    throw std::invalid_argument("a hotword weight per phrase is needed");
  build(phrases, &weights);
}

void HotwordScorer::build(const std::vector<std::string>& phrases,
                          const std::vector<double>* weights) {
  // A phrase of b bytes holds at most (b + 1) / 2 words.  Room for that many
  // is reserved, not touched: the tables never grow by copying, and pages
  // never written take no memory.
  std::size_t total = 0;
  std::size_t most_words = 0;
  for (const std::string& phrase : phrases) {
    total += phrase.size();
    most_words += (phrase.size() + 1) / 2;
  }
  // The words are views of the store while the tables are sorted, and the
  // tables keep them as places in it, as a file does.
  std::string& store = own_.store;
  store.reserve(total);
  std::vector<std::string_view> words;
  words.reserve(most_words);
  if (weights != nullptr) own_.word_weights.reserve(most_words);
  for (std::size_t k = 0; k < phrases.size(); ++k) {
    split_words(phrases[k], &store, &words);
    if (weights != nullptr) own_.word_weights.resize(words.size(), (*weights)[k]);
  }
  if (store.size() >= UINT32_MAX) throw std::length_error("hotword words hold 4 GiB or more");
  own_.words.reserve(words.size());
  for (const std::string_view v : words)
    own_.words.push_back(WordRef{static_cast<uint32_t>(v.data() - store.data()),
                                 static_cast<uint32_t>(v.size())});
  if (words.empty()) {
    view_own();
    return;
  }
  const std::size_t count = words.size();

  // longest_first: a counting sort by character count, longest first, is
  // stable, so equal counts keep their order in `words_`.
  std::vector<uint32_t> chars(count);
  std::size_t most_chars = 0;
  for (std::size_t i = 0; i < count; ++i) {
    chars[i] = static_cast<uint32_t>(std::min<std::size_t>(utf8_length(words[i]), UINT32_MAX - 1));
    most_chars = std::max<std::size_t>(most_chars, chars[i]);
  }
  // positions in `words_`, longest first
  std::vector<uint32_t> by_length = longest_first_order(chars, most_chars);
  own_.longest_first.reserve(count);
  for (uint32_t i : by_length) own_.longest_first.push_back(own_.words[i]);

  // sorted_unique: byte order, sorting (first eight bytes, index) pairs, so
  // most comparisons are one integer compare and no string moves until the
  // order is known.  Zero padding keeps the order of the heads that of the
  // strings: a shorter head equal to a longer one's start sorts first, as
  // the shorter string does.
  struct SortKey {
    uint64_t head;
    uint32_t index;
  };
  std::vector<SortKey> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view w = words[i];
    uint64_t head = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      head = (head << 8) | (b < w.size() ? static_cast<unsigned char>(w[b]) : 0u);
    }
    keys.push_back(SortKey{head, static_cast<uint32_t>(i)});
  }
  std::sort(keys.begin(), keys.end(), [&words](const SortKey& a, const SortKey& b) {
    if (a.head != b.head) return a.head < b.head;
    return words[a.index] < words[b.index];
  });
  std::vector<uint32_t> unique_of(count);  // per word: its sorted_unique position
  std::vector<WordRef>& unique = own_.sorted_unique;
  unique.reserve(count);
  std::string_view last_word;
  for (const SortKey& key : keys) {
    const std::string_view w = words[key.index];
    if (unique.empty() || last_word != w) unique.push_back(own_.words[key.index]);
    last_word = w;
    unique_of[key.index] = static_cast<uint32_t>(unique.size() - 1);
  }
  std::vector<SortKey>().swap(keys);  // the temporaries go as soon as they are used
  std::vector<std::string_view>().swap(words);

  const std::size_t n = unique.size();
  if (weighted_) {
    own_.unique_weights.assign(n, 0.0);
    for (std::size_t i = 0; i < count; ++i)
      own_.unique_weights[unique_of[i]] = own_.word_weights[i];  // last wins
    for (std::size_t u = 0; u < n; ++u)
      if (own_.unique_weights[u] >= 0.0) own_.admitted.push_back(unique[u]);
  }
  own_.rank.assign(n, kNoWord);
  for (std::size_t r = 0; r < count; ++r) {
    uint32_t& rank = own_.rank[unique_of[by_length[r]]];
    if (rank == kNoWord) rank = static_cast<uint32_t>(r);  // first wins
  }
  std::vector<uint32_t>().swap(by_length);

  std::vector<uint32_t>& chars_tree = own_.chars_tree;
  chars_tree.assign(2 * n, 0);
  for (std::size_t i = 0; i < count; ++i) chars_tree[n + unique_of[i]] = chars[i];
  std::vector<uint32_t>().swap(unique_of);
  std::vector<uint32_t>().swap(chars);
  view_own();
  scan_words();
  index_words();
  view_own();
  for (std::size_t j = n - 1; j > 0; --j)
    chars_tree[j] = std::min(chars_tree[2 * j], chars_tree[2 * j + 1]);
  build_tree();
  view_own();
}

void HotwordScorer::view_own() {
  const char* store = own_.store.data();
  store_ = own_.store;
  words_ = WordList(store, TableView<WordRef>(own_.words));
  longest_first_ = WordList(store, TableView<WordRef>(own_.longest_first));
  sorted_unique_ = WordList(store, TableView<WordRef>(own_.sorted_unique));
  admitted_ = WordList(store, TableView<WordRef>(own_.admitted));
  word_weights_ = TableView<double>(own_.word_weights);
  unique_weights_ = TableView<double>(own_.unique_weights);
  rank_ = TableView<uint32_t>(own_.rank);
  chars_tree_ = TableView<uint32_t>(own_.chars_tree);
  tree_ = TableView<TreeNode>(own_.tree);
  node_boosts_ = TableView<double>(own_.node_boosts);
  word_nodes_ = TableView<uint32_t>(own_.word_nodes);
  busy_ = TableView<BusyNode>(own_.busy);
  busy_children_ = TableView<uint32_t>(own_.busy_children);
  index_ = TableView<IndexSlot>(own_.index);
}

uint32_t HotwordScorer::word_hash(std::string_view word) {
  // FNV-1a eight bytes a step (read in this machine's byte order, which a
  // file must share), then a finalizer that spreads every bit into the low
  // ones the slot is taken from.
  const std::size_t n = word.size();
  uint64_t hash = 0xcbf29ce484222325ULL;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t eight;
    std::memcpy(&eight, word.data() + i, 8);
    hash = (hash ^ eight) * 0x100000001b3ULL;
    hash ^= hash >> 29;
  }
  for (; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(word[i])) * 0x100000001b3ULL;
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

void HotwordScorer::scan_words() {
  for (const std::string_view w : sorted_unique_) {
    longest_bytes_ = std::max(longest_bytes_, w.size());
    first_byte_[static_cast<unsigned char>(w[0])] = true;
  }
}

void HotwordScorer::index_words() {
  const std::size_t n = sorted_unique_.size();
  if (n == 0) return;
  std::size_t slots = 16;
  while (slots < 2 * n) slots <<= 1;
  own_.index.assign(slots, IndexSlot{kNoWord, 0});
  const std::size_t mask = slots - 1;
  for (std::size_t u = 0; u < n; ++u) {
    const uint32_t tag = word_hash(sorted_unique_[u]);
    std::size_t slot = tag & mask;
    while (own_.index[slot].word != kNoWord) slot = (slot + 1) & mask;
    own_.index[slot] = IndexSlot{static_cast<uint32_t>(u), tag};
  }
}

void HotwordScorer::build_tree() {
  // In byte order each word shares its first bytes with the word before it:
  // those nodes exist, the rest are new and come after every child their
  // parent has so far, so the lists stay in byte order without a search.
  const std::size_t n = sorted_unique_.size();
  struct Building {
    uint32_t last_child;    // newest child so far
    uint32_t fewest;        // fewest characters of a word through the node
    uint32_t prefix_chars;  // characters of the node's bytes
  };
  // One node per byte of the distinct words at most, plus the root.
  std::size_t bytes = 1;
  for (std::string_view word : sorted_unique_) bytes += word.size();
  own_.tree.reserve(bytes);
  // Weighted: the boosts are worked out while the words are walked, NaN
  // marking a node no boosted word has reached yet.
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  if (weighted_) {
    own_.node_boosts.reserve(bytes + 1);
    own_.node_boosts.assign(1, 0.0);
    own_.word_nodes.reserve(n);
  }
  std::vector<Building> building;
  building.reserve(bytes);
  own_.tree.push_back(TreeNode{kNoHotword, kNoHotword, 0, 0});
  building.push_back(Building{kNoHotword, UINT32_MAX, 0});
  std::vector<uint32_t> path(longest_bytes_ + 1, 0);  // nodes of the word before, by depth
  std::string_view before;
  for (std::size_t u = 0; u < n; ++u) {
    const std::string_view word = sorted_unique_[u];
    std::size_t shared = 0;
    while (shared < before.size() && shared < word.size() && before[shared] == word[shared]) ++shared;
    for (std::size_t d = shared; d < word.size(); ++d) {
      const uint32_t parent = path[d];
      const auto byte = static_cast<unsigned char>(word[d]);
      if (own_.tree.size() >= kBusy) throw std::length_error("too many hotword prefixes");
      const auto id = static_cast<uint32_t>(own_.tree.size());
      own_.tree.push_back(TreeNode{kNoHotword, kNoHotword, byte, 0});
      const uint32_t prefix_chars = building[parent].prefix_chars;
      building.push_back(Building{kNoHotword, UINT32_MAX,
                                  prefix_chars + (is_continuation_byte(byte) || prefix_chars == UINT32_MAX - 1 ? 0 : 1)});
      uint32_t& last = building[parent].last_child;
      if (last == kNoHotword) {
        own_.tree[parent].first_child = id;
      } else {
        own_.tree[last].next_sibling = id;
      }
      last = id;
      path[d + 1] = id;
    }
    own_.tree[path[word.size()]].is_word = 1;
    const uint32_t chars = chars_tree_[n + u];
    for (std::size_t d = 0; d <= word.size(); ++d) {
      uint32_t& fewest = building[path[d]].fewest;
      fewest = std::min(fewest, chars);
    }
    if (weighted_) {
      // Nodes are numbered as they are made, in byte order of the words,
      // and each word's last node is new: the words' nodes come sorted.
      own_.word_nodes.push_back(path[word.size()]);
      const double w = own_.unique_weights[u];
      if (w >= 0.0) {
        // The share as the one-weight boost computes it, word by word; the
        // largest so far is held in the node's boost slot, NaN while none.
        if (own_.node_boosts.size() < path[word.size()] + 2u) own_.node_boosts.resize(own_.tree.size() + 1, kNone);
        for (std::size_t d = 1; d <= word.size(); ++d) {
          const uint32_t node = path[d];
          const double share =
              chars == 0 ? w
                         : (w * static_cast<double>(building[node].prefix_chars)) /
                               static_cast<double>(chars);
          double& best = own_.node_boosts[node + 1];
          if (!(best >= share)) best = share;  // NaN: the first
        }
      }
    }
    before = word;
  }
  // The boost of boost_partial, computed the same way: the empty prefix
  // earns nothing, a prefix of a word without characters the full weight.
  if (weighted_) {
    // Nodes no boosted word reached: a suppressed word's last node costs
    // its weight, any other nothing.
    own_.node_boosts.resize(own_.tree.size() + 1, kNone);
    own_.node_boosts[1] = 0.0;  // the root
    view_own();  // node_word_value() reads the views
    for (std::size_t node = 1; node < own_.tree.size(); ++node) {
      double& boost = own_.node_boosts[node + 1];
      if (boost == boost) continue;
      boost = own_.tree[node].is_word != 0 ? node_word_value(static_cast<uint32_t>(node)) : 0.0;
    }
    index_busy_nodes();
    return;
  }
  own_.node_boosts.assign(own_.tree.size() + 1, 0.0);
  for (std::size_t node = 1; node < own_.tree.size(); ++node) {
    const Building& b = building[node];
    own_.node_boosts[node + 1] = b.fewest == 0 ? weight_
                                       : (weight_ * static_cast<double>(b.prefix_chars)) /
                                             static_cast<double>(b.fewest);
  }
  index_busy_nodes();
}

void HotwordScorer::index_busy_nodes() {
  // A table holds at most four entries per child (the span is at most four
  // times the children), so the tables take no more than sixteen bytes per
  // node of the tree, besides the root's, which always gets one (at most
  // 256 entries).
  for (std::size_t node = 0; node < own_.tree.size(); ++node) {
    const uint32_t first = own_.tree[node].first_child;
    if (first == kNoHotword) continue;
    std::size_t children = 0;
    uint32_t last = first;
    for (uint32_t at = first; at != kNoHotword; at = own_.tree[at].next_sibling) {
      ++children;
      last = at;
    }
    const uint32_t lowest = own_.tree[first].byte;
    const uint32_t span = own_.tree[last].byte - lowest + 1u;
    if (node != 0 && (children < kBusyChildren || span > 4 * children)) continue;
    const auto offset = static_cast<uint32_t>(own_.busy_children.size());
    own_.busy_children.resize(own_.busy_children.size() + span, kNoHotword);
    for (uint32_t at = first; at != kNoHotword; at = own_.tree[at].next_sibling)
      own_.busy_children[offset + own_.tree[at].byte - lowest] = at;
    own_.tree[node].first_child = kBusy | static_cast<uint32_t>(own_.busy.size());
    own_.busy.push_back(BusyNode{offset, span, lowest});
  }
}

uint32_t HotwordScorer::advance(uint32_t node, std::string_view bytes) const {
  for (const unsigned char byte : bytes) {
    if (node == kNoHotword) break;
    const uint32_t first = tree_[node].first_child;
    if (first != kNoHotword && (first & kBusy) != 0) {
      const BusyNode& busy = busy_[first & ~kBusy];
      const uint32_t slot = byte - busy.lowest;  // wraps below the lowest
      node = slot < busy.span ? busy_children_[busy.offset + slot] : kNoHotword;
      continue;
    }
    uint32_t child = first;
    while (child != kNoHotword && tree_[child].byte < byte) child = tree_[child].next_sibling;
    node = child != kNoHotword && tree_[child].byte == byte ? child : kNoHotword;
  }
  return node;
}

bool HotwordScorer::never_whitespace(std::string_view bytes) {
  for (const unsigned char byte : bytes) {
    // ASCII whitespace; U+0085 and U+00A0 read from a stray continuation
    // byte; and the lead bytes whose sequences (overlong forms included)
    // can decode to a whitespace code point: C0 (U+0000-003F), C2
    // (U+0080-00BF), E0 (to U+0FFF), E1 (U+1680), E2 (U+2000-205F), E3
    // (U+3000), F0 (to U+3FFFF).  C1 is refused too, for simplicity.
    if (byte <= 0x20) {
      if ((byte >= 0x09 && byte <= 0x0D) || byte >= 0x1C) return false;
      continue;
    }
    switch (byte) {
      case 0x85: case 0xA0: case 0xC0: case 0xC1: case 0xC2:
      case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xF0:
        return false;
      default:
        break;
    }
  }
  return true;
}

uint32_t HotwordScorer::find_word(std::string_view word) const {
  if (index_.empty()) return kNoWord;
  const uint32_t tag = word_hash(word);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = tag & mask;; slot = (slot + 1) & mask) {
    const IndexSlot& entry = index_[slot];
    if (entry.word == kNoWord) return kNoWord;
    if (entry.tag == tag && sorted_unique_[entry.word] == word) return entry.word;
  }
}

uint32_t HotwordScorer::fewest_chars(std::size_t begin, std::size_t end) const {
  const std::size_t n = sorted_unique_.size();
  uint32_t fewest = UINT32_MAX;
  for (std::size_t lo = begin + n, hi = end + n; lo < hi; lo >>= 1, hi >>= 1) {
    if (lo & 1) fewest = std::min(fewest, chars_tree_[lo++]);
    if (hi & 1) fewest = std::min(fewest, chars_tree_[--hi]);
  }
  return fewest;
}

template <class OnMatch>
void HotwordScorer::scan_matches(std::string_view text, OnMatch on_match) const {
  if (words_.empty()) return;
  const unsigned char* p = bytes(text);
  const std::size_t n = text.size();

  // A position is a word start when the character holding the byte before it
  // is whitespace.  That character begins at the last non-continuation byte
  // before the position (or at byte 0 when there is none).  `lead` tracks it
  // incrementally over the bytes below `seen`, so a long run of continuation
  // bytes is not walked back over again at every position.
  std::size_t seen = 0;
  std::size_t lead = 0;
  std::size_t decoded_lead = n;  // `lead` whose whitespace test is cached
  bool lead_is_space = false;

  // Nothing matches at pos == n: every word is non-empty.
  std::size_t pos = 0;
  while (pos < n) {
    if (pos > 0) {
      for (; seen < pos; ++seen) {
        if (!is_continuation_byte(p[seen])) lead = seen;
      }
      if (lead != decoded_lead) {
        decoded_lead = lead;
        lead_is_space = is_whitespace(decode_utf8(text, lead).first);
      }
      if (!lead_is_space) {
        ++pos;
        continue;
      }
    }

    // The words of longest_first are tried in order and the first that
    // matches wins.  A match must end where the text ends or whitespace
    // follows, so only those ends are looked up, and the lowest rank among
    // them is that first word.
    std::size_t matched_end = 0;
    uint32_t best_rank = UINT32_MAX;
    uint32_t best_word = kNoWord;
    if (first_byte_[p[pos]]) {
      const std::size_t last = std::min(n, pos + longest_bytes_);
      for (std::size_t end = pos + 1; end <= last; ++end) {
        if (end < n && !is_whitespace(decode_utf8(text, end).first)) continue;
        const uint32_t found = find_word(std::string_view(text.data() + pos, end - pos));
        if (found != kNoWord && rank_[found] < best_rank) {
          best_rank = rank_[found];
          best_word = found;
          matched_end = end;
        }
      }
    }
    if (best_rank != UINT32_MAX) {
      on_match(best_word);
      pos = matched_end;
    } else {
      ++pos;
    }
  }
}

uint64_t HotwordScorer::count_matches(std::string_view text) const {
  uint64_t count = 0;
  scan_matches(text, [&count](uint32_t) { ++count; });
  return count;
}

double HotwordScorer::text_value(std::string_view text) const {
  if (!weighted_) return static_cast<double>(count_matches(text));
  double sum = 0.0;
  scan_matches(text, [&](uint32_t word) { sum += unique_weights_[word]; });
  return sum;
}

bool HotwordScorer::boost_partial(std::string_view partial, HotwordRange* range,
                                  double* boost) const {
  *boost = 0.0;
  const std::string_view word(partial);
  auto first = sorted_unique_.begin() + range->begin;
  auto last = sorted_unique_.begin() + range->end;
  first = std::lower_bound(first, last, word);
  // Words sharing a prefix are contiguous in byte order.
  last = std::partition_point(first, last, [word](std::string_view w) {
    return begins_with(w, word);
  });
  range->begin = static_cast<uint32_t>(first - sorted_unique_.begin());
  range->end = static_cast<uint32_t>(last - sorted_unique_.begin());
  if (range->begin == range->end) return false;
  if (partial.empty()) return true;
  if (weighted_) {
    *boost = node_boost(advance(root(), partial));
    return true;
  }
  const uint32_t shortest = fewest_chars(range->begin, range->end);
  // A word made only of continuation bytes has no characters, and neither
  // does any partial word it begins with: the partial word has spelled all
  // of it, so it earns the full weight rather than 0/0.
  if (shortest == 0) {
    *boost = weight_;
  } else {
    *boost = (weight_ * static_cast<double>(utf8_length(partial))) /
             static_cast<double>(shortest);
  }
  return true;
}

bool has_words(std::string_view phrase) {
  for (std::size_t pos = 0; pos < phrase.size();) {
    const auto cp = decode_utf8(phrase, pos);
    if (!is_whitespace(cp.first)) return true;
    pos += cp.second;
  }
  return false;
}

std::string unwritable_character(std::string_view phrase, const std::vector<std::string>& labels,
                                 ModelWordForm form) {
  std::vector<uint32_t> written;
  std::string buffer;
  const ModelWordForm cased{ModelWordForm::Strip::kNothing, form.lower_case};
  for (const std::string& label : labels) {
    for (int pass = 0; pass < (form.lower_case ? 2 : 1); ++pass) {
      const std::string_view text = pass == 0 ? std::string_view(label) : model_word(label, cased, &buffer);
      for (std::size_t pos = 0; pos < text.size();) {
        const auto cp = decode_utf8(text, pos);
        written.push_back(cp.first);
        pos += cp.second;
      }
    }
  }
  std::sort(written.begin(), written.end());
  std::vector<std::string_view> spelled;
  std::string words;
  words.reserve(phrase.size());
  split_words(std::string(phrase), &words, &spelled);
  for (const std::string_view spelled_word : spelled) {
    const std::string_view word =
        form.as_spelled() ? spelled_word : model_word(spelled_word, form, &buffer);
    for (std::size_t pos = 0; pos < word.size();) {
      const auto cp = decode_utf8(word, pos);
      if (!std::binary_search(written.begin(), written.end(), cp.first))
        return std::string(word.substr(pos, cp.second));
      pos += cp.second;
    }
  }
  return std::string();
}

}  // namespace quarn
