/*
 * Reads input files whole, as raw bytes, and splits them into lines under three policies that
 * share one splitter. Labels refuse an empty file. Plain line files keep empty lines as records.
 * Lists drop empty lines and can come from standard input. Every reader refuses a NUL byte in any
 * line, and failures are thrown through file_error naming the file.
 */
#include "text_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>

#include "input_error.h"

namespace quarn_tool {
namespace {

// Splits at '\n', dropping the empty piece a final newline leaves behind and
// one '\r' before each '\n'.
std::vector<std::string> split_lines(const std::string& text) {
  // Traced: "a\r\n\nb" gives {"a", "", "b"}, "\n" gives {""} and "" gives none. Only one '\r' is
  // removed, so "a\r\r\n" keeps "a\r". The stop > start test stops an empty line, including one at
  // offset 0, from looking at the byte before it.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text, start, stop - start);
    start = end + 1;
  }
  return lines;
}

// Strings cross the C interface NUL-terminated, so an embedded NUL would cut
// a label or word silently.
void refuse_nul_bytes(const std::string& path, const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find('\0') != std::string::npos) {
      throw file_error(path, "line " + std::to_string(i + 1) + " contains a NUL byte");
    }
  }
}

}  // namespace

std::string read_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                      &std::fclose);
  if (!file) throw file_error(path, std::string("cannot open: ") + std::strerror(errno));
  struct stat st;
  // On POSIX systems fopen can succeed on a directory, so fstat rejects one here with a clearer
  // message. If fstat itself fails, reading simply goes ahead.
  if (fstat(fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw file_error(path, "is a directory, not a file");
  }
  std::string text;
  char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, got);
  if (std::ferror(file.get())) {
    throw file_error(path, std::string("cannot read: ") + std::strerror(errno));
  }
  return text;
}

std::vector<std::string> read_labels(const std::string& path) {
  const std::string text = read_file(path);
  // An empty file is refused because splitting it would give no labels at all. A file holding only
  // "\n" is accepted as a single blank label.
  if (text.empty()) {
    throw file_error(path, "no labels: the file is empty (write one label per line; "
                           "an empty line is the blank)");
  }
  std::vector<std::string> labels = split_lines(text);
  refuse_nul_bytes(path, labels);
  return labels;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines = split_lines(read_file(path));
  refuse_nul_bytes(path, lines);
  return lines;
}

std::vector<std::string> read_list(const std::string& path) {
  std::string text;
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    text = read_file(path);
  }
  std::vector<std::string> lines = split_lines(text);
  // The NUL check runs before empty lines are dropped, so the line number it reports counts lines
  // as they stand in the file.
  refuse_nul_bytes(path == "-" ? "standard input" : path, lines);
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  for (std::string& line : lines) {
    if (!line.empty()) kept.push_back(std::move(line));
  }
  return kept;
}

}  // namespace quarn_tool
