// One decode of the character workload at a given length, for the memory
// and time-per-frame figures against utterance length: the memory the
// decode call itself adds at its peak (the process's peak resident set is
// reset once the frames and the model are in memory, so neither counts) and
// its wall time per frame.  Prints one table row and a hash of the result.
//
//   length_memory FRAMES [beam [model|none [hotwords [warm]]]]
// Defaults: beam 16, bible_3gram.arpa.gz, 10 hotwords; token threshold -10,
// beam threshold -50, history pruning, hotword weight 3.  `warm` decodes of
// the same frames run first (default 0): a short decode in a fresh process
// also times its cold start (caches, branch history, first touches of the
// heap), which says nothing about the cost of length.  With warm decodes the
// memory figure is not the decode's own (freed heap is kept for reuse).
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "beam_search/decoder.h"
#include "workloads.h"

namespace {

// A field of /proc/self/status in kB (VmRSS, VmHWM), or -1.
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: length_memory FRAMES [beam [model|none [hotwords [warm]]]]\n");
    return 2;
  }
  const int frames = std::atoi(argv[1]);
  const int beam = argc > 2 ? std::atoi(argv[2]) : 16;
  const std::string model = argc > 3 ? argv[3] : "bible_3gram.arpa.gz";
  const std::size_t n_hotwords = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 10;
  const int warm = argc > 5 ? std::atoi(argv[5]) : 0;

  const quarn_bench::Vocabulary vocab = quarn_bench::char_vocabulary();
  const quarn_bench::Workload w = quarn_bench::make_workload(vocab, frames, 7);
  const std::vector<std::string> hotwords =
      model == "none" ? std::vector<std::string>{} : quarn_bench::make_hotwords(w, n_hotwords, 7);
  std::unique_ptr<quarn::Decoder> decoder = quarn_bench::make_decoder(vocab, model == "none" ? "" : model);
  quarn::DecodeOptions options;
  options.beam_width = beam;
  options.beam_threshold = -50.0;
  options.token_threshold = -10.0;
  options.prune_history = true;
  options.hotword_weight = 3.0;
  quarn::SearchStats stats;
  options.stats = &stats;
  if (const char* floor = std::getenv("LENGTH_MEMORY_RECLAIM_FLOOR"))
    options.reclaim_floor = std::strtoul(floor, nullptr, 10);

  for (int i = 0; i < warm; ++i) decoder->decode(w.logits.data(), w.n_frames, hotwords, options);
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets VmHWM to VmRSS
  const long before = status_kb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  const std::vector<quarn::OutputBeam> out = decoder->decode(w.logits.data(), w.n_frames, hotwords, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = status_kb("VmHWM");

  uint64_t hash = 0xcbf29ce484222325ULL;
  auto mix = [&hash](const void* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<const unsigned char*>(p)[i]) * 0x100000001b3ULL;
  };
  std::size_t transcript = 0;
  for (const quarn::OutputBeam& b : out) {
    mix(b.text.data(), b.text.size());
    mix(b.word_frames.data(), b.word_frames.size() * sizeof b.word_frames[0]);
    mix(&b.log_prob, sizeof b.log_prob);
    mix(&b.score, sizeof b.score);
    transcript += b.text.size() + b.word_frames.size() * sizeof b.word_frames[0];
  }
  std::printf("frames %d beam %d model %s: %.3f us/frame, decode peak %.1f MB (results %.1f MB), "
              "entries %zu k, hash %016" PRIx64 "\n",
              frames, beam, model.c_str(), 1e6 * seconds / frames, (peak - before) / 1024.0,
              transcript / 1048576.0, stats.peak_entries / 1000, hash);
  return 0;
}
