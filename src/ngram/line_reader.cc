#include "ngram/line_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "ngram/ngram.h"
#include "ngram/platform.h"

namespace quarn {
namespace ngram {

std::string error_text(int error) {
  char buf[256] = "";
  return strerror_result(strerror_r(error, buf, sizeof buf), buf, error);
}

namespace {

constexpr std::size_t kChunk = 1 << 20;

// No ARPA line comes near this; a file without line breaks (a binary blob,
// a device such as /dev/zero) is refused here instead of being buffered
// whole.
constexpr std::size_t kMaxLineBytes = 16 << 20;


// Reads up to n bytes, retrying on interruption.
ssize_t read_some(int fd, char* p, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, p, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

LineReader::LineReader(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    throw LoadError("cannot open the file: " + error_text(errno));
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    int error = errno;
    ::close(fd_);
    throw LoadError("cannot inspect the file: " + error_text(error));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd_);
    throw LoadError("this is a directory, not a model file");
  }
  unsigned char magic[2] = {0, 0};
  ssize_t got = ::pread(fd_, magic, 2, 0);
  if (got < 0) {
    int error = errno;
    ::close(fd_);
    throw LoadError("cannot read the file: " + error_text(error));
  }
  uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size)
                                      : std::numeric_limits<uint32_t>::max();
  // The shortest n-gram line ("0\ta\n") has four bytes; deflate expands
  // by at most about 1032 times.
  max_lines_ = size / 4 + 1;
  if (got == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
    max_lines_ = size * 258 + 1;
    gzFile gz = gzdopen(fd_, "rb");
    if (gz == nullptr) {
      ::close(fd_);
      throw std::bad_alloc();
    }
    fd_ = -1;  // owned by gz now
    gzbuffer(gz, 1 << 18);
    gz_ = gz;
  }
  // A small plain file needs no full chunk; fill() grows the buffer.
  buffer_.resize(gz_ == nullptr && S_ISREG(st.st_mode)
                     ? static_cast<std::size_t>(std::min<uint64_t>(kChunk, size + 1))
                     : kChunk);
}

LineReader::~LineReader() {
  if (gz_ != nullptr) gzclose(static_cast<gzFile>(gz_));
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() {
  if (at_end_) return false;
  // Keep the unread tail, at the front.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < kChunk / 2) buffer_.resize(buffer_.size() * 2);
  char* p = buffer_.data() + end_;
  std::size_t room = buffer_.size() - end_;
  if (gz_ != nullptr) {
    gzFile gz = static_cast<gzFile>(gz_);
    unsigned want = room > (1u << 30) ? (1u << 30) : static_cast<unsigned>(room);
    int got = gzread(gz, p, want);
    int code = Z_OK;
    const char* message = gzerror(gz, &code);
    if (got < 0 || (code != Z_OK && code != Z_STREAM_END)) {
      if (code == Z_ERRNO) {
        throw LoadError("cannot read the file: " + error_text(errno));
      }
      throw LoadError("the gzip data is damaged after " +
                      std::to_string(consumed_ + (end_ - begin_) +
                                     static_cast<uint64_t>(got > 0 ? got : 0)) +
                      " bytes of text: " + (message ? message : "zlib error"));
    }
    if (got == 0) {
      at_end_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(got);
    return true;
  }
  ssize_t got = read_some(fd_, p, room);
  if (got < 0) {
    throw LoadError("cannot read the file: " + error_text(errno));
  }
  if (got == 0) {
    at_end_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(got);
  return true;
}

bool LineReader::next(std::string_view* line) {
  for (;;) {
    const char* base = buffer_.data();  // refreshed after every fill()
    const void* nl = std::memchr(base + begin_ + scanned_, '\n',
                                 end_ - begin_ - scanned_);
    std::size_t stop;
    std::size_t skip;  // terminator bytes after the line
    if (nl != nullptr) {
      stop = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      skip = 1;
    } else {
      scanned_ = end_ - begin_;
      if (scanned_ > kMaxLineBytes) {
        throw LoadError("line " + std::to_string(line_number_ + 1) + " (byte " +
                        std::to_string(consumed_) +
                        ") runs past 16 MiB without a line break; this is not "
                        "an ARPA text model");
      }
      if (fill()) continue;
      // fill() may have moved the buffer even when nothing more came.
      base = buffer_.data();
      if (begin_ == end_) return false;
      stop = end_;  // a last line without "\n"
      skip = 0;
    }
    unterminated_ = skip == 0;
    std::size_t length = stop - begin_;
    ++line_number_;
    line_offset_ = consumed_;
    consumed_ += length + skip;
    if (length > 0 && base[begin_ + length - 1] == '\r') --length;
    *line = std::string_view(base + begin_, length);
    begin_ = stop + skip;
    scanned_ = 0;
    return true;
  }
}

}  // namespace ngram
}  // namespace quarn
