// Reads a file line by line through one reusable buffer, inflating gzip data
// (recognised by its magic bytes) on the way, so a model of any size is read
// with a small, fixed amount of memory.
#ifndef QUARN_NGRAM_LINE_READER_H_
#define QUARN_NGRAM_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {
namespace ngram {

class LineReader {
 public:
  // Opens `path`; throws LoadError when it cannot be opened or is a
  // directory.
  explicit LineReader(const std::string& path);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its "\n" (and without one "\r" before it); false
  // at the end of the data.  The view stays valid until the next call.
  // Throws LoadError on a read error or corrupt gzip data.
  bool next(std::string_view* line);

  // Of the line last returned: its number from 1 and the byte offset of its
  // start in the (inflated) text.
  uint64_t line_number() const { return line_number_; }
  uint64_t line_offset() const { return line_offset_; }

  // The line last returned ended the data without a "\n": a file cut short
  // often ends so.
  bool unterminated() const { return unterminated_; }

  // An upper bound on the number of lines the file can hold, for sizing
  // tables before reading them (a count in the file is not trusted blindly).
  uint64_t max_lines() const { return max_lines_; }

 private:
  // Appends more data to the buffer; false at the end of the data.
  bool fill();

  int fd_ = -1;
  void* gz_ = nullptr;  // gzFile, kept opaque so zlib.h stays in the .cc
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last valid byte
  std::size_t scanned_ = 0;  // bytes from begin_ known to hold no '\n'
  bool at_end_ = false;
  bool unterminated_ = false;
  uint64_t consumed_ = 0;
  uint64_t line_number_ = 0;
  uint64_t line_offset_ = 0;
  uint64_t max_lines_ = 0;
};

}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_LINE_READER_H_
