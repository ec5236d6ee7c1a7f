// Byte strings spelled in hex, for readable failure messages.
#ifndef QUARN_TESTS_UNIT_HEX_BYTES_H_
#define QUARN_TESTS_UNIT_HEX_BYTES_H_

#include <cstdio>
#include <string>

namespace quarn_test {

inline std::string hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_UNIT_HEX_BYTES_H_
