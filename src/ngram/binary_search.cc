// Lookups in a binary model in memory: words to ids by the vocabulary's
// hash, and scores by the probing tables or the trie, one pair at a time or
// a batch with their cache misses overlapped.
#include <cstring>

#include "ngram/binary_model.h"
#include "ngram/bytes.h"
#include "ngram/platform.h"

namespace quarn {
namespace ngram {
namespace {

// Asks for the cache line at `p` ahead of use, where the compiler can.
QUARN_PREFETCH_INLINE void prefetch(const void* p) { prefetch_line(p); }
constexpr int kNeighbourLines = 3;
constexpr uint64_t kScanEntries = 6;

// Finds `key` among the sorted values of the positions [lo, hi), starting
// from the position `guess` (in that range): gallops outwards from the guess
// until the key is bracketed, then halves the bracket.  Integer steps only,
// and every step narrows the range, so unsorted (damaged) data still ends
// the search.
template <class ValueAt>
bool find_sorted(const ValueAt& value_at, uint64_t lo, uint64_t hi, uint64_t guess,
                 uint64_t key, uint64_t* at) {
  uint64_t value = value_at(guess);
  if (value == key) {
    *at = guess;
    return true;
  }
  if (value < key) {
    const uint64_t end = hi;
    lo = guess + 1;
    hi = lo;
    uint64_t step = 1;
    while (hi < end && value_at(hi) < key) {
      lo = hi + 1;
      hi = end - hi > step ? hi + step : end;
      step *= 2;
    }
    if (hi < end) ++hi;
  } else {
    const uint64_t begin = lo;
    hi = guess;
    lo = hi;
    uint64_t step = 1;
    while (lo > begin && value_at(lo - 1) > key) {
      hi = lo - 1;
      lo = lo - 1 - begin > step ? lo - 1 - step : begin;
      step *= 2;
    }
    if (lo > begin) --lo;
  }
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    uint64_t v = value_at(mid);
    if (v < key) {
      lo = mid + 1;
    } else if (v > key) {
      hi = mid;
    } else {
      *at = mid;
      return true;
    }
  }
  return false;
}


}  // namespace

WordIndex Model::Binary::index(std::string_view word) const {
  uint64_t hash = kenlm::hash_word(word.data(), word.size());
  return params_.is_trie() ? trie_index(hash) : probing_index(hash);
}

WordIndex Model::Binary::probing_index(uint64_t hash) const {
  const uint64_t buckets = layout_.vocab_buckets;
  const unsigned char* table = base_ + layout_.vocabulary + 8;
  uint64_t i = hash % buckets;
  for (uint64_t probes = 0; probes < buckets; ++probes) {
    const unsigned char* e = table + i * kenlm::kVocabEntryBytes;
    uint64_t key = load_u64(e);
    if (key == hash) {
      WordIndex id = load_u32(e + 8);
      return id < bound_ ? id : 0;
    }
    if (key == 0) return 0;
    if (++i == buckets) i = 0;
  }
  return 0;
}

WordIndex Model::Binary::trie_index(uint64_t hash) const {
  // The hashes are spread evenly, so a word's place is about its hash's
  // share of the range.
  const unsigned char* hashes = base_ + layout_.vocabulary + 8;
  const uint64_t n = trie_words_;
  if (n == 0) return 0;
  uint64_t guess = ((hash >> 32) * n) >> 32;
  if (guess >= n) guess = n - 1;
  uint64_t at;
  if (!find_sorted([hashes](uint64_t i) { return load_u64(hashes + 8 * i); }, 0, n, guess,
                   hash, &at)) {
    return 0;
  }
  return static_cast<WordIndex>(at + 1);
}

float Model::Binary::unigram_backoff(WordIndex word) const {
  if (word >= bound_) word = 0;
  const uint64_t stride = params_.is_trie() ? kenlm::kTrieUnigramBytes : kenlm::kUnigramBytes;
  return load_f32(base_ + layout_.unigrams + word * stride + 4);
}

float Model::Binary::score(const State& in, WordIndex word, State* out,
                           int* matched) const {
  if (word >= bound_) word = 0;
  return params_.is_trie() ? trie_score(in, word, out, matched)
                           : probing_score(in, word, out, matched);
}

namespace {

// Clears the state past the kept context, so equal histories have equal
// bytes.
void finish_state(State* out, int keep) {
  out->length = static_cast<uint8_t>(keep);
  std::memset(out->padding, 0, sizeof out->padding);
  for (int k = keep; k < kMaxOrder - 1; ++k) {
    out->words[k] = 0;
    out->backoff[k] = 0.0f;
  }
}

}  // namespace

float Model::Binary::probing_score(const State& in, WordIndex word, State* out,
                                   int* matched_out) const {
  const int order = params_.order;
  const int context = in.length < order ? in.length : order - 1;
  const unsigned char* unigram = base_ + layout_.unigrams + word * kenlm::kUnigramBytes;
  const float stored = load_f32(unigram);
  float prob = with_sign(stored);
  // A clear sign bit on a stored probability says some longer n-gram ends
  // with this one; without it the search can stop.
  bool extended_left = !sign_set(stored);
  const float backoff = load_f32(unigram + 4);
  out->words[0] = word;
  out->backoff[0] = backoff;
  int keep = has_extension(backoff) ? 1 : 0;
  int matched = 1;
  // Every key depends only on ids, so all buckets are asked for before the
  // first probe: the cache misses of the orders overlap.
  uint64_t keys[kMaxOrder];
  uint64_t homes[kMaxOrder];
  uint64_t key = word;
  for (int k = 0; k < context; ++k) {
    key = kenlm::fold_word(key, in.words[k]);
    const std::size_t t = static_cast<std::size_t>(k);
    const uint64_t entry = k + 2 == order ? kenlm::kLongestEntryBytes : kenlm::kMiddleEntryBytes;
    keys[k] = key;
    homes[k] = key % layout_.table_buckets[t];
    prefetch(base_ + layout_.table_offset[t] + homes[k] * entry);
  }
  for (int k = 0; k < context && extended_left; ++k) {
    key = keys[k];
    const std::size_t t = static_cast<std::size_t>(k);
    const uint64_t buckets = layout_.table_buckets[t];
    const bool longest = k + 2 == order;
    const uint64_t entry = longest ? kenlm::kLongestEntryBytes : kenlm::kMiddleEntryBytes;
    const unsigned char* table = base_ + layout_.table_offset[t];
    uint64_t i = homes[k];
    const unsigned char* found = nullptr;
    for (uint64_t probes = 0; probes < buckets; ++probes) {
      const unsigned char* e = table + i * entry;
      uint64_t stored_key = load_u64(e);
      if (stored_key == key) {
        found = e;
        break;
      }
      if (stored_key == 0) break;
      if (++i == buckets) i = 0;
    }
    if (found == nullptr) break;
    const float p = load_f32(found + 8);
    prob = with_sign(p);
    matched = k + 2;
    if (longest) break;
    const float b = load_f32(found + 12);
    out->words[k + 1] = in.words[k];
    out->backoff[k + 1] = b;
    if (has_extension(b)) keep = k + 2;
    extended_left = !sign_set(p);
  }
  for (int k = matched - 1; k < context; ++k) prob += in.backoff[k];
  finish_state(out, keep);
  if (matched_out != nullptr) *matched_out = matched;
  return prob;
}

QUARN_HOT_INLINE uint64_t Model::Binary::trie_start(std::size_t level, uint64_t begin, uint64_t end,
                                   WordIndex word) const {
  const TrieStep& t = steps_[level];
  const unsigned char* bits = t.bits;
  const uint64_t total_bits = t.total_bits;
  if (end - begin <= kScanEntries) {
    // A few siblings, scanned in order: they may straddle two lines; ask
    // for both.
    prefetch(bits + (begin * total_bits >> 3));
    prefetch(bits + ((end - 1) * total_bits >> 3));
    return begin;
  }
  // Word ids are spread about evenly over the vocabulary, so an id's place
  // among its siblings is about its share of the vocabulary.
  const uint64_t width = end - begin;
  uint64_t step = static_cast<uint64_t>(static_cast<double>(word) * vocab_share_ *
                                        static_cast<double>(width));
  const uint64_t guess = begin + (step < width ? step : width - 1);
  // The guess usually lands a few lines from the entry; fetch its
  // neighbourhood at once so the next probes do not wait in turn.
  const uint64_t guess_byte = guess * total_bits >> 3;
  const uint64_t lowest = begin * total_bits >> 3;
  const uint64_t highest = (end - 1) * total_bits >> 3;
  const uint64_t reach = kNeighbourLines * 64;
  uint64_t first = guess_byte - lowest > reach ? guess_byte - reach : lowest;
  const uint64_t last = highest - guess_byte > reach ? guess_byte + reach : highest;
  for (; first <= last; first += 64) prefetch(bits + first);
  return guess;
}

QUARN_HOT_INLINE bool Model::Binary::trie_search(std::size_t level, uint64_t begin, uint64_t end,
                                uint64_t guess, WordIndex word, uint64_t* at) const {
  const TrieStep& t = steps_[level];
  const unsigned char* bits = t.bits;
  const uint64_t total_bits = t.total_bits;
  const uint64_t word_mask = t.word_mask;
  if (end - begin <= kScanEntries) {
    // Scanning a few siblings costs less than guessing.
    uint64_t bit = begin * total_bits;
    for (uint64_t at_entry = begin; at_entry < end; ++at_entry, bit += total_bits) {
      uint64_t value = read_masked(bits, bit, word_mask);
      if (value >= word) {
        if (value != word) return false;
        *at = at_entry;
        return true;
      }
    }
    return false;
  }
  return find_sorted(
      [bits, total_bits, word_mask](uint64_t i) {
        return read_masked(bits, i * total_bits, word_mask);
      },
      begin, end, guess, word, at);
}

QUARN_HOT_INLINE void Model::Binary::trie_weights(std::size_t level, uint64_t at, float* prob,
                                 float* backoff) const {
  const TrieStep& t = steps_[level];
  const unsigned char* bits = t.bits;
  const uint64_t weights = at * t.total_bits + t.word_bits;
  const bool highest = level + 2 == static_cast<std::size_t>(params_.order);
  if (quant_ != nullptr) {
    const uint8_t pb = params_.prob_bits, bb = params_.backoff_bits;
    // Per middle order a probability table then a back-off table; the
    // highest order's probabilities after the last of them.
    const unsigned char* table = base_ + layout_.quant_tables +
        static_cast<uint64_t>(level) * (((1ULL << pb) + (1ULL << bb)) * 4);
    if (highest) {
      *prob = load_f32(table + 4 * read_bits(bits, weights, pb));
      return;
    }
    uint64_t qb = read_bits(bits, weights, bb);
    uint64_t qp = read_bits(bits, weights + bb, pb);
    *prob = load_f32(table + 4 * qp);
    *backoff = load_f32(table + (1ULL << pb) * 4 + 4 * qb);
    return;
  }
  *prob = float_from_bits(static_cast<uint32_t>(read_bits(bits, weights, 31)) | kSignBit);
  if (!highest) {
    *backoff = float_from_bits(static_cast<uint32_t>(read_bits(bits, weights + 31, 32)));
  }
}

QUARN_HOT_INLINE void Model::Binary::trie_children(std::size_t level, uint64_t at, uint64_t* begin,
                                  uint64_t* end) const {
  const TrieStep& step = steps_[level];
  const unsigned char* bits = step.bits;
  const uint64_t field = step.pointer_field;
  const uint64_t bit = at * step.total_bits + field;
  uint64_t first = read_masked(bits, bit, step.pointer_mask);
  uint64_t last = read_masked(bits, bit + step.total_bits, step.pointer_mask);
  if (step.has_array) {
    const kenlm::TrieLevel& t = layout_.levels[level];
    // The high part of a child index is the last array entry not above the
    // entry's own index.
    const unsigned char* array = base_ + t.array_offset;
    auto high_part = [&](uint64_t index) {
      uint64_t lo = 0, hi = t.array_count;  // first entry above index
      while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (load_u64(array + 8 * mid) <= index) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return lo == 0 ? 0 : lo - 1;
    };
    first |= high_part(at) << t.pointer_bits;
    last |= high_part(at + 1) << t.pointer_bits;
  }
  const uint64_t limit = step.next_entries;
  if (last > limit) last = limit;
  *begin = first;
  *end = last;
}

float Model::Binary::trie_score(const State& in, WordIndex word, State* out,
                                int* matched_out) const {
  const int order = params_.order;
  const int context = in.length < order ? in.length : order - 1;
  const unsigned char* unigram = base_ + layout_.unigrams + word * kenlm::kTrieUnigramBytes;
  // The range ends in the next entry, which may begin the next line.
  prefetch(unigram + kenlm::kTrieUnigramBytes + 8);
  float prob = load_f32(unigram);
  const float backoff = load_f32(unigram + 4);
  uint64_t begin = load_u64(unigram + 8);
  uint64_t end = load_u64(unigram + 8 + kenlm::kTrieUnigramBytes);
  if (end > layout_.levels[0].entries) end = layout_.levels[0].entries;
  out->words[0] = word;
  out->backoff[0] = backoff;
  int keep = has_extension(backoff) ? 1 : 0;
  int matched = 1;
  uint64_t guess = context > 0 && begin < end ? trie_start(0, begin, end, in.words[0]) : 0;
  for (int k = 0; k < context && begin < end; ++k) {
    const std::size_t level = static_cast<std::size_t>(k);
    uint64_t at;
    if (!trie_search(level, begin, end, guess, in.words[k], &at)) break;
    matched = k + 2;
    float b = 0.0f;
    if (k + 2 == order) {
      trie_weights(level, at, &prob, &b);
      break;
    }
    // The next level's lines are asked for before this entry's weights are
    // decoded, so the wait for them starts sooner.
    trie_children(level, at, &begin, &end);
    if (k + 1 < context && begin < end) guess = trie_start(level + 1, begin, end, in.words[k + 1]);
    trie_weights(level, at, &prob, &b);
    out->words[k + 1] = in.words[k];
    out->backoff[k + 1] = b;
    if (has_extension(b)) keep = k + 2;
  }
  for (int k = matched - 1; k < context; ++k) prob += in.backoff[k];
  finish_state(out, keep);
  if (matched_out != nullptr) *matched_out = matched;
  return prob;
}

namespace {

// Pairs walked side by side: enough to keep several misses in flight, few
// enough that each walk's lines are still cached when it comes round again.
constexpr std::size_t kBatchWalks = 8;

}  // namespace

QUARN_PREFETCH_INLINE void Model::Binary::probing_prefetch(const State& in,
                                                            WordIndex word) const {
  const int order = params_.order;
  const int context = in.length < order ? in.length : order - 1;
  prefetch(base_ + layout_.unigrams + word * kenlm::kUnigramBytes);
  uint64_t key = word;
  for (int k = 0; k < context; ++k) {
    key = kenlm::fold_word(key, in.words[k]);
    const std::size_t t = static_cast<std::size_t>(k);
    const uint64_t entry = k + 2 == order ? kenlm::kLongestEntryBytes : kenlm::kMiddleEntryBytes;
    prefetch(base_ + layout_.table_offset[t] + key % layout_.table_buckets[t] * entry);
  }
}

void Model::Binary::score_batch(ScoreQuery* queries, std::size_t count) const {
  if (params_.is_trie()) {
    trie_score_batch(queries, count);
    return;
  }
  for (std::size_t first = 0; first < count; first += kBatchWalks) {
    const std::size_t n = count - first < kBatchWalks ? count - first : kBatchWalks;
    ScoreQuery* group = queries + first;
    for (std::size_t i = 0; i < n; ++i) {
      const WordIndex word = group[i].word < bound_ ? group[i].word : 0;
      probing_prefetch(*group[i].in, word);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const WordIndex word = group[i].word < bound_ ? group[i].word : 0;
      group[i].prob = probing_score(*group[i].in, word, group[i].out, &group[i].matched);
    }
  }
}

// Where a walk starts: the unigram's weights and the range of its
// children, as trie_score starts.
QUARN_HOT_INLINE void Model::Binary::trie_walk_begin(const ScoreQuery& q, TrieWalk* w) const {
  const State& in = *q.in;
  State* out = q.out;
  const WordIndex word = q.word < bound_ ? q.word : 0;
  const unsigned char* unigram = base_ + layout_.unigrams + word * kenlm::kTrieUnigramBytes;
  const int order = params_.order;
  w->context = in.length < order ? in.length : order - 1;
  w->prob = load_f32(unigram);
  const float backoff = load_f32(unigram + 4);
  w->begin = load_u64(unigram + 8);
  w->end = load_u64(unigram + 8 + kenlm::kTrieUnigramBytes);
  if (w->end > layout_.levels[0].entries) w->end = layout_.levels[0].entries;
  out->words[0] = word;
  out->backoff[0] = backoff;
  w->keep = has_extension(backoff) ? 1 : 0;
  w->matched = 1;
  w->level = 0;
  w->active = w->context > 0 && w->begin < w->end;
  if (w->active) w->guess = trie_start(0, w->begin, w->end, in.words[0]);
}

// One level of a walk; its next level's lines are asked for before this
// entry's weights are decoded.
QUARN_HOT_INLINE void Model::Binary::trie_walk_step(const ScoreQuery& q, TrieWalk* w) const {
  const State& in = *q.in;
  State* out = q.out;
  const int k = w->level;
  const std::size_t level = static_cast<std::size_t>(k);
  uint64_t at;
  w->active = false;
  if (!trie_search(level, w->begin, w->end, w->guess, in.words[k], &at)) return;
  w->matched = k + 2;
  float b = 0.0f;
  if (k + 2 == params_.order) {
    trie_weights(level, at, &w->prob, &b);
    return;
  }
  trie_children(level, at, &w->begin, &w->end);
  w->level = k + 1;
  if (w->level < w->context && w->begin < w->end) {
    w->guess = trie_start(level + 1, w->begin, w->end, in.words[k + 1]);
    w->active = true;
  }
  trie_weights(level, at, &w->prob, &b);
  out->words[k + 1] = in.words[k];
  out->backoff[k + 1] = b;
  if (has_extension(b)) w->keep = k + 2;
}

// The walk of trie_score, cut at each level so that the walks of a group
// take turns: while one waits for its next level's lines (asked for as soon
// as that level's range is known), the others work.  Each walk computes
// exactly what trie_score computes, in the same order.
void Model::Binary::trie_score_batch(ScoreQuery* queries, std::size_t count) const {
  for (std::size_t first = 0; first < count; first += kBatchWalks) {
    const std::size_t n = count - first < kBatchWalks ? count - first : kBatchWalks;
    ScoreQuery* group = queries + first;
    TrieWalk walks[kBatchWalks];
    for (std::size_t i = 0; i < n; ++i) {
      const WordIndex word = group[i].word < bound_ ? group[i].word : 0;
      const unsigned char* unigram = base_ + layout_.unigrams + word * kenlm::kTrieUnigramBytes;
      prefetch(unigram);
      prefetch(unigram + kenlm::kTrieUnigramBytes + 8);
    }
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      trie_walk_begin(group[i], &walks[i]);
      any = any || walks[i].active;
    }
    while (any) {
      any = false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!walks[i].active) continue;
        trie_walk_step(group[i], &walks[i]);
        any = any || walks[i].active;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const State& in = *group[i].in;
      TrieWalk& w = walks[i];
      float prob = w.prob;
      for (int k = w.matched - 1; k < w.context; ++k) prob += in.backoff[k];
      finish_state(group[i].out, w.keep);
      group[i].prob = prob;
      group[i].matched = w.matched;
    }
  }
}

}  // namespace ngram
}  // namespace quarn
