/*
 * Loads a frames x columns matrix of floats from disk, either a NumPy .npy file or a headerless
 * float32 file, with load_matrix choosing between them by the path's suffix. Both loaders begin
 * with open_regular, which opens the file and records its size, and every later length check is
 * made against that size before any memory is allocated. For .npy, read_npy_header_text reads the
 * magic, the version and the header text, checked_npy_layout parses and checks it, and load_npy
 * reads the data from where the header reading left the file position. Data is put into host byte
 * order after it is read, float64 is narrowed to float block by block, and each failure is thrown
 * through file_error together with the path.
 */
#include "matrix_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "input_error.h"
#include "npy_header.h"

namespace quarn_tool {
namespace {

// Uses the compiler's predefined byte-order macros. Both .npy files marked '<' and raw input are
// little-endian, so only a big-endian host or a '>' file leads to a byte swap.
constexpr bool kHostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

struct OpenFile {
  // The deleter is fclose, so the stream is closed whenever an OpenFile goes out of scope,
  // including when one of the checks below throws.
  FilePtr file{nullptr, &std::fclose};
  // Taken from fstat before anything is read. The header and data checks compare against this
  // value, so a header that claims more than the file holds is refused before allocation.
  int64_t size = 0;
};

OpenFile open_regular(const std::string& path) {
  OpenFile opened;
  opened.file.reset(std::fopen(path.c_str(), "rb"));
  if (!opened.file) throw file_error(path, std::string("cannot open: ") + std::strerror(errno));
  struct stat st;
  if (fstat(fileno(opened.file.get()), &st) != 0) {
    throw file_error(path, std::string("cannot read: ") + std::strerror(errno));
  }
  // Only directories are refused here. Other kinds of file pass on to the size checks.
  if (S_ISDIR(st.st_mode)) throw file_error(path, "is a directory, not a file");
  // The file position is still 0 at this point, and callers depend on reading from the very start.
  opened.size = static_cast<int64_t>(st.st_size);
  return opened;
}

void read_exactly(const std::string& path, std::FILE* file, void* into, std::size_t bytes) {
  // A short count has two causes. ferror tells a read error (reported with errno's text) apart
  // from end of file, which means the file is shorter than its recorded size.
  if (std::fread(into, 1, bytes, file) != bytes) {
    if (std::ferror(file)) {
      throw file_error(path, std::string("cannot read: ") + std::strerror(errno));
    }
    throw file_error(path, "file ended early (it changed while being read?)");
  }
}

template <typename Word>
Word byte_swapped(Word value) {
  // Copying through a byte array with memcpy lets this reverse the bytes of a float or double
  // without reinterpreting its storage through another pointer type.
  unsigned char bytes[sizeof(Word)];
  std::memcpy(bytes, &value, sizeof(Word));
  // Swaps the outer pairs inward, for example bytes 0<->7, 1<->6, 2<->5 and 3<->4 for an 8-byte
  // double.
  for (std::size_t i = 0; i < sizeof(Word) / 2; ++i) std::swap(bytes[i], bytes[sizeof(Word) - 1 - i]);
  std::memcpy(&value, bytes, sizeof(Word));
  return value;
}

void swap_floats(std::vector<float>& values) {
  for (float& v : values) v = byte_swapped(v);
}

std::string shape_text(int64_t frames, int64_t columns) {
  return "(" + std::to_string(frames) + ", " + std::to_string(columns) + ")";
}

// Reads frames x columns float64 values in blocks, narrowing as it goes, so
// that the whole file never sits in memory twice.
void read_float64(const std::string& path, std::FILE* file, bool swap, std::vector<float>& out) {
  // Holds 16384 doubles (128 KiB). For 40000 values the loop reads blocks of 16384, 16384 and
  // 7232.
  std::vector<double> block(1 << 14);
  std::size_t done = 0;
  while (done < out.size()) {
    // The last block is shortened so that the read never goes past out.size() values, which
    // checked_npy_layout has already matched to the file's data bytes.
    const std::size_t n = std::min(block.size(), out.size() - done);
    read_exactly(path, file, block.data(), n * sizeof(double));
    for (std::size_t i = 0; i < n; ++i) {
      // Each value is swapped while it is still a double, before narrowing, because the swap has
      // to work on the file's 8-byte representation.
      out[done + i] = static_cast<float>(swap ? byte_swapped(block[i]) : block[i]);
    }
    done += n;
  }
}

// The .npy header text past the magic string and version, read from the
// start of `file`, and the offset of the data after it.
std::pair<std::string, int64_t> read_npy_header_text(const std::string& path,
                                                     const OpenFile& opened) {
  std::FILE* file = opened.file.get();
  static const unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  unsigned char preamble[8];
  // Ten bytes is the smallest possible version-1 preamble: six magic bytes, two version bytes and
  // a two-byte length. Checking this first turns a tiny file into a clear "not .npy" error.
  if (opened.size < 10 || std::fread(preamble, 1, 8, file) != 8 ||
      std::memcmp(preamble, kMagic, 6) != 0) {
    throw file_error(path, "not a NumPy .npy file (it does not start with \\x93NUMPY)");
  }
  const int major = preamble[6], minor = preamble[7];
  int64_t header_len = 0;
  int64_t header_start = 0;
  if (major == 1) {
    unsigned char len[2];
    read_exactly(path, file, len, 2);
    // Little-endian 16-bit length. For example, bytes 0x76 0x00 give 118, so with header_start 10
    // the data begins at offset 128.
    header_len = len[0] | (len[1] << 8);
    header_start = 10;
  } else if (major == 2 || major == 3) {
    unsigned char len[4];
    // Versions 2 and 3 have a four-byte length, so their preamble is 12 bytes. This is checked
    // before the read so that a short file gets the truncation message.
    if (opened.size < 12) throw file_error(path, "malformed .npy file: truncated header");
    read_exactly(path, file, len, 4);
    // Each byte is widened to int64_t before it is shifted, so a high byte of 0x80 or more cannot
    // overflow an int shift.
    header_len = static_cast<int64_t>(len[0]) | (static_cast<int64_t>(len[1]) << 8) |
                 (static_cast<int64_t>(len[2]) << 16) | (static_cast<int64_t>(len[3]) << 24);
    header_start = 12;
  } else {
    throw file_error(path, "unsupported .npy format version " + std::to_string(major) + "." +
                               std::to_string(minor));
  }
  // Both terms are at most 2^32 + 12, so the sum cannot overflow. This keeps the header_text
  // allocation below within the file's size.
  if (header_start + header_len > opened.size) {
    throw file_error(path, "malformed .npy file: truncated header");
  }
  std::string header_text(static_cast<std::size_t>(header_len), '\0');
  read_exactly(path, file, header_text.data(), header_text.size());
  // The second member is the byte offset of the first data value. The stream is already positioned
  // there.
  return {std::move(header_text), header_start + header_len};
}

// What the data of a checked .npy header is: a C-order frames x columns
// array of float32 or float64, in the file's byte order.
struct NpyLayout {
  int64_t frames = 0;
  int64_t columns = 0;
  // The width of one element in bytes, either 4 (float32) or 8 (float64).
  int64_t item_size = 4;
  // True when the file's byte order differs from the host's, so that every element has to be
  // reversed after it is read.
  bool swap = false;
};

// The header's array, refused unless the decoder can read it and the file
// holds exactly its `data_bytes`.
NpyLayout checked_npy_layout(const std::string& path, const std::string& header_text,
                             int64_t data_bytes) {
  NpyHeader header;
  try {
    // parse_npy_header's errors carry no file name, so they are thrown again through file_error to
    // name the path.
    header = parse_npy_header(header_text);
  } catch (const InputError& e) {
    throw file_error(path, e.what());
  }

  const std::string& d = header.descr;
  // Only exactly three characters are accepted: a byte-order mark of '<', '>' or '=', then 'f',
  // then 4 or 8. Any other descr, including one without a byte-order mark, is rejected.
  const bool is_float = d.size() == 3 && (d[0] == '<' || d[0] == '>' || d[0] == '=') &&
                        d[1] == 'f' && (d[2] == '4' || d[2] == '8');
  if (!is_float) {
    throw file_error(path, "unsupported dtype '" + d +
                               "': need float32 ('<f4') or float64 ('<f8')");
  }
  if (header.fortran_order) {
    throw file_error(path, "Fortran-order array: save it in C order "
                           "(numpy.ascontiguousarray)");
  }
  if (header.shape.size() != 2) {
    throw file_error(path, std::to_string(header.shape.size()) +
                               "-dimensional array: need 2 dimensions (frames x columns)");
  }
  const int64_t frames = header.shape[0], columns = header.shape[1];
  // Matrix stores frames and columns as int, so each dimension has to fit in one. Negative values
  // cannot occur, because the header parser accepts digits only.
  if (frames > INT_MAX || columns > INT_MAX) {
    throw file_error(path, "array of shape " + shape_text(frames, columns) + " is too large");
  }
  const int64_t item_size = d[2] == '4' ? 4 : 8;
  // Checked against the file size before anything is allocated, so a lying
  // header cannot make us reserve memory the data does not back.
  const int64_t needed = frames * columns;  // both fit in int, so no overflow
  // Two int-sized dimensions multiply to at most about 4.6e18, which is above INT64_MAX / 8. This
  // guards the byte count before it is computed. A shape of (100, 80) with float32 needs 32000
  // data bytes.
  const bool fits = needed <= INT64_MAX / item_size;
  // The data has to fill the file exactly. Trailing bytes are refused in the same way as missing
  // ones.
  if (!fits || needed * item_size != data_bytes) {
    throw file_error(path, "malformed .npy file: shape " + shape_text(frames, columns) + " of " +
                               (item_size == 4 ? "float32" : "float64") + " needs " +
                               (fits ? std::to_string(needed * item_size) : "more") +
                               " data bytes, the file holds " + std::to_string(data_bytes));
  }
  // '=' means native order, which on the host is little-endian only when the host is. For example,
  // '>f8' on a little-endian host gives file_is_little false, so swap is true.
  const bool file_is_little = d[0] == '<' || (d[0] == '=' && kHostIsLittleEndian);
  return {frames, columns, item_size, file_is_little != kHostIsLittleEndian};
}

}  // namespace

Matrix load_npy(const std::string& path) {
  OpenFile opened = open_regular(path);
  const auto [header_text, data_start] = read_npy_header_text(path, opened);
  const NpyLayout layout = checked_npy_layout(path, header_text, opened.size - data_start);
  Matrix matrix;
  matrix.frames = static_cast<int>(layout.frames);
  matrix.columns = static_cast<int>(layout.columns);
  // This allocation is safe to make because the element count has already been checked to equal
  // the file's data bytes divided by item_size.
  matrix.values.resize(static_cast<std::size_t>(layout.frames * layout.columns));
  if (layout.item_size == 4) {
    // The file's float32 bytes are read straight into the vector's storage, then swapped in place
    // if the byte order differs.
    read_exactly(path, opened.file.get(), matrix.values.data(),
                 matrix.values.size() * sizeof(float));
    if (layout.swap) swap_floats(matrix.values);
  } else {
    read_float64(path, opened.file.get(), layout.swap, matrix.values);
  }
  return matrix;
}

Matrix load_raw_f32(const std::string& path, const RawShape& raw_shape) {
  OpenFile opened = open_regular(path);
  // This runs after open_regular, so a file that cannot be opened is reported before a missing
  // --columns.
  if (raw_shape.columns <= 0) {
    throw file_error(path, "raw float32 input needs --columns (a .npy file carries its "
                           "own shape)");
  }
  // For example, 80 columns give 320 bytes per frame, so a 3200-byte file is 10 frames and a
  // 3201-byte file is refused.
  const int64_t frame_bytes = static_cast<int64_t>(raw_shape.columns) * 4;
  if (opened.size % frame_bytes != 0) {
    throw file_error(path, std::to_string(opened.size) +
                               " bytes are not a whole number of frames of " +
                               std::to_string(raw_shape.columns) + " float32 columns");
  }
  const int64_t frames = opened.size / frame_bytes;
  // A frames value of 0 means that any whole number of frames is accepted. An empty file then
  // yields a matrix with 0 frames.
  if (raw_shape.frames > 0 && frames != raw_shape.frames) {
    throw file_error(path, "holds " + std::to_string(frames) + " frames of " +
                               std::to_string(raw_shape.columns) + " columns, --frames says " +
                               std::to_string(raw_shape.frames));
  }
  if (frames > INT_MAX) throw file_error(path, "too many frames");

  Matrix matrix;
  matrix.frames = static_cast<int>(frames);
  matrix.columns = raw_shape.columns;
  matrix.values.resize(static_cast<std::size_t>(frames) * raw_shape.columns);
  read_exactly(path, opened.file.get(), matrix.values.data(),
               matrix.values.size() * sizeof(float));
  // Raw input is always read as little-endian, so only a big-endian host swaps.
  if (!kHostIsLittleEndian) swap_floats(matrix.values);
  return matrix;
}

Matrix load_matrix(const std::string& path, const RawShape& raw_shape) {
  const std::string suffix = ".npy";
  // The suffix test is case-sensitive, so "x.NPY" is read as raw float32.
  const bool is_npy = path.size() >= suffix.size() &&
                      path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  return is_npy ? load_npy(path) : load_raw_f32(path, raw_shape);
}

}  // namespace quarn_tool
