// UTF-8 reading for the tool's character counts and label checks: only
// well-formed sequences (RFC 3629) are characters, as Python's UTF-8 codec
// reads them.  Lower-casing and the model's words come from the library
// (quarn_lower_case(), quarn_model_words()), never from here.
#ifndef QUARN_TOOLS_UTF8_H_
#define QUARN_TOOLS_UTF8_H_

#include <cstddef>
#include <string_view>

namespace quarn_tool {

// Length of the well-formed UTF-8 sequence at text[i] (RFC 3629), storing
// its code point in `code`; 0 when there is none.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& code);

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_UTF8_H_
