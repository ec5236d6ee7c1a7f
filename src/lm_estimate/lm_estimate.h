// Estimation of modified Kneser-Ney n-gram models from text, giving the ARPA
// file KenLM's lmplz writes for the same corpus and options, byte for byte.
// This header is the subsystem's only door.  It is built into a static
// tooling library (quarn-lm and the tests link it), not into libquarn.so.
//
// The whole estimate is made in memory: the corpus is read at once, n-grams
// are counted in hash tables of distinct n-grams (memory grows with the
// number of distinct n-grams, not with the corpus length), and every later
// step works on sorted arrays of them.
#ifndef QUARN_LM_ESTIMATE_LM_ESTIMATE_H_
#define QUARN_LM_ESTIMATE_LM_ESTIMATE_H_

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {
namespace lm_estimate {

constexpr int kMaxOrder = 6;

// A refusal: bad options, a corpus the estimate cannot be made from.  The
// message is meant for the user as it is.
class EstimateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EstimateOptions {
  int order = 0;  // 1 to kMaxOrder
  // Pruning thresholds as given (one per order from unigrams up, the last
  // repeated for the remaining orders; empty: no pruning).  An n-gram whose
  // count is at most its order's threshold is left out.
  std::vector<uint64_t> prune;
  // Discounts for adjusted counts 1, 2 and 3+, used for the orders whose
  // closed-form discounts cannot be computed or are out of range; without
  // them such orders are refused.
  bool discount_fallback = false;
  float fallback[3] = {0.5f, 1.0f, 1.5f};
  // Interpolate unigrams with the uniform distribution (lmplz's default);
  // when false the interpolation mass goes to <unk>.
  bool interpolate_unigrams = true;
  // <s>, </s> and <unk> in the text are read as spaces instead of refused.
  bool skip_symbols = false;
  // Whitespace-separated words; n-grams with any other word are pruned.
  // Empty: no such limit.
  std::string limit_vocab_text;
  bool limit_vocab = false;
};

// Checks the options alone (order range, thresholds).  Throws EstimateError.
void check_options(const EstimateOptions& options);

// One order of the estimated model, entries in the order the ARPA file lists
// them.
struct OrderEntries {
  std::vector<uint32_t> words;     // `order` word ids per entry
  std::vector<float> log_prob;     // log10
  std::vector<float> log_backoff;  // log10; empty for the highest order
};

struct Model {
  int order = 0;
  std::vector<std::string> vocab;       // word of each id
  std::vector<OrderEntries> orders;     // orders[n - 1]
  std::vector<std::string> warnings;    // for the user, one line each
};

// Estimates a model of `text` (the whole corpus: one sentence a line, words
// separated by space, tab, carriage return or NUL).  Throws EstimateError
// on a refusal.
Model estimate(std::string_view text, const EstimateOptions& options);

// Checks what every estimate must satisfy, for the tests and the fuzz
// target: each n-gram's prefix and suffix are in the model; an n-gram with
// no extension (and every one ending in </s> or <unk>) has back-off 0; log
// probabilities and back-offs are at most 0 (-inf allowed: lmplz's
// arithmetic gives it when a discount is 0 or equals its count); and the
// probabilities of every context in the model, the empty one included, sum
// to one over the vocabulary but <s> (backing off where an n-gram is
// absent) within `tolerance`.  Returns "" or the first violation.
std::string check_model(const Model& model, double tolerance);

// Writes `model` as ARPA text to `out`.  Returns false when writing failed.
bool write_arpa(const Model& model, std::FILE* out);

}  // namespace lm_estimate
}  // namespace quarn

#endif  // QUARN_LM_ESTIMATE_LM_ESTIMATE_H_
