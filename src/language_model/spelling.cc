#include "language_model/spelling.h"

#include <algorithm>
#include <cmath>

#include "text/text.h"

namespace quarn {

SpellingModel::SpellingModel(const std::vector<std::pair<std::string, double>>& words) {
  // The alphabet: characters numbered in the order first seen, after the
  // boundary; one more symbol stands for every character never seen.
  std::vector<std::vector<Symbol>> spelled;
  std::vector<double> weights;
  small_.assign(256, 0);
  Symbol next = 1;
  for (const auto& [word, weight] : words) {
    if (!(weight > 0.0) || !std::isfinite(weight)) continue;
    std::vector<Symbol> symbols;
    for (std::size_t pos = 0; pos < word.size();) {
      const auto [code_point, length] = decode_utf8(word, pos);
      pos += length;
      Symbol& symbol = code_point < 256 ? small_[code_point] : large_[code_point];
      if (symbol == 0) symbol = next++;
      symbols.push_back(symbol);
    }
    spelled.push_back(std::move(symbols));
    weights.push_back(weight);
  }
  other_ = next;
  const Symbol n_symbols = other_ + 1;
  uniform_log10_ = -std::log10(static_cast<double>(n_symbols));
  bits_ = 1;
  while ((Symbol{1} << bits_) <= n_symbols) ++bits_;  // values 1..n_symbols
  order_ = std::max(1, std::min(kOrder, 64 / bits_));

  // Weighted counts of (history, symbol) and, per history, their sum and
  // the number of distinct symbols seen after it; by history length.
  struct History {
    double total = 0;
    uint32_t types = 0;
  };
  std::vector<std::unordered_map<uint64_t, double>> counts(static_cast<std::size_t>(order_));
  std::vector<std::unordered_map<uint64_t, History>> histories(static_cast<std::size_t>(order_));
  std::vector<Symbol> sequence;
  for (std::size_t w = 0; w < spelled.size(); ++w) {
    sequence.assign(1, kBoundary);
    sequence.insert(sequence.end(), spelled[w].begin(), spelled[w].end());
    sequence.push_back(kBoundary);
    for (std::size_t at = 1; at < sequence.size(); ++at) {
      const int available =
          static_cast<int>(std::min<std::size_t>(at, static_cast<std::size_t>(order_ - 1)));
      for (int length = 0; length <= available; ++length) {
        const Symbol* history = &sequence[at - static_cast<std::size_t>(length)];
        const uint64_t context = history_key(history, length);
        double& count = counts[static_cast<std::size_t>(length)][context | (sequence[at] + 1)];
        History& h = histories[static_cast<std::size_t>(length)][context];
        if (count == 0) ++h.types;
        count += weights[w];
        h.total += weights[w];
      }
    }
  }
  // Shortest histories first: each estimate reads those of the shorter
  // history, already final.  Iteration order does not matter: every value
  // is a function of its own counts and of shorter histories only.
  const uint64_t mask = (uint64_t{1} << bits_) - 1;
  for (int length = 0; length < order_; ++length) {
    for (const auto& [k, count] : counts[static_cast<std::size_t>(length)]) {
      const Symbol symbol = static_cast<Symbol>(k & mask) - 1;
      const History& h = histories[static_cast<std::size_t>(length)].at(k & ~mask);
      // The shorter history's estimate of the symbol, through the tables so
      // far; its history is the key's without the oldest symbol.
      Symbol shorter[kOrder];
      for (int i = 0; i < length - 1; ++i)
        shorter[i] = static_cast<Symbol>((k >> (bits_ * (length - 1 - i))) & mask) - 1;
      const double below = std::pow(
          10.0, length == 0 ? uniform_log10_ : conditional(shorter, length - 1, symbol));
      seen_[k] = std::log10((count + h.types * below) / (h.total + h.types));
    }
    for (const auto& [k, h] : histories[static_cast<std::size_t>(length)])
      backoff_[k] = std::log10(h.types / (h.total + h.types));
  }
}

uint64_t SpellingModel::history_key(const Symbol* history, int length) const {
  // Each symbol as symbol + 1, so that a shorter history never packs like
  // a longer one; the history's own key has 0 in the symbol's place.
  uint64_t k = 0;
  for (int i = 0; i < length; ++i) k = (k << bits_) | (history[i] + 1);
  return k << bits_;
}

SpellingModel::Symbol SpellingModel::symbol_of(uint32_t code_point) const {
  if (code_point < 256) return small_[code_point] != 0 ? small_[code_point] : other_;
  const auto it = large_.find(code_point);
  return it != large_.end() ? it->second : other_;
}

double SpellingModel::conditional(const Symbol* history, int length, Symbol symbol) const {
  // Interpolated estimates in back-off form: the longest history seen with
  // the symbol gives its estimate, times the shares each longer history
  // seen without it left to shorter ones.
  double shares = 0.0;
  for (int k = length; k >= 0; --k) {
    const Symbol* h = history + (length - k);
    const uint64_t context = history_key(h, k);
    const auto found = seen_.find(context | (symbol + 1));
    if (found != seen_.end()) return shares + found->second;
    const auto share = backoff_.find(context);
    if (share != backoff_.end()) shares += share->second;
  }
  return shares + uniform_log10_;
}

double SpellingModel::log10_of(std::string_view letters, bool with_end) const {
  Symbol window[kOrder];
  int length = 1;
  window[0] = kBoundary;
  const int keep = order_ - 1;
  double total = 0.0;
  auto predict = [&](Symbol symbol) {
    const int used = std::min(length, keep);
    total += conditional(window + (length - used), used, symbol);
    if (keep == 0) return;
    if (length == keep) {
      std::copy(window + 1, window + length, window);
      --length;
    }
    window[length++] = symbol;
  };
  for (std::size_t pos = 0; pos < letters.size();) {
    const auto [code_point, size] = decode_utf8(letters, pos);
    pos += size;
    predict(symbol_of(code_point));
  }
  if (with_end) predict(kBoundary);
  return total;
}

}  // namespace quarn
