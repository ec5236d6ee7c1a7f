// The records one decode call works with.  Private to src/beam_search.
#ifndef QUARN_BEAM_SEARCH_RECORDS_H_
#define QUARN_BEAM_SEARCH_RECORDS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "beam_search/decoder.h"

namespace quarn {

// One committed word's place in time: a node of an immutable singly linked
// list that grows at the head and is shared by every beam descending from
// the path that committed it.
struct FrameNode {
  FrameNode(int32_t start_frame, int32_t end_frame,
            std::shared_ptr<const FrameNode> previous)
      : start(start_frame), end(end_frame), prev(std::move(previous)) {}
  // Unlinks the nodes only this one reaches one at a time, so that a long
  // list never unwinds recursively through the stack.
  ~FrameNode();

  int32_t start;  // frame of the word's first label
  int32_t end;    // one past the frame of its last non-blank label
  // Mutable only so the destructor can unlink; never changed otherwise.
  mutable std::shared_ptr<const FrameNode> prev;
};

using FrameList = std::shared_ptr<const FrameNode>;

// A new list head holding (start, end) in front of `head`, which may be
// null.  The node and its reference count share one allocation.
FrameList frames_push(const FrameList& head, int32_t start, int32_t end);

// One hypothesis: a decoding state plus the acoustic log-probability of all
// the paths into it.
//
// Invariants: `text` and `prev_text` are ids of the call's TextPool; when
// `partial` is not empty, `word_start` is a frame and `word_end` >
// `word_start`; `frames` holds one node per word committed with a span.
struct Beam {
  int32_t text = 0;       // committed words
  int32_t prev_text = 0;  // committed words before the last step
  std::string last_word;  // word committed by the last step, or empty
  std::string partial;    // word being spelled
  int32_t last_token = -1;
  FrameList frames;       // spans of committed words, newest first
  int32_t word_start = -1;
  int32_t word_end = -1;  // exclusive
  double log_prob = 0.0;
  double score = 0.0;
  // The scoring term of `partial`, once looked up.  A function of the
  // string alone within one call, so a beam that keeps its word in progress
  // (a blank or a repeat) keeps the term and skips the cache.
  double partial_term = 0.0;
  bool partial_term_known = false;
  // Where `partial` is in the call's PartialTrie.  With `partial_step` -1:
  // its own node, or -1 when the word is not in the trie (its term is then
  // found by its letters, and so are its longer spellings').  Otherwise the
  // node it was spelled from, and the column read from there; scoring
  // resolves the step.  An empty word is always PartialTrie::kEmptyWord.
  int32_t partial_node = 0;
  int32_t partial_step = -1;
  // Set once no hotword begins with `partial`; then none begins with any
  // longer spelling of it either.
  bool partial_past_hotwords = false;
  // What `text` adds to the score during the frames (its model entry's
  // total, or its hotword score without a model), once looked up; kept
  // while a step leaves the committed words alone.
  double text_term = 0.0;
  bool text_term_known = false;
};

// Interns the committed word sequences of one decode call to dense ids, so
// that equal transcripts compare, hash and cache as integers.  Id 0 is the
// empty text.
//
// A text is stored as a node: the text of `parent`, one space, then `piece`;
// a root node (no parent) is `piece` alone.  Pieces never hold the byte
// 0x20, so every text has exactly one node (split at its last space), and
// two histories that join the same words the same way share one id.
// Appending a word costs the word's length, never the text's, so long
// utterances stay linear.  A word holding spaces is appended piece by piece;
// the texts in between get ids of their own that no beam needs to hold.
class TextPool {
 public:
  static constexpr int32_t kNoParent = -1;

  TextPool();

  // Id of the text `text` with `word` appended as one more word: joined by
  // one space, or `word` alone when `text` is empty.  `text` itself for an
  // empty word.
  int32_t append_word(int32_t text, const std::string& word);

  std::size_t size() const { return nodes_.size(); }
  int32_t parent(int32_t id) const { return nodes_[id].parent; }
  const std::string& piece(int32_t id) const { return nodes_[id].piece; }

  // The whole text of `id`.  Costs its length; meant for results and tests.
  std::string text_of(int32_t id) const;

 private:
  struct Node {
    int32_t parent;
    std::string piece;
    uint64_t hash;
  };

  int32_t intern(int32_t parent, const char* piece, std::size_t length);
  void grow();

  std::vector<Node> nodes_;
  std::vector<int32_t> slots_;  // open addressing over node ids; -1 is empty
};

// Per-call ids of words in progress by the columns that spelled them, so
// that a new word in progress is found from its parent's id and one column
// instead of by hashing its letters into a table that grows all call long.
//
// Node kEmptyWord is the empty word; node kWordStart is the parent of words
// begun by a word-start piece, whose text is the piece without its markers,
// so the same column read from the two roots gives two different nodes.  The
// roots, which every word passes, index their children by column.  Another
// node's first kChained children hang from it in a list, newest first; they
// are created close in time to their parent and so lie close to it in
// memory.  Further children (a wide vocabulary tried whole) go to one hash
// table shared by all nodes.  Ids are dense, in creation order.
class PartialTrie {
 public:
  static constexpr int32_t kEmptyWord = 0;
  static constexpr int32_t kWordStart = 1;

  PartialTrie();

  // The node reached from `node` by `column` (>= 0); `*created` tells
  // whether it was made by this call.
  int32_t child(int32_t node, int32_t column, bool* created);

  std::size_t size() const { return nodes_.size(); }

 private:
  static constexpr uint32_t kChained = 8;

  // Twelve bytes: the nodes are most of the trie's memory, and a long
  // utterance makes close to ten of them per frame.
  struct Node {
    int32_t first_child;   // newest chained child, or -1
    int32_t next_sibling;  // next older chained sibling, or -1
    int32_t column;        // column read from the parent
  };
  struct Spill {
    uint64_t key;   // parent id << 32 | column
    int32_t child;  // -1: empty slot
  };

  int32_t add_node(int32_t column);
  int32_t find_spilled(uint64_t key) const;
  void spill(uint64_t key, int32_t child);

  std::vector<Node> nodes_;
  std::vector<int32_t> root_children_[2];  // by column; -1: none yet
  std::vector<Spill> spilled_;  // open addressing, at most half full
  std::size_t spilled_count_ = 0;
};

// Words of `s` separated by the byte 0x20; no empty words.
std::vector<std::string> split_spaces(const std::string& s);

// Collapses beams in equal decoding states (text, last column, word in
// progress) with log-sum-exp, keeping first-occurrence order.  Merges in
// place; the index storage is reused across frames.
class BeamMerger {
 public:
  void merge_beams(std::vector<Beam>& beams);

 private:
  std::vector<uint32_t> slots_;  // output positions, or kEmptySlot
};

// Keeps only beams whose score is at least best + threshold, then ranks them
// stably by score, best first, and keeps at most `width`.
//
// Ranks (score, position) pairs instead of beams, so only the beams that
// survive the cut are moved, once each.  Ordering equal scores by position
// is exactly a stable sort; with no NaN left it is a total order, so
// selecting the best `width` and sorting only them gives the same beams in
// the same order.
// The scratch storage is reused across frames.
class BeamRanker {
 public:
  void prune_beams(std::vector<Beam>& beams, double beam_threshold,
                   int32_t width);
  void sort_and_trim(std::vector<Beam>& beams, int32_t width);

 private:
  struct Ranked {
    double score;
    uint32_t position;
  };
  // Room for n pairs and n beams; false when memory is short.
  bool reserve(std::size_t n);
  // Puts the best `keep` pairs of order_ first, best first.
  void rank_first(std::size_t keep);
  // Moves the first `count` of order_ into `beams`, in that order.
  void take_ranked(std::vector<Beam>& beams, std::size_t count);

  std::vector<Ranked> order_;
  std::vector<Beam> ranked_;
};

// One-off forms of BeamRanker's steps.
void prune_beams(std::vector<Beam>& beams, double beam_threshold,
                 int32_t width);
void sort_and_trim(std::vector<Beam>& beams, int32_t width);

// Keeps the best-ranked beam of each group that shares its last
// max(order - 1, 1) committed words, word in progress and last column.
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
  void prune_history_beams(std::vector<Beam>& beams, const TextPool& pool,
                           int32_t order);

 private:
  static constexpr int32_t kUnknown = -1;  // not named yet

  struct Key {
    uint64_t hash;
    uint32_t offset;  // in bytes_
    uint32_t length;
  };
  // Appends the key bytes of `text`'s last depth_ words to bytes_.
  void write_words(int32_t text, const TextPool& pool);
  // The id of `text`'s last depth_ words: equal ids, equal key bytes.
  int32_t history_of(int32_t text, const TextPool& pool);
  void prune_by_history_id(std::vector<Beam>& beams);
  void prune_by_key_bytes(std::vector<Beam>& beams, const TextPool& pool);

  // Per call: the pool and depth the caches belong to.
  const TextPool* pool_ = nullptr;
  std::size_t depth_ = 0;
  std::vector<int32_t> history_;  // per text id: history id or kUnknown
  std::unordered_map<std::string, int32_t> history_ids_;  // words -> id

  // Per frame.
  std::vector<int32_t> beam_history_;  // history id of each beam
  std::vector<uint32_t> slots_;        // open addressing, or kEmptySlot
  std::vector<Key> keys_;
  std::string bytes_;
  std::vector<const std::string*> recent_;  // newest word first
};

// One-off form of HistoryPruner's step.
void prune_history_beams(std::vector<Beam>& beams, const TextPool& pool,
                         int32_t order);

// log(exp(a) + exp(b)), folded as the merge does it.
double log_sum_exp(double a, double b);

// Final beams as self-contained transcriptions, in the same order.
std::vector<OutputBeam> assemble_output(const std::vector<Beam>& beams,
                                        const TextPool& pool);

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_RECORDS_H_
