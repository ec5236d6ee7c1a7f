// Opening a binary model in steps: the file, its header and stored options
// (decoded by the format), the layout checked against the file size, the
// file mapped or read, then the structure past the header checked.
#include "ngram/binary_model.h"

#include "ngram/bytes.h"
#include "ngram/platform.h"
#include "ngram/tables.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace quarn {
namespace ngram {
namespace {

// The first bytes every KenLM binary file (complete or not) begins with.
constexpr char kBinaryPrefix[] = "mmap lm ";

// Closes a descriptor on every path out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool read_fully(int fd, unsigned char* out, std::size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

bool is_binary_model_file(const std::string& path) {
  Descriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return false;
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  unsigned char head[sizeof kBinaryPrefix - 1];
  if (!read_fully(file.fd, head, sizeof head, 0)) return false;
  return std::memcmp(head, kBinaryPrefix, sizeof head) == 0;
}

Model::Binary::~Binary() {
  if (base_ == nullptr) return;
  if (mapped_) {
    ::munmap(const_cast<unsigned char*>(base_), size_);
  } else {
    free_zeroed(const_cast<unsigned char*>(base_), size_ + 8);
  }
}

namespace {

// The file, open, and its size; a regular file only.
uint64_t open_model_file(const std::string& path, Descriptor* file) {
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) throw LoadError("cannot open the file: " + error_text(errno));
  struct stat st;
  if (::fstat(file->fd, &st) != 0) {
    throw LoadError("cannot inspect the file: " + error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) throw LoadError("this is not a regular file");
  return static_cast<uint64_t>(st.st_size);
}

// The header and the options stored inside the search structure (needed
// for its size), by plain reads: nothing is mapped before the sizes they
// declare are known to fit the file.
kenlm::Parameters read_parameters(int fd, uint64_t size) {
  unsigned char head[kenlm::kSanitySize + kenlm::kParametersSize];
  std::size_t head_bytes = size < sizeof head ? static_cast<std::size_t>(size) : sizeof head;
  if (!read_fully(fd, head, head_bytes, 0)) {
    throw LoadError("cannot read the file: " + error_text(errno));
  }
  kenlm::Parameters p = kenlm::decode_parameters(head, head_bytes, size);
  std::vector<unsigned char> counts(8 * static_cast<std::size_t>(p.order));
  if (!read_fully(fd, counts.data(), counts.size(), sizeof head)) {
    throw LoadError("cannot read the file: " + error_text(errno));
  }
  kenlm::decode_counts(counts.data(), &p);
  if (p.quantized()) {
    const uint64_t at = kenlm::quant_options_offset(p);
    unsigned char quant[3];
    if (at + 3 > size || !read_fully(fd, quant, 3, at)) {
      throw LoadError("the KenLM binary model is cut short before its quantization tables");
    }
    kenlm::decode_quant_options(quant, &p);
  }
  if (p.array_pointers() && p.order > 2) {
    const uint64_t at = kenlm::array_options_offset(p);
    unsigned char array[2];
    if (at + 2 > size || !read_fully(fd, array, 2, at)) {
      throw LoadError("the KenLM binary model is cut short before its first trie level");
    }
    kenlm::decode_array_options(array, &p);
  }
  return p;
}

// The layout of the file's tables, which must fit its size.
kenlm::Layout checked_layout(const kenlm::Parameters& p, uint64_t size) {
  kenlm::Layout l;
  std::string why;
  if (!kenlm::compute_layout(p, &l, &why)) throw LoadError(why);
  if (size < l.words) {
    throw LoadError("the KenLM binary model is cut short: " + std::to_string(size) +
                    " bytes, but its header describes " + std::to_string(l.words) +
                    " bytes of tables");
  }
  if (size > SIZE_MAX) throw LoadError("the file is too large to map");
  return l;
}

}  // namespace

std::unique_ptr<Model::Binary> Model::Binary::open(const std::string& path,
                                                    LoadMethod method) {
  Descriptor file;
  const uint64_t size = open_model_file(path, &file);
  std::unique_ptr<Binary> b(new Binary);
  b->params_ = read_parameters(file.fd, size);
  b->layout_ = checked_layout(b->params_, size);
  b->size_ = static_cast<std::size_t>(size);
  b->bring_in(file.fd, method);
  b->check_structure();
  return b;
}

// The whole file, words included, mapped or read.
void Model::Binary::bring_in(int fd, LoadMethod method) {
  if (method == LoadMethod::kMap) {
    void* m = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) throw LoadError("cannot map the file: " + error_text(errno));
    base_ = static_cast<const unsigned char*>(m);
    mapped_ = true;
    return;
  }
  // The engine's own allocator: large buffers are backed by huge pages
  // where the system offers them, so random lookups miss the address
  // translation cache less often than in a mapping of the file.
  unsigned char* buffer = static_cast<unsigned char*>(allocate_zeroed(size_ + 8));
  base_ = buffer;
  if (!read_fully(fd, buffer, size_, 0)) {
    throw LoadError("cannot read the file: " + error_text(errno));
  }
}

// Everything past the header that must hold before a lookup may trust it.
void Model::Binary::check_structure() {
  if (params_.is_trie()) {
    check_trie_vocabulary();
    resolve_trie_steps();
  } else {
    check_probing_vocabulary();
  }
  check_words();
  begin_sentence_ = index("<s>");
  end_sentence_ = index("</s>");
  if (begin_sentence_ == 0) {
    throw LoadError("the vocabulary does not include the begin-of-sentence word <s>");
  }
  if (end_sentence_ == 0) {
    throw LoadError("the vocabulary does not include the end-of-sentence word </s>");
  }
}

void Model::Binary::check_probing_vocabulary() {
  const uint64_t words = params_.counts[0];
  uint32_t version = load_u32(base_ + layout_.vocabulary);
  bound_ = load_u32(base_ + layout_.vocabulary + 4);
  if (version != 0) {
    throw LoadError("the vocabulary has version " + std::to_string(version) +
                    "; version 0 is read");
  }
  if (bound_ < 1 || bound_ > words + 1) {
    throw LoadError("the vocabulary claims " + std::to_string(bound_) +
                    " words, but the header counts " + std::to_string(words));
  }
}

void Model::Binary::check_trie_vocabulary() {
  const uint64_t words = params_.counts[0];
  trie_words_ = load_u64(base_ + layout_.vocabulary);
  if (trie_words_ >= words + 1 || trie_words_ >= UINT32_MAX) {
    throw LoadError("the vocabulary claims " + std::to_string(trie_words_) +
                    " words, but the header counts " + std::to_string(words));
  }
  bound_ = static_cast<WordIndex>(trie_words_ + 1);
  vocab_share_ = 1.0 / (static_cast<double>(words) + 1.0);
}

// The pointers into the mapped levels a lookup follows.
void Model::Binary::resolve_trie_steps() {
  const kenlm::Layout& l = layout_;
  if (params_.quantized()) quant_ = reinterpret_cast<const float*>(base_ + l.quant_tables);
  for (std::size_t k = 0; k < l.levels.size() && k < kMaxOrder - 1; ++k) {
    const kenlm::TrieLevel& t = l.levels[k];
    TrieStep& step = steps_[k];
    step.bits = base_ + t.bits_offset;
    step.total_bits = t.total_bits;
    step.pointer_field = static_cast<uint64_t>(t.word_bits) + t.weight_bits;
    step.next_entries = k + 1 < l.levels.size() ? l.levels[k + 1].entries : 0;
    step.word_bits = t.word_bits;
    step.pointer_bits = t.pointer_bits;
    step.word_mask = low_bits(t.word_bits);
    step.pointer_mask = low_bits(t.pointer_bits);
    step.has_array = t.array_count != 0;
  }
}

// The words, if stored: "<unk>" first, one per id, each ended by a zero
// byte, filling the rest of the file.
void Model::Binary::check_words() {
  const uint64_t at_words = layout_.words;
  if (!params_.has_vocabulary) {
    if (size_ != at_words) {
      throw LoadError("the file has " + std::to_string(size_ - at_words) +
                      " bytes after its tables, where no words were stored");
    }
    return;
  }
  const char* begin = reinterpret_cast<const char*>(base_ + at_words);
  const char* end = reinterpret_cast<const char*>(base_ + size_);
  if (end - begin < 6 || std::memcmp(begin, "<unk>", 6) != 0) {
    throw LoadError("the vocabulary words at byte " + std::to_string(at_words) +
                    " do not begin with <unk>: the KenLM binary model is damaged or cut short");
  }
  uint64_t words = 0;
  for (const char* at = begin; at < end;) {
    const void* zero = std::memchr(at, 0, static_cast<std::size_t>(end - at));
    if (zero == nullptr) {
      throw LoadError("the last vocabulary word is not ended by a zero byte: "
                      "the KenLM binary model is cut short");
    }
    at = static_cast<const char*>(zero) + 1;
    ++words;
  }
  if (words != bound_) {
    throw LoadError("the file stores " + std::to_string(words) +
                    " vocabulary words, but its vocabulary has " +
                    std::to_string(bound_) + " ids");
  }
  words_ = std::string_view(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace ngram
}  // namespace quarn
