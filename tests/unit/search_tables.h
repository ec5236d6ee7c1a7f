// The tables of one decode call, for tests that build beams by hand: over a
// vocabulary that can spell words two ways, so that any letters have an id.
#ifndef QUARN_TESTS_UNIT_SEARCH_TABLES_H_
#define QUARN_TESTS_UNIT_SEARCH_TABLES_H_

#include <string>
#include <vector>

#include "beam_search/beam.h"

namespace quarn_test {

struct Tables {
  quarn::Vocabulary vocabulary{std::vector<std::string>{"", "r", "re", "e"}};
  quarn::SearchTables tables{vocabulary};

  int32_t word(const std::string& letters) { return tables.words.intern(letters); }
  int32_t append(int32_t text, const std::string& letters) {
    return tables.texts.append_word(text, word(letters));
  }
  std::string text(int32_t id) const { return tables.texts.text_of(id); }
  quarn::Beam beam(int32_t text, int32_t prev_text, const std::string& last_word,
                   const std::string& word_in_progress, double log_prob) {
    quarn::Beam b;
    b.text = text;
    b.prev_text = prev_text;
    b.last_word = word(last_word);
    b.word = word(word_in_progress);
    b.log_prob = log_prob;
    return b;
  }
};

}  // namespace quarn_test

#endif  // QUARN_TESTS_UNIT_SEARCH_TABLES_H_
