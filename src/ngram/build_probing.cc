// The probing form: the vocabulary and every order in hash tables of the
// file's own layout, filled in file order straight into the image.
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ngram/binary_build.h"
#include "ngram/bytes.h"
#include "ngram/kenlm_format.h"

namespace quarn {
namespace ngram {
namespace {

using kenlm::fold_word;

// Builds the probing-form image from one ARPA file; build() reads the input in a single pass, so
// each builder is used once.
class ProbingBuilder {
 public:
  ProbingBuilder(const std::string& arpa, const BuildProgress& progress)
      : in_(arpa, progress) {}

  // Orders are read in ascending order because lookup() needs the vocabulary and add_suffixes()
  // and extend_context() need the lower-order tables already filled.
  BinaryImage build() {
    p_.counts = in_.counts();
    p_.order = static_cast<int>(p_.counts.size());
    p_.type = kenlm::kProbing;
    p_.search_version = 0;
    std::string why;
    if (!kenlm::compute_layout(p_, &l_, &why)) throw LoadError(why);
    // The zero fill matters: a key of 0 marks an empty bucket in the vocabulary and n-gram tables,
    // so every table starts empty.
    image_.tables.assign(l_.words, 0);
    std::vector<unsigned char> header = kenlm::header_bytes(p_);
    std::memcpy(image_.tables.data(), header.data(), header.size());

    read_unigrams();
    for (int n = 2; n <= p_.order; ++n) read_order(n);
    // Id 0 is reserved for <unk>; without an <unk> line in the file its unigram gets probability
    // -100 and back-off 0.
    if (!saw_unknown_) {
      unsigned char* u = unigram(0);
      store_f32(u, -100.0f);
      store_f32(u + 4, 0.0f);
    }
    return std::move(image_);
  }

 private:
  unsigned char* at(uint64_t offset) { return &image_.tables[offset]; }
  const unsigned char* at(uint64_t offset) const { return &image_.tables[offset]; }
  // Unigram records are indexed by word id, with the probability at byte 0 and the back-off at
  // byte 4.
  unsigned char* unigram(WordIndex id) { return at(l_.unigrams + id * kenlm::kUnigramBytes); }

  // Ids are handed out in file order from 1, and spellings are appended NUL-terminated in the same
  // order after <unk>. The table starts 8 bytes past the vocabulary offset; each entry is a 64-bit
  // hash followed by a 32-bit id.
  void read_unigrams() {
    in_.section(1);
    WordIndex bound = 1;
    const uint64_t buckets = l_.vocab_buckets;
    unsigned char* table = at(l_.vocabulary + 8);
    // Six bytes, so the terminating NUL is copied with the five letters.
    image_.words.assign("<unk>", 6);
    uint64_t stored = 0;
    for (uint64_t i = 0; i < p_.counts[0]; ++i) {
      ArpaLine line;
      in_.read(1, &line);
      uint64_t h = kenlm::hash_word(line.words[0].data(), line.words[0].size());
      WordIndex id = 0;
      if (is_unknown_word(line.words[0])) {
        saw_unknown_ = true;
      } else {
        id = bound++;
        // The check runs before the insert, so at most buckets - 1 words are stored and at least
        // one bucket stays empty, which lets the probe loops in lookup() end.
        if (++stored >= buckets) throw LoadError("the vocabulary table is full");
        uint64_t slot = h % buckets;
        while (load_u64(table + slot * kenlm::kVocabEntryBytes) != 0) {
          if (++slot == buckets) slot = 0;
        }
        store_u64(table + slot * kenlm::kVocabEntryBytes, h);
        store_u32(table + slot * kenlm::kVocabEntryBytes + 8, id);
        image_.words.append(line.words[0].data(), line.words[0].size());
        image_.words.push_back('\0');
      }
      store_f32(unigram(id), line.prob);
      store_f32(unigram(id) + 4, line.backoff);
    }
    store_u32(at(l_.vocabulary), 0);
    // The 8 bytes before the table hold 0 and then the id bound, which counts <unk>'s id 0 (e.g. 3
    // words plus <unk> gives 4).
    store_u32(at(l_.vocabulary + 4), bound);
    entries_.assign(static_cast<std::size_t>(p_.order - 1), 0);
  }

  WordIndex lookup(std::string_view word) const {
    uint64_t h = kenlm::hash_word(word.data(), word.size());
    const uint64_t buckets = l_.vocab_buckets;
    const unsigned char* table = at(l_.vocabulary + 8);
    for (uint64_t slot = h % buckets;;) {
      uint64_t key = load_u64(table + slot * kenlm::kVocabEntryBytes);
      if (key == h) return load_u32(table + slot * kenlm::kVocabEntryBytes + 8);
      // A word that is not present also gets id 0, the same id as <unk>.
      if (key == 0) return 0;
      if (++slot == buckets) slot = 0;
    }
  }

  // The table of order n: its entries and size.
  unsigned char* table(int n) { return at(l_.table_offset[static_cast<std::size_t>(n - 2)]); }
  // Entries of the highest order carry no back-off, so they are shorter.
  uint64_t entry_bytes(int n) const {
    return n == p_.order ? kenlm::kLongestEntryBytes : kenlm::kMiddleEntryBytes;
  }
  // The entry with `key`, or null.
  unsigned char* find(int n, uint64_t key) {
    const uint64_t buckets = l_.table_buckets[static_cast<std::size_t>(n - 2)];
    unsigned char* t = table(n);
    const uint64_t size = entry_bytes(n);
    for (uint64_t slot = key % buckets;;) {
      uint64_t k = load_u64(t + slot * size);
      if (k == key) return t + slot * size;
      if (k == 0) return nullptr;
      if (++slot == buckets) slot = 0;
    }
  }
  // A new entry for `key` in the first free bucket from its home.
  unsigned char* insert(int n, uint64_t key) {
    const std::size_t i = static_cast<std::size_t>(n - 2);
    const uint64_t buckets = l_.table_buckets[i];
    // Same rule as the vocabulary: one bucket is always left empty. The table is sized from the
    // header counts, so overflow comes from suffixes added by add_suffixes().
    if (++entries_[i] >= buckets) {
      throw LoadError("the " + std::to_string(n) +
                      "-gram hash table is full: too many n-grams lack their suffix "
                      "for the probing form");
    }
    unsigned char* t = table(n);
    const uint64_t size = entry_bytes(n);
    uint64_t slot = key % buckets;
    while (load_u64(t + slot * size) != 0) {
      if (++slot == buckets) slot = 0;
    }
    store_u64(t + slot * size, key);
    return t + slot * size;
  }

  // Marks the back-off at `weight` extended and returns it.
  static float extend(unsigned char* weight) {
    float b = load_f32(weight);
    set_extension(&b);
    store_f32(weight, b);
    return b;
  }

  void read_order(int n) {
    in_.section(n);
    const uint64_t count = p_.counts[static_cast<std::size_t>(n - 1)];
    for (uint64_t c = 0; c < count; ++c) {
      ArpaLine line;
      in_.read(n, &line);
      // For words "a b c", v holds {c, b, a}.
      WordIndex v[kMaxOrder];  // ids, last word first
      for (int k = 0; k < n; ++k) {
        std::string_view w = line.words[n - 1 - k];
        WordIndex id = lookup(w);
        if (id == 0 && !is_unknown_word(w)) {
          in_.fail("the word " + quote(w) + " is not among the 1-grams");
        }
        v[k] = id;
      }
      uint64_t keys[kMaxOrder];  // keys[h]: of the last h + 2 words
      keys[0] = fold_word(v[0], v[1]);
      // Continuing the example, keys[0] is fold(c, b) for "b c" and keys[1] is fold(keys[0], a)
      // for "a b c"; keys[n - 2] is the whole n-gram.
      for (int h = 1; h < n - 1; ++h) keys[h] = fold_word(keys[h - 1], v[h + 1]);
      unsigned char* e = insert(n, keys[n - 2]);
      // The entry stores its key at byte 0, the probability at byte 8 and, below the highest
      // order, the back-off at byte 12.
      store_f32(e + 8, with_sign(line.prob));
      if (n < p_.order) store_f32(e + 12, line.backoff);
      add_suffixes(n, v, keys);
      extend_context(n, v);
    }
  }

  // The suffixes of the n-gram `v` down to the first present one; missing
  // ones are added with the probability back-off gives them.  Every suffix
  // then knows a longer n-gram ends with it.
  void add_suffixes(int n, const WordIndex* v, const uint64_t* keys) {
    unsigned char* between[kMaxOrder];  // weights of orders n-1, n-2, ...
    int size = 0;
    // The suffix of order lower + 2 is keyed by keys[lower]. The walk runs from order n - 1
    // downward and ends at the first suffix already present; the unigram of v[0] always ends it.
    for (int lower = n - 3;; --lower) {
      if (lower < 0) {
        between[size++] = unigram(v[0]);
        break;
      }
      unsigned char* found = find(lower + 2, keys[lower]);
      if (found != nullptr) {
        between[size++] = found + 8;
        break;
      }
      unsigned char* blank = insert(lower + 2, keys[lower]);
      // An added suffix gets a back-off of -0.0 and takes its probability later from
      // fill_suffixes().
      store_f32(blank + 12, -0.0f);
      between[size++] = blank + 8;
    }
    // fill_suffixes() runs only when at least one suffix was added.
    if (size > 1) fill_suffixes(n, v, between, size);
    for (int i = 0; i < size; ++i) store_f32(between[i], without_sign(load_f32(between[i])));
  }

  // The probabilities of the added suffixes between[0 .. size - 2], from
  // the present one's, between[size - 1].
  void fill_suffixes(int n, const WordIndex* v, unsigned char* const* between, int size) {
    // basis is the order of the present suffix and change indexes the shortest added one. For "w x
    // y z" with only z present: p(z) + back-off(y) goes to "y z", then adding the back-off of "x
    // y" gives the value for "x y z".
    float prob = -std::fabs(load_f32(between[size - 1]));
    int basis = n - size;
    int change = size - 2;
    if (basis == 1) {
      prob += extend(unigram(v[1]) + 4);
      store_f32(between[change--], prob);
      basis = 2;
    }
    uint64_t context = v[1];
    // The context holds the basis words just before the last word, for example "x y" when basis is
    // 2.
    for (int i = 2; i <= basis; ++i) context = fold_word(context, v[i]);
    for (; basis < n - 1; ++basis, --change) {
      unsigned char* found = find(basis, context);
      // A missing context adds nothing, since its back-off counts as 0.
      if (found != nullptr) prob += extend(found + 12);
      store_f32(between[change], prob);
      context = fold_word(context, v[basis + 1]);
    }
  }

  // The context of the n-gram `v` is extended.
  void extend_context(int n, const WordIndex* v) {
    // The context is the n-gram without its last word; a bigram's context is a unigram, which is
    // always present.
    if (n == 2) {
      extend(unigram(v[1]) + 4);
      return;
    }
    uint64_t context = v[1];
    for (int i = 2; i < n; ++i) context = fold_word(context, v[i]);
    unsigned char* found = find(n - 1, context);
    if (found == nullptr) {
      in_.fail("the context of this " + std::to_string(n) + "-gram is not among the " +
               std::to_string(n - 1) + "-grams");
    }
    extend(found + 12);
  }

  ArpaInput in_;
  kenlm::Parameters p_;
  kenlm::Layout l_;
  BinaryImage image_;
  // Entries inserted so far for each order from 2 up, including added suffixes.
  std::vector<uint64_t> entries_;
  bool saw_unknown_ = false;
};

}  // namespace

BinaryImage build_probing(const std::string& arpa_path, const BuildProgress& progress) {
  return ProbingBuilder(arpa_path, progress).build();
}

}  // namespace ngram
}  // namespace quarn
