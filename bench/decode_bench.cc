// Decode throughput on seeded recogniser-like workloads (bench/workloads.h):
//
//   BM_Decode/<vocab>/<setup>/beam:<W>/token:<T>
//     vocab: char (29 labels) or marker (1,000 word pieces);
//     setup: none, hot10, hot1000 (hotwords, no model; hot1000set: the same
//            1,000 compiled once, as a quarn_hotwords set), lm3, lm5 (the Bible
//            3-gram and 5-gram models; lm weight 0.5, word bonus 1.5,
//            unknown word -10), lm3_hot1000 (both, at beam 64 only),
//            lm3trie (the 3-gram's KenLM trie binary, at beam 64 only);
//     W: beam width 1, 16, 64, 256; T: token threshold -inf, -10, -5.
//   BM_FrameScaling/<setup>/frames:<N>: decodes of 100 to 100,000 frames
//     (windows of one long recording) at beam 16, token threshold -10;
//     ns_per_frame must stay flat.
//   BM_Prepare/cols:<C>: frame preparation (log-softmax in place).
//   BM_FreshPage: the cost of a first touch of fresh memory on this machine.
//
// BM_Decode's calls run back to back on one quarn::DecodeWorkspace, as a
// server's decodes would, after one call that fills it; --no_workspace runs
// each call in memory of its own, as without one.  "page_faults" counts
// minor page faults per timed call.
//
// Rates are frames per CPU second ("items_per_second"); "x_realtime" reads
// them as hours of 50-frames-per-second audio decoded per CPU hour.
// bench/run.sh runs everything with repetitions and prints a table.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "beam_search/decoder.h"
#include "hotwords/hotwords.h"
#include "language_model/language_model.h"
#include "workloads.h"

namespace {

using quarn_bench::Vocabulary;
using quarn_bench::Workload;

constexpr double kFramesPerSecondOfAudio = 50.0;  // 20 ms frames
constexpr double kHotwordWeight = 3.0;
constexpr uint64_t kSeed = 20240601;

bool use_workspace = true;  // cleared by --no_workspace

const Vocabulary& vocabulary(const std::string& name) {
  static const Vocabulary chars = quarn_bench::char_vocabulary();
  static const Vocabulary pieces = quarn_bench::marker_vocabulary();
  return name == "char" ? chars : pieces;
}

std::string model_file(const std::string& setup) {
  if (setup == "lm3trie") return "kenlm-binary/bible_3gram.trie.bin";
  if (setup.rfind("lm3", 0) == 0) return "bible_3gram.arpa.gz";
  if (setup.rfind("lm5", 0) == 0) return "bible_5gram.arpa.gz";
  return "";
}

std::size_t hotword_count(const std::string& setup) {
  if (setup.find("hot1000") != std::string::npos) return 1000;
  if (setup.find("hot10") != std::string::npos) return 10;
  return 0;
}

// Decoders are built on first use and kept, so a model loads once per
// process and only when a selected benchmark needs it.
const quarn::Decoder& decoder(const std::string& vocab, const std::string& model) {
  static std::map<std::string, std::unique_ptr<quarn::Decoder>> decoders;
  std::unique_ptr<quarn::Decoder>& d = decoders[vocab + "/" + model];
  if (!d) d = quarn_bench::make_decoder(vocabulary(vocab), model);
  return *d;
}

const Workload& workload(const std::string& vocab, int n_frames) {
  static std::map<std::pair<std::string, int>, Workload> workloads;
  auto key = std::make_pair(vocab, n_frames);
  auto found = workloads.find(key);
  if (found == workloads.end())
    found = workloads.emplace(key, quarn_bench::make_workload(vocabulary(vocab), n_frames, kSeed))
                .first;
  return found->second;
}

void set_rates(benchmark::State& state, int n_frames) {
  const double frames = static_cast<double>(state.iterations()) * n_frames;
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["x_realtime"] =
      benchmark::Counter(frames / kFramesPerSecondOfAudio, benchmark::Counter::kIsRate);
}

// Beam threshold -inf throughout, so the beam width alone bounds the search.
quarn::DecodeOptions options_for(int beam_width, double token_threshold,
                                 const std::vector<std::string>& hotwords) {
  quarn::DecodeOptions options;
  options.beam_width = beam_width;
  options.beam_threshold = -std::numeric_limits<double>::infinity();
  options.token_threshold = token_threshold;
  options.hotword_weight = hotwords.empty() ? 0.0 : kHotwordWeight;
  return options;
}

long minor_page_faults() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void run_decode(benchmark::State& state, const std::string& vocab, const std::string& setup,
                int beam_width, double token_threshold, int n_frames) {
  const quarn::Decoder& d = decoder(vocab, model_file(setup));
  const Workload& w = workload(vocab, n_frames);
  const std::vector<std::string> hotwords =
      quarn_bench::make_hotwords(w, hotword_count(setup), kSeed);
  quarn::DecodeOptions options = options_for(beam_width, token_threshold, hotwords);
  quarn::DecodeWorkspace workspace;
  const bool compiled = setup.find("set") != std::string::npos;
  const quarn::HotwordScorer set(compiled ? hotwords : std::vector<std::string>(),
                                 options.hotword_weight);
  if (use_workspace) {
    // A server pays for its workspace's memory on its first call only.
    options.workspace = &workspace;
    if (compiled)
      d.decode_with_hotwords(w.logits.data(), w.n_frames, set, options);
    else
      d.decode(w.logits.data(), w.n_frames, hotwords, options);
  }
  std::size_t beams = 0;
  const long faults_before = minor_page_faults();
  if (compiled) {
    for (auto _ : state) {
      std::vector<quarn::OutputBeam> out =
          d.decode_with_hotwords(w.logits.data(), w.n_frames, set, options);
      beams = out.size();
      benchmark::DoNotOptimize(out.data());
    }
  } else {
    for (auto _ : state) {
      std::vector<quarn::OutputBeam> out = d.decode(w.logits.data(), w.n_frames, hotwords, options);
      beams = out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  const long faults = minor_page_faults() - faults_before;
  set_rates(state, n_frames);
  state.counters["beams"] = static_cast<double>(beams);
  // Fresh memory touched per call (see BM_FreshPage for what one costs).
  state.counters["page_faults"] =
      static_cast<double>(faults) / static_cast<double>(state.iterations());
}

// Long enough to measure, short enough that the widest searches (every
// column of a 1,000-piece vocabulary at beam 256) take about a second.
int frames_for(int n_columns, int beam_width, double token_threshold) {
  const double candidates = std::isinf(token_threshold) ? n_columns : 4.0;
  const double frames = 3e6 / (beam_width * candidates);
  return static_cast<int>(std::max(50.0, std::min(2000.0, frames)));
}

std::string threshold_name(double t) {
  return std::isinf(t) ? "-inf" : std::to_string(static_cast<int>(t));
}

void register_decode() {
  const double kThresholds[] = {-std::numeric_limits<double>::infinity(), -10.0, -5.0};
  for (const char* vocab : {"char", "marker"}) {
    const int n_columns = static_cast<int>(vocabulary(vocab).labels.size());
    for (const char* setup : {"none", "hot10", "hot1000", "hot1000set", "lm3", "lm5",
                              "lm3_hot1000", "lm3trie"}) {
      for (int beam : {1, 16, 64, 256}) {
        if ((std::string(setup) == "lm3_hot1000" || std::string(setup) == "lm3trie") &&
            beam != 64)
          continue;
        if (std::string(setup) == "hot1000set" && beam == 256) continue;
        for (double token : kThresholds) {
          const int frames = frames_for(n_columns, beam, token);
          const std::string name = std::string("BM_Decode/") + vocab + "/" + setup +
                                   "/beam:" + std::to_string(beam) +
                                   "/token:" + threshold_name(token);
          const std::string v = vocab, s = setup;
          benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
            run_decode(state, v, s, beam, token, frames);
          })->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
}

// Every length decodes windows of one 100,000-frame recording in turn, so
// that a short utterance is not the same few words decoded again and again
// with the model's entries for them already in the CPU caches: each size
// sees fresh text at every iteration, as a real stream of utterances does.
constexpr int kScalingStream = 100000;

void run_scaling(benchmark::State& state, const std::string& setup, int n_frames) {
  const quarn::Decoder& d = decoder("char", model_file(setup));
  const Workload& w = workload("char", kScalingStream);
  const std::vector<std::string> hotwords =
      quarn_bench::make_hotwords(w, hotword_count(setup), kSeed);
  const quarn::DecodeOptions options = options_for(16, -10.0, hotwords);
  const int windows = kScalingStream / n_frames;
  int window = 0;
  const long faults_before = minor_page_faults();
  for (auto _ : state) {
    const float* start =
        w.logits.data() + static_cast<std::size_t>(window) * n_frames * w.n_columns;
    std::vector<quarn::OutputBeam> out = d.decode(start, n_frames, hotwords, options);
    benchmark::DoNotOptimize(out.data());
    window = (window + 1) % windows;
  }
  const long faults = minor_page_faults() - faults_before;
  set_rates(state, n_frames);
  // Fresh memory the calls touched: on a virtual machine a first touch can
  // cost more than the work done per frame (see BM_FreshPage).
  state.counters["page_faults_per_frame"] =
      static_cast<double>(faults) / (static_cast<double>(state.iterations()) * n_frames);
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * n_frames * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void register_scaling() {
  for (const char* setup : {"none", "lm3_hot10"}) {
    for (int frames : {100, 1000, 10000, 100000}) {
      const std::string name = std::string("BM_FrameScaling/") + setup +
                               "/frames:" + std::to_string(frames);
      const std::string s = setup;
      benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        run_scaling(state, s, frames);
      })->Unit(benchmark::kMillisecond);
    }
  }
}

// Raw logits of a recogniser: the workload's log-probabilities shifted per
// row, as a network's output layer would leave them.
void BM_Prepare(benchmark::State& state, const std::string& vocab) {
  const int n_frames = 2000;
  const Workload& w = workload(vocab, n_frames);
  std::vector<float> logits = w.logits;
  for (int t = 0; t < n_frames; ++t)
    for (int k = 0; k < w.n_columns; ++k)
      logits[static_cast<std::size_t>(t) * w.n_columns + k] += static_cast<float>(t % 7);
  std::vector<float> buffer(logits.size());
  for (auto _ : state) {
    // The copy (a memcpy, well under a tenth of the work) gives every pass
    // unnormalised input.
    std::copy(logits.begin(), logits.end(), buffer.begin());
    quarn::prepare_log_probs(buffer.data(), n_frames, w.n_columns);
    benchmark::DoNotOptimize(buffer.data());
  }
  set_rates(state, n_frames);
}

// The price of the first touch of a fresh page of memory, which a long
// decode pays for every page its per-call tables grow into.  It varies by
// two orders of magnitude between bare metal and some virtual machines, so
// it is reported beside the length-scaling figures.
void BM_FreshPage(benchmark::State& state) {
  constexpr std::size_t kPages = 4096;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (auto _ : state) {
    void* block = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    char* bytes = static_cast<char*>(block);
    for (std::size_t i = 0; i < kPages; ++i) bytes[i * page] = 1;
    benchmark::DoNotOptimize(bytes);
    state.PauseTiming();
    munmap(block, kPages * page);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPages));
}

void register_prepare() {
  for (const char* vocab : {"char", "marker"}) {
    const std::string v = vocab;
    const std::string name =
        "BM_Prepare/cols:" + std::to_string(vocabulary(vocab).labels.size());
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
      BM_Prepare(state, v);
    })->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no_workspace")
      use_workspace = false;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  register_decode();
  register_scaling();
  register_prepare();
  benchmark::RegisterBenchmark("BM_FreshPage", BM_FreshPage)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
