// Frame matrices read from disk: NumPy .npy files and raw float32 files.
#ifndef QUARN_TOOLS_MATRIX_FILE_H_
#define QUARN_TOOLS_MATRIX_FILE_H_

#include <string>
#include <vector>

namespace quarn_tool {

// A row-major frames x columns matrix of single-precision scores.
struct Matrix {
  std::vector<float> values;
  int frames = 0;
  int columns = 0;
};

// Shape of raw float32 input, which carries none of its own.
struct RawShape {
  int columns = 0;  // required for raw input
  int frames = 0;   // 0: as many as the file holds
};

// Reads `path` as NumPy when it ends in ".npy", else as raw little-endian
// float32 of the given shape.  Throws InputError naming the file and the
// problem.
Matrix load_matrix(const std::string& path, const RawShape& raw_shape);

// A 2-D float32 or float64 array in C order; float64 is narrowed.
Matrix load_npy(const std::string& path);

// `raw_shape.columns` floats per frame; the file size must be a whole number
// of frames (and match `raw_shape.frames` when that is set).
Matrix load_raw_f32(const std::string& path, const RawShape& raw_shape);

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_MATRIX_FILE_H_
