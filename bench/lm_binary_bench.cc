// The three forms of one model side by side: ARPA text (gzip as shipped),
// KenLM's probing binary and its trie binary, for the Bible 3-gram and
// 5-gram.  Per form: load time, peak resident memory of a fresh process
// that only loads it (and the resident memory the load left), and the
// scoring rate over sentences_corpus.txt by word id, with the word lookup,
// and by id in batches (16 sentences side by side); binaries both mapped and
// read whole ("-read"), and the trie also quantized to 8 bits ("trie-q8b8",
// scored mapped).  The 5-gram binaries are not in the shared data; they are
// written under /tmp by the library's own writer, once.
//
// Run: build with -DQUARN_BUILD_BENCH=ON, then
//   ./bench/lm_binary_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// and read the medians.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "model_tools/model_file.h"
#include "ngram/ngram.h"

namespace {

using quarn::ngram::LoadMethod;
using quarn::ngram::Model;
using quarn::ngram::State;
using quarn::ngram::WordIndex;

const char kLoadOnly[] = "--load-only";

std::string data_path(const std::string& relative) {
  return std::string(QUARN_SHARED_DATA) + "/" + relative;
}

// The file of `model` ("bible_3gram") in `form` ("arpa", "probing", "trie",
// "trie-q8b8": quantized to 8 bits).
std::string model_file(const std::string& model, const std::string& form) {
  if (form == "arpa") return data_path("lm/" + model + ".arpa.gz");
  std::string shared = data_path("lm/kenlm-binary/" + model + "." + form + ".bin");
  if (access(shared.c_str(), R_OK) == 0) return shared;
  std::string dir = "/tmp/quarn_lm_binary_bench";
  std::string path = dir + "/" + model + "." + form + ".bin";
  if (access(path.c_str(), R_OK) == 0) return path;
  ::mkdir(dir.c_str(), 0755);
  quarn::BinaryModelOptions options;
  options.trie = form.compare(0, 4, "trie") == 0;
  if (form == "trie-q8b8") options.prob_bits = options.backoff_bits = 8;
  quarn::build_binary_model(data_path("lm/" + model + ".arpa.gz"), path + ".partial",
                            options, nullptr);
  std::rename((path + ".partial").c_str(), path.c_str());
  return path;
}

long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  }
  return -1;
}

// Child mode: load one model, print "peak_kb rss_growth_kb seconds", exit.
int load_only(const char* path, const char* method) {
  long before = status_kb("VmRSS:");
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Model> model =
      Model::load(path, std::strcmp(method, "read") == 0 ? LoadMethod::kRead : LoadMethod::kMap);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld %ld %.6f\n", status_kb("VmHWM:"), status_kb("VmRSS:") - before, seconds);
  return 0;
}

struct ChildLoad {
  double peak_mb = -1, rss_growth_mb = -1;
};

ChildLoad load_in_child(const std::string& path, const char* method) {
  ChildLoad out;
  int fds[2];
  if (pipe(fds) != 0) return out;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execl("/proc/self/exe", "lm_binary_bench", kLoadOnly, path.c_str(), method,
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[128] = {0};
  ssize_t got = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got <= 0) return out;
  long peak = 0, growth = 0;
  double seconds = 0;
  if (std::sscanf(buf, "%ld %ld %lf", &peak, &growth, &seconds) == 3) {
    out.peak_mb = peak / 1024.0;
    out.rss_growth_mb = growth / 1024.0;
  }
  return out;
}

void BM_Load(benchmark::State& state, const std::string& model, const std::string& form,
             const char* method) {
  std::string path = model_file(model, form);
  LoadMethod m = std::strcmp(method, "read") == 0 ? LoadMethod::kRead : LoadMethod::kMap;
  for (auto _ : state) {
    std::unique_ptr<Model> loaded = Model::load(path, m);
    benchmark::DoNotOptimize(loaded.get());
  }
  ChildLoad child = load_in_child(path, method);
  state.counters["peak_rss_MB"] = child.peak_mb;
  state.counters["rss_after_load_MB"] = child.rss_growth_mb;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    state.counters["file_MB"] = static_cast<double>(st.st_size) / (1 << 20);
  }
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

// `form` may end in "-read": the binary read whole instead of mapped.
const Model& loaded(const std::string& model, const std::string& form) {
  static std::map<std::string, std::unique_ptr<Model>> models;
  const std::string key = model + "." + form;
  auto it = models.find(key);
  if (it == models.end()) {
    const std::size_t suffix = form.size() >= 5 ? form.size() - 5 : 0;
    const bool read = form.compare(suffix, 5, "-read") == 0;
    const std::string file_form = read ? form.substr(0, suffix) : form;
    it = models.emplace(key, Model::load(model_file(model, file_form),
                                         read ? LoadMethod::kRead : LoadMethod::kMap))
             .first;
  }
  return *it->second;
}

// The corpus's sentences as the model's word ids, each closed by </s>.
std::vector<std::vector<WordIndex>> sentence_ids(const Model& m) {
  std::vector<std::vector<WordIndex>> ids;
  for (const auto& sentence : corpus().sentences) {
    std::vector<WordIndex> s;
    for (const std::string& w : sentence) s.push_back(m.index(w));
    s.push_back(m.end_sentence());
    ids.push_back(std::move(s));
  }
  return ids;
}

void BM_ScoreIds(benchmark::State& state, const std::string& model, const std::string& form) {
  const Model& m = loaded(model, form);
  const std::vector<std::vector<WordIndex>> ids = sentence_ids(m);
  float total = 0;
  for (auto _ : state) {
    State a, b;
    for (const auto& sentence : ids) {
      m.begin_sentence_state(&a);
      for (WordIndex w : sentence) {
        total += m.score(a, w, &b);
        a = b;
      }
    }
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus().words));
}

void BM_ScoreWithLookup(benchmark::State& state, const std::string& model,
                        const std::string& form) {
  const Model& m = loaded(model, form);
  float total = 0;
  for (auto _ : state) {
    State a, b;
    for (const auto& sentence : corpus().sentences) {
      m.begin_sentence_state(&a);
      for (const std::string& w : sentence) {
        total += m.score(a, m.index(w), &b);
        a = b;
      }
      total += m.score(a, m.end_sentence(), &b);
    }
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus().words));
}

// The sentences scored side by side, `lanes` at a time: each step scores
// the next word of every sentence of the group in one batch, as the decoder
// scores the words its beams complete on one frame.
void BM_ScoreIdsBatched(benchmark::State& state, const std::string& model,
                        const std::string& form, std::size_t lanes) {
  const Model& m = loaded(model, form);
  const std::vector<std::vector<WordIndex>> ids = sentence_ids(m);
  std::vector<State> a(lanes), b(lanes);
  std::vector<quarn::ngram::ScoreQuery> queries(lanes);
  std::vector<std::size_t> lane_of(lanes);
  float total = 0;
  for (auto _ : state) {
    for (std::size_t first = 0; first < ids.size(); first += lanes) {
      const std::size_t n = std::min(lanes, ids.size() - first);
      for (std::size_t i = 0; i < n; ++i) m.begin_sentence_state(&a[i]);
      for (std::size_t t = 0;; ++t) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
          if (t >= ids[first + i].size()) continue;
          queries[count] = {&a[i], &b[i], ids[first + i][t], 0.0f, 0};
          lane_of[count++] = i;
        }
        if (count == 0) break;
        m.score_batch(queries.data(), count);
        for (std::size_t q = 0; q < count; ++q) {
          total += queries[q].prob;
          a[lane_of[q]] = b[lane_of[q]];
        }
      }
    }
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus().words));
}

void register_all() {
  const char* models[] = {"bible_3gram", "bible_5gram"};
  const char* forms[] = {"arpa", "probing", "trie"};
  for (const char* model : models) {
    for (const char* form : forms) {
      std::string m = model, f = form;
      benchmark::RegisterBenchmark(("BM_Load/" + m + "." + f).c_str(),
                                   [m, f](benchmark::State& s) { BM_Load(s, m, f, "map"); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(f == "arpa" ? 1 : 20);
      if (f != "arpa") {
        benchmark::RegisterBenchmark(("BM_LoadEager/" + m + "." + f).c_str(),
                                     [m, f](benchmark::State& s) { BM_Load(s, m, f, "read"); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
      }
    }
  }
  const char* scored[] = {"arpa",         "probing",   "trie",
                          "probing-read", "trie-read", "trie-q8b8"};
  for (const char* model : models) {
    for (const char* form : scored) {
      std::string m = model, f = form;
      benchmark::RegisterBenchmark(("BM_ScoreIds/" + m + "." + f).c_str(),
                                   [m, f](benchmark::State& s) { BM_ScoreIds(s, m, f); });
      benchmark::RegisterBenchmark(("BM_ScoreWithLookup/" + m + "." + f).c_str(),
                                   [m, f](benchmark::State& s) { BM_ScoreWithLookup(s, m, f); });
      benchmark::RegisterBenchmark(("BM_ScoreIdsBatched16/" + m + "." + f).c_str(),
                                   [m, f](benchmark::State& s) {
                                     BM_ScoreIdsBatched(s, m, f, 16);
                                   });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kLoadOnly) == 0) return load_only(argv[2], argv[3]);
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
