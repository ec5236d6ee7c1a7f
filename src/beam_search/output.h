// Result assembly.  Private to src/beam_search.
#ifndef QUARN_BEAM_SEARCH_OUTPUT_H_
#define QUARN_BEAM_SEARCH_OUTPUT_H_

#include <string>
#include <vector>

#include "beam_search/beam.h"
#include "beam_search/decoder.h"

namespace quarn {

// Words of `s` separated by the byte 0x20; no empty words.
std::vector<std::string> split_spaces(const std::string& s);

// Final beams as self-contained transcriptions, in the same order; with
// `label_times`, with the times of their labels.
std::vector<OutputBeam> assemble_output(const std::vector<Beam>& beams, const SearchTables& tables,
                                        bool label_times = false);

// Sets the word confidences of final beams (see OutputBeam).  A word is
// its text when the beam's text splits into as many words as it has spans,
// else its beam's whole text (a word holding spaces is matched only along
// with all the others).  Beams whose score is -infinity weigh nothing; when
// every beam does, every confidence is 0.  `with_model`: the search scored
// with a language model, whose shares a fixed map calibrates.
void add_word_confidences(std::vector<OutputBeam>* beams, bool with_model);

// The beam as a transcription whose last word is its word in progress,
// spanning the frames spelled so far.
OutputBeam assemble_partial(const Beam& beam, const SearchTables& tables,
                            bool label_times = false);

}  // namespace quarn

#endif  // QUARN_BEAM_SEARCH_OUTPUT_H_
