// The header of a NumPy .npy file: a Python dict literal with 'descr',
// 'fortran_order' and 'shape'.
#ifndef QUARN_TOOLS_NPY_HEADER_H_
#define QUARN_TOOLS_NPY_HEADER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quarn_tool {

struct NpyHeader {
  std::string descr;             // e.g. "<f4"
  bool fortran_order = false;
  std::vector<int64_t> shape;
};

// Parses the dict text.  Throws InputError (without a file name) describing
// what is malformed.
NpyHeader parse_npy_header(const std::string& text);

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_NPY_HEADER_H_
