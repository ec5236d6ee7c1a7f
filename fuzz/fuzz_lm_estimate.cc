// Model estimation (quarn-lm estimate) on any corpus and options: raw bytes
// (long lines, odd whitespace, NUL, control bytes) or text spelled from a
// few words and every separator, so that n-grams repeat and discounts can
// be computed.  Every estimate must be a proper model (check_model: each context's probabilities sum to one,
// back-offs consistent); every estimate must write out; every refusal must
// say why.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lm_estimate/lm_estimate.h"

namespace {

namespace est = quarn::lm_estimate;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "property violated: %s\n", what.c_str());
  std::abort();
}

const char* const kWords[] = {"a", "b", "the", "of", "x\vy", "\xc3\xa9t\xc3\xa9",
                              "<s>", "</s>", "<unk>", "z"};
// The fifth separator is NUL, added separately.
const char* const kSeparators[] = {" ", "\t", "\n", "\r\n", "", "  ", "\n\n", " \n"};

std::string spelled_corpus(FuzzedDataProvider& in) {
  std::string text;
  const std::string nul("\0", 1);
  while (in.remaining_bytes() > 0) {
    uint8_t b = in.ConsumeIntegral<uint8_t>();
    if (b < 160) {
      text += kWords[b % 10];
    } else {
      int s = b % 8;
      text += s == 4 ? nul : std::string(kSeparators[s]);
    }
    if (b & 1) text += ' ';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  est::EstimateOptions o;
  o.order = in.ConsumeIntegralInRange<int>(0, 7);  // 0 and 7 are refused
  const int thresholds = in.ConsumeIntegralInRange<int>(0, 7);
  uint64_t t = 0;
  for (int i = 0; i < thresholds; ++i) {
    // Now and then a decreasing threshold, which is refused.
    t = in.ConsumeIntegralInRange<int>(0, 20) == 0 ? t - (t > 0) : t + in.ConsumeIntegralInRange<int>(0, 2);
    o.prune.push_back(t);
  }
  o.discount_fallback = in.ConsumeBool();
  if (o.discount_fallback && in.ConsumeBool()) {
    for (int j = 0; j < 3; ++j) {
      // Mostly in range (0, j + 1], sometimes outside (refused).
      o.fallback[j] = (j + 1) * in.ConsumeIntegralInRange<int>(1, 270) / 256.0f;
    }
  }
  o.interpolate_unigrams = in.ConsumeBool();
  o.skip_symbols = in.ConsumeBool();
  o.limit_vocab = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  if (o.limit_vocab) {
    const uint8_t mask = in.ConsumeIntegral<uint8_t>();
    for (int i = 0; i < 8; ++i) {
      if (mask & (1u << i)) o.limit_vocab_text += std::string(kWords[i]) + "\n";
    }
  }
  const std::string text = in.ConsumeBool() ? in.ConsumeRemainingBytesAsString()
                                            : spelled_corpus(in);
  est::Model model;
  try {
    model = est::estimate(text, o);
  } catch (const est::EstimateError& e) {
    if (e.what()[0] == '\0') fail("a refusal without a message");
    return 0;
  }
  const std::string problem = est::check_model(model, 1e-3);
  if (!problem.empty()) fail(problem);
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return 0;
  if (!est::write_arpa(model, f)) fail("writing the ARPA text failed");
  std::fclose(f);
  return 0;
}
