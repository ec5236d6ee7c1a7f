/*
 * Parses the text of a .npy header, a Python dict literal, into an NpyHeader. Reader is a cursor
 * that skips whitespace before each token and throws InputError on the first thing it does not
 * expect. parse_npy_header walks the dict's key/value pairs, sends each known key to the matching
 * reader method, and at the end requires all three keys.
 */
#include "npy_header.h"

#include <cctype>
#include <cstdint>
#include <limits>

#include "input_error.h"

namespace quarn_tool {
namespace {

// A cursor over the header's Python literal.  Only the forms NumPy writes
// are accepted: quoted strings, True/False and tuples of integers.
class Reader {
 public:
  // Only a reference to the text is stored, so the string has to outlive the Reader. In
  // parse_npy_header that string is the caller's argument.
  explicit Reader(const std::string& text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  // Skips whitespace even when the character does not match, so a later check starts at the next
  // token.
  bool take(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void expect(char c, const char* where) {
    if (!take(c)) fail(std::string("expected '") + c + "' " + where);
  }

  bool at(char c) {
    skip_space();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  std::string quoted() {
    skip_space();
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) {
      fail("expected a quoted string");
    }
    // The string ends at the next occurrence of the same quote character. Backslash escapes are
    // not interpreted.
    const char quote = text_[pos_++];
    const std::size_t end = text_.find(quote, pos_);
    if (end == std::string::npos) fail("unterminated string");
    std::string value = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return value;
  }

  bool boolean() {
    skip_space();
    // pos_ never goes past text_.size(), so compare does not throw. It matches even when fewer
    // than 4 characters remain, because then the compared lengths differ and it returns non-zero.
    if (text_.compare(pos_, 4, "True") == 0) {
      pos_ += 4;
      return true;
    }
    if (text_.compare(pos_, 5, "False") == 0) {
      pos_ += 5;
      return false;
    }
    fail("'fortran_order' is neither True nor False");
  }

  std::vector<int64_t> int_tuple() {
    expect('(', "to open 'shape'");
    std::vector<int64_t> values;
    // Accepts "()", "(3,)" and "(3, 4)". For "(3,)", 3 is read, the comma is taken, and the next
    // pass finds ')' and leaves with [3].
    while (!take(')')) {
      values.push_back(non_negative_int());
      // Without a comma, the tuple has to close at once, so "(3 4)" fails here.
      if (!take(',')) {
        expect(')', "to close 'shape'");
        break;
      }
    }
    return values;
  }

  // Throws every time it is called, and is marked [[noreturn]] so that callers such as boolean
  // need no return after it.
  [[noreturn]] void fail(const std::string& what) const {
    throw InputError("malformed .npy header: " + what);
  }

 private:
  int64_t non_negative_int() {
    skip_space();
    if (pos_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      fail("'shape' holds something other than non-negative integers");
    }
    int64_t value = 0;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      const int digit = text_[pos_++] - '0';
      // Checked before multiplying, so the value never passes INT64_MAX. The largest accepted
      // value is INT64_MAX itself.
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
        fail("a dimension in 'shape' is too large");
      }
      value = value * 10 + digit;
    }
    // Python 2 era files may write long integers as 3L.
    if (pos_ < text_.size() && text_[pos_] == 'L') ++pos_;
    return value;
  }

  const std::string& text_;
  std::size_t pos_ = 0;
};

}  // namespace

NpyHeader parse_npy_header(const std::string& text) {
  Reader reader(text);
  NpyHeader header;
  // Keys may come in any order. A repeated key is parsed again and the later value replaces the
  // earlier one.
  bool seen_descr = false, seen_order = false, seen_shape = false;
  reader.expect('{', "at the start of the header");
  // Checking for '}' at the top of the loop accepts both an empty dict "{}", which then fails the
  // checks below, and a trailing comma such as "{'descr': '<f4', }".
  while (!reader.take('}')) {
    const std::string key = reader.quoted();
    reader.expect(':', "after a key");
    if (key == "descr") {
      // A structured dtype is a list, not a string.
      if (!reader.at('\'') && !reader.at('"')) {
        reader.fail("structured dtypes are not supported");
      }
      header.descr = reader.quoted();
      seen_descr = true;
    } else if (key == "fortran_order") {
      header.fortran_order = reader.boolean();
      seen_order = true;
    } else if (key == "shape") {
      header.shape = reader.int_tuple();
      seen_shape = true;
    } else {
      // Any key other than the three named above is an error, not skipped.
      reader.fail("unexpected key '" + key + "'");
    }
    if (!reader.take(',')) {
      // Text after the closing brace is not examined.
      reader.expect('}', "to close the header");
      break;
    }
  }
  if (!seen_descr) reader.fail("no 'descr'");
  if (!seen_order) reader.fail("no 'fortran_order'");
  if (!seen_shape) reader.fail("no 'shape'");
  return header;
}

}  // namespace quarn_tool
