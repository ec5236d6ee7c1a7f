// Line-oriented input files: labels, word lists, hotwords, manifests.
#ifndef QUARN_TOOLS_TEXT_FILES_H_
#define QUARN_TOOLS_TEXT_FILES_H_

#include <string>
#include <vector>

namespace quarn_tool {

// The whole file; throws InputError naming the file when it cannot be read.
std::string read_file(const std::string& path);

// One label per line, in column order.  The file is split at every '\n';
// the empty piece after a final '\n' is dropped, and one '\r' at the end of
// a line is removed.  So an empty line is the empty (blank) label and a line
// holding one space is the space label.  Throws InputError for an empty
// file or a line containing a NUL byte.
std::vector<std::string> read_labels(const std::string& path);

// Every line of a file, empty ones included, split as read_labels does; an
// empty file has none.  For files of one record per line, such as
// references, where an empty line is a record.
std::vector<std::string> read_lines(const std::string& path);

// The non-empty lines of a list file (words, hotword phrases, manifest
// entries), '\r' at line ends removed.  `path` "-" reads standard input.
std::vector<std::string> read_list(const std::string& path);

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_TEXT_FILES_H_
