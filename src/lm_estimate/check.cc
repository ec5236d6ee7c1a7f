// The invariants of an estimated model (see check_model in the header).
// Probabilities are summed in double from the printed floats, so the
// tolerance only has to cover float rounding.
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "lm_estimate/lm_estimate.h"

namespace quarn {
namespace lm_estimate {
namespace {

struct Key {
  uint32_t w[kMaxOrder];
  int n;
  bool operator==(const Key& o) const {
    return n == o.n && std::memcmp(w, o.w, sizeof(uint32_t) * n) == 0;
  }
};
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    uint64_t h = 1469598103934665603ULL;
    for (int i = 0; i < k.n; ++i) h = (h ^ k.w[i]) * 1099511628211ULL;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};
Key make_key(const uint32_t* w, int n) {
  Key k;
  k.n = n;
  std::memcpy(k.w, w, sizeof(uint32_t) * n);
  return k;
}

std::string describe(const Model& m, const uint32_t* w, int n) {
  std::string s = "\"";
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += std::string(m.vocab[w[i]]);
  }
  return s + "\"";
}

struct Entry {
  float prob, backoff;
  bool extended;
  double extension_mass;     // sum of the listed extensions' probabilities
  double backed_off_mass;    // their probabilities in the next shorter context
};
using Entries = std::unordered_map<Key, Entry, KeyHash>;

// Every entry of every order, checked for ids in range, numbers in range
// and no duplicate; the first fault, or "".
std::string list_entries(const Model& m, Entries* entries) {
  for (int k = 1; k <= m.order; ++k) {
    const OrderEntries& o = m.orders[k - 1];
    if (o.words.size() != o.log_prob.size() * k) return "bad word array";
    for (std::size_t i = 0; i < o.log_prob.size(); ++i) {
      const uint32_t* w = &o.words[i * k];
      for (int j = 0; j < k; ++j) {
        if (w[j] >= m.vocab.size()) return "word id out of range";
      }
      float b = k < m.order ? o.log_backoff[i] : 0.0f;
      // Zero (-inf) is possible for both: a count equal to its discount with
      // no interpolation mass above it; a context whose extensions all have
      // counts whose discount is 0 keeps no mass to back off with.
      if (std::isnan(o.log_prob[i]) || o.log_prob[i] > 0.0f || std::isnan(b) || b > 0.0f) {
        return "bad number for " + describe(m, w, k) + ": log10 p " +
               std::to_string(o.log_prob[i]) + ", back-off " + std::to_string(b);
      }
      if (!entries->emplace(make_key(w, k), Entry{o.log_prob[i], b, false, 0.0, 0.0}).second) {
        return "duplicate " + describe(m, w, k);
      }
    }
  }
  return "";
}

// P(w | context) through back-off, from the listed numbers.
double backed_off_prob(const Entries& entries, const uint32_t* w, int n) {
  double backoff = 0.0;
  for (int start = 0; start < n; ++start) {
    auto it = entries.find(make_key(w + start, n - start));
    if (it != entries.end()) return std::pow(10.0, backoff + it->second.prob);
    if (start < n - 1) {
      auto ctx = entries.find(make_key(w + start, n - 1 - start));
      if (ctx != entries.end()) backoff += ctx->second.backoff;
    }
  }
  return 0.0;
}

// Adds every n-gram's probability to its context's extension mass (the
// unigrams' but <s>'s to `unigram_mass`), checking that its prefix and
// suffix are listed; the first fault, or "".
std::string gather_masses(const Model& m, Entries* entries, double* unigram_mass) {
  for (int k = 1; k <= m.order; ++k) {
    const OrderEntries& o = m.orders[k - 1];
    for (std::size_t i = 0; i < o.log_prob.size(); ++i) {
      const uint32_t* w = &o.words[i * k];
      if (k == 1) {
        if (w[0] != 1) *unigram_mass += std::pow(10.0, o.log_prob[i]);
        continue;
      }
      auto prefix = entries->find(make_key(w, k - 1));
      if (prefix == entries->end()) return "no prefix of " + describe(m, w, k);
      if (entries->find(make_key(w + 1, k - 1)) == entries->end()) {
        return "no suffix of " + describe(m, w, k);
      }
      Entry& c = prefix->second;
      c.extended = true;
      c.extension_mass += std::pow(10.0, o.log_prob[i]);
      c.backed_off_mass += backed_off_prob(*entries, w + 1, k - 1);
    }
  }
  return "";
}

}  // namespace

std::string check_model(const Model& m, double tolerance) {
  Entries entries;
  std::string fault = list_entries(m, &entries);
  if (!fault.empty()) return fault;
  double unigram_mass = 0.0;
  fault = gather_masses(m, &entries, &unigram_mass);
  if (!fault.empty()) return fault;
  if (std::fabs(unigram_mass - 1.0) > tolerance) {
    return "unigram probabilities sum to " + std::to_string(unigram_mass);
  }
  for (int k = 1; k < m.order; ++k) {
    const OrderEntries& o = m.orders[k - 1];
    for (std::size_t i = 0; i < o.log_prob.size(); ++i) {
      const uint32_t* w = &o.words[i * k];
      const Entry& c = entries.find(make_key(w, k))->second;
      const uint32_t last = w[k - 1];
      if ((!c.extended || last == 0 || last == 2) && c.backoff != 0.0f) {
        return "back-off of " + describe(m, w, k) + " without extensions is not 0";
      }
      if (!c.extended) continue;
      double mass = c.extension_mass + std::pow(10.0, c.backoff) * (1.0 - c.backed_off_mass);
      if (std::fabs(mass - 1.0) > tolerance) {
        return "probabilities after " + describe(m, w, k) + " sum to " + std::to_string(mass);
      }
    }
  }
  return "";
}

}  // namespace lm_estimate
}  // namespace quarn
