// The wav2vec2 emission of the shared data, read for the benchmarks that
// decode real speech through the C interface; the data directory is
// QUARN_TEST_DATA, else the shared data beside the repository.
#ifndef QUARN_BENCH_WAV2VEC2_EMISSION_H_
#define QUARN_BENCH_WAV2VEC2_EMISSION_H_

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifndef QUARN_SHARED_DATA
#define QUARN_SHARED_DATA "../shared/data"
#endif

namespace quarn_bench {

inline std::string data(const std::string& relative) {
  const char* root = std::getenv("QUARN_TEST_DATA");
  return std::string(root != nullptr ? root : QUARN_SHARED_DATA) + "/" + relative;
}

struct Emission {
  std::vector<std::string> labels;  // one per column, as the file spells them
  std::vector<float> logits;        // frames x columns
  int frames = 0;
  int columns = 0;
};

// Exits with a message when the files cannot be read.
inline Emission wav2vec2() {
  const std::string base = data("emissions/wav2vec2-librispeech/121-121726-0000");
  Emission e;
  std::ifstream shape(base + ".shape");
  shape >> e.frames >> e.columns;
  std::ifstream labels(base + ".labels");
  for (std::string line; std::getline(labels, line);) e.labels.push_back(line);
  e.labels.resize(static_cast<std::size_t>(e.columns));
  e.logits.resize(static_cast<std::size_t>(e.frames) * static_cast<std::size_t>(e.columns));
  std::ifstream f32(base + ".f32", std::ios::binary);
  f32.read(reinterpret_cast<char*>(e.logits.data()),
           static_cast<std::streamsize>(e.logits.size() * sizeof(float)));
  if (!f32 || e.frames <= 0) {
    std::fprintf(stderr, "cannot read %s\n", base.c_str());
    std::exit(2);
  }
  return e;
}

}  // namespace quarn_bench

#endif  // QUARN_BENCH_WAV2VEC2_EMISSION_H_
