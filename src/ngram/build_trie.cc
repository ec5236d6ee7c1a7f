// The trie form: the n-grams read and sorted per order, the suffixes the
// model lacks found and given their backed-off probabilities, then every
// entry written in trie order into bit-packed levels.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ngram/binary_build.h"
#include "ngram/bytes.h"
#include "ngram/kenlm_format.h"
#include "ngram/quantize.h"
#include "ngram/trie_records.h"

namespace quarn {
namespace ngram {
namespace {

// An n-gram the model lacks but the trie needs (the suffix of a listed
// one).  `prob` starts as the probability of its longest listed suffix, of
// order `basis_order`, and is then completed with back-offs.
struct Blank {
  int order;
  int basis_order;
  WordIndex words[kMaxOrder];
  float prob;
  float backoff;
};

class TrieBuilder {
 public:
  TrieBuilder(const std::string& arpa, const BinaryBuildOptions& options,
              const BuildProgress& progress)
      : in_(arpa, progress), options_(options), progress_(progress) {}

  BinaryImage build() {
    std::vector<uint64_t> counts = in_.counts();
    order_ = static_cast<int>(counts.size());
    read_unigrams(counts[0]);
    records_.resize(static_cast<std::size_t>(order_ + 1));
    for (int n = 2; n <= order_; ++n) {
      read_order(n, counts[static_cast<std::size_t>(n - 1)]);
    }
    mark_contexts();
    if (progress_) progress_("Finding missing suffixes", 0.0);
    traverse(true);
    resolve_blanks();
    lay_out();
    if (options_.prob_bits != 0) quantize();
    if (progress_) progress_("Writing trie", 0.0);
    write_levels();
    image_.words = std::move(words_);
    return std::move(image_);
  }

 private:
  // The parameters and layout of the file, its header and vocabulary.
  void lay_out() {
    p_.order = order_;
    p_.counts.assign(static_cast<std::size_t>(order_), 0);
    p_.counts[0] = unigram_count_;
    for (int n = 2; n <= order_; ++n) {
      p_.counts[static_cast<std::size_t>(n - 1)] =
          records_[static_cast<std::size_t>(n)].size() + blanks_per_order_[static_cast<std::size_t>(n)];
    }
    const bool quantized = options_.prob_bits != 0;
    p_.type = static_cast<kenlm::ModelType>(kenlm::kTrie + (quantized ? 1 : 0) +
                                            (options_.array_pointers ? 2 : 0));
    p_.search_version = 1;
    p_.prob_bits = options_.prob_bits;
    p_.backoff_bits = options_.backoff_bits;
    p_.pointer_bits = options_.pointer_bits;
    std::string why;
    if (!kenlm::compute_layout(p_, &l_, &why)) throw LoadError(why);
    image_.tables.assign(l_.words, 0);
    std::vector<unsigned char> header = kenlm::header_bytes(p_);
    std::memcpy(image_.tables.data(), header.data(), header.size());
    // Vocabulary: the number of hashes, then the hashes in order.
    store_u64(at(l_.vocabulary), hashes_.size());
    for (std::size_t i = 0; i < hashes_.size(); ++i) {
      store_u64(at(l_.vocabulary + 8 + 8 * i), hashes_[i]);
    }
  }

  unsigned char* at(uint64_t offset) { return &image_.tables[offset]; }

  void read_unigrams(uint64_t count) {
    in_.section(1);
    struct Word {
      uint64_t hash;
      std::string text;
      float prob, backoff;
    };
    std::vector<Word> words;
    words.reserve(static_cast<std::size_t>(count));
    float unknown_prob = 0.0f, unknown_backoff = 0.0f;
    for (uint64_t i = 0; i < count; ++i) {
      ArpaLine line;
      in_.read(1, &line);
      uint64_t h = kenlm::hash_word(line.words[0].data(), line.words[0].size());
      if (is_unknown_word(line.words[0])) {
        saw_unknown_ = true;
        unknown_prob = line.prob;
        unknown_backoff = line.backoff;
        continue;
      }
      words.push_back(Word{h, std::string(line.words[0]), line.prob, line.backoff});
    }
    std::stable_sort(words.begin(), words.end(),
                     [](const Word& a, const Word& b) { return a.hash < b.hash; });
    unigram_count_ = count + (saw_unknown_ ? 0 : 1);
    uni_prob_.assign(static_cast<std::size_t>(unigram_count_), 0.0f);
    uni_backoff_.assign(static_cast<std::size_t>(unigram_count_), 0.0f);
    uni_prob_[0] = unknown_prob;
    uni_backoff_[0] = unknown_backoff;
    words_.assign("<unk>", 6);
    hashes_.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      hashes_.push_back(words[i].hash);
      uni_prob_[i + 1] = words[i].prob;
      uni_backoff_[i + 1] = words[i].backoff;
      words_ += words[i].text;
      words_.push_back('\0');
    }
  }

  WordIndex lookup(std::string_view word) const {
    uint64_t h = kenlm::hash_word(word.data(), word.size());
    auto it = std::lower_bound(hashes_.begin(), hashes_.end(), h);
    if (it == hashes_.end() || *it != h) return 0;
    return static_cast<WordIndex>(it - hashes_.begin() + 1);
  }

  void read_order(int n, uint64_t count) {
    in_.section(n);
    Records& r = records_[static_cast<std::size_t>(n)];
    r.order = n;
    if (count > UINT32_MAX) {
      throw LoadError("the model has more " + std::to_string(n) +
                      "-grams than the trie writer handles (4294967295)");
    }
    const std::size_t width = static_cast<std::size_t>(n);
    std::vector<WordIndex>& words = r.words;
    words.reserve(static_cast<std::size_t>(count) * width);
    r.prob.reserve(static_cast<std::size_t>(count));
    if (n < order_) r.backoff.reserve(static_cast<std::size_t>(count));
    for (uint64_t c = 0; c < count; ++c) {
      ArpaLine line;
      in_.read(n, &line);
      for (int k = 0; k < n; ++k) {
        std::string_view w = line.words[n - 1 - k];
        WordIndex id = lookup(w);
        if (id == 0 && !is_unknown_word(w)) {
          in_.fail("the word " + quote(w) + " is not among the 1-grams");
        }
        words.push_back(id);
      }
      r.prob.push_back(line.prob);
      if (n < order_) r.backoff.push_back(line.backoff);
    }
    r.sort();
  }

  // Marks every n-gram that is the context of a longer one; a context that
  // is not listed makes the model unwritable as a trie.
  void mark_contexts() {
    uni_is_context_.assign(static_cast<std::size_t>(unigram_count_), 0);
    for (int n = 2; n <= order_; ++n) {
      const Records& r = records_[static_cast<std::size_t>(n)];
      for (std::size_t i = 0; i < r.size(); ++i) {
        const WordIndex* context = r.at(i) + 1;
        if (n == 2) {
          uni_is_context_[context[0]] = 1;
          continue;
        }
        Records& lower = records_[static_cast<std::size_t>(n - 1)];
        std::size_t at = lower.find(context);
        if (at == lower.size()) {
          throw LoadError("the context of a " + std::to_string(n) +
                          "-gram is not among the " + std::to_string(n - 1) + "-grams");
        }
        lower.is_context[at] = 1;
      }
    }
  }

  // Visits every unigram and n-gram in trie order (each n-gram after its
  // suffix of one word less, siblings by id), finding in the first pass the
  // suffixes the model lacks and writing the entries in the second.
  void traverse(bool finding) {
    std::size_t cursor[kMaxOrder + 1] = {};
    std::size_t blank_cursor = 0;
    WordIndex path[kMaxOrder] = {};
    int path_length = 0;
    float basis[kMaxOrder];
    bool basis_blank[kMaxOrder] = {};
    for (uint64_t u = 0;;) {
      const WordIndex unigram_word = static_cast<WordIndex>(u);
      const WordIndex* best_words = nullptr;
      const int n = next_in_trie_order(cursor, u, &unigram_word, &best_words);
      if (n == 0) break;
      float prob = n == 1 ? uni_prob_[u] : records_[static_cast<std::size_t>(n)].prob[cursor[n]];

      // Walk the path; insert the missing ancestors (order 2 and up).
      basis[n - 1] = prob;
      basis_blank[n - 1] = false;
      int same = 0;
      int overlap = std::min(n - 1, path_length);
      while (same < overlap && path[same] == best_words[same]) ++same;
      if (same != n - 1) {
        if (same == 0) throw LoadError("a word used as context is missing from the 1-grams");
        int lower = same - 1;  // index of the deepest usable probability
        while (basis_blank[lower]) --lower;
        for (int b = same + 1; b < n; ++b) {
          if (finding) {
            Blank blank;
            blank.order = b;
            std::memcpy(blank.words, best_words, sizeof(WordIndex) * static_cast<std::size_t>(b));
            blank.prob = basis[lower];
            blank.basis_order = lower + 1;
            blank.backoff = -0.0f;
            blanks_.push_back(blank);
          } else {
            const Blank& blank = blanks_[blank_cursor++];
            write_middle(b, best_words[b - 1], blank.prob, blank.backoff);
          }
          path[b - 1] = best_words[b - 1];
          basis_blank[b - 1] = true;
        }
      }
      path[n - 1] = best_words[n - 1];
      path_length = n;

      if (n == 1) {
        if (!finding) unigram_next_[u] = inserted_[2];  // its children start here
        ++u;
      } else {
        if (!finding) {
          const Records& r = records_[static_cast<std::size_t>(n)];
          if (n == order_) {
            write_longest(best_words[n - 1], r.prob[cursor[n]]);
          } else {
            float b = r.backoff[cursor[n]];
            if (r.is_context[cursor[n]]) set_extension(&b);
            write_middle(n, best_words[n - 1], r.prob[cursor[n]], b);
          }
        }
        ++cursor[n];
      }
    }
  }

  // The order of the smallest sequence not yet visited, unigram u (spelled
  // by `unigram_word`) or some order's record at its cursor, and its words;
  // 0 when every one has been visited.
  int next_in_trie_order(const std::size_t* cursor, uint64_t u, const WordIndex* unigram_word,
                         const WordIndex** words) const {
    int best = 0;
    if (u < unigram_count_) {
      best = 1;
      *words = unigram_word;
    }
    for (int n = 2; n <= order_; ++n) {
      const Records& r = records_[static_cast<std::size_t>(n)];
      std::size_t c = cursor[n];
      if (c == r.size()) continue;
      const WordIndex* w = r.at(c);
      if (best == 0 || before(w, n, *words, best)) {
        best = n;
        *words = w;
      }
    }
    return best;
  }

  // Trie order: a before b when a's words compare lower, a prefix first.
  static bool before(const WordIndex* a, int na, const WordIndex* b, int nb) {
    int n = na < nb ? na : nb;
    for (int k = 0; k < n; ++k) {
      if (a[k] != b[k]) return a[k] < b[k];
    }
    return na < nb;
  }

  // Gives each missing n-gram its probability: the basis probability plus
  // the back-offs of its contexts from the basis order up, marking those
  // contexts extended.
  void resolve_blanks() {
    blanks_per_order_.assign(static_cast<std::size_t>(order_ + 1), 0);
    std::vector<std::vector<WordIndex>> extends_right(static_cast<std::size_t>(order_ + 1));
    for (Blank& blank : blanks_) {
      ++blanks_per_order_[static_cast<std::size_t>(blank.order)];
      const int lower = blank.basis_order;
      float prob = blank.prob;
      for (int i = lower; i < blank.order; ++i) {
        const WordIndex* context = blank.words + 1;
        if (i == 1) {
          set_extension(&uni_backoff_[context[0]]);
          prob += uni_backoff_[context[0]];
          continue;
        }
        Records& r = records_[static_cast<std::size_t>(i)];
        std::size_t at = r.find(context);
        if (at == r.size()) {
          extends_right[static_cast<std::size_t>(i)].insert(
              extends_right[static_cast<std::size_t>(i)].end(), context, context + i);
          continue;
        }
        if (!has_extension(r.backoff[at])) {
          r.backoff[at] = 0.0f;
        } else {
          prob += r.backoff[at];
        }
      }
      blank.prob = prob;
    }
    for (Blank& blank : blanks_) {
      blank.backoff = -0.0f;
      if (blank.order == order_ - 1) continue;
      const std::vector<WordIndex>& marks = extends_right[static_cast<std::size_t>(blank.order)];
      for (std::size_t k = 0; k < marks.size(); k += static_cast<std::size_t>(blank.order)) {
        if (Records::compare(&marks[k], blank.words, blank.order) == 0) {
          blank.backoff = 0.0f;
          break;
        }
      }
    }
    for (std::size_t u = 0; u < uni_is_context_.size(); ++u) {
      if (uni_is_context_[u]) set_extension(&uni_backoff_[u]);
    }
    if (!saw_unknown_) {
      uni_prob_[0] = -100.0f;
      uni_backoff_[0] = 0.0f;
    }
  }

  // Trains the bins of every order (the missing n-grams' probabilities
  // included) and writes the options and tables.
  void quantize() {
    quantizer_.reset(new Quantizer(order_, p_.prob_bits, p_.backoff_bits));
    for (int n = 2; n <= order_; ++n) {
      const Records& r = records_[static_cast<std::size_t>(n)];
      std::vector<float> probs;
      for (const Blank& b : blanks_) {
        if (b.order == n) probs.push_back(b.prob);
      }
      probs.insert(probs.end(), r.prob.begin(), r.prob.end());
      quantizer_->train(n, std::move(probs), r.backoff);
    }
    kenlm::encode_quant_options(p_, at(l_.quant_tables - 8));
    quantizer_->write_tables(at(l_.quant_tables));
  }

  void write_levels() {
    inserted_.assign(static_cast<std::size_t>(order_ + 2), 0);
    unigram_next_.assign(static_cast<std::size_t>(unigram_count_) + 1, 0);
    array_written_.assign(static_cast<std::size_t>(order_ + 1), 1);
    traverse(false);
    unigram_next_[unigram_count_] = inserted_[2];
    for (uint64_t u = 0; u < unigram_count_ + 1; ++u) {
      unsigned char* e = at(l_.unigrams + u * kenlm::kTrieUnigramBytes);
      if (u < unigram_count_) {
        store_f32(e, uni_prob_[u]);
        store_f32(e + 4, uni_backoff_[u]);
      }
      store_u64(e + 8, unigram_next_[u]);
    }
    // Each middle level's closing child index, then the array headers.
    for (int n = 2; n < order_; ++n) {
      const kenlm::TrieLevel& t = l_.levels[static_cast<std::size_t>(n - 2)];
      write_pointer(n, inserted_[static_cast<std::size_t>(n)], inserted_[static_cast<std::size_t>(n + 1)]);
      if (t.array_count != 0) {
        uint64_t& written = array_written_[static_cast<std::size_t>(n)];
        if (written != t.array_count) {
          throw LoadError("internal error: the pointer array of the " + std::to_string(n) +
                          "-grams is incomplete");
        }
        store_u64(at(t.array_offset), 0);
        kenlm::encode_array_options(p_, at(t.offset));
      }
    }
  }

  // The child index of entry `index` of order n's level.
  void write_pointer(int n, uint64_t index, uint64_t value) {
    const kenlm::TrieLevel& t = l_.levels[static_cast<std::size_t>(n - 2)];
    unsigned char* bits = at(t.bits_offset);
    uint64_t bit = index * t.total_bits + t.word_bits + t.weight_bits;
    if (t.array_count != 0) {
      uint64_t high = value >> t.pointer_bits;
      uint64_t& written = array_written_[static_cast<std::size_t>(n)];
      for (; written <= high; ++written) {
        if (written >= t.array_count) throw LoadError("internal error: pointer array overflow");
        store_u64(at(t.array_offset + 8 * written), index);
      }
      value &= (1ULL << t.pointer_bits) - 1;
    }
    write_bits(bits, bit, value);
  }

  // The next entry of order n's level, its word written; the bit where its
  // weights go.
  uint64_t begin_entry(int n, WordIndex word, uint64_t* index) {
    const kenlm::TrieLevel& t = l_.levels[static_cast<std::size_t>(n - 2)];
    *index = inserted_[static_cast<std::size_t>(n)]++;
    const uint64_t bit = *index * t.total_bits;
    write_bits(at(t.bits_offset), bit, word);
    return bit + t.word_bits;
  }

  void write_middle(int n, WordIndex word, float prob, float backoff) {
    uint64_t index;
    const uint64_t bit = begin_entry(n, word, &index);
    unsigned char* bits = at(l_.levels[static_cast<std::size_t>(n - 2)].bits_offset);
    if (quantizer_) {
      write_bits(bits, bit, quantizer_->encode_middle(n, prob, backoff));
    } else {
      write_bits(bits, bit, float_bits(prob) & ~kSignBit);
      write_bits(bits, bit + 31, float_bits(backoff));
    }
    write_pointer(n, index, inserted_[static_cast<std::size_t>(n + 1)]);
  }

  void write_longest(WordIndex word, float prob) {
    uint64_t index;
    const uint64_t bit = begin_entry(order_, word, &index);
    unsigned char* bits = at(l_.levels.back().bits_offset);
    write_bits(bits, bit, quantizer_ ? quantizer_->encode_longest(prob)
                                     : float_bits(prob) & ~kSignBit);
  }

  ArpaInput in_;
  BinaryBuildOptions options_;
  const BuildProgress& progress_;
  int order_ = 0;
  bool saw_unknown_ = false;
  uint64_t unigram_count_ = 0;
  std::vector<uint64_t> hashes_;
  std::vector<float> uni_prob_, uni_backoff_;
  std::vector<uint8_t> uni_is_context_;
  std::string words_;
  std::vector<Records> records_;  // by order
  std::vector<Blank> blanks_;     // in trie order
  std::vector<uint64_t> blanks_per_order_;
  kenlm::Parameters p_;
  kenlm::Layout l_;
  BinaryImage image_;
  std::unique_ptr<Quantizer> quantizer_;  // set for quantized weights
  std::vector<uint64_t> inserted_;       // entries written per order
  std::vector<uint64_t> unigram_next_;
  std::vector<uint64_t> array_written_;  // next offsets-array entry per order
};

}  // namespace

BinaryImage build_trie(const std::string& arpa_path, const BinaryBuildOptions& options,
                       const BuildProgress& progress) {
  return TrieBuilder(arpa_path, options, progress).build();
}

}  // namespace ngram
}  // namespace quarn
