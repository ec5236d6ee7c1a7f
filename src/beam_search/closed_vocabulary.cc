#include "beam_search/closed_vocabulary.h"

#include <algorithm>

#include "language_model/language_model.h"

namespace quarn {

WordRange narrow_range(const std::vector<std::string_view>& sorted, WordRange range,
                       std::string_view letters) {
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
                       const WordTable& words)
    : listed_(closed.sorted()), hotwords_(hotwords.sorted_unique()), words_(words) {
  // The empty word begins every word and is none.
  memo_.push_back(Entry{WordRange{0, static_cast<uint32_t>(listed_.size())},
                        WordRange{0, static_cast<uint32_t>(hotwords_.size())},
                        static_cast<uint8_t>(kComputed | kBegins)});
}

uint8_t WordFilter::compute(int32_t word) {
  if (memo_.size() < words_.size()) memo_.resize(words_.size(), Entry{{0, 0}, {0, 0}, 0});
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
    const auto is_first = [&](const std::vector<std::string_view>& sorted, WordRange range) {
      return !range.empty() && sorted[range.begin].size() == letters.size();
    };
    if (!entry.listed.empty() || !entry.hotwords.empty()) entry.status |= kBegins;
    if (is_first(listed_, entry.listed) || is_first(hotwords_, entry.hotwords))
      entry.status |= kListed;
    memo_[static_cast<std::size_t>(*it)] = entry;
  }
  return memo_[static_cast<std::size_t>(word)].status;
}

void WordFilter::renumber(const std::vector<int32_t>& renumbered) {
  // New ids are never above old ones: one forward pass.
  std::size_t count = 0;
  const std::size_t n = std::min(memo_.size(), renumbered.size());
  for (std::size_t id = 0; id < n; ++id) {
    const int32_t to = renumbered[id];
    if (to < 0) continue;
    memo_[static_cast<std::size_t>(to)] = memo_[id];
    count = static_cast<std::size_t>(to) + 1;
  }
  memo_.resize(count);
}

}  // namespace quarn
