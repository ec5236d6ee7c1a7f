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
  uniform_ = 1.0 / static_cast<double>(n_symbols);
  floor_ = kFloor * uniform_;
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
  // The table: room for every entry at most half full.
  std::size_t entries = 0;
  for (int length = 0; length < order_; ++length)
    entries += counts[static_cast<std::size_t>(length)].size() +
               histories[static_cast<std::size_t>(length)].size();
  std::size_t slots = 16;
  while (slots < 2 * entries) slots *= 2;
  keys_.assign(slots, 0);
  values_.assign(slots, 0.0);
  mixed_.assign(slots, 0.0);
  slot_mask_ = slots - 1;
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
      const double estimate = std::log10((count + h.types * below) / (h.total + h.types));
      mixed_[insert(k, estimate)] = mixed(std::pow(10.0, estimate));
    }
    for (const auto& [k, h] : histories[static_cast<std::size_t>(length)])
      insert(k, std::log10(h.types / (h.total + h.types)));
  }
  // Lookups from here on multiply probabilities and shares, and take one
  // logarithm per prediction that is not seen after its whole history.
  for (std::size_t slot = 0; slot < slots; ++slot)
    if (keys_[slot] != 0) values_[slot] = std::pow(10.0, values_[slot]);
  empty_share_ = std::pow(10.0, empty_share_);
}

std::size_t SpellingModel::insert(uint64_t key, double value) {
  if (key == 0) {
    empty_share_ = value;
    has_empty_share_ = true;
    return keys_.size();
  }
  uint64_t slot = (key * 0x9E3779B97F4A7C15ull) >> 20 & slot_mask_;
  while (keys_[slot] != 0) slot = (slot + 1) & slot_mask_;
  keys_[slot] = key;
  values_[slot] = value;
  return static_cast<std::size_t>(slot);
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

template <bool kLinear, typename ContextOf>
double SpellingModel::backed_off(int length, Symbol symbol, ContextOf context_of) const {
  // Interpolated estimates in back-off form: the longest history seen with
  // the symbol gives its estimate, times the shares each longer history
  // seen without it left to shorter ones.
  const auto times = [](double a, double b) { return kLinear ? a * b : a + b; };
  double shares = kLinear ? 1.0 : 0.0;
  for (int k = length; k >= 0; --k) {
    const uint64_t context = context_of(k);
    if (const double* found = find(context | (symbol + 1))) return times(shares, *found);
    shares = times(shares, share_of(context, kLinear ? 1.0 : 0.0));
  }
  return times(shares, kLinear ? uniform_ : uniform_log10_);
}

double SpellingModel::conditional(const Symbol* history, int length, Symbol symbol) const {
  return backed_off<false>(length, symbol,
                           [&](int k) { return history_key(history + (length - k), k); });
}

double SpellingModel::conditional_packed(uint64_t history, int length, Symbol symbol) const {
  return backed_off<true>(length, symbol, [&](int k) {
    const uint64_t kept =
        k == 0 ? 0 : history & (~uint64_t{0} >> (64 - bits_ * k));  // the last k symbols
    return kept << bits_;
  });
}

double SpellingModel::share_of(uint64_t context, double none) const {
  if (context == 0) return has_empty_share_ ? empty_share_ : none;
  const double* share = find(context);
  return share != nullptr ? *share : none;
}

SpellingModel::Prefix SpellingModel::start() const {
  Prefix prefix;
  if (order_ > 1) {
    prefix.history = kBoundary + 1;
    prefix.length = 1;
  }
  return prefix;
}

double SpellingModel::mixed(double probability) const {
  constexpr double kLog10E = 0.43429448190325182765;  // log10 x = ln x * log10 e
  return std::log((1.0 - kFloor) * probability + floor_) * kLog10E;
}

void SpellingModel::push(Prefix* prefix, Symbol symbol) const {
  // The estimate mixed with the uniform floor (the table keeps the
  // estimates alone: each is built from shorter histories' unmixed ones).
  // Seen after the whole history, the estimate is the slot's own, mixed
  // once at building.
  const uint64_t context = prefix->history << bits_;  // the whole history's key
  if (const double* seen = find(context | (symbol + 1))) {
    prefix->log10 += mixed_[static_cast<std::size_t>(seen - values_.data())];
  } else {
    const double share = share_of(context, 1.0);
    prefix->log10 += mixed(prefix->length == 0
                               ? share * uniform_
                               : share * conditional_packed(prefix->history,
                                                            prefix->length - 1, symbol));
  }
  const int keep = order_ - 1;
  if (keep == 0) return;
  prefix->history = (prefix->history << bits_) | (symbol + 1);
  if (prefix->length == keep) {
    prefix->history &= ~uint64_t{0} >> (64 - bits_ * keep);
  } else {
    ++prefix->length;
  }
}

void SpellingModel::extend(Prefix* prefix, std::string_view letters) const {
  for (std::size_t pos = 0; pos < letters.size();) {
    const auto [code_point, size] = decode_utf8(letters, pos);
    pos += size;
    push(prefix, symbol_of(code_point));
  }
}

double SpellingModel::word_log10(std::string_view word) const {
  Prefix prefix = start();
  extend(&prefix, word);
  push(&prefix, kBoundary);
  return prefix.log10;
}

double SpellingModel::prefix_log10(std::string_view prefix) const {
  Prefix spelled = start();
  extend(&spelled, prefix);
  return spelled.log10;
}

}  // namespace quarn
