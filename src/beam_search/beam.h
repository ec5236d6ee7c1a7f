// The search state and its transitions.  Private to src/beam_search.
#ifndef QUARN_BEAM_SEARCH_BEAM_H_
#define QUARN_BEAM_SEARCH_BEAM_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "beam_search/decoder.h"
#include "beam_search/text_pool.h"
#include "beam_search/word_spans.h"
#include "beam_search/word_table.h"

namespace quarn {

// The tables of one decode call that beams refer to by id.
struct SearchTables {
  explicit SearchTables(const Vocabulary& vocabulary) : words(vocabulary), texts(words) {}

  // A long utterance makes about ten words in progress and three texts a
  // frame (narrow searches more or less alike).  Reserving that room up
  // front, no more than a bounded amount, spares the copies of growth; room
  // that is never used is never touched and costs no memory.
  static constexpr std::size_t kWordsPerFrame = 10;
  static constexpr std::size_t kTextsPerFrame = 3;
  static constexpr std::size_t kMaxReserved = std::size_t{1} << 21;
  static std::size_t expected_words(std::size_t frames) {
    return std::min(frames * kWordsPerFrame, kMaxReserved);
  }
  static std::size_t expected_texts(std::size_t frames) {
    return std::min(frames * kTextsPerFrame, kMaxReserved);
  }
  void reserve_for(std::size_t frames) {
    words.reserve(expected_words(frames));
    texts.reserve(expected_texts(frames));
  }
  // The storage of a finished call's tables (see take_room()).
  void take_room(SearchTables& used) {
    words.take_room(used.words);
    texts.take_room(used.texts);
    spans.take_room(used.spans);
    labels.take_room(used.labels);
  }

  WordTable words;  // words in progress and committed words
  TextPool texts;   // committed word sequences
  WordSpans spans;  // frame spans of committed words
  LabelTimes labels;  // emitted labels, when their times are asked for
};

// One hypothesis: a decoding state (committed words, word in progress, last
// column) plus the acoustic log-probability of all the paths into it.  A
// plain value of ids and numbers: copying it copies no string and touches
// no count.  New beams are made only by the transitions below.
//
// Invariants: `text` and `prev_text` are ids of the call's TextPool, `word`
// and `last_word` of its WordTable; when `word` is not empty, `word_start`
// is a frame and `word_end` > `word_start`; `spans` lists one span per word
// committed while it was not empty; `labels` and `label_last` are kept only
// when label times are asked for (PrefixSearch sets them), else kNone and
// -1.
struct Beam {
  int32_t text = 0;       // committed words
  int32_t prev_text = 0;  // committed words before the last step
  int32_t last_word = WordTable::kEmpty;  // committed by the last step
  int32_t word = WordTable::kEmpty;       // being spelled
  int32_t last_token = -1;  // column of the last step; -1 before and after
  int32_t spans = WordSpans::kNone;  // spans of committed words, newest first
  int32_t word_start = -1;
  int32_t word_end = -1;  // exclusive
  int32_t labels = LabelTimes::kNone;  // emitted labels, newest first
  // Last frame of the newest label's run; within a frame it can mark an
  // emission not yet listed (PrefixSearch::kPendingBase).
  int32_t label_last = -1;
  double log_prob = 0.0;
  double score = 0.0;  // set by scoring; meaningless before

  // A blank, or the column of the last step again: CTC collapses the repeat
  // (also of a space or a word-start piece), so the state stays.
  Beam stay(int32_t column, int32_t frame, bool blank, double path_log_prob) const {
    Beam next = stepped(column, path_log_prob);
    next.text = text;
    next.word = word;
    next.spans = spans;
    next.word_start = word_start;
    next.word_end = blank ? word_end : frame + 1;
    return next;
  }

  // The column's label joins the word in progress.
  Beam append(int32_t column, int32_t frame, double path_log_prob, SearchTables& tables) const {
    Beam next = stepped(column, path_log_prob);
    next.text = text;
    next.word = tables.words.append(word, column);
    next.spans = spans;
    next.word_start = word_start < 0 ? frame : word_start;
    next.word_end = frame + 1;
    return next;
  }

  // The word in progress becomes a committed word (a space).
  Beam commit_word(int32_t column, double path_log_prob, SearchTables& tables) const {
    Beam next = stepped(column, path_log_prob);
    commit_into(next, tables);
    return next;
  }

  // Commits the word in progress and starts a new one with the column's
  // piece (a word-start piece).
  Beam start_word(int32_t column, int32_t frame, double path_log_prob, SearchTables& tables) const {
    Beam next = stepped(column, path_log_prob);
    commit_into(next, tables);
    next.word = tables.words.start(column);
    next.word_start = frame;
    next.word_end = frame + 1;
    return next;
  }

  // The end of the utterance commits the word in progress.
  void finish(SearchTables& tables) {
    prev_text = text;
    last_word = word;
    if (word != WordTable::kEmpty) {
      spans = tables.spans.push(spans, word_start, word_end);
      text = tables.texts.append_word(text, word);
      word = WordTable::kEmpty;
    }
    last_token = -1;
    word_start = -1;
    word_end = -1;
  }

 private:
  // What every step sets: the context of the step and the path's score.
  Beam stepped(int32_t column, double path_log_prob) const {
    Beam next;
    next.prev_text = text;
    next.last_token = column;
    next.log_prob = path_log_prob;
    next.score = score;
    return next;
  }

  void commit_into(Beam& next, SearchTables& tables) const {
    next.text = tables.texts.append_word(text, word);
    next.last_word = word;
    next.spans = word == WordTable::kEmpty ? spans : tables.spans.push(spans, word_start, word_end);
  }
};

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_BEAM_H_
