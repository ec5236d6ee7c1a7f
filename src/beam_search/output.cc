#include "beam_search/output.h"

#include <algorithm>

namespace quarn {

std::vector<std::string> split_spaces(const std::string& s) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  const std::size_t n = s.size();
  while (true) {
    while (pos < n && s[pos] == ' ') ++pos;
    if (pos == n) break;
    std::size_t end = s.find(' ', pos);
    if (end == std::string::npos) end = n;
    words.emplace_back(s, pos, end - pos);
    pos = end;
  }
  return words;
}

OutputBeam assemble_partial(const Beam& beam, const SearchTables& tables) {
  OutputBeam out;
  std::string whole = tables.texts.text_of(beam.text);
  if (beam.word != WordTable::kEmpty) {
    std::string scratch;
    whole.push_back(' ');
    whole.append(tables.words.letters(beam.word, &scratch));
  }
  const std::vector<std::string> words = split_spaces(whole);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.text.push_back(' ');
    out.text.append(words[i]);
  }
  for (int32_t at = beam.spans; at != WordSpans::kNone; at = tables.spans.node(at).prev)
    out.word_frames.emplace_back(tables.spans.node(at).start, tables.spans.node(at).end);
  std::reverse(out.word_frames.begin(), out.word_frames.end());
  if (beam.word != WordTable::kEmpty) out.word_frames.emplace_back(beam.word_start, beam.word_end);
  out.log_prob = beam.log_prob;
  out.score = beam.score;
  return out;
}

std::vector<OutputBeam> assemble_output(const std::vector<Beam>& beams, const SearchTables& tables) {
  std::vector<OutputBeam> output;
  output.reserve(beams.size());
  for (const Beam& beam : beams) {
    OutputBeam out;
    // Split and rejoin so that words holding spaces never leave doubled,
    // leading or trailing spaces in the text.
    const std::vector<std::string> words = split_spaces(tables.texts.text_of(beam.text));
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out.text.push_back(' ');
      out.text.append(words[i]);
    }
    for (int32_t at = beam.spans; at != WordSpans::kNone; at = tables.spans.node(at).prev)
      out.word_frames.emplace_back(tables.spans.node(at).start, tables.spans.node(at).end);
    std::reverse(out.word_frames.begin(), out.word_frames.end());
    out.log_prob = beam.log_prob;
    out.score = beam.score;
    output.push_back(std::move(out));
  }
  return output;
}

}  // namespace quarn
