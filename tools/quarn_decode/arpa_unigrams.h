// The words of an ARPA model's unigram section, read by the tool itself for
// its vocabulary checks (the library has no call that lists them).
#ifndef QUARN_TOOLS_ARPA_UNIGRAMS_H_
#define QUARN_TOOLS_ARPA_UNIGRAMS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quarn_tool {

// The unigrams of the ARPA file at `path` (plain or gzip), in file order, at
// most `max_words` of them.  Reads no further than the end of the unigram
// section.  Returns nothing for anything that does not read as ARPA (a KenLM
// binary model, a damaged file): loading the model is the library's job,
// and it reports such files itself.
std::optional<std::vector<std::string>> read_arpa_unigrams(const std::string& path,
                                                          std::size_t max_words);

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_ARPA_UNIGRAMS_H_
