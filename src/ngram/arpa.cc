// The engine's ARPA reader: the text's lines (read by ArpaText) stored in
// the engine's hash tables, each n-gram checked against the lower orders.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ngram/arpa_text.h"
#include "ngram/ngram.h"
#include "ngram/tables.h"

namespace quarn {
namespace ngram {
namespace {

class ArpaReader {
 public:
  explicit ArpaReader(const std::string& path)
      : text_(path), data_(new Model::Data) {}

  std::unique_ptr<Model::Data> read() {
    counts_ = text_.read_header();
    data_->order = static_cast<int>(counts_.size());
    reserve_tables();
    for (int n = 1; n <= data_->order; ++n) read_section(n);
    text_.read_end();
    return std::move(data_);
  }

 private:
  // Tables sized from the counts, but never beyond what the file could hold.
  void reserve_tables() {
    auto plausible = [this](uint64_t count) {
      uint64_t cap = text_.max_lines();
      return static_cast<std::size_t>(count < cap ? count : cap);
    };
    int order = data_->order;
    data_->vocabulary.reserve(plausible(counts_[0]));
    data_->unigrams.reserve(plausible(counts_[0]) + 1);
    data_->unigrams.push_back(Unigram{0.0f, 0.0f});  // <unk>, until read
    data_->middle.resize(order > 2 ? static_cast<std::size_t>(order - 2) : 0);
    for (int n = 2; n < order; ++n) {
      data_->middle[static_cast<std::size_t>(n - 2)].reset(
          plausible(counts_[static_cast<std::size_t>(n - 1)]));
    }
    if (order >= 2) {
      data_->longest.reset(plausible(counts_[static_cast<std::size_t>(order - 1)]));
    }
  }

  void read_section(int n) {
    text_.begin_section(n);
    const uint64_t count = counts_[static_cast<std::size_t>(n - 1)];
    ArpaLine line;  // refilled by every read
    for (uint64_t i = 0; i < count; ++i) {
      if (n == 1) {
        text_.read_line(1, i, &line);
        add_unigram(line.words[0], std::copysign(line.prob, -1.0f), line.backoff);
        continue;
      }
      // N-grams wait in a short queue between parsing and storing, so the
      // table buckets they need are fetched while later lines are parsed.
      if (queued_ == kQueue) store(queue_[(next_ - queued_--) % kQueue]);
      Pending& p = queue_[next_ % kQueue];
      try {
        text_.read_line(n, i, &line);
        look_up(n, line, &p);
      } catch (const LoadError&) {
        flush();  // an earlier line's fault is reported first
        throw;
      }
      ++next_;
      ++queued_;
      prefetch(p);
    }
    flush();
    if (n == 1) finish_unigrams();
  }

  // An n-gram of order >= 2, parsed and waiting to be stored.
  struct Pending {
    int order;
    float prob;
    float backoff;
    uint64_t line;
    uint64_t offset;
    WordIndex ids[kMaxOrder];
    // suffix[k]: key of the last k words; context[k]: key of the k words
    // before the last.
    uint64_t suffix[kMaxOrder + 1];
    uint64_t context[kMaxOrder];
  };

  // The ids and keys of a parsed n-gram line.
  void look_up(int n, const ArpaLine& f, Pending* p) {
    // Toolkits write each order sorted, so a word often stands where it
    // stood on the line before; those are not looked up again.
    const Vocabulary& vocabulary = data_->vocabulary;
    uint64_t hashes[kMaxOrder];
    bool repeated[kMaxOrder];
    for (int k = 0; k < n; ++k) {
      repeated[k] = f.words[k] == previous_words_[k];
      if (repeated[k]) continue;
      hashes[k] = Vocabulary::hash(f.words[k]);
      vocabulary.prefetch(hashes[k]);
    }
    for (int k = 0; k < n; ++k) {
      if (repeated[k]) {
        p->ids[k] = previous_ids_[k];
        continue;
      }
      std::string_view word = f.words[k];
      WordIndex id = vocabulary.find(word, hashes[k]);
      if (id == 0 && word != "<unk>" && word != "<UNK>") {
        text_.fail_in_line("the word " + quote(word) + " of this " + std::to_string(n) +
             "-gram is not among the 1-grams");
      }
      p->ids[k] = id;
      previous_words_[k].assign(word.data(), word.size());
      previous_ids_[k] = id;
    }
    p->order = n;
    // Probabilities keep the sign bit: 0 reads back as -0.
    p->prob = std::copysign(f.prob, -1.0f);
    p->backoff = f.backoff;
    p->line = text_.line_number();
    p->offset = text_.line_offset();
    const WordIndex* ids = p->ids;
    p->suffix[1] = word_key(ids[n - 1]);
    for (int k = 2; k <= n; ++k) {
      p->suffix[k] = extend_key(p->suffix[k - 1], ids[n - k]);
    }
    p->context[1] = word_key(ids[n - 2]);
    for (int k = 2; k < n; ++k) {
      p->context[k] = extend_key(p->context[k - 1], ids[n - 1 - k]);
    }
  }

  // Fetches the buckets store() will probe.
  QUARN_PREFETCH_INLINE void prefetch(const Pending& p) const {
    const Model::Data& d = *data_;
    int n = p.order;
    if (n == d.order) {
      d.longest.prefetch(p.suffix[n]);
    } else {
      d.middle[static_cast<std::size_t>(n - 2)].prefetch(p.suffix[n]);
    }
    if (n >= 3) {
      const auto& lower = d.middle[static_cast<std::size_t>(n - 3)];
      lower.prefetch(p.context[n - 1]);
      lower.prefetch(p.suffix[n - 1]);
    }
  }

  void flush() {
    while (queued_ > 0) store(queue_[(next_ - queued_--) % kQueue]);
  }

  void add_unigram(std::string_view word, float prob, float backoff) {
    if (word == "<unk>" || word == "<UNK>") {
      if (seen_unknown_) return;  // the first entry counts
      seen_unknown_ = true;
      data_->unigrams[0] = Unigram{prob, backoff};
      return;
    }
    WordIndex id = data_->vocabulary.add(word);
    if (id == 0) return;  // listed before: the first entry counts
    data_->unigrams.push_back(Unigram{prob, backoff});
  }

  void finish_unigrams() {
    Model::Data& d = *data_;
    d.begin_sentence = d.vocabulary.find("<s>");
    d.end_sentence = d.vocabulary.find("</s>");
    if (d.begin_sentence == 0) {
      text_.fail("the 1-grams do not include the begin-of-sentence word <s>");
    }
    if (d.end_sentence == 0) {
      text_.fail("the 1-grams do not include the end-of-sentence word </s>");
    }
    // Like KenLM: an unknown word then scores -100, and its context is kept
    // (+0.0 marks it extendable).
    if (!seen_unknown_) d.unigrams[0] = Unigram{-100.0f, 0.0f};
  }

  // Marks the n-gram of order `order` with key `key` as extended; false if
  // it is absent.  Returns its back-off weight through `backoff`.
  bool extend(int order, uint64_t key, WordIndex word, float* backoff) {
    Model::Data& d = *data_;
    float* b;
    if (order == 1) {
      b = &d.unigrams[word].backoff;
    } else {
      MiddleEntry* e = d.middle[static_cast<std::size_t>(order - 2)].find(key);
      if (e == nullptr) return false;
      b = &e->backoff;
    }
    set_extension(b);
    *backoff = *b;
    return true;
  }

  // Finds the n-gram of order `order` < d.order; its probability through
  // `prob`.
  bool find_lower(int order, uint64_t key, float* prob) {
    const MiddleEntry* e =
        data_->middle[static_cast<std::size_t>(order - 2)].find(key);
    if (e == nullptr) return false;
    *prob = e->prob;
    return true;
  }

  void store(const Pending& p) {
    Model::Data& d = *data_;
    const int n = p.order;
    const WordIndex* ids = p.ids;
    const uint64_t* suffix = p.suffix;
    const uint64_t* context = p.context;

    // The context must be an n-gram of its own, which this one extends.
    float unused;
    if (!extend(n - 1, context[n - 1], ids[n - 2], &unused)) {
      ArpaText::fail_at(p.line, p.offset,
              "the context of this " + std::to_string(n) + "-gram (its first " +
                  std::to_string(n - 1) + " words) is not among the " +
                  std::to_string(n - 1) + "-grams");
    }

    bool inserted;
    if (n == d.order) {
      LongestEntry* e = d.longest.find_or_insert(suffix[n], &inserted);
      if (!inserted) return;  // listed before: the first entry counts
      e->prob = p.prob;
    } else {
      MiddleEntry* e = d.middle[static_cast<std::size_t>(n - 2)].find_or_insert(
          suffix[n], &inserted);
      if (!inserted) return;
      e->prob = p.prob;
      e->backoff = p.backoff;
    }
    if (n < 3) return;

    // Scoring finds an n-gram by extending its suffixes, so a missing suffix
    // would hide it.  Missing ones are added with the probability back-off
    // gives them, as KenLM does for files from toolkits that prune them.
    float lower;
    int found = n - 1;
    while (found >= 2 && !find_lower(found, suffix[found], &lower)) --found;
    if (found == n - 1) return;
    if (found < 2) {
      found = 1;
      lower = d.unigrams[ids[n - 1]].prob;
    }
    for (int k = found + 1; k < n; ++k) {
      // The missing k-gram backs off through its context of k - 1 words.
      float context_backoff;
      if (extend(k - 1, context[k - 1], ids[n - 2], &context_backoff)) {
        lower += context_backoff;
      }
      MiddleEntry* e = d.middle[static_cast<std::size_t>(k - 2)].find_or_insert(
          suffix[k], &inserted);
      e->prob = std::copysign(lower, -1.0f);
      e->backoff = kNoExtension;
    }
  }

  static constexpr std::size_t kQueue = 16;

  ArpaText text_;
  std::unique_ptr<Model::Data> data_;
  std::vector<uint64_t> counts_;
  bool seen_unknown_ = false;
  Pending queue_[kQueue];
  std::size_t next_ = 0;    // n-grams queued so far
  std::size_t queued_ = 0;  // of which not yet stored
  // The words of the last n-gram line and their ids, position by position.
  std::string previous_words_[kMaxOrder];
  WordIndex previous_ids_[kMaxOrder] = {};
};

}  // namespace

std::unique_ptr<Model::Data> read_arpa(const std::string& path) {
  ArpaReader reader(path);
  return reader.read();
}

}  // namespace ngram
}  // namespace quarn
