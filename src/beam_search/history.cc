/*
 * Keeps, per frame, only the best-ranked beam of each group sharing its recent committed words,
 * word in progress and last column. prune() normally names each text's recent words by an interned
 * id cached per text, then compares beams by (id, word, last column) through a hash index; if any
 * word in progress holds 0x1F it compares whole written keys instead. Both paths compact survivors
 * to the front in rank order. renumber() must follow any change of text ids, moving the per-text
 * cache and dropping names no kept text holds.
 */
#include "beam_search/history.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace quarn {

HistoryPruner::HistoryPruner(const SearchTables& tables, int32_t order)
    : tables_(tables), depth_(order - 1 > 0 ? static_cast<std::size_t>(order - 1) : 1) {}

void HistoryPruner::write_words(int32_t text, std::string* out) {
  // The text's last depth_ words: its non-empty pieces, walking back.
  const TextPool& texts = tables_.texts;
  recent_.clear();
  int32_t at = text;
  // Stops after depth_ non-empty pieces or at the first negative parent; pieces equal to
  // WordTable::kEmpty add no word.
  for (; at >= 0 && recent_.size() < depth_; at = texts.parent(at)) {
    if (texts.piece(at) != WordTable::kEmpty) recent_.push_back(texts.piece(at));
  }
  // Only when the chain ran into settled text and still lacks words are the missing ones taken
  // from the settled words, which come before any recent word.
  if (recent_.size() < depth_ && at == TextPool::kSettledParent) {
    settled_words_.clear();
    texts.last_settled_words(depth_ - recent_.size(), &settled_words_);
    // Both lists hold newest first, so walking them in reverse writes the oldest word first.
    for (auto word = settled_words_.rbegin(); word != settled_words_.rend(); ++word) {
      out->append(*word);
      out->push_back('\x1F');
    }
  }
  for (auto word = recent_.rbegin(); word != recent_.rend(); ++word) {
    out->append(tables_.words.letters(*word, &letters_));
    out->push_back('\x1F');
  }
}

int32_t HistoryPruner::history_of(int32_t text) {
  // A reference into the cache, so the id found below is stored for later frames by the return
  // statement.
  int32_t& known = history_[static_cast<std::size_t>(text)];
  if (known != kUnknown) return known;
  const std::size_t offset = history_bytes_.size();
  write_words(text, &history_bytes_);
  // The key's bytes are written at the end of history_bytes_ first, so a new history needs no
  // second copy.
  const std::string_view key(history_bytes_.data() + offset, history_bytes_.size() - offset);
  bool inserted = false;
  const uint32_t id = history_index_.find_or_insert(
      hash_bytes(key), static_cast<uint32_t>(history_keys_.size()),
      [&](uint32_t other) {
        const Key k = history_keys_[other];
        return std::string_view(history_bytes_.data() + k.offset, k.length) == key;
      },
      &inserted);
  if (inserted) {
    history_keys_.push_back(Key{static_cast<uint32_t>(offset), static_cast<uint32_t>(key.size())});
  } else {
    // A history already interned: the bytes just written are a duplicate and are cut off again.
    history_bytes_.resize(offset);
  }
  return known = static_cast<int32_t>(id);
}

void HistoryPruner::prune(std::vector<Beam>& beams) {
  // Texts created since the last frame get kUnknown slots before any lookup.
  if (history_.size() < tables_.texts.size()) history_.resize(tables_.texts.size(), kUnknown);
  beam_history_.clear();
  for (const Beam& beam : beams) {
    // Where a word in progress holds the separator, its bytes could read
    // as part of the words before it: compare whole keys then.
    if (tables_.words.holds_unit_separator(beam.word)) return prune_by_key_bytes(beams);
    beam_history_.push_back(history_of(beam.text));
  }
  prune_by_history_id(beams);
}

void HistoryPruner::prune_by_history_id(std::vector<Beam>& beams) {
  const std::size_t n = beams.size();
  index_.reset(n);
  // The keys are the kept beams themselves (the front of the vector), with
  // their history ids moved along in beam_history_.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Copied, since beams[kept] may be overwritten below while this beam is still read.
    const Beam beam = beams[i];
    const int32_t history = beam_history_[i];
    bool inserted = false;
    index_.find_or_insert(
        hash_ints(static_cast<uint32_t>(history), static_cast<uint32_t>(beam.last_token),
                  static_cast<uint32_t>(beam.word)),
        static_cast<uint32_t>(kept),
        [&](uint32_t at) {
          // Index values are kept positions, and both beams and beam_history_ hold kept entries at
          // the front, so this compares against survivors only.
          return beam_history_[at] == history && beams[at].last_token == beam.last_token &&
                 beams[at].word == beam.word;
        },
        &inserted);
    // A better-ranked beam with this history is kept: drop this one.
    if (!inserted) continue;
    beam_history_[kept] = history;
    beams[kept++] = beam;
  }
  beams.resize(kept);
}

void HistoryPruner::prune_by_key_bytes(std::vector<Beam>& beams) {
  const std::size_t n = beams.size();
  index_.reset(n);
  keys_.clear();
  bytes_.clear();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Beam beam = beams[i];
    const std::size_t offset = bytes_.size();
    write_words(beam.text, &bytes_);
    bytes_.append(tables_.words.letters(beam.word, &letters_));
    bytes_.push_back('\x1F');
    char digits[16];
    // The last column is written in decimal after a separator, e.g. column 42 adds "\x1F42", so
    // different columns never give equal keys.
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, beam.last_token);
    bytes_.append(digits, end.ptr);
    const std::string_view key(bytes_.data() + offset, bytes_.size() - offset);
    bool inserted = false;
    index_.find_or_insert(
        hash_bytes(key), static_cast<uint32_t>(keys_.size()),
        [&](uint32_t other) {
          const Key k = keys_[other];
          return std::string_view(bytes_.data() + k.offset, k.length) == key;
        },
        &inserted);
    if (!inserted) {
      bytes_.resize(offset);
      continue;
    }
    keys_.push_back(Key{static_cast<uint32_t>(offset), static_cast<uint32_t>(key.size())});
    beams[kept++] = beam;
  }
  beams.resize(kept);
}

void HistoryPruner::renumber(const std::vector<int32_t>& texts) {
  std::size_t count = 0;
  // texts maps old text ids to new ones; -1 drops the text.
  const std::size_t n = std::min(history_.size(), texts.size());
  for (std::size_t id = 0; id < n; ++id) {
    const int32_t to = texts[id];
    if (to < 0) continue;
    history_[static_cast<std::size_t>(to)] = history_[id];
    count = static_cast<std::size_t>(to) + 1;
  }
  // The cache ends one past the highest new id assigned.
  history_.resize(count);
  // Only the names that kept texts hold are kept, renumbered in order.  A
  // history named again gets a new id; ids are only compared with each
  // other, never read as bytes.
  renamed_.assign(history_keys_.size(), kUnknown);
  // First marks each name still held (0), then gives the held names new consecutive ids in old-id
  // order: with names 0, 1, 2 and only 0 and 2 held, 2 becomes 1.
  for (int32_t name : history_) {
    if (name != kUnknown) renamed_[static_cast<std::size_t>(name)] = 0;
  }
  kept_bytes_.clear();
  kept_keys_.clear();
  for (std::size_t name = 0; name < history_keys_.size(); ++name) {
    if (renamed_[name] == kUnknown) continue;
    const Key key = history_keys_[name];
    renamed_[name] = static_cast<int32_t>(kept_keys_.size());
    kept_keys_.push_back(Key{static_cast<uint32_t>(kept_bytes_.size()), key.length});
    kept_bytes_.append(history_bytes_, key.offset, key.length);
  }
  history_keys_.swap(kept_keys_);
  history_bytes_.swap(kept_bytes_);
  // The index is rebuilt from the compacted keys, since their offsets and ids changed.
  history_index_.reset(history_keys_.size());
  for (std::size_t name = 0; name < history_keys_.size(); ++name) {
    const Key key = history_keys_[name];
    history_index_.insert(hash_bytes(std::string_view(history_bytes_.data() + key.offset, key.length)),
                          static_cast<uint32_t>(name));
  }
  for (int32_t& name : history_) {
    if (name != kUnknown) name = renamed_[static_cast<std::size_t>(name)];
  }
}

}  // namespace quarn
