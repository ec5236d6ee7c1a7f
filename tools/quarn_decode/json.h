// The little JSON the tool writes: escaped strings and numbers.
#ifndef QUARN_TOOLS_JSON_H_
#define QUARN_TOOLS_JSON_H_

#include <string>
#include <string_view>

namespace quarn_tool {

// Appends `text` as a quoted JSON string.  Quotes, backslashes and control
// bytes are escaped; well-formed UTF-8 passes through unchanged.  Bytes that
// are not part of well-formed UTF-8 become U+FFFD each, because a JSON text
// must be valid UTF-8 and the library passes label bytes through unchecked.
void append_json_string(std::string& out, std::string_view text);

// Appends the shortest text that reads back as `value`; null when it is not
// finite (JSON has no infinities).
void append_json_number(std::string& out, double value);

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_JSON_H_
