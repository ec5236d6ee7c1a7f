#include "beam_search/closed_vocabulary.h"

#include <algorithm>

#include "language_model/language_model.h"

namespace quarn {

namespace {

template <class Sorted>
WordRange narrow_sorted(const Sorted& sorted, WordRange range, std::string_view letters) {
  const auto first = sorted.begin() + range.begin;
  const auto last = sorted.begin() + range.end;
  // Words that begin with `letters` start at its lower bound and run on
  // while the prefix holds: any word after them is larger than all of them.
  const auto low = std::lower_bound(first, last, letters);
  const auto high = std::partition_point(low, last, [&](std::string_view word) {
    return word.substr(0, letters.size()) == letters;
  });
  return WordRange{static_cast<uint32_t>(low - sorted.begin()),
                   static_cast<uint32_t>(high - sorted.begin())};
}

}  // namespace

WordRange narrow_range(const std::vector<std::string_view>& sorted, WordRange range,
                       std::string_view letters) {
  return narrow_sorted(sorted, range, letters);
}

WordRange narrow_range(const WordList& sorted, WordRange range, std::string_view letters) {
  return narrow_sorted(sorted, range, letters);
}

ClosedVocabulary::ClosedVocabulary(const std::vector<std::string>& words) {
  std::vector<std::string_view> views;
  views.reserve(words.size());
  std::size_t bytes = 0;
  for (const std::string& word : words) {
    if (word.empty()) continue;
    views.emplace_back(word);
    bytes += word.size();
  }
  std::sort(views.begin(), views.end());
  views.erase(std::unique(views.begin(), views.end()), views.end());
  if (views.size() >= UINT32_MAX) throw std::length_error("too many listed words");
  // Reserved whole first, so the views below never move.
  store_.reserve(bytes);
  sorted_.reserve(views.size());
  for (std::string_view word : views) {
    const std::size_t at = store_.size();
    store_.append(word);
    sorted_.emplace_back(store_.data() + at, word.size());
  }
}

std::shared_ptr<const ClosedVocabulary> make_closed_vocabulary(
    const std::vector<std::string>& words) {
  return std::make_shared<const ClosedVocabulary>(words);
}

std::shared_ptr<const ClosedVocabulary> make_closed_vocabulary(const LanguageModel& lm) {
  std::vector<std::string> words;
  lm.for_each_word([&](std::string_view word) { words.emplace_back(word); });
  return make_closed_vocabulary(words);
}

WordFilter::WordFilter(const ClosedVocabulary& closed, const HotwordScorer& hotwords,
                       const WordTable& words, const Vocabulary& vocabulary)
    : listed_(closed.sorted()),
      hotwords_(hotwords.sorted_admitted()),
      words_(words),
      vocabulary_(vocabulary) {
  const std::size_t columns = vocabulary.size();
  if (columns <= kMaxMaskColumns) {
    stride_ = bit_words(columns);
    // The appended-label columns grouped by their label's first byte.
    first_byte_start_.assign(257, 0);
    for (std::size_t k = 0; k < columns; ++k)
      if (vocabulary.role(static_cast<int32_t>(k)) == ColumnRole::kLabel)
        ++first_byte_start_[static_cast<unsigned char>(vocabulary.label(static_cast<int32_t>(k))[0]) + 1u];
    for (std::size_t b = 0; b < 256; ++b) first_byte_start_[b + 1] += first_byte_start_[b];
    appended_.resize(first_byte_start_[256]);
    std::vector<uint32_t> fill(first_byte_start_.begin(), first_byte_start_.end() - 1);
    for (std::size_t k = 0; k < columns; ++k)
      if (vocabulary.role(static_cast<int32_t>(k)) == ColumnRole::kLabel)
        appended_[fill[static_cast<unsigned char>(vocabulary.label(static_cast<int32_t>(k))[0])]++] =
            static_cast<int32_t>(k);
  }
  // The empty word begins every word and is none.
  memo_.push_back(Entry{WordRange{0, static_cast<uint32_t>(listed_.size())},
                        WordRange{0, static_cast<uint32_t>(hotwords_.size())},
                        static_cast<uint8_t>(kComputed | kBegins)});
}

uint8_t WordFilter::compute(int32_t word) {
  if (memo_.size() < words_.size()) memo_.resize(words_.size(), Entry{{0, 0}, {0, 0}, 0});
  if (masks_.size() < memo_.size() * stride_) masks_.resize(memo_.size() * stride_, 0);
  // A word's ranges narrow those of the word it was spelled from; work
  // those out first, shortest first.
  chain_.clear();
  for (int32_t at = word; memo_[static_cast<std::size_t>(at)].status == 0; at = words_.shorter(at))
    chain_.push_back(at);
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    const Entry& shorter = memo_[static_cast<std::size_t>(words_.shorter(*it))];
    const std::string_view letters = words_.letters(*it, &letters_);
    Entry entry{narrow_range(listed_, shorter.listed, letters),
                narrow_range(hotwords_, shorter.hotwords, letters), kComputed};
    // A word that is itself listed comes first among those it begins.
    const auto is_first = [&](const auto& sorted, WordRange range) {
      return !range.empty() && sorted[range.begin].size() == letters.size();
    };
    if (!entry.listed.empty() || !entry.hotwords.empty()) entry.status |= kBegins;
    if (is_first(listed_, entry.listed) || is_first(hotwords_, entry.hotwords))
      entry.status |= kListed;
    memo_[static_cast<std::size_t>(*it)] = entry;
  }
  return memo_[static_cast<std::size_t>(word)].status;
}

namespace {

// Sets in `bytes` (256 bits) the byte that follows the first `length`
// bytes in each word of `range`, whose words all begin with the same
// `length` bytes.  Words with one byte value there lie together: one
// binary search skips each run.
template <class Sorted>
void mark_next_bytes(const Sorted& sorted, WordRange range,
                     std::size_t length, uint64_t* bytes) {
  std::size_t at = range.begin;
  // A word of exactly `length` bytes sorts first and has no next byte.
  if (at < range.end && sorted[at].size() == length) ++at;
  while (at < range.end) {
    const unsigned char next = static_cast<unsigned char>(sorted[at][length]);
    bytes[next >> 6] |= uint64_t{1} << (next & 63);
    const auto end = sorted.begin() + range.end;
    at = static_cast<std::size_t>(
        std::partition_point(sorted.begin() + static_cast<std::ptrdiff_t>(at), end,
                             [&](std::string_view word) {
                               return static_cast<unsigned char>(word[length]) <= next;
                             }) -
        sorted.begin());
  }
}

}  // namespace

std::size_t WordFilter::compute_mask(int32_t word) {
  status(word);  // its ranges
  const std::size_t id = static_cast<std::size_t>(word);
  if (masks_.size() < memo_.size() * stride_) masks_.resize(memo_.size() * stride_, 0);
  const Entry entry = memo_[id];
  const std::string_view letters = words_.letters(word, &letters_);
  const std::size_t length = letters.size();
  // The bytes that can follow the word's letters in some output word; a
  // one-byte label continues it exactly when its byte is among them.
  uint64_t next[4] = {0, 0, 0, 0};
  mark_next_bytes(listed_, entry.listed, length, next);
  mark_next_bytes(hotwords_, entry.hotwords, length, next);
  uint64_t* mask = &masks_[id * stride_];
  std::fill(mask, mask + stride_, uint64_t{0});
  for (std::size_t w = 0; w < 4; ++w) {
    for (uint64_t bits = next[w]; bits != 0; bits &= bits - 1) {
      const std::size_t byte = w * 64 + lowest_bit(bits);
      for (uint32_t at = first_byte_start_[byte]; at < first_byte_start_[byte + 1]; ++at) {
        const int32_t k = appended_[at];
        const std::string& label = vocabulary_.label(k);
        bool continues = label.size() == 1;
        if (!continues) {
          extended_.assign(letters);
          extended_.append(label);
          continues = !narrow_range(listed_, entry.listed, extended_).empty() ||
                      !narrow_range(hotwords_, entry.hotwords, extended_).empty();
        }
        if (continues) mask[static_cast<std::size_t>(k) >> 6] |= uint64_t{1} << (k & 63);
      }
    }
  }
  memo_[id].status |= kMasked;
  return id * stride_;
}

void WordFilter::renumber(const std::vector<int32_t>& renumbered) {
  // New ids are never above old ones: one forward pass.
  std::size_t count = 0;
  const std::size_t n = std::min(memo_.size(), renumbered.size());
  for (std::size_t id = 0; id < n; ++id) {
    const int32_t to = renumbered[id];
    if (to < 0) continue;
    const std::size_t at = static_cast<std::size_t>(to);
    memo_[at] = memo_[id];
    if ((memo_[at].status & kMasked) != 0)
      std::copy(masks_.begin() + static_cast<std::ptrdiff_t>(id * stride_),
                masks_.begin() + static_cast<std::ptrdiff_t>((id + 1) * stride_),
                masks_.begin() + static_cast<std::ptrdiff_t>(at * stride_));
    count = at + 1;
  }
  memo_.resize(count);
  masks_.resize(std::min(masks_.size(), count * stride_));
}

}  // namespace quarn
