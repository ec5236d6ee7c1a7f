// The binary model reader on mutated KenLM binary files (seeded with the
// small shared binaries of every form).  A file is either refused with a
// reason (no memory or descriptor left behind), or it loads, both mapped
// and read whole, and then every word id and a walk over word sequences
// score without reading outside the file (the sanitizers watch), with
// both loads giving the same bits, and a batch of the walk's pairs giving
// the bits of one call each.  Finally the C interface loads it too.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ngram/ngram.h"

namespace {

using quarn::ngram::LoadError;
using quarn::ngram::LoadMethod;
using quarn::ngram::Model;
using quarn::ngram::State;
using quarn::ngram::WordIndex;

std::unique_ptr<Model> load(const std::string& path, LoadMethod method, std::string* why) {
  try {
    return Model::load(path, method);
  } catch (const LoadError& e) {
    *why = e.what();
  }
  return nullptr;
}

bool same_bits(const State& a, const State& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quarn_fuzz::MemoryFile file("quarn-fuzz-binary");
  file.write(data, size);

  const int descriptors = quarn_fuzz::open_descriptors();
  std::string why_mapped, why_read;
  std::unique_ptr<Model> mapped = load(file.path(), LoadMethod::kMap, &why_mapped);
  std::unique_ptr<Model> read = load(file.path(), LoadMethod::kRead, &why_read);
  // Loading closes the file whether it succeeds or not.
  QUARN_FUZZ_CHECK(quarn_fuzz::open_descriptors() == descriptors);
  QUARN_FUZZ_CHECK((mapped == nullptr) == (read == nullptr));
  if (mapped == nullptr) {
    QUARN_FUZZ_CHECK(!why_mapped.empty());
    QUARN_FUZZ_CHECK(why_mapped == why_read);
    return 0;
  }
  QUARN_FUZZ_CHECK(mapped->order() >= 1 && mapped->order() <= quarn::ngram::kMaxOrder);

  // Every id (and some beyond), from the begin-of-sentence state, then a
  // walk that feeds each state into the next score.
  State start_a, start_b, a, b, next_a, next_b;
  mapped->begin_sentence_state(&start_a);
  read->begin_sentence_state(&start_b);
  QUARN_FUZZ_CHECK(same_bits(start_a, start_b));
  a = start_a;
  b = start_b;
  uint32_t walk = 1;
  // The walk's first pairs, scored again as one batch below.
  constexpr int kBatched = 40;
  State batch_in[kBatched], batch_out[kBatched], single_out[kBatched];
  quarn::ngram::ScoreQuery batch[kBatched];
  float single[kBatched];
  for (WordIndex w = 0; w < 600; ++w) {
    float x = mapped->score(start_a, w, &next_a);
    float y = read->score(start_b, w, &next_b);
    QUARN_FUZZ_CHECK(std::memcmp(&x, &y, sizeof x) == 0);
    QUARN_FUZZ_CHECK(same_bits(next_a, next_b));
    QUARN_FUZZ_CHECK(next_a.length < quarn::ngram::kMaxOrder);
    walk = walk * 1103515245u + 12345u;
    WordIndex v = (walk >> 16) % 300;
    int matched = 0;
    x = mapped->score(a, v, &next_a, &matched);
    y = read->score(b, v, &next_b);
    QUARN_FUZZ_CHECK(std::memcmp(&x, &y, sizeof x) == 0);
    QUARN_FUZZ_CHECK(matched >= 1 && matched <= mapped->order());
    if (w < kBatched) {
      batch_in[w] = a;
      batch[w] = {&batch_in[w], &batch_out[w], v, 0.0f, 0};
      single[w] = x;
      single_out[w] = next_a;
    }
    a = next_a;
    b = next_b;
  }
  // A batch walks the tables by other paths and must answer the same bits.
  mapped->score_batch(batch, kBatched);
  for (int i = 0; i < kBatched; ++i) {
    QUARN_FUZZ_CHECK(std::memcmp(&batch[i].prob, &single[i], sizeof(float)) == 0);
    QUARN_FUZZ_CHECK(same_bits(batch_out[i], single_out[i]));
  }
  QUARN_FUZZ_CHECK(mapped->index("<s>") == mapped->begin_sentence());
  mapped.reset();
  read.reset();

  // The C interface on the same file.
  const char* labels[] = {"", " ", "a", "b"};
  quarn_fuzz::ErrorBuffer err(quarn_fuzz::ErrorBuffer::kCapacity - 8);
  quarn_decoder* decoder = quarn_create_with_lm(labels, 4, file.path().c_str(), nullptr, 0,
                                                0.5, 1.0, -4.0, 1, err.data(), err.length());
  if (decoder != nullptr) quarn_free(decoder);
  QUARN_FUZZ_CHECK(quarn_fuzz::open_descriptors() == descriptors);
  return 0;
}
