// What the two binary builders share: the ARPA text read again (after the
// engine's reader has accepted it) with progress reports, and the image
// they build.  Each builder computes the file exactly as KenLM's
// build_binary does for the same input and options.
#ifndef QUARN_NGRAM_BINARY_BUILD_H_
#define QUARN_NGRAM_BINARY_BUILD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ngram/arpa_text.h"
#include "ngram/binary_writer.h"

namespace quarn {
namespace ngram {

// The counts, then each section's lines in file order, reporting the share
// of the lines read every 65536 lines.
class ArpaInput {
 public:
  ArpaInput(const std::string& path, const BuildProgress& progress)
      : text_(path), progress_(progress) {}

  const std::vector<uint64_t>& counts();
  // Positions the input at the first line of section n.
  void section(int n) {
    text_.begin_section(n);
    index_ = 0;
  }
  void read(int n, ArpaLine* out);
  // Fails naming the line last read.
  [[noreturn]] void fail(const std::string& what) const { text_.fail(what); }

 private:
  ArpaText text_;
  const BuildProgress& progress_;
  uint64_t total_ = 0;
  uint64_t lines_ = 0;
  uint64_t index_ = 0;  // of the next line in the section
};

// KenLM tells the unknown word by its hash; the spelling says the same.
inline bool is_unknown_word(std::string_view word) {
  return word == "<unk>" || word == "<UNK>";
}

// A built file: the header and tables, then the words ("<unk>\0w1\0...").
struct BinaryImage {
  std::vector<unsigned char> tables;
  std::string words;
};

BinaryImage build_probing(const std::string& arpa_path, const BuildProgress& progress);
BinaryImage build_trie(const std::string& arpa_path, const BinaryBuildOptions& options,
                       const BuildProgress& progress);

}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_BINARY_BUILD_H_
