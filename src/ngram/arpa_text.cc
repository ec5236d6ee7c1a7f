/*
 * Reads an ARPA text model line by line through a LineReader, checking its syntax and throwing
 * LoadError that names the line and byte of each defect. Calls must follow the file: read_header
 * first, then for each order n from 1, begin_section(n) and read_line for each line that order
 * declares, then read_end. The counts from read_header drive every later step and its checks. A
 * section header met while the counts are read is held in pending_, and next_content hands it to
 * begin_section before anything more is read.
 */
#include "ngram/arpa_text.h"

#include <cmath>

#include "ngram/number.h"
#include "ngram/platform.h"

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

// For n = 2 this gives the header text \2-grams: that begin_section expects.
std::string section_name(int n) { return "\\" + std::to_string(n) + "-grams:"; }

bool parse_count(std::string_view s, uint64_t* out) {
  // At most 18 digits keeps v below 10^18, so the loop cannot overflow; an empty field, a sign or
  // any other non-digit is refused.
  if (s.empty() || s.size() > 18) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Only the first 60 bytes are shown, so a 100-byte line gives 60 bytes between the quotes and
  // then an ellipsis after the closing quote.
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

void ArpaText::fail(const std::string& what) const {
  fail_at(in_.line_number(), in_.line_offset(), what);
}

void ArpaText::fail_in_line(const std::string& what) const {
  fail(what + (in_.unterminated() ? " (the file ends in the middle of this line)" : ""));
}

void ArpaText::fail_at(uint64_t line, uint64_t offset, const std::string& what) {
  throw LoadError("line " + std::to_string(line) + " (byte " + std::to_string(offset) +
                  "): " + what);
}

// The next line that holds more than blanks; false at the end of the file.
bool ArpaText::next_content(std::string_view* line) {
  // A line held back by read_header is returned before anything more is read from the file.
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

const std::vector<uint64_t>& ArpaText::read_header() {
  std::string_view line;
  if (!in_.next(&line)) throw LoadError("the file is empty");
  // The byte-order mark is skipped only at byte 0 of the file, and before the binary check, so a
  // binary model behind such a mark is still recognised.
  if (in_.line_offset() == 0 && line.substr(0, 3) == kBom) line.remove_prefix(3);
  if (line.substr(0, kBinaryMagic.size()) == kBinaryMagic) {
    throw LoadError("this is a KenLM binary model; only ARPA text models are read");
  }
  // Blank lines may come before \data\, but a file holding nothing else is refused.
  while (trim(line).empty()) {
    if (!in_.next(&line)) throw LoadError("the file holds only blank lines");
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
    // A section header may end the counts without a blank line; its text is copied into
    // pending_line_ so that begin_section reads it next.
    if (t.front() == '\\') {
      pending_ = true;
      pending_line_.assign(line.data(), line.size());
      break;
    }
    read_count(t);
  }
  if (counts_.empty()) fail("the \\data\\ section gives no n-gram counts");
  return counts_;
}

void ArpaText::read_count(std::string_view t) {
  // Counts must come in order from 1; with one count already read, the next line must be "ngram
  // 2=<count>".
  std::size_t expected = counts_.size() + 1;
  // "ngram" must be followed by a space or tab, so "ngram2=5" is refused here.
  if (t.substr(0, 5) != "ngram" || t.size() < 6 || !is_space(t[5])) {
    fail("expected \"ngram " + std::to_string(expected) + "=<count>\", found " + quote(t));
  }
  t = trim(t.substr(5));
  std::size_t eq = t.find('=');
  uint64_t order = 0, count = 0;
  // The '=' needs text on both sides: "ngram 1=" and "ngram =5" both fail.
  bool ok = eq != std::string_view::npos && eq > 0 && eq + 1 < t.size();
  if (ok) {
    ok = parse_count(trim(t.substr(0, eq)), &order) &&
         parse_count(trim(t.substr(eq + 1)), &count);
  }
  if (!ok) {
    fail("expected \"ngram " + std::to_string(expected) + "=<count>\", found " + quote(t));
  }
  if (order != expected) {
    fail("expected the count of " + std::to_string(expected) + "-grams, found that of " +
         std::to_string(order) + "-grams");
  }
  // Orders arrive one at a time, so this stops at the first order past kMaxOrder.
  if (order > kMaxOrder) {
    fail("the model has order " + std::to_string(order) + " or more; orders up to " +
         std::to_string(kMaxOrder) + " are supported");
  }
  counts_.push_back(count);
}

void ArpaText::begin_section(int n) {
  std::string_view line;
  std::string header = section_name(n);
  if (!next_content(&line)) {
    throw LoadError("the file ends before the " + header + " section (after line " +
                    std::to_string(in_.line_number()) + ")");
  }
  if (trim(line) != header) {
    // The order-1 header has no earlier section to name. Because fail does not return, the message
    // below serves only n of 2 or more, where counts_[n - 2] is the count of the order before.
    if (n == 1) fail("expected " + header + ", found " + quote(line));
    fail("expected " + header + " after the " +
         std::to_string(counts_[static_cast<std::size_t>(n - 2)]) + " " +
         std::to_string(n - 1) + "-grams the \\data\\ section declares, found " +
         quote(line));
  }
}

// "prob <tab> w1 ... wn [backoff]".  Inlined into read_line: a call per
// line is a measurable share of loading a model.
QUARN_HOT_INLINE void ArpaText::parse(int n, std::string_view line, ArpaLine* out) const {
  // The probability runs to the first blank and must be followed by a tab, while the words and
  // back-off may be separated by spaces or tabs. For n = 2, "-1.5\tthe cat\t-0.3" gives prob -1.5,
  // the words "the" and "cat", and back-off -0.3.
  std::size_t stop = 0;
  while (stop < line.size() && !is_space(line[stop])) ++stop;
  std::string_view prob_text = line.substr(0, stop);
  float prob;
  if (!parse_float(prob_text, &prob)) {
    fail_in_line("the probability " + quote(prob_text) + " is not a number");
  }
  if (std::isnan(prob)) fail_in_line("the probability is NaN");
  // A log10 probability of 0 is accepted; any positive value is refused.
  if (prob > 0.0f) {
    fail_in_line("the log10 probability " + std::string(prob_text) + " is positive");
  }
  if (stop == line.size() || line[stop] != '\t') {
    fail_in_line("expected a tab after the probability " + quote(prob_text));
  }
  // The words, then at most one back-off weight.
  std::string_view rest = line.substr(stop + 1);
  // There is room for n words plus one back-off; a further token fails before it would be stored
  // past the array.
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
      fail_in_line("unexpected " + quote(token) + " after the back-off weight");
    }
    tokens[found++] = token;
  }
  // Fewer than n words fail here; n + 1 tokens make the last one the back-off weight.
  if (found < n) {
    fail_in_line("expected " + std::to_string(n) + " word" + (n > 1 ? "s" : "") +
                 " after the probability, found " + std::to_string(found));
  }
  float backoff = -0.0f;
  if (found == n + 1) {
    if (!parse_float(tokens[n], &backoff)) {
      fail_in_line("the back-off weight " + quote(tokens[n]) + " is not a number");
    }
    if (!std::isfinite(backoff)) {
      fail_in_line("the back-off weight " + std::string(tokens[n]) + " is not finite");
    }
    // For the highest order, a zero weight of either sign is accepted.
    if (n == order() && backoff != 0.0f) {
      fail_in_line("a " + std::to_string(n) + "-gram, of the highest order, has the "
                   "back-off weight " + std::string(tokens[n]) +
                   " (does the \\data\\ section miss an order?)");
    }
  }
  // A zero weight, whatever its sign, says nothing extends the n-gram until
  // an extension is read.
  if (backoff == 0.0f) backoff = -0.0f;
  out->prob = prob;
  out->backoff = backoff;
  for (int k = 0; k < n; ++k) out->words[k] = tokens[k];
}

void ArpaText::read_line(int n, uint64_t i, ArpaLine* out) {
  // This requires read_header to have run and n to be at most order().
  const uint64_t count = counts_[static_cast<std::size_t>(n - 1)];
  std::string_view line;
  if (!next_content(&line)) {
    throw LoadError("the file ends after " + std::to_string(i) + " of the " +
                    std::to_string(count) + " " + std::to_string(n) +
                    "-grams (after line " + std::to_string(in_.line_number()) + ")");
  }
  // trim(line) is never empty, because next_content skips blank lines. A backslash here means the
  // section ended before the count its header declared.
  if (trim(line).front() == '\\') {
    fail("found " + quote(trim(line)) + " after " + std::to_string(i) + " " +
         std::to_string(n) + "-grams, but the \\data\\ section declares " +
         std::to_string(count));
  }
  parse(n, line, out);
}

void ArpaText::read_end() {
  std::string_view line;
  if (!next_content(&line)) {
    throw LoadError("the file ends without \"\\end\\\" (after line " +
                    std::to_string(in_.line_number()) + ")");
  }
  if (trim(line) != "\\end\\") {
    fail("expected \"\\end\\\" after the " + std::to_string(counts_.back()) + " " +
         std::to_string(order()) + "-grams the \\data\\ section declares, found " +
         quote(line));
  }
  // Only blank lines may follow \end\.
  while (in_.next(&line)) {
    if (!trim(line).empty()) fail("unexpected text after \"\\end\\\": " + quote(line));
  }
}

}  // namespace ngram
}  // namespace quarn
