#include "arpa_unigrams.h"

#include <zlib.h>

#include <memory>

namespace quarn_tool {
namespace {

// Longer lines are not unigram entries of any sensible model; they end the
// reading rather than growing a buffer without bound.
constexpr std::size_t kMaxLineBytes = 1 << 16;
// The header (\data\ and its counts) comes first; a file that has not
// reached it by then is not ARPA.
constexpr int kMaxHeaderLines = 64;

class LineReader {
 public:
  explicit LineReader(gzFile file) : file_(file) {}

  // The next line without its '\n' and '\r'; false at the end, on a read
  // error or on an overlong line.
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      if (at_ == end_) {
        const int got = gzread(file_, buffer_, sizeof buffer_);
        if (got <= 0) return got == 0 && !line.empty();
        at_ = 0;
        end_ = got;
      }
      while (at_ < end_) {
        const char c = buffer_[at_++];
        if (c == '\n') {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return true;
        }
        if (line.size() >= kMaxLineBytes) return false;
        line.push_back(c);
      }
    }
  }

 private:
  gzFile file_;
  char buffer_[1 << 16];
  int at_ = 0;
  int end_ = 0;
};

}  // namespace

std::optional<std::vector<std::string>> read_arpa_unigrams(const std::string& path,
                                                          std::size_t max_words) {
  // gzopen reads files that are not compressed as they are.
  std::unique_ptr<gzFile_s, int (*)(gzFile)> file(gzopen(path.c_str(), "rb"), &gzclose);
  if (!file) return std::nullopt;
  auto reader = std::make_unique<LineReader>(file.get());
  std::string line;
  int header_lines = 0;
  bool header_seen = false;
  while (!header_seen) {
    if (!reader->next(line) || ++header_lines > kMaxHeaderLines) return std::nullopt;
    header_seen = line == "\\data\\";
  }
  while (line != "\\1-grams:") {
    if (!reader->next(line)) return std::nullopt;
  }
  std::vector<std::string> words;
  while (words.size() < max_words && reader->next(line)) {
    if (line.empty()) continue;
    if (line[0] == '\\') break;
    // log10 probability, word[, back-off], separated by tabs or spaces
    const std::size_t start = line.find_first_of("\t ");
    if (start == std::string::npos) break;
    const std::size_t end = line.find_first_of("\t ", start + 1);
    words.emplace_back(line, start + 1,
                       end == std::string::npos ? std::string::npos : end - start - 1);
  }
  return words;
}

}  // namespace quarn_tool
