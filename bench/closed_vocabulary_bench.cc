// Decode time with a closed vocabulary against an open one, through the C
// interface: the wav2vec2 emission (labels lower-cased, explicit blank 0,
// every column tried, beam threshold -25) with the Bible 3-gram model at the
// default model settings, closed over the model's own words.  Open and closed
// decodes alternate; prints the median of the per-round ratios closed/open
// and both best transcripts.
//
//   closed_vocabulary_bench [beam [rounds]]     (defaults 64, 11)
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "alternating.h"
#include "quarn.h"
#include "wav2vec2_emission.h"

namespace {

using quarn_bench::data;
using quarn_bench::Emission;

// The emission with its one-letter labels lower-cased: the model is lower
// case.
Emission wav2vec2() {
  // The qualified name is needed: unqualified, this call would resolve to this function and
  // recurse.
  Emission e = quarn_bench::wav2vec2();
  for (std::string& label : e.labels)
    if (label.size() == 1) label[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(label[0])));
  return e;
}

// Creates a decoder over the emission's labels with blank column 0 and the Bible 3-gram model; a
// nonzero `closed` restricts it to the model's own words. On failure it prints the library's
// message and exits with status 2, so callers never see null.
quarn_decoder* build(const Emission& e, int closed) {
  std::vector<const char*> labels;
  for (const std::string& l : e.labels) labels.push_back(l.c_str());
  quarn_options* options = quarn_options_create();
  const std::string model = data("lm/bible_3gram.arpa.gz");
  quarn_options_set_blank(options, 0);
  quarn_options_set_lm_path(options, model.c_str());
  quarn_options_set_closed_vocabulary(options, closed);
  char err[512] = "";
  quarn_decoder* d =
      quarn_create_with_options(labels.data(), static_cast<int>(labels.size()), options, err, sizeof err);
  // The options are freed on both paths, before the null check.
  quarn_options_free(options);
  if (d == nullptr) {
    std::fprintf(stderr, "%s\n", err);
    std::exit(2);
  }
  return d;
}

// Beam threshold -25, token threshold negative infinity (every column tried), no history pruning
// and no hotwords. Exits with status 2 on failure; the caller frees the result.
quarn_result* decode(const quarn_decoder* d, const Emission& e, int beam) {
  char err[256] = "";
  quarn_result* r = quarn_decode(d, e.logits.data(), e.frames, e.columns, beam, -25.0,
                                 -std::numeric_limits<double>::infinity(), 0, 0.0, nullptr, 0, err,
                                 sizeof err);
  if (r == nullptr) {
    std::fprintf(stderr, "decode failed: %s\n", err);
    std::exit(2);
  }
  return r;
}

// Mean seconds per decode over `reps` decodes; freeing each result is inside the timed loop.
double seconds_of(const quarn_decoder* d, const Emission& e, int beam, int reps) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) quarn_result_free(decode(d, e, beam));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

std::string best_text(const quarn_decoder* d, const Emission& e, int beam, double* score) {
  quarn_result* r = decode(d, e, beam);
  // Sizes come first so the pack buffers can be allocated to fit.
  int n_beams = 0, pairs = 0, bytes = 0;
  quarn_sizes(r, &n_beams, &pairs, &bytes);
  // One extra zeroed element keeps both buffers non-empty and the text NUL-terminated even when
  // there are no beams.
  std::vector<char> texts(static_cast<std::size_t>(bytes) + 1, '\0');
  std::vector<double> scores(static_cast<std::size_t>(n_beams) + 1, 0.0);
  quarn_pack(r, texts.data(), nullptr, nullptr, nullptr, scores.data());
  quarn_result_free(r);
  *score = scores[0];
  // Reads the packed texts only up to the first NUL byte.
  return n_beams > 0 ? std::string(texts.data()) : std::string("(no beams)");
}

}  // namespace

int main(int argc, char** argv) {
  const int beam = argc > 1 ? std::atoi(argv[1]) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
  const Emission e = wav2vec2();
  quarn_decoder* open = build(e, 0);
  quarn_decoder* closed = build(e, 1);
  // About 0.3 s per measurement.
  const double once = seconds_of(open, e, beam, 1);
  // Repetitions are set so one measurement takes about 0.3 s. If one decode takes 0.02 s, that
  // gives 15 reps. The 1e-6 floor avoids dividing by zero, and the outer max keeps at least one
  // rep for slow decodes.
  const int reps = std::max(1, static_cast<int>(0.3 / std::max(once, 1e-6)));
  // Open is passed first, so `t.first` holds open times and each ratio is closed/open.
  const quarn_bench::AlternatingTimes t = quarn_bench::time_alternating(
      rounds, [&] { return seconds_of(open, e, beam, reps); },
      [&] { return seconds_of(closed, e, beam, reps); });
  const std::vector<double>& ratios = t.ratios;
  double open_score = 0.0, closed_score = 0.0;
  // The transcripts come from separate, untimed decodes after the timing rounds.
  const std::string open_text = best_text(open, e, beam, &open_score);
  const std::string closed_text = best_text(closed, e, beam, &closed_score);
  std::printf("beam %d, %d rounds of %d decodes: open %.2f ms, closed %.2f ms, closed/open %.3f "
              "(median of per-round ratios; min %.3f, max %.3f)\n",
              beam, rounds, reps, 1e3 * quarn_bench::median(t.first), 1e3 * quarn_bench::median(t.second),
              quarn_bench::median(ratios),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  std::printf("open   (score %.4f): %s\nclosed (score %.4f): %s\n", open_score, open_text.c_str(),
              closed_score, closed_text.c_str());
  quarn_free(open);
  quarn_free(closed);
  return 0;
}
