// UTF-8 reading and writing for the tool's text checks.
#ifndef QUARN_TOOLS_UTF8_H_
#define QUARN_TOOLS_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_tool {

// Length of the well-formed UTF-8 sequence at text[i] (RFC 3629), storing
// its code point in `code`; 0 when there is none.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& code);

void append_utf8(std::string& out, char32_t code);

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_UTF8_H_
