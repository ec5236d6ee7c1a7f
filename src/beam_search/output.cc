#include "beam_search/output.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

#include "hash_index/hash_index.h"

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
  uint64_t hash;
  uint32_t beam;
  int32_t start;
  int32_t end;
};

// Appends the words of `beam`, one per span (see add_word_confidences()).
void append_word_keys(const OutputBeam& beam, uint32_t index, std::vector<std::string_view>* scratch,
                      std::vector<WordKey>* keys) {
  const std::string_view text(beam.text);
  std::vector<std::string_view>& words = *scratch;
  words.clear();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  const bool paired = words.size() == beam.word_frames.size();
  const uint64_t whole = paired ? 0 : hash_bytes(text);
  for (std::size_t i = 0; i < beam.word_frames.size(); ++i) {
    const std::string_view word = paired ? words[i] : text;
    keys->push_back(WordKey{word, paired ? hash_bytes(word) : whole, index,
                            beam.word_frames[i].first, beam.word_frames[i].second});
  }
}

// With a language model the beams' shares are too sure: the model's terms
// sharpen the final scores, so disputed words keep more of the probability
// than they are right, and even words every beam agrees on are wrong 3% of
// the time.  This fixed increasing map, linear between its knots, is the
// isotonic fit of right or wrong on the raw share over the best beams'
// words of 1,048 generated print-recognition lines (seed 9001, the Bible
// 3-gram at its defaults, beam 100; bench/confidence_fit.py), each bin's
// share right counted with one right and one wrong word added, so that no
// share above 0 maps to 0.  It keeps the order of words, so what tells
// right from wrong is unchanged.
constexpr double kModelShare[] = {0.0,    0.1345, 0.2538, 0.3466, 0.4516, 0.5478,
                                  0.6557, 0.7565, 0.8534, 0.9275, 0.9882, 1.0};
constexpr double kModelRight[] = {0.0,    0.02,   0.0702, 0.0769, 0.2097, 0.3206,
                                  0.4583, 0.49,   0.6479, 0.7143, 0.8092, 0.9689};

double model_calibrated(double share) {
  constexpr std::size_t n = sizeof kModelShare / sizeof kModelShare[0];
  std::size_t k = 1;
  while (k < n - 1 && share > kModelShare[k]) ++k;
  const double along = (share - kModelShare[k - 1]) / (kModelShare[k] - kModelShare[k - 1]);
  return kModelRight[k - 1] + std::min(1.0, std::max(0.0, along)) * (kModelRight[k] - kModelRight[k - 1]);
}

}  // namespace

// A word's confidence depends only on its text and span, so it is worked
// out once per distinct (text, span), from the chain of all words of that
// text: one pass over the words instead of every beam against every other.
void add_word_confidences(std::vector<OutputBeam>* beams, bool with_model) {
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
  std::size_t count = 0;
  for (const OutputBeam& beam : *beams) count += beam.word_frames.size();
  std::vector<WordKey> keys;
  keys.reserve(count);
  std::vector<std::string_view> scratch;
  for (std::size_t b = 0; b < n; ++b)
    append_word_keys((*beams)[b], static_cast<uint32_t>(b), &scratch, &keys);

  // Words of equal text chained in beam order: `first_of[w]` is the first
  // word with w's text, `next[w]` the next one after w.
  constexpr uint32_t kNone = HashIndex::kNone;
  std::vector<uint32_t> first_of(count), next(count, kNone), last(count, kNone);
  HashIndex texts;
  texts.reset(count);
  for (uint32_t w = 0; w < count; ++w) {
    bool inserted = false;
    const uint32_t first = texts.find_or_insert(
        keys[w].hash, w, [&](uint32_t v) { return keys[v].text == keys[w].text; }, &inserted);
    first_of[w] = first;
    if (!inserted) next[last[first]] = w;
    last[first] = w;
  }

  // Each distinct (text, span) summed once, beams in order, as the weights
  // of the beams holding an equal word at an overlapping span.
  std::vector<double> share(count, 0.0);
  HashIndex spans;
  spans.reset(count);
  uint32_t w = 0;
  for (std::size_t b = 0; b < n; ++b) {
    std::vector<double>& confidence = (*beams)[b].word_confidence;
    confidence.assign((*beams)[b].word_frames.size(), 0.0);
    for (double& c : confidence) {
      const WordKey& key = keys[w];
      bool inserted = false;
      const uint32_t same = spans.find_or_insert(
          hash_ints(first_of[w], static_cast<uint32_t>(key.start), static_cast<uint32_t>(key.end)), w,
          [&](uint32_t v) {
            return first_of[v] == first_of[w] && keys[v].start == key.start && keys[v].end == key.end;
          },
          &inserted);
      if (inserted && total > 0.0) {
        double sum = 0.0;
        uint32_t counted = kNone;  // a beam counts once however many it holds
        for (uint32_t v = first_of[w]; v != kNone; v = next[v]) {
          const WordKey& other = keys[v];
          if (other.beam == counted || weight[other.beam] == 0.0) continue;
          if (other.end > key.start && other.start < key.end) {
            sum += weight[other.beam];
            counted = other.beam;
          }
        }
        // A rounding error must not leave [0, 1].
        share[w] = std::min(1.0, sum / total);
        if (with_model) share[w] = model_calibrated(share[w]);
      }
      c = share[same];
      ++w;
    }
  }
}

}  // namespace quarn
