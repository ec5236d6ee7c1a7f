// The syntax of an ARPA text model, read once for everyone who reads one:
// the "\data\" header with its counts, one section per order, each line's
// probability, words and back-off, and "\end\".  It accepts and refuses
// files as KenLM does, with two leniencies that harm no one: a UTF-8
// byte-order mark before "\data\" is skipped, and a model of order 1 is
// read (KenLM insists on bigrams).  What the lines mean is the caller's.
#ifndef QUARN_NGRAM_ARPA_TEXT_H_
#define QUARN_NGRAM_ARPA_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ngram/line_reader.h"
#include "ngram/ngram.h"

namespace quarn {
namespace ngram {

// `s` in double quotes, control bytes escaped, cut after 60 bytes.
std::string quote(std::string_view s);

// One n-gram line: the probability as written (checked to be a number and
// not positive), the words, and the back-off weight, -0.0 when absent or
// zero ("nothing extends it" until something does).
struct ArpaLine {
  float prob;
  float backoff;
  std::string_view words[kMaxOrder];
};

class ArpaText {
 public:
  // Opens `path` (plain or gzip); throws LoadError.
  explicit ArpaText(const std::string& path) : in_(path) {}

  // Reads the "\data\" section; the counts, from 1-grams up.
  const std::vector<uint64_t>& read_header();
  const std::vector<uint64_t>& counts() const { return counts_; }
  int order() const { return static_cast<int>(counts_.size()); }

  // Reads the header line of the order-n section.
  void begin_section(int n);
  // Reads n-gram line `i` (from 0) of the order-n section.  The views in
  // `out` stay valid until the next read.
  void read_line(int n, uint64_t i, ArpaLine* out);
  // Reads "\end\" and checks that nothing follows.
  void read_end();

  // An upper bound on the lines the file holds (see LineReader).
  uint64_t max_lines() const { return in_.max_lines(); }
  // Of the line last read.
  uint64_t line_number() const { return in_.line_number(); }
  uint64_t line_offset() const { return in_.line_offset(); }

  // Throw LoadError naming the line last read; fail_in_line adds that the
  // file ends inside it when it does, the likely cause of a defect there.
  [[noreturn]] void fail(const std::string& what) const;
  [[noreturn]] void fail_in_line(const std::string& what) const;
  [[noreturn]] static void fail_at(uint64_t line, uint64_t offset, const std::string& what);

 private:
  bool next_content(std::string_view* line);
  void read_count(std::string_view t);
  void parse(int n, std::string_view line, ArpaLine* out) const;

  LineReader in_;
  std::vector<uint64_t> counts_;
  bool pending_ = false;  // a line read ahead, returned next
  std::string pending_line_;
};

}  // namespace ngram
}  // namespace quarn

#endif  // QUARN_NGRAM_ARPA_TEXT_H_
