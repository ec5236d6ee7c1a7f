#include "beam_search/output.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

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

namespace {

// The words of split_spaces(*s) joined by single spaces, in place: runs of
// spaces become one, leading and trailing ones go.
void join_words_in_place(std::string* s) {
  std::size_t kept = 0;
  bool space_pending = false;
  for (std::size_t i = 0; i < s->size(); ++i) {
    const char c = (*s)[i];
    if (c == ' ') {
      space_pending = kept > 0;
      continue;
    }
    if (space_pending) (*s)[kept++] = ' ';
    space_pending = false;
    (*s)[kept++] = c;
  }
  s->resize(kept);
}

// The beam's committed texts and their spans, each written once into room
// of its exact size; `extra_spans` more are left for the caller.
void write_committed(const Beam& beam, const SearchTables& tables, std::size_t extra_spans,
                     OutputBeam* out) {
  tables.texts.write_text(beam.text, &out->text);
  join_words_in_place(&out->text);
  const WordSpans& spans = tables.spans;
  std::size_t listed = 0;
  for (int32_t at = beam.spans; at != WordSpans::kNone; at = spans.node(at).prev) ++listed;
  const std::size_t settled = spans.settled().size();
  out->word_frames.reserve(settled + listed + extra_spans);
  out->word_frames.assign(spans.settled().begin(), spans.settled().end());
  out->word_frames.resize(settled + listed);
  std::size_t at_end = settled + listed;
  for (int32_t at = beam.spans; at != WordSpans::kNone; at = spans.node(at).prev)
    out->word_frames[--at_end] = {spans.node(at).start, spans.node(at).end};
}

// The beam's labels, oldest first: the settled ones, then its list.  Each
// node holds the last frame of the run before it; the beam, that of the
// newest run.
void write_labels(const Beam& beam, const SearchTables& tables, OutputBeam* out) {
  const LabelTimes& labels = tables.labels;
  std::size_t listed = 0;
  for (int32_t at = beam.labels; at != LabelTimes::kNone; at = labels.node(at).prev) ++listed;
  const std::size_t settled = labels.settled().size();
  out->labels.resize(settled + listed);
  for (std::size_t i = 0; i < settled; ++i) {
    const LabelNode& node = labels.settled()[i];
    out->labels[i] = LabelTime{node.column, node.first, -1};
    if (i > 0) out->labels[i - 1].last = node.prev_last;
  }
  std::size_t at_end = settled + listed;
  int32_t last = beam.label_last;
  for (int32_t at = beam.labels; at != LabelTimes::kNone; at = labels.node(at).prev) {
    const LabelNode& node = labels.node(at);
    out->labels[--at_end] = LabelTime{node.column, node.first, last};
    last = node.prev_last;
  }
  // The newest settled label's run ends where the first listed one says,
  // or where the beam's does when nothing is listed.
  if (settled > 0) out->labels[settled - 1].last = last;
}

}  // namespace

OutputBeam assemble_partial(const Beam& beam, const SearchTables& tables, bool label_times) {
  OutputBeam out;
  const bool spelling = beam.word != WordTable::kEmpty;
  write_committed(beam, tables, spelling ? 1 : 0, &out);
  if (spelling) {
    std::string scratch;
    out.text.push_back(' ');
    out.text.append(tables.words.letters(beam.word, &scratch));
    join_words_in_place(&out.text);
    out.word_frames.emplace_back(beam.word_start, beam.word_end);
  }
  if (label_times) write_labels(beam, tables, &out);
  out.log_prob = beam.log_prob;
  out.score = beam.score;
  return out;
}

std::vector<OutputBeam> assemble_output(const std::vector<Beam>& beams, const SearchTables& tables,
                                        bool label_times) {
  std::vector<OutputBeam> output;
  output.reserve(beams.size());
  for (const Beam& beam : beams) {
    OutputBeam out;
    // Words holding spaces never leave doubled, leading or trailing spaces
    // in the text.
    write_committed(beam, tables, 0, &out);
    if (label_times) write_labels(beam, tables, &out);
    out.log_prob = beam.log_prob;
    out.score = beam.score;
    output.push_back(std::move(out));
  }
  return output;
}

namespace {

// A committed word of a final beam, as the confidences compare them.
struct WordKey {
  std::string_view text;
  std::size_t hash;
  int32_t start;
  int32_t end;
};

// The words of `beam`, one per span (see add_word_confidences()).
void word_keys(const OutputBeam& beam, std::vector<WordKey>* keys) {
  keys->clear();
  const std::string_view text(beam.text);
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  const bool paired = words.size() == beam.word_frames.size();
  for (std::size_t i = 0; i < beam.word_frames.size(); ++i) {
    const std::string_view word = paired ? words[i] : text;
    keys->push_back(WordKey{word, std::hash<std::string_view>()(word), beam.word_frames[i].first,
                            beam.word_frames[i].second});
  }
}

}  // namespace

void add_word_confidences(std::vector<OutputBeam>* beams) {
  const std::size_t n = beams->size();
  double best = -std::numeric_limits<double>::infinity();
  for (const OutputBeam& beam : *beams) best = std::max(best, beam.score);
  std::vector<double> weight(n, 0.0);
  double total = 0.0;
  if (best > -std::numeric_limits<double>::infinity()) {
    for (std::size_t b = 0; b < n; ++b) {
      weight[b] = std::exp((*beams)[b].score - best);
      total += weight[b];
    }
  }
  std::vector<std::vector<WordKey>> keys(n);
  for (std::size_t b = 0; b < n; ++b) word_keys((*beams)[b], &keys[b]);
  for (std::size_t b = 0; b < n; ++b) {
    std::vector<double>& confidence = (*beams)[b].word_confidence;
    confidence.assign(keys[b].size(), 0.0);
    if (!(total > 0.0)) continue;
    for (std::size_t o = 0; o < n; ++o) {
      if (weight[o] == 0.0) continue;
      // Both word lists run forward in time: one pass over the pair.
      const std::vector<WordKey>& mine = keys[b];
      const std::vector<WordKey>& theirs = keys[o];
      std::size_t j = 0;
      for (std::size_t i = 0; i < mine.size(); ++i) {
        while (j < theirs.size() && theirs[j].end <= mine[i].start) ++j;
        for (std::size_t k = j; k < theirs.size() && theirs[k].start < mine[i].end; ++k) {
          if (theirs[k].hash == mine[i].hash && theirs[k].text == mine[i].text) {
            confidence[i] += weight[o];
            break;
          }
        }
      }
    }
    // A rounding error must not leave [0, 1].
    for (double& c : confidence) c = std::min(1.0, c / total);
  }
}

}  // namespace quarn
