// One fixed decode for the regression figure of bench/callgrind.sh: 400
// frames of the character workload, beam 64, token threshold -10, history
// pruning, the Bible 3-gram model and 100 hotwords.  Under callgrind only the
// decode call is instrumented (model loading and workload generation are
// not), so the instruction count measures the search alone and does not
// depend on machine load.  Prints the best transcription and a hash of the
// whole result, so a changed count can be told apart from a changed result.
//
// For profiling other shapes, optional arguments override the fixed ones:
//   callgrind_workload [frames [beam [hotwords [model|none [history 0|1 [char|marker
//                      [compiled 0|1 [hotword-weight]]]]]]]]
// With `compiled`, the hotwords are compiled before the measured call (as a
// quarn_hotwords set is), so only their use during the search is counted.
// A hotword weight of 0 (3 by default) does all the hotword matching but
// leaves every score, and so the search, as without hotwords: the cost of
// matching apart from that of the different search hotwords lead to.
#include <valgrind/callgrind.h>

#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "beam_search/decoder.h"
#include "hotwords/hotwords.h"
#include "workloads.h"

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 400;
  const int beam = argc > 2 ? std::atoi(argv[2]) : 64;
  const std::size_t n_hotwords = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100;
  const std::string model = argc > 4 ? argv[4] : "bible_3gram.arpa.gz";
  const bool history = argc > 5 ? std::atoi(argv[5]) != 0 : true;
  const bool marker = argc > 6 && std::strcmp(argv[6], "marker") == 0;
  const bool compiled = argc > 7 && std::atoi(argv[7]) != 0;
  const double hotword_weight = argc > 8 ? std::atof(argv[8]) : 3.0;

  const quarn_bench::Vocabulary vocab =
      marker ? quarn_bench::marker_vocabulary() : quarn_bench::char_vocabulary();
  const quarn_bench::Workload w = quarn_bench::make_workload(vocab, frames, 7);
  const std::vector<std::string> hotwords = quarn_bench::make_hotwords(w, n_hotwords, 7);
  std::unique_ptr<quarn::Decoder> decoder =
      quarn_bench::make_decoder(vocab, model == "none" ? "" : model);
  quarn::DecodeOptions options;
  options.beam_width = beam;
  options.beam_threshold = -50.0;
  options.token_threshold = -10.0;
  options.prune_history = history;
  options.hotword_weight = hotword_weight;

  const quarn::HotwordScorer compiled_set(compiled ? hotwords : std::vector<std::string>(),
                                          options.hotword_weight);

  CALLGRIND_START_INSTRUMENTATION;
  std::vector<quarn::OutputBeam> out =
      compiled ? decoder->decode_with_hotwords(w.logits.data(), w.n_frames, compiled_set, options)
               : decoder->decode(w.logits.data(), w.n_frames, hotwords, options);
  CALLGRIND_STOP_INSTRUMENTATION;

  uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](const void* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      hash = (hash ^ static_cast<const unsigned char*>(p)[i]) * 0x100000001b3ULL;
  };
  for (const quarn::OutputBeam& b : out) {
    mix(b.text.data(), b.text.size());
    mix(b.word_frames.data(), b.word_frames.size() * sizeof b.word_frames[0]);
    mix(&b.log_prob, sizeof b.log_prob);
    mix(&b.score, sizeof b.score);
  }
  std::printf("beams: %zu\nresult hash: %016" PRIx64 "\nbest: %s\n", out.size(), hash,
              out.empty() ? "" : out[0].text.c_str());
  return 0;
}
