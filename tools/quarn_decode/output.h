// What the tool prints for one utterance: a plain-text line or a JSON line.
#ifndef QUARN_TOOLS_OUTPUT_H_
#define QUARN_TOOLS_OUTPUT_H_

#include <string>
#include <vector>

#include "decoder.h"

namespace quarn_tool {

// The best transcription and a newline; just the newline when the search
// kept no beam, so that line i of the output always belongs to input i.
std::string text_line(const std::vector<Hypothesis>& hypotheses);

// {"file", "frames", "nbest": [{"text", "log_prob", "score", "words": [{"word",
// "start_frame", "end_frame"[, "start_seconds", "end_seconds"][, "confidence"]}]
// [, "labels": [{"column", "first_frame", "last_frame"}]]}]} and a newline.
// Seconds are written when `frame_seconds` > 0; "confidence" and "labels"
// when the hypotheses hold them.  "word" is left out when the text's words
// and the word spans do not pair up one to one (possible only when labels
// themselves contain spaces).
std::string json_line(const std::string& file, int frames,
                      const std::vector<Hypothesis>& hypotheses, double frame_seconds);

// The best so far of a stream after a chunk: json_line's record with
// "partial": true first, "frames" the frames pushed so far and "nbest" the
// one current best (empty when no beam is left).
std::string json_partial_line(const std::string& file, int frames_so_far,
                              const std::vector<Hypothesis>& best, double frame_seconds);

// "file<TAB>text<TAB>score", the header line of --format tsv; with
// `word_confidence`, a fourth column "word_confidences".
std::string tsv_header(bool word_confidence = false);

// The file, the best transcription and its score, tab-separated, and a
// newline; text and score are empty when the search kept no beam or the
// input failed.  Backslash, tab, newline and carriage return in the file
// name or the text are written as \\, \t, \n and \r so that every row
// has three fields.  With `word_confidence`, a fourth field: the best
// transcription's word confidences, one per word span, space-separated.
std::string tsv_line(const std::string& file, const std::vector<Hypothesis>& hypotheses,
                     bool word_confidence = false);

// {"file", "error"} and a newline, for an utterance that failed.
std::string json_error_line(const std::string& file, const std::string& message);

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_OUTPUT_H_
