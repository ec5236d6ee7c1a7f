// Word-history pruning of a ranked beam set.  Private to src/beam_search.
#ifndef QUARN_BEAM_SEARCH_HISTORY_H_
#define QUARN_BEAM_SEARCH_HISTORY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "beam_search/beam.h"
#include "beam_search/room.h"
#include "hash_index/hash_index.h"

namespace quarn {

// Keeps the best-ranked beam of each group that shares its last
// `depth` = max(order - 1, 1) committed words, word in progress and last
// column.
//
// The reference key of a beam is those words, the word in progress and the
// last column as bytes, each followed by 0x1F but the last.  Unless the
// word in progress holds 0x1F, the key splits uniquely into the words' part,
// the word in progress and the column, so each text's words' part is named
// once per call by a small id (cached per text id, interned by its bytes)
// and beams are compared as (id, word in progress, last column), like merge
// keys, with no bytes written per beam.  A frame where a word in progress
// does hold 0x1F compares the whole key bytes.  Survivors move forward in
// place; all storage is reused across frames.
class HistoryPruner {
 public:
  HistoryPruner(const SearchTables& tables, int32_t order);

  void prune(std::vector<Beam>& beams);
  // Moves the per-text names to the texts' new ids (-1: dropped), and
  // drops the names no kept text holds.
  void renumber(const std::vector<int32_t>& texts);
  std::size_t entries() const { return history_.size() + history_keys_.size(); }
  // The storage of a finished call's pruner (see take_room()).
  void take_room(HistoryPruner& used) {
    quarn::take_room(history_, used.history_);
    history_index_.take_room(used.history_index_);
    quarn::take_room(history_keys_, used.history_keys_);
    quarn::take_room(history_bytes_, used.history_bytes_);
    quarn::take_room(renamed_, used.renamed_);
    quarn::take_room(kept_keys_, used.kept_keys_);
    quarn::take_room(kept_bytes_, used.kept_bytes_);
    quarn::take_room(beam_history_, used.beam_history_);
    index_.take_room(used.index_);
    quarn::take_room(keys_, used.keys_);
    quarn::take_room(bytes_, used.bytes_);
  }

 private:
  static constexpr int32_t kUnknown = -1;  // not named yet

  struct Key {
    uint32_t offset;  // in bytes_ or history_bytes_
    uint32_t length;
  };
  // Appends the key bytes of `text`'s last depth_ words to `*out`.
  void write_words(int32_t text, std::string* out);
  // The id of `text`'s last depth_ words: equal ids, equal key bytes.
  int32_t history_of(int32_t text);
  void prune_by_history_id(std::vector<Beam>& beams);
  void prune_by_key_bytes(std::vector<Beam>& beams);

  const SearchTables& tables_;
  const std::size_t depth_;
  std::vector<int32_t> history_;  // per text id: history id or kUnknown
  HashIndex history_index_;       // history ids by their key bytes
  std::vector<Key> history_keys_;
  std::string history_bytes_;
  std::vector<int32_t> renamed_;  // scratch of renumber()
  std::vector<Key> kept_keys_;
  std::string kept_bytes_;

  // Per frame.
  std::vector<int32_t> beam_history_;  // history id of each beam
  HashIndex index_;
  std::vector<Key> keys_;
  std::string bytes_;
  std::vector<int32_t> recent_;  // newest word first
  std::vector<std::string_view> settled_words_;  // newest first
  std::string letters_;          // scratch
};

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_HISTORY_H_
