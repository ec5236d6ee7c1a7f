// Hotword tables and queries, and the UTF-8 helpers they are built on.
//
// Text is never validated.  Every helper answers for any byte string, and a
// malformed sequence degrades to its lead byte standing alone, so callers
// that advance by the decoded length always make progress and never step
// past the end.

#include "hotwords/hotwords.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace quarn {

namespace {

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// decode_utf8 on raw bytes; `pos` < `n`.  Reads at most four bytes, none at
// or beyond `n`.
inline std::pair<uint32_t, std::size_t> decode_at(const unsigned char* p,
                                                  std::size_t n,
                                                  std::size_t pos) {
  const unsigned char b = p[pos];
  if (b < 0x80) return {b, 1};
  std::size_t len;
  uint32_t value;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    value = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    value = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    value = b & 0x07;
  } else {
    return {b, 1};  // stray continuation byte, or 0xF8..0xFF
  }
  if (len > n - pos) return {b, 1};  // truncated by the end of the string
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char c = p[pos + i];
    if (!is_continuation(c)) return {b, 1};
    value = (value << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF pass unchanged.
  return {value, len};
}

inline const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// `word` begins with `prefix`, byte for byte.
inline bool begins_with(std::string_view word, std::string_view prefix) {
  return word.size() >= prefix.size() &&
         std::memcmp(word.data(), prefix.data(), prefix.size()) == 0;
}

// Appends the whitespace-separated words of `phrase` to `store`, back to
// back, and their (offset, length) in `store` to `out`.
void split_words(const std::string& phrase, std::string* store,
                 std::vector<std::pair<std::size_t, std::size_t>>* out) {
  const unsigned char* p = bytes(phrase);
  const std::size_t n = phrase.size();
  std::size_t pos = 0;
  while (true) {
    while (pos < n) {
      const auto cp = decode_at(p, n, pos);
      if (!is_whitespace(cp.first)) break;
      pos += cp.second;
    }
    if (pos >= n) return;
    const std::size_t start = pos;
    while (pos < n) {
      const auto cp = decode_at(p, n, pos);
      if (is_whitespace(cp.first)) break;
      pos += cp.second;
    }
    out->emplace_back(store->size(), pos - start);
    store->append(phrase, start, pos - start);
  }
}

}  // namespace

std::size_t utf8_length(std::string_view s) {
  // Branch-free so the compiler can vectorise it; runs for every measured
  // word on the decoder's hot path.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += !is_continuation(p[i]);
  return count;
}

std::pair<uint32_t, std::size_t> decode_utf8(const std::string& s,
                                             std::size_t pos) {
  return decode_at(bytes(s), s.size(), pos);
}

bool is_whitespace(uint32_t cp) {
  if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || cp >= 0x1C;
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

HotwordScorer::HotwordScorer(const std::vector<std::string>& phrases,
                             double weight)
    : weight(weight) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const std::string& phrase : phrases) split_words(phrase, &store_, &spans);
  if (spans.empty()) return;
  // The store is complete: views into it stay valid from here on.
  const std::size_t count = spans.size();
  words.reserve(count);
  for (const auto& [offset, length] : spans) words.emplace_back(store_.data() + offset, length);

  // longest_first: a counting sort by character count, longest first, is
  // stable, so equal counts keep their order in `words`.
  std::vector<uint32_t> chars(count);
  std::size_t most_chars = 0;
  for (std::size_t i = 0; i < count; ++i) {
    chars[i] = static_cast<uint32_t>(std::min<std::size_t>(utf8_length(words[i]), UINT32_MAX - 1));
    most_chars = std::max<std::size_t>(most_chars, chars[i]);
  }
  std::vector<uint32_t> by_length;  // positions in `words`, longest first
  if (most_chars < 4 * count + 64) {
    std::vector<uint32_t> starts(most_chars + 2, 0);
    for (uint32_t c : chars) ++starts[most_chars - c + 1];
    for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
    by_length.resize(count);
    for (std::size_t i = 0; i < count; ++i)
      by_length[starts[most_chars - chars[i]]++] = static_cast<uint32_t>(i);
  } else {  // a few very long words: sorting beats counting
    by_length.resize(count);
    for (std::size_t i = 0; i < count; ++i) by_length[i] = static_cast<uint32_t>(i);
    std::stable_sort(by_length.begin(), by_length.end(),
                     [&chars](uint32_t a, uint32_t b) { return chars[a] > chars[b]; });
  }
  longest_first.reserve(count);
  for (uint32_t i : by_length) longest_first.push_back(words[i]);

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
  std::sort(keys.begin(), keys.end(), [this](const SortKey& a, const SortKey& b) {
    if (a.head != b.head) return a.head < b.head;
    return words[a.index] < words[b.index];
  });
  std::vector<uint32_t> unique_of(count);  // per word: its sorted_unique position
  sorted_unique.reserve(count);
  for (const SortKey& key : keys) {
    const std::string_view w = words[key.index];
    if (sorted_unique.empty() || sorted_unique.back() != w) sorted_unique.push_back(w);
    unique_of[key.index] = static_cast<uint32_t>(sorted_unique.size() - 1);
  }

  const std::size_t n = sorted_unique.size();
  rank_.assign(n, kNoWord);
  for (std::size_t r = 0; r < count; ++r) {
    uint32_t& rank = rank_[unique_of[by_length[r]]];
    if (rank == kNoWord) rank = static_cast<uint32_t>(r);  // first wins
  }

  std::size_t capacity = 16;
  while (capacity < 2 * n) capacity <<= 1;
  slots_.assign(capacity, Slot{0, kNoWord});
  chars_tree_.assign(2 * n, 0);
  for (std::size_t i = 0; i < count; ++i) chars_tree_[n + unique_of[i]] = chars[i];
  for (std::size_t u = 0; u < n; ++u) {
    const std::string_view w = sorted_unique[u];
    const uint64_t hash = std::hash<std::string_view>()(w);
    std::size_t slot = hash & (capacity - 1);
    while (slots_[slot].word != kNoWord) slot = (slot + 1) & (capacity - 1);
    slots_[slot] = Slot{hash, static_cast<uint32_t>(u)};
    longest_bytes_ = std::max(longest_bytes_, w.size());
    first_byte_[static_cast<unsigned char>(w[0])] = true;
  }
  for (std::size_t j = n - 1; j > 0; --j)
    chars_tree_[j] = std::min(chars_tree_[2 * j], chars_tree_[2 * j + 1]);
}

uint32_t HotwordScorer::find_word(std::string_view word) const {
  const uint64_t hash = std::hash<std::string_view>()(word);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const Slot& entry = slots_[slot];
    if (entry.word == kNoWord) return kNoWord;
    if (entry.hash == hash && sorted_unique[entry.word] == word) return entry.word;
  }
}

uint32_t HotwordScorer::fewest_chars(std::size_t begin, std::size_t end) const {
  const std::size_t n = sorted_unique.size();
  uint32_t fewest = UINT32_MAX;
  for (std::size_t lo = begin + n, hi = end + n; lo < hi; lo >>= 1, hi >>= 1) {
    if (lo & 1) fewest = std::min(fewest, chars_tree_[lo++]);
    if (hi & 1) fewest = std::min(fewest, chars_tree_[--hi]);
  }
  return fewest;
}

double HotwordScorer::score(const std::string& text) const {
  if (words.empty()) return 0.0;
  return static_cast<double>(count_matches(text)) * weight;
}

uint64_t HotwordScorer::count_matches(const std::string& text) const {
  if (words.empty()) return 0;
  const unsigned char* p = bytes(text);
  const std::size_t n = text.size();
  uint64_t count = 0;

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
        if (!is_continuation(p[seen])) lead = seen;
      }
      if (lead != decoded_lead) {
        decoded_lead = lead;
        lead_is_space = is_whitespace(decode_at(p, n, lead).first);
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
    if (first_byte_[p[pos]]) {
      const std::size_t last = std::min(n, pos + longest_bytes_);
      for (std::size_t end = pos + 1; end <= last; ++end) {
        if (end < n && !is_whitespace(decode_at(p, n, end).first)) continue;
        const uint32_t found = find_word(std::string_view(text.data() + pos, end - pos));
        if (found != kNoWord && rank_[found] < best_rank) {
          best_rank = rank_[found];
          matched_end = end;
        }
      }
    }
    if (best_rank != UINT32_MAX) {
      ++count;
      pos = matched_end;
    } else {
      ++pos;
    }
  }
  return count;
}

std::size_t HotwordScorer::prefix_begin(const std::string& prefix) const {
  return static_cast<std::size_t>(
      std::lower_bound(sorted_unique.begin(), sorted_unique.end(), std::string_view(prefix)) -
      sorted_unique.begin());
}

bool HotwordScorer::has_prefix(const std::string& prefix) const {
  const std::size_t at = prefix_begin(prefix);
  return at < sorted_unique.size() && begins_with(sorted_unique[at], prefix);
}

double HotwordScorer::score_partial(const std::string& partial) const {
  HotwordRange range = all_words();
  double boost = 0.0;
  boost_partial(partial, &range, &boost);
  return boost;
}

bool HotwordScorer::boost_partial(const std::string& partial, HotwordRange* range,
                                  double* boost) const {
  *boost = 0.0;
  const std::string_view word(partial);
  auto first = sorted_unique.begin() + range->begin;
  auto last = sorted_unique.begin() + range->end;
  first = std::lower_bound(first, last, word);
  // Words sharing a prefix are contiguous in byte order.
  last = std::partition_point(first, last, [word](std::string_view w) {
    return begins_with(w, word);
  });
  range->begin = static_cast<uint32_t>(first - sorted_unique.begin());
  range->end = static_cast<uint32_t>(last - sorted_unique.begin());
  if (range->begin == range->end) return false;
  if (partial.empty()) return true;
  const uint32_t shortest = fewest_chars(range->begin, range->end);
  // A word made only of continuation bytes has no characters, and neither
  // does any partial word it begins with: the partial word has spelled all
  // of it, so it earns the full weight rather than 0/0.
  if (shortest == 0) {
    *boost = weight;
  } else {
    *boost = (weight * static_cast<double>(utf8_length(partial))) /
             static_cast<double>(shortest);
  }
  return true;
}

}  // namespace quarn
