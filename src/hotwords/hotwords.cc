// Hotword tables and queries, and the UTF-8 helpers they are built on.
//
// Text is never validated.  Every helper answers for any byte string, and a
// malformed sequence degrades to its lead byte standing alone, so callers
// that advance by the decoded length always make progress and never step
// past the end.

#include "hotwords/hotwords.h"

#include <algorithm>
#include <cstring>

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
inline bool begins_with(const std::string& word, const std::string& prefix) {
  return word.size() >= prefix.size() &&
         std::memcmp(word.data(), prefix.data(), prefix.size()) == 0;
}

// Appends the whitespace-separated words of `phrase` to `out`.
void split_words(const std::string& phrase, std::vector<std::string>* out) {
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
    out->emplace_back(phrase, start, pos - start);
  }
}

}  // namespace

std::size_t utf8_length(const std::string& s) {
  // Branch-free so the compiler can vectorise it; runs for every measured
  // word on the decoder's hot path.
  const unsigned char* p = bytes(s);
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
  for (const std::string& phrase : phrases) split_words(phrase, &words);
  if (words.empty()) return;

  // Character counts are taken once per word rather than per comparison.
  // Sorting indices keeps equal counts in their order in `words`.
  const std::size_t count = words.size();
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (chars, index)
  order.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    order.emplace_back(utf8_length(words[i]), i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const std::pair<std::size_t, std::size_t>& a,
                      const std::pair<std::size_t, std::size_t>& b) {
                     return a.first > b.first;
                   });
  longest_first.reserve(count);
  for (const auto& entry : order) longest_first.push_back(words[entry.second]);

  sorted_unique = words;
  std::sort(sorted_unique.begin(), sorted_unique.end());
  sorted_unique.erase(std::unique(sorted_unique.begin(), sorted_unique.end()),
                      sorted_unique.end());

  rank_.reserve(sorted_unique.size());
  for (std::size_t i = 0; i < longest_first.size(); ++i) {
    const std::string& w = longest_first[i];
    rank_.emplace(std::string_view(w), static_cast<uint32_t>(i));  // first wins
    longest_bytes_ = std::max(longest_bytes_, w.size());
    first_byte_[static_cast<unsigned char>(w[0])] = true;
  }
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
        auto found = rank_.find(std::string_view(text.data() + pos, end - pos));
        if (found != rank_.end() && found->second < best_rank) {
          best_rank = found->second;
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
      std::lower_bound(sorted_unique.begin(), sorted_unique.end(), prefix) -
      sorted_unique.begin());
}

bool HotwordScorer::has_prefix(const std::string& prefix) const {
  const std::size_t at = prefix_begin(prefix);
  return at < sorted_unique.size() && begins_with(sorted_unique[at], prefix);
}

double HotwordScorer::score_partial(const std::string& partial) const {
  if (sorted_unique.empty() || partial.empty()) return 0.0;
  const std::size_t partial_chars = utf8_length(partial);
  bool found = false;
  std::size_t shortest = 0;
  // Words sharing a prefix are contiguous in byte order.
  for (std::size_t i = prefix_begin(partial); i < sorted_unique.size(); ++i) {
    const std::string& w = sorted_unique[i];
    if (!begins_with(w, partial)) break;
    const std::size_t chars = utf8_length(w);
    if (!found || chars < shortest) shortest = chars;
    found = true;
    // A word holding `partial` has at least as many characters.
    if (shortest == partial_chars) break;
  }
  if (!found) return 0.0;
  // A word made only of continuation bytes has no characters, and neither
  // does any partial word it begins with: the partial word has spelled all
  // of it, so it earns the full weight rather than 0/0.
  if (shortest == 0) return weight;
  return (weight * static_cast<double>(partial_chars)) /
         static_cast<double>(shortest);
}

}  // namespace quarn
