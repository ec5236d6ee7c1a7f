// Hotword sets at scale: the time and memory to compile generated phrase
// lists (names and multi-word titles over the character labels), and the
// cost of decoding with such a set against no hotwords, timed alternating.
//
//   hotword_scale_bench compile N [rounds]
//     Compiles N phrases with one weight and with a weight per phrase;
//     prints the phrases' total bytes, the median CPU milliseconds of each
//     and the growth of the peak resident size over the first compilation.
//   hotword_scale_bench decode N [rounds [frames]]
//     For the character and marker vocabularies, without and with the Bible
//     3-gram model, at beams 1, 16 and 64: the median of the per-round ratio
//     (CPU time with the compiled N-phrase set / without hotwords).
//   hotword_scale_bench once N 0|1 [repeats]
//     Two decodes (character vocabulary, no model, beam 16) without (0) or
//     with (1) the N-phrase set, then `repeats` more: for callgrind, or a
//     sampling profiler with repeats (their median CPU time is printed).
//   hotword_scale_bench save N FILE
//     Saves the weight-per-phrase set of N phrases to FILE.
//   hotword_scale_bench load FILE [seconds]
//     Loads FILE with quarn_hotwords_load(), prints this process's memory
//     (from /proc/self/smaps_rollup) before and after, and the file
//     mapping's own figures, then holds the set `seconds` before freeing
//     it: run two at once to see the second share the first's pages.
#include <malloc.h>
#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "alternating.h"
#include "beam_search/decoder.h"
#include "hotwords/hotwords.h"
#include "quarn.h"
#include "workloads.h"

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A made-up name of two to four syllables, now and then with an apostrophe.
std::string name(quarn_bench::Rng& rng) {
  static const char* const kOnsets[] = {"b", "d", "f", "g", "h", "k", "l", "m", "n", "p",
                                        "r", "s", "t", "v", "w", "z", "ch", "sh", "th", "br",
                                        "kr", "st", "tr", "gl"};
  static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ai", "ou", "ei", "y"};
  static const char* const kCodas[] = {"", "", "", "n", "r", "s", "l", "m", "x", "nd"};
  std::string out = rng.below(12) == 0 ? "o'" : "";
  const uint32_t syllables = 2 + rng.below(3);
  for (uint32_t s = 0; s < syllables; ++s) {
    out += kOnsets[rng.below(sizeof kOnsets / sizeof *kOnsets)];
    out += kVowels[rng.below(sizeof kVowels / sizeof *kVowels)];
    out += kCodas[rng.below(sizeof kCodas / sizeof *kCodas)];
  }
  return out;
}

// `count` distinct phrases: the hotwords the other benchmarks use first (so
// that some boosts fire), then alternately contact names ("first last")
// and titles of two to five corpus words or names.
std::vector<std::string> generated_phrases(const quarn_bench::Workload& w, std::size_t count,
                                           uint64_t seed) {
  std::vector<std::string> out = quarn_bench::make_hotwords(w, std::min<std::size_t>(count, 200), seed);
  std::set<std::string> chosen(out.begin(), out.end());
  const std::vector<std::string>& corpus = quarn_bench::corpus_words_by_frequency();
  quarn_bench::Rng rng(seed + 1);
  while (out.size() < count) {
    std::string phrase;
    if (out.size() % 2 == 0) {
      phrase = name(rng) + " " + name(rng);
    } else {
      const uint32_t words = 2 + rng.below(4);
      for (uint32_t k = 0; k < words; ++k) {
        if (k > 0) phrase += ' ';
        phrase += rng.below(4) == 0 ? name(rng)
                                    : corpus[rng.below(static_cast<uint32_t>(corpus.size()))];
      }
    }
    if (chosen.insert(phrase).second) out.push_back(phrase);
  }
  return out;
}

// Per phrase: 1 to 12, every tenth suppressed (-1 to -8).
std::vector<double> generated_weights(std::size_t count, uint64_t seed) {
  quarn_bench::Rng rng(seed);
  std::vector<double> weights(count);
  for (std::size_t i = 0; i < count; ++i)
    weights[i] = i % 10 == 9 ? -1.0 - rng.below(8) : 1.0 + rng.below(12);
  return weights;
}

int compile(std::size_t n, int rounds) {
  const quarn_bench::Workload w =
      quarn_bench::make_workload(quarn_bench::char_vocabulary(), 200, 7);
  const std::vector<std::string> phrases = generated_phrases(w, n, 7);
  const std::vector<double> weights = generated_weights(n, 7);
  std::size_t bytes = 0;
  for (const std::string& p : phrases) bytes += p.size();
  const long before = peak_kib();
  const std::size_t heap_before = mallinfo2().uordblks + mallinfo2().hblkhd;
  std::size_t nodes = 0;
  std::size_t kept = 0;
  {
    const quarn::HotwordScorer first(phrases, weights);
    nodes = first.sorted_unique().size();
    kept = mallinfo2().uordblks + mallinfo2().hblkhd - heap_before;
  }
  const long after = peak_kib();
  std::vector<double> one, per, reload;
  std::size_t file_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    {
      const quarn::HotwordScorer s(phrases, weights);
      const std::string bytes = s.to_bytes(0);
      file_bytes = bytes.size();
      uint64_t fingerprint = 0;
      const double t = cpu_seconds();
      const auto loaded = quarn::HotwordScorer::from_bytes(bytes, &fingerprint);
      reload.push_back(cpu_seconds() - t);
    }
    double t = cpu_seconds();
    { const quarn::HotwordScorer s(phrases, 3.0); }
    one.push_back(cpu_seconds() - t);
    t = cpu_seconds();
    { const quarn::HotwordScorer s(phrases, weights); }
    per.push_back(cpu_seconds() - t);
  }
  std::printf("phrases %zu, bytes %zu, distinct words %zu\n", n, bytes, nodes);
  std::printf("compile one weight: %.1f ms, weight per phrase: %.1f ms (median of %d)\n",
              1e3 * quarn_bench::median(one), 1e3 * quarn_bench::median(per), rounds);
  if (rounds > 0)
    std::printf("saved: %.1f MB, read back (checked, read in place): %.1f ms\n",
                static_cast<double>(file_bytes) / 1048576.0, 1e3 * quarn_bench::median(reload));
  std::printf("weight per phrase: peak resident growth %.1f MB, the set's heap %.1f MB\n",
              static_cast<double>(after - before) / 1024.0, static_cast<double>(kept) / 1048576.0);
  return 0;
}

int decode(std::size_t n, int rounds, int frames) {
  std::printf("| vocabulary | model | beam | none ms | %zu phrases ms | ratio |\n|---|---|---:|---:|---:|---:|\n", n);
  for (const bool marker : {false, true}) {
    const quarn_bench::Vocabulary vocab =
        marker ? quarn_bench::marker_vocabulary() : quarn_bench::char_vocabulary();
    const quarn_bench::Workload w = quarn_bench::make_workload(vocab, frames, 7);
    const std::vector<std::string> phrases = generated_phrases(w, n, 7);
    const quarn::HotwordScorer set(phrases, generated_weights(n, 7));
    const quarn::HotwordScorer none(std::vector<std::string>(), 0.0);
    for (const char* model : {"", "bible_3gram.arpa.gz"}) {
      std::unique_ptr<quarn::Decoder> decoder = quarn_bench::make_decoder(vocab, model);
      for (const int beam : {1, 16, 64}) {
        quarn::DecodeOptions options;
        options.beam_width = beam;
        options.beam_threshold = -50.0;
        options.token_threshold = -10.0;
        auto timed = [&](const quarn::HotwordScorer& s) {
          const double t = cpu_seconds();
          const auto out = decoder->decode_with_hotwords(w.logits.data(), w.n_frames, s, options);
          const double spent = cpu_seconds() - t;
          if (out.empty()) std::abort();
          return spent;
        };
        const quarn_bench::AlternatingTimes t = quarn_bench::time_alternating(
            rounds, [&] { return timed(none); }, [&] { return timed(set); });
        std::printf("| %s | %s | %d | %.2f | %.2f | %.2f |\n", marker ? "marker" : "char",
                    *model ? "3-gram" : "none", beam, 1e3 * quarn_bench::median(t.first),
                    1e3 * quarn_bench::median(t.second), quarn_bench::median(t.ratios));
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

// One decode (character vocabulary, no model, beam 16, 2000 frames) with
// the N-phrase set or none, for callgrind's instruction counts; repeated
// `repeats` times after the first two for a sampling profiler.
int once(std::size_t n, bool with_set, int repeats) {
  const quarn_bench::Vocabulary vocab = quarn_bench::char_vocabulary();
  const quarn_bench::Workload w = quarn_bench::make_workload(vocab, 2000, 7);
  const quarn::HotwordScorer set(with_set ? generated_phrases(w, n, 7) : std::vector<std::string>(),
                                 generated_weights(with_set ? n : 0, 7));
  std::unique_ptr<quarn::Decoder> decoder = quarn_bench::make_decoder(vocab, "");
  quarn::DecodeOptions options;
  options.beam_width = 16;
  options.beam_threshold = -50.0;
  options.token_threshold = -10.0;
  // Twice: the first decode also pays for the allocator's first reuse of
  // what building the workload and the set freed.
  std::vector<double> spent;
  for (int round = 0; round < 2 + repeats; ++round) {
    const double t = cpu_seconds();
    const auto out = decoder->decode_with_hotwords(w.logits.data(), w.n_frames, set, options);
    if (round >= 2) spent.push_back(cpu_seconds() - t);
    if (round < 2) std::printf("%s\n", out.empty() ? "" : out[0].text.substr(0, 60).c_str());
  }
  if (!spent.empty()) std::printf("median decode: %.3f ms CPU\n", 1e3 * quarn_bench::median(spent));
  return 0;
}

int save(std::size_t n, const char* path) {
  const quarn_bench::Workload w =
      quarn_bench::make_workload(quarn_bench::char_vocabulary(), 200, 7);
  const quarn::HotwordScorer s(generated_phrases(w, n, 7), generated_weights(n, 7));
  const std::string bytes = s.to_bytes(0);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::printf("saved %zu bytes to %s\n", bytes.size(), path);
  return 0;
}

// The kB figures of /proc/self/smaps_rollup named in `keys`.
std::vector<long> rollup(const std::vector<std::string>& keys) {
  std::ifstream in("/proc/self/smaps_rollup");
  std::vector<long> out(keys.size(), -1);
  std::string line;
  while (std::getline(in, line))
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (line.rfind(keys[k] + ":", 0) == 0) out[k] = std::strtol(line.c_str() + keys[k].size() + 1, nullptr, 10);
  return out;
}

int load(const char* path, int hold_seconds) {
  // A file just written has dirty pages in the page cache: they count as
  // Private_Dirty or Shared_Dirty of a mapping until written back, though
  // no process owns them; Anonymous is the process's own memory.
  const std::vector<std::string> keys = {"Rss", "Pss", "Shared_Clean", "Shared_Dirty",
                                         "Private_Clean", "Private_Dirty", "Anonymous"};
  const std::vector<long> before = rollup(keys);
  char err[512] = "";
  int code = 0;
  const double t = cpu_seconds();
  quarn_hotwords* set = quarn_hotwords_load(nullptr, path, &code, err, sizeof err);
  const double spent = cpu_seconds() - t;
  if (set == nullptr) {
    std::fprintf(stderr, "%s\n", err);
    return 1;
  }
  const std::vector<long> after = rollup(keys);
  std::printf("pid %d, load %.1f ms CPU; process kB after load (growth):", static_cast<int>(getpid()),
              1e3 * spent);
  for (std::size_t k = 0; k < keys.size(); ++k)
    std::printf(" %s %ld (%+ld)", keys[k].c_str(), after[k], after[k] - before[k]);
  std::printf("\n");
  // The mapping's own entry in /proc/self/smaps.
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  std::ostringstream mapping;
  while (std::getline(in, line)) {
    // Each mapping begins with a line of its addresses, whose first word
    // does not end in ':' as the figures' names do.
    const std::string first = line.substr(0, line.find(' '));
    const bool header = first.empty() || first.back() != ':';
    if (header) inside = line.find(path) != std::string::npos;
    if (!inside) continue;
    for (const std::string& k : keys)
      if (line.rfind(k + ":", 0) == 0) mapping << " " << k << " " << std::strtol(line.c_str() + k.size() + 1, nullptr, 10);
  }
  std::printf("file mapping kB:%s\n", mapping.str().c_str());
  std::fflush(stdout);
  if (hold_seconds > 0) sleep(static_cast<unsigned>(hold_seconds));
  quarn_hotwords_free(set);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "compile") == 0)
    return compile(std::strtoul(argv[2], nullptr, 10), argc > 3 ? std::atoi(argv[3]) : 5);
  if (argc >= 3 && std::strcmp(argv[1], "decode") == 0)
    return decode(std::strtoul(argv[2], nullptr, 10), argc > 3 ? std::atoi(argv[3]) : 11,
                  argc > 4 ? std::atoi(argv[4]) : 2000);
  if (argc >= 4 && std::strcmp(argv[1], "once") == 0)
    return once(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]) != 0,
                argc > 4 ? std::atoi(argv[4]) : 0);
  if (argc >= 4 && std::strcmp(argv[1], "save") == 0)
    return save(std::strtoul(argv[2], nullptr, 10), argv[3]);
  if (argc >= 3 && std::strcmp(argv[1], "load") == 0)
    return load(argv[2], argc > 3 ? std::atoi(argv[3]) : 0);
  std::fprintf(stderr,
               "usage: hotword_scale_bench compile N [rounds] | decode N [rounds [frames]] |"
               " once N 0|1 [repeats] | save N FILE | load FILE [seconds]\n");
  return 2;
}
