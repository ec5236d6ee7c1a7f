/*
 * Answers each query from one of two sources: a binary model file, or tables parsed from ARPA
 * text. load picks which by the file's content, and each constructor sets only one of binary_ and
 * data_. Every accessor branches on binary_. The table path of score computes all lookup keys and
 * prefetches their buckets, then probes orders from shortest to longest and adds back-off weights
 * for the context words the match did not reach.
 */
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "ngram/binary_model.h"
#include "ngram/ngram.h"
#include "ngram/platform.h"
#include "ngram/tables.h"

namespace quarn {
namespace ngram {

namespace {
constexpr std::size_t kHugePage = std::size_t{1} << 21;
}  // namespace

// Requests under 2 MiB go to calloc, asking for at least one byte so that a zero-byte request gets
// a real block and does not throw. Larger requests use anonymous mmap memory, which starts zeroed.
void* allocate_zeroed(std::size_t bytes) {
  if (bytes < kHugePage) {
    void* p = std::calloc(bytes ? bytes : 1, 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  // Whole huge pages, aligned, so the kernel can back all of it with them.
  std::size_t mapped = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* raw = mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  uintptr_t end = start + mapped + kHugePage;
  if (end > aligned + mapped) {
    munmap(reinterpret_cast<void*>(aligned + mapped), end - (aligned + mapped));
  }
  void* p = reinterpret_cast<void*>(aligned);
  advise_huge_pages(p, mapped);
  return p;
}

// `bytes` must be the size passed to allocate_zeroed: it decides between free and munmap, and
// munmap unmaps the same rounded length that allocate_zeroed left mapped.
void free_zeroed(void* p, std::size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kHugePage) {
    std::free(p);
    return;
  }
  munmap(p, (bytes + kHugePage - 1) / kHugePage * kHugePage);
}

Model::Model(std::unique_ptr<Data> data) : data_(std::move(data)) {}

Model::Model(std::unique_ptr<Binary> binary) : binary_(std::move(binary)) {}

Model::~Model() = default;

std::unique_ptr<Model> Model::load(const std::string& path, LoadMethod method) {
  if (is_binary_model_file(path)) {
    return std::unique_ptr<Model>(new Model(Binary::open(path, method)));
  }
  return std::unique_ptr<Model>(new Model(read_arpa(path)));
}

int Model::order() const {
  return binary_ ? binary_->order() : data_->order;
}

WordIndex Model::index(std::string_view word) const {
  if (binary_) return binary_->index(word);
  return data_->vocabulary.find(word);
}

WordIndex Model::begin_sentence() const {
  return binary_ ? binary_->begin_sentence() : data_->begin_sentence;
}

WordIndex Model::end_sentence() const {
  return binary_ ? binary_->end_sentence() : data_->end_sentence;
}

// ARPA tables always keep their spellings.
bool Model::stores_words() const {
  return binary_ == nullptr || !binary_->words().empty();
}

void Model::for_each_word(const std::function<void(std::string_view)>& visit) const {
  if (binary_) {
    // Zero-terminated spellings, back to back.
    std::string_view words = binary_->words();
    // The last spelling may lack a '\0'; it is still visited, then the loop stops.
    while (!words.empty()) {
      const std::size_t end = words.find('\0');
      visit(words.substr(0, end));
      if (end == std::string_view::npos) break;
      words.remove_prefix(end + 1);
    }
    return;
  }
  // Id 0, the unknown word, has no spelling.
  for (std::size_t id = 1; id < data_->vocabulary.size(); ++id)
    visit(data_->vocabulary.spelling(static_cast<WordIndex>(id)));
}

void Model::begin_sentence_state(State* out) const {
  std::memset(out, 0, sizeof *out);
  if (binary_) {
    out->words[0] = binary_->begin_sentence();
    out->backoff[0] = binary_->unigram_backoff(out->words[0]);
    out->length = 1;
    return;
  }
  // A model of order 1 keeps no context at all.
  if (data_->order < 2) return;
  out->words[0] = data_->begin_sentence;
  out->backoff[0] = data_->unigrams[data_->begin_sentence].backoff;
  out->length = 1;
}

void Model::null_context_state(State* out) const {
  std::memset(out, 0, sizeof *out);
}

float Model::score(const State& in, WordIndex word, State* out) const {
  if (binary_) return binary_->score(in, word, out, nullptr);
  return score_tables(in, word, out, nullptr);
}

float Model::score(const State& in, WordIndex word, State* out,
                   int* matched) const {
  if (binary_) return binary_->score(in, word, out, matched);
  return score_tables(in, word, out, matched);
}

inline float Model::score_tables(const State& in, WordIndex word, State* out,
                                 int* matched_out) const {
  const Data& d = *data_;
  // Any index past the unigram array is scored as id 0, the unknown word.
  if (word >= d.unigrams.size()) word = 0;
  const int order = d.order;
  // At most order - 1 context words are used; for example, order 3 with in.length 4 gives context
  // 2.
  const int context = in.length < order ? in.length : order - 1;

  // Every key the lookups may need depends only on ids, so all of them are
  // computed and their buckets fetched before the first probe: the cache
  // misses of the orders overlap instead of adding up.
  uint64_t keys[kMaxOrder];
  uint64_t key = word_key(word);
  for (int k = 0; k < context; ++k) {
    key = extend_key(key, in.words[k]);
    keys[k] = key;
    // keys[k] identifies a (k+2)-gram: orders below the highest are in middle[k], the highest
    // order is in longest.
    if (k + 2 < order) {
      d.middle[static_cast<std::size_t>(k)].prefetch(key);
    } else {
      d.longest.prefetch(key);
    }
  }

  const Unigram& uni = d.unigrams[word];
  float prob = uni.prob;
  out->words[0] = word;
  out->backoff[0] = uni.backoff;
  // keep becomes out's context length: the longest matched n-gram whose back-off weight passes
  // has_extension. The unigram counts only when order > 1, so an order-1 model never keeps
  // context.
  int keep = has_extension(uni.backoff) && order > 1 ? 1 : 0;
  int matched = 1;
  for (int k = 0; k < context; ++k) {
    if (k + 2 < order) {
      const MiddleEntry* e = d.middle[static_cast<std::size_t>(k)].find(keys[k]);
      // The first missing order ends the probing; longer keys are not looked up.
      if (e == nullptr) break;
      prob = e->prob;
      out->words[k + 1] = in.words[k];
      out->backoff[k + 1] = e->backoff;
      if (has_extension(e->backoff)) keep = k + 2;
    } else {
      const LongestEntry* e = d.longest.find(keys[k]);
      if (e == nullptr) break;
      prob = e->prob;
    }
    // For example, order 3 with context 2: a bigram hit and a trigram miss leave matched = 2, so
    // the loop below adds only in.backoff[1]; a bigram miss adds in.backoff[0] and in.backoff[1].
    matched = k + 2;
  }
  // Back off from every context word the match did not use, shortest first
  // (the order of the float sums matters for bit-exact results).
  for (int k = matched - 1; k < context; ++k) prob += in.backoff[k];

  out->length = static_cast<uint8_t>(keep);
  std::memset(out->padding, 0, sizeof out->padding);
  // Zeroing past keep makes equal histories byte-identical, as State requires.
  for (int k = keep; k < kMaxOrder - 1; ++k) {
    out->words[k] = 0;
    out->backoff[k] = 0.0f;
  }
  if (matched_out != nullptr) *matched_out = matched;
  return prob;
}

std::size_t Model::memory_bytes() const {
  // For a binary model this is the file's size.
  if (binary_) return binary_->file_bytes();
  const Data& d = *data_;
  // Counts the capacity of the unigram vector, not its size, so reserved space is included.
  std::size_t bytes = d.vocabulary.memory_bytes() +
                      d.unigrams.capacity() * sizeof(Unigram) +
                      d.longest.memory_bytes();
  for (const auto& t : d.middle) bytes += t.memory_bytes();
  return bytes;
}

}  // namespace ngram
}  // namespace quarn
