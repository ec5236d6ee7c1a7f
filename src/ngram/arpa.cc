// The ARPA reader: header, one section per order, "\end\".  It accepts and
// refuses files as KenLM does, with two leniencies that harm no one: a
// UTF-8 byte-order mark before "\data\" is skipped, and a model of order 1
// is read (KenLM insists on bigrams).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ngram/line_reader.h"
#include "ngram/ngram.h"
#include "ngram/number.h"
#include "ngram/tables.h"

namespace quarn {
namespace ngram {
namespace {

constexpr std::string_view kBom("\xEF\xBB\xBF", 3);
// The first bytes of every KenLM binary model.
constexpr std::string_view kBinaryMagic("mmap lm ");

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// `s` in double quotes, control bytes escaped, cut after 60 bytes.
std::string quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t n = s.size() < 60 ? s.size() : 60;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += n < s.size() ? "\"..." : "\"";
  return out;
}

std::string section_name(int n) { return "\\" + std::to_string(n) + "-grams:"; }

class ArpaReader {
 public:
  explicit ArpaReader(const std::string& path)
      : in_(path), data_(new Model::Data) {}

  std::unique_ptr<Model::Data> read() {
    read_header();
    for (int n = 1; n <= data_->order; ++n) read_section(n);
    read_end();
    return std::move(data_);
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw LoadError("line " + std::to_string(in_.line_number()) + " (byte " +
                    std::to_string(in_.line_offset()) + "): " + what);
  }
  // For a defect inside an n-gram line, which may only be cut short.
  [[noreturn]] void fail_ngram(const std::string& what) const {
    fail(what + (in_.unterminated()
                     ? " (the file ends in the middle of this line)"
                     : ""));
  }
  [[noreturn]] static void fail_at(uint64_t line, uint64_t offset,
                                   const std::string& what) {
    throw LoadError("line " + std::to_string(line) + " (byte " +
                    std::to_string(offset) + "): " + what);
  }

  // The next line that holds more than blanks; false at the end of the file.
  bool next_content(std::string_view* line) {
    if (pending_) {
      pending_ = false;
      *line = pending_line_;
      return true;
    }
    while (in_.next(line)) {
      if (!trim(*line).empty()) return true;
    }
    return false;
  }

  void read_header() {
    std::string_view line;
    if (!in_.next(&line)) throw LoadError("the file is empty");
    if (in_.line_offset() == 0 && line.substr(0, 3) == kBom) {
      line.remove_prefix(3);
    }
    if (line.substr(0, kBinaryMagic.size()) == kBinaryMagic) {
      throw LoadError(
          "this is a KenLM binary model; only ARPA text models are read");
    }
    while (trim(line).empty()) {
      if (!in_.next(&line)) {
        throw LoadError("the file holds only blank lines");
      }
    }
    if (trim(line) != "\\data\\") {
      fail("expected \"\\data\\\" to begin the model, found " + quote(line));
    }
    // "ngram N=count" lines, up to a blank line or a section header.
    for (;;) {
      if (!in_.next(&line)) {
        throw LoadError("the file ends inside the \\data\\ section (after line " +
                        std::to_string(in_.line_number()) + ")");
      }
      std::string_view t = trim(line);
      if (t.empty()) {
        if (counts_.empty()) continue;
        break;
      }
      if (t.front() == '\\') {
        pending_ = true;
        pending_line_.assign(line.data(), line.size());
        break;
      }
      read_count(t);
    }
    if (counts_.empty()) fail("the \\data\\ section gives no n-gram counts");
    data_->order = static_cast<int>(counts_.size());
    reserve_tables();
  }

  void read_count(std::string_view t) {
    std::size_t expected = counts_.size() + 1;
    if (t.substr(0, 5) != "ngram" || t.size() < 6 || !is_space(t[5])) {
      fail("expected \"ngram " + std::to_string(expected) +
           "=<count>\", found " + quote(t));
    }
    t = trim(t.substr(5));
    std::size_t eq = t.find('=');
    uint64_t order = 0, count = 0;
    bool ok = eq != std::string_view::npos && eq > 0 && eq + 1 < t.size();
    if (ok) ok = parse_count(trim(t.substr(0, eq)), &order) &&
                 parse_count(trim(t.substr(eq + 1)), &count);
    if (!ok) {
      fail("expected \"ngram " + std::to_string(expected) +
           "=<count>\", found " + quote(t));
    }
    if (order != expected) {
      fail("expected the count of " + std::to_string(expected) +
           "-grams, found that of " + std::to_string(order) + "-grams");
    }
    if (order > kMaxOrder) {
      fail("the model has order " + std::to_string(order) +
           " or more; orders up to " + std::to_string(kMaxOrder) +
           " are supported");
    }
    counts_.push_back(count);
  }

  static bool parse_count(std::string_view s, uint64_t* out) {
    if (s.empty() || s.size() > 18) return false;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    *out = v;
    return true;
  }

  // Tables sized from the counts, but never beyond what the file could hold.
  void reserve_tables() {
    auto plausible = [this](uint64_t count) {
      uint64_t cap = in_.max_lines();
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
    std::string_view line;
    std::string header = section_name(n);
    if (!next_content(&line)) {
      throw LoadError("the file ends before the " + header + " section (after line " +
                      std::to_string(in_.line_number()) + ")");
    }
    if (trim(line) != header) {
      if (n == 1) fail("expected " + header + ", found " + quote(line));
      fail("expected " + header + " after the " +
           std::to_string(counts_[static_cast<std::size_t>(n - 2)]) + " " +
           std::to_string(n - 1) +
           "-grams the \\data\\ section declares, found " + quote(line));
    }
    uint64_t count = counts_[static_cast<std::size_t>(n - 1)];
    for (uint64_t i = 0; i < count; ++i) {
      if (!next_content(&line)) {
        flush();
        throw LoadError("the file ends after " + std::to_string(i) + " of the " +
                        std::to_string(count) + " " + std::to_string(n) +
                        "-grams (after line " + std::to_string(in_.line_number()) +
                        ")");
      }
      if (trim(line).front() == '\\') {
        flush();
        fail("found " + quote(trim(line)) + " after " + std::to_string(i) +
             " " + std::to_string(n) + "-grams, but the \\data\\ section "
             "declares " + std::to_string(count));
      }
      if (n == 1) {
        read_unigram(line);
        continue;
      }
      // N-grams wait in a short queue between parsing and storing, so the
      // table buckets they need are fetched while later lines are parsed.
      if (queued_ == kQueue) store(queue_[(next_ - queued_--) % kQueue]);
      Pending& p = queue_[next_ % kQueue];
      try {
        parse_ngram(n, line, &p);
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

  void read_end() {
    std::string_view line;
    if (!next_content(&line)) {
      throw LoadError("the file ends without \"\\end\\\" (after line " +
                      std::to_string(in_.line_number()) + ")");
    }
    std::string_view t = trim(line);
    if (t != "\\end\\") {
      fail("expected \"\\end\\\" after the " + std::to_string(counts_.back()) +
           " " + std::to_string(data_->order) +
           "-grams the \\data\\ section declares, found " + quote(line));
    }
    while (in_.next(&line)) {
      if (!trim(line).empty()) fail("unexpected text after \"\\end\\\": " + quote(line));
    }
  }

  // The fields of one line: "prob <tab> w1 ... wn [backoff]".
  struct Fields {
    float prob;
    float backoff;  // kNoExtension when absent or zero
    std::string_view words[kMaxOrder];
  };

  void parse_fields(int n, std::string_view line, Fields* f) {
    std::size_t stop = 0;
    while (stop < line.size() && !is_space(line[stop])) ++stop;
    std::string_view prob_text = line.substr(0, stop);
    float prob;
    if (!parse_float(prob_text, &prob)) {
      fail_ngram("the probability " + quote(prob_text) + " is not a number");
    }
    if (std::isnan(prob)) fail_ngram("the probability is NaN");
    if (prob > 0.0f) {
      fail_ngram("the log10 probability " + std::string(prob_text) +
           " is positive");
    }
    if (stop == line.size() || line[stop] != '\t') {
      fail_ngram("expected a tab after the probability " + quote(prob_text));
    }
    // The words, then at most one back-off weight.
    std::string_view rest = line.substr(stop + 1);
    std::string_view tokens[kMaxOrder + 1];
    int found = 0;
    std::size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && is_space(rest[i])) ++i;
      if (i == rest.size()) break;
      std::size_t start = i;
      while (i < rest.size() && !is_space(rest[i])) ++i;
      std::string_view token = rest.substr(start, i - start);
      if (found == n + 1) {
        fail_ngram("unexpected " + quote(token) + " after the back-off weight");
      }
      tokens[found++] = token;
    }
    if (found < n) {
      fail_ngram("expected " + std::to_string(n) + " word" + (n > 1 ? "s" : "") +
           " after the probability, found " + std::to_string(found));
    }
    float backoff = kNoExtension;
    if (found == n + 1) {
      if (!parse_float(tokens[n], &backoff)) {
        fail_ngram("the back-off weight " + quote(tokens[n]) + " is not a number");
      }
      if (!std::isfinite(backoff)) {
        fail_ngram("the back-off weight " + std::string(tokens[n]) +
             " is not finite");
      }
      if (n == data_->order && backoff != 0.0f) {
        fail_ngram("a " + std::to_string(n) + "-gram, of the highest order, has the "
             "back-off weight " + std::string(tokens[n]) +
             " (does the \\data\\ section miss an order?)");
      }
    }
    // A zero weight, whatever its sign, says nothing extends the n-gram until
    // an extension is read.
    if (backoff == 0.0f) backoff = kNoExtension;
    // Probabilities keep the sign bit: 0 reads back as -0.
    f->prob = std::copysign(prob, -1.0f);
    f->backoff = backoff;
    for (int k = 0; k < n; ++k) f->words[k] = tokens[k];
  }

  void read_unigram(std::string_view line) {
    Fields f;
    parse_fields(1, line, &f);
    add_unigram(f.words[0], f.prob, f.backoff);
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

  void parse_ngram(int n, std::string_view line, Pending* p) {
    Fields f;
    parse_fields(n, line, &f);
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
        fail_ngram("the word " + quote(word) + " of this " + std::to_string(n) +
             "-gram is not among the 1-grams");
      }
      p->ids[k] = id;
      previous_words_[k].assign(word.data(), word.size());
      previous_ids_[k] = id;
    }
    p->order = n;
    p->prob = f.prob;
    p->backoff = f.backoff;
    p->line = in_.line_number();
    p->offset = in_.line_offset();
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
      fail("the 1-grams do not include the begin-of-sentence word <s>");
    }
    if (d.end_sentence == 0) {
      fail("the 1-grams do not include the end-of-sentence word </s>");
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
      fail_at(p.line, p.offset,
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

  LineReader in_;
  std::unique_ptr<Model::Data> data_;
  std::vector<uint64_t> counts_;
  bool seen_unknown_ = false;
  bool pending_ = false;  // a line read ahead, returned next
  Pending queue_[kQueue];
  std::size_t next_ = 0;    // n-grams queued so far
  std::size_t queued_ = 0;  // of which not yet stored
  // The words of the last n-gram line and their ids, position by position.
  std::string previous_words_[kMaxOrder];
  WordIndex previous_ids_[kMaxOrder] = {};
  std::string pending_line_;
};

}  // namespace

std::unique_ptr<Model::Data> read_arpa(const std::string& path) {
  ArpaReader reader(path);
  return reader.read();
}

}  // namespace ngram
}  // namespace quarn
