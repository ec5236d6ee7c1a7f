// The entry point of the binary writer: the input checked, the image built
// by the form asked for, and the file written into place.
#include "ngram/binary_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ngram/binary_build.h"
#include "ngram/ngram.h"

namespace quarn {
namespace ngram {

const std::vector<uint64_t>& ArpaInput::counts() {
  const std::vector<uint64_t>& counts = text_.read_header();
  total_ = 0;
  for (uint64_t c : counts) total_ += c;
  return counts;
}

void ArpaInput::read(int n, ArpaLine* out) {
  if ((++lines_ & 0xffff) == 0 && progress_ && total_ != 0) {
    progress_("Reading n-grams", static_cast<double>(lines_) / static_cast<double>(total_));
  }
  text_.read_line(n, index_++, out);
}

namespace {

bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Writes the tables then the words to a new file beside `path` and renames
// it into place, so a failed write never leaves a partial model under the
// name asked for (nor destroys a file already there).
void write_file(const std::string& path, const std::vector<unsigned char>& tables,
                const std::string& words) {
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) throw LoadError("cannot create a file beside " + path + ": " + std::strerror(errno));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0 && write_all(fd, tables.data(), tables.size()) &&
            write_all(fd, words.data(), words.size());
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    throw LoadError("cannot write " + path + ": " + std::strerror(error));
  }
}

}  // namespace

void write_binary_model(const std::string& arpa_path, const std::string& out_path,
                        const BinaryBuildOptions& options,
                        const BuildProgress& progress) {
  {
    // The engine's reader decides whether the model is sound, with its
    // messages; the tables it builds are dropped at once.
    if (progress) progress("Checking the ARPA file", 0.0);
    std::unique_ptr<Model> check = Model::load(arpa_path);
    if (check->is_binary()) throw LoadError("the input is already a binary model");
    if (check->order() < 2) {
      throw LoadError("the binary formats need a model of order 2 or more");
    }
  }
  if (options.trie && ((options.prob_bits == 0) != (options.backoff_bits == 0))) {
    throw LoadError("quantization needs both probability and back-off bits");
  }
  if (options.prob_bits > 25 || options.backoff_bits > 25) {
    throw LoadError("quantization supports at most 25 bits");
  }
  BinaryImage image = options.trie ? build_trie(arpa_path, options, progress)
                                    : build_probing(arpa_path, progress);
  if (progress) progress("Writing the file", 1.0);
  write_file(out_path, image.tables, image.words);
}

}  // namespace ngram
}  // namespace quarn
