// The n-gram engine's load time, peak resident memory and scoring rate on
// the Bible models of the shared data.
//
// Load: Model::load of the gzip file as shipped, and of an uncompressed copy
// made once under /tmp.  Memory: peak resident set (VmHWM) of a fresh
// process that only loads the model, so nothing else this program holds is
// counted; "tables_MB" is what the model's tables take.  Scoring: every
// sentence of sentences_corpus.txt from the begin-of-sentence state with
// </s> at the end, by word id, with the vocabulary lookup, and through the
// adapter the decoder calls.
//
// Run: build with -DQUARN_BUILD_BENCH=ON, then
//   ./bench/lm_engine_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true   (one line)
// and read the medians.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "language_model/language_model.h"
#include "ngram/ngram.h"

namespace {

using quarn::ngram::Model;
using quarn::ngram::State;
using quarn::ngram::WordIndex;

const char kLoadOnly[] = "--load-only";

std::string data_path(const std::string& relative) {
  return std::string(QUARN_SHARED_DATA) + "/" + relative;
}

// An uncompressed copy of lm/<name>.arpa.gz under /tmp, made once.
std::string plain_copy(const std::string& name) {
  std::string dir = "/tmp/quarn_lm_bench";
  std::string path = dir + "/" + name + ".arpa";
  if (access(path.c_str(), R_OK) == 0) return path;
  ::mkdir(dir.c_str(), 0755);
  gzFile in = gzopen(data_path("lm/" + name + ".arpa.gz").c_str(), "rb");
  if (in == nullptr) return "";
  std::string partial = path + ".partial";
  std::FILE* out = std::fopen(partial.c_str(), "wb");
  std::vector<char> buf(1 << 20);
  int got;
  while ((got = gzread(in, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
    std::fwrite(buf.data(), 1, static_cast<std::size_t>(got), out);
  }
  gzclose(in);
  std::fclose(out);
  std::rename(partial.c_str(), path.c_str());
  return path;
}

long peak_rss_kb_of_self() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Child mode: load one model, print "peak_kb seconds", exit.
int load_only(const char* path) {
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Model> model = Model::load(path);
  double seconds = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  std::printf("%ld %.6f\n", peak_rss_kb_of_self(), seconds);
  return 0;
}

// Peak resident memory, in MB, of a fresh process loading `path`.
double peak_rss_mb_of_load(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execl("/proc/self/exe", "lm_engine_bench", kLoadOnly, path.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[128] = {0};
  ssize_t got = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got <= 0) return -1;
  return std::atof(buf) / 1024.0;
}

void BM_Load(benchmark::State& state, const std::string& name, bool gzip) {
  std::string path = gzip ? data_path("lm/" + name + ".arpa.gz") : plain_copy(name);
  std::size_t table_bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<Model> model = Model::load(path);
    table_bytes = model->memory_bytes();
    benchmark::DoNotOptimize(model.get());
  }
  state.counters["tables_MB"] = static_cast<double>(table_bytes) / (1 << 20);
  state.counters["peak_rss_MB"] = peak_rss_mb_of_load(path);
}

struct Corpus {
  std::vector<std::vector<std::string>> sentences;
  std::size_t words = 0;  // including one </s> per sentence
};

const Corpus& corpus() {
  static const Corpus* c = [] {
    auto* corpus = new Corpus;
    std::ifstream in(data_path("kenlm-scores/sentences_corpus.txt"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> words;
      std::istringstream split(line);
      std::string w;
      while (split >> w) words.push_back(w);
      corpus->words += words.size() + 1;
      corpus->sentences.push_back(std::move(words));
    }
    return corpus;
  }();
  return *c;
}

const Model& model_named(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Model>> models;
  auto it = models.find(name);
  if (it == models.end()) {
    it = models.emplace(name, Model::load(data_path("lm/" + name + ".arpa.gz")))
             .first;
  }
  return *it->second;
}

void BM_ScoreIds(benchmark::State& state, const std::string& name) {
  const Model& model = model_named(name);
  std::vector<std::vector<WordIndex>> ids;
  for (const auto& sentence : corpus().sentences) {
    std::vector<WordIndex> s;
    for (const std::string& w : sentence) s.push_back(model.index(w));
    s.push_back(model.end_sentence());
    ids.push_back(std::move(s));
  }
  float total = 0;
  for (auto _ : state) {
    State a, b;
    for (const auto& sentence : ids) {
      model.begin_sentence_state(&a);
      for (WordIndex w : sentence) {
        total += model.score(a, w, &b);
        a = b;
      }
    }
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus().words));
}

void BM_ScoreWithLookup(benchmark::State& state, const std::string& name) {
  const Model& model = model_named(name);
  float total = 0;
  for (auto _ : state) {
    State a, b;
    for (const auto& sentence : corpus().sentences) {
      model.begin_sentence_state(&a);
      for (const std::string& w : sentence) {
        total += model.score(a, model.index(w), &b);
        a = b;
      }
      total += model.score(a, model.end_sentence(), &b);
    }
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus().words));
}

// Through LanguageModel::score as the decoder calls it (no word list), the
// last word of each sentence with the end-of-sentence term.
void BM_AdapterScore(benchmark::State& state, const std::string& name) {
  quarn::LanguageModelOptions options;
  options.lm_weight = 0.5;
  options.word_bonus = 1.0;
  options.unknown_word_score = -10.0;
  quarn::LanguageModel lm(data_path("lm/" + name + ".arpa.gz"), {}, false,
                          options);
  double total = 0;
  std::size_t words = 0;
  for (const auto& sentence : corpus().sentences) words += sentence.size();
  for (auto _ : state) {
    for (const auto& sentence : corpus().sentences) {
      quarn::LmState a = lm.start_state(), b;
      for (std::size_t i = 0; i < sentence.size(); ++i) {
        total += lm.score(a, sentence[i], i + 1 == sentence.size(), &b);
        a = b;
      }
    }
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(words));
}

void register_all() {
  for (const char* name : {"bible_3gram", "bible_5gram"}) {
    std::string n = name;
    benchmark::RegisterBenchmark(("BM_Load/" + n + ".arpa.gz").c_str(),
                                 [n](benchmark::State& s) { BM_Load(s, n, true); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark(("BM_Load/" + n + ".arpa").c_str(),
                                 [n](benchmark::State& s) { BM_Load(s, n, false); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  for (const char* name : {"bible_3gram", "bible_5gram"}) {
    std::string n = name;
    benchmark::RegisterBenchmark(("BM_ScoreIds/" + n).c_str(),
                                 [n](benchmark::State& s) { BM_ScoreIds(s, n); });
    benchmark::RegisterBenchmark(("BM_ScoreWithLookup/" + n).c_str(),
                                 [n](benchmark::State& s) { BM_ScoreWithLookup(s, n); });
    benchmark::RegisterBenchmark(("BM_AdapterScore/" + n).c_str(),
                                 [n](benchmark::State& s) { BM_AdapterScore(s, n); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kLoadOnly) == 0) return load_only(argv[2]);
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
