// The text tables in tests/data/text/ (lower_case.tsv, utf8.tsv), which the
// unit tests, the command-line decoder's tests and the Python package's
// tests all read, so that the three front ends must agree with the library.
#ifndef QUARN_TESTS_TEXT_CASES_H_
#define QUARN_TESTS_TEXT_CASES_H_

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_data.h"

namespace quarn_test {

struct LowerCaseCase {
  std::string text;
  std::string lower;
  std::string why;
  int line;
};

// `field` with \xHH read as the byte HH and \\ as a backslash; any other
// escape fails the test (a typo in the table must not pass as text).
inline std::string unescaped(const std::string& field, int line) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
    } else if (i + 1 < field.size() && field[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (i + 3 < field.size() && field[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(field.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      ADD_FAILURE() << "line " << line << ": bad escape in " << field;
    }
  }
  return out;
}

// The rows of a three-field table (tab-separated; "#" starts a comment
// line), as {field 1, field 2, field 3, line number}, not yet unescaped.
inline std::vector<LowerCaseCase> table_rows(const std::string& name) {
  std::vector<LowerCaseCase> rows;
  std::ifstream in(repo_data(name), std::ios::binary);
  std::string row;
  int line = 0;
  while (std::getline(in, row)) {
    ++line;
    if (row.empty() || row[0] == '#') continue;
    const std::size_t tab1 = row.find('\t');
    const std::size_t tab2 = tab1 == std::string::npos ? tab1 : row.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) {
      ADD_FAILURE() << name << " line " << line << " lacks its three fields: " << row;
      continue;
    }
    rows.push_back({row.substr(0, tab1), row.substr(tab1 + 1, tab2 - tab1 - 1),
                    row.substr(tab2 + 1), line});
  }
  if (rows.size() < 20) ADD_FAILURE() << name << " was not read whole";
  return rows;
}

inline std::vector<LowerCaseCase> lower_case_cases() {
  std::vector<LowerCaseCase> cases = table_rows("text/lower_case.tsv");
  for (LowerCaseCase& c : cases) {
    c.text = unescaped(c.text, c.line);
    c.lower = unescaped(c.lower, c.line);
  }
  return cases;
}

// A row of tests/data/text/utf8.tsv: bytes and what they read as, one item
// per character ("U+00E9") or stray byte ("xC3"), separated by spaces.
struct Utf8Case {
  std::string bytes;
  std::string reads_as;
  std::string why;
  int line;
};

inline std::vector<Utf8Case> utf8_cases() {
  std::vector<Utf8Case> cases;
  for (const LowerCaseCase& row : table_rows("text/utf8.tsv")) {
    cases.push_back({unescaped(row.text, row.line), row.lower, row.why, row.line});
  }
  return cases;
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_TEXT_CASES_H_
