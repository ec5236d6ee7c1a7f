/*
 * Writes the strings and numbers of the tool's JSON records into a growing buffer.
 * append_json_string walks the text byte by byte: it copies whole well-formed UTF-8 sequences and
 * escapes ASCII that JSON forbids raw. append_json_number leaves formatting to std::to_chars.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "text/text.h"

namespace quarn_tool {

void append_json_string(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Every byte from 0x80 upward is handled here, so the switch below sees only ASCII.
    if (c >= 0x80) {
      // UTF-8 as the library reads it: a JSON text holds only well-formed
      // sequences, so every other byte stands for one U+FFFD.
      const std::size_t n = quarn::decode_well_formed_utf8(text, i).second;
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[32];
  // Without a format argument, to_chars writes the shortest text that reads back to the same
  // double.
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, r.ptr);
}

}  // namespace quarn_tool
