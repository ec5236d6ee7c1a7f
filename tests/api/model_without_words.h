// A KenLM binary model that does not store its words: tests/data's
// test.probing.bin with its words cut off and the header saying so.  It
// loads only with a word list, and listing no words would pass for a model
// that knows none.
#ifndef QUARN_TESTS_API_MODEL_WITHOUT_WORDS_H_
#define QUARN_TESTS_API_MODEL_WITHOUT_WORDS_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "test_data.h"

namespace quarn_test {

// Writes the model to a temporary file named after `name` and the process;
// its path (the caller removes it), or "" after a test failure.
inline std::string write_model_without_words(const std::string& name) {
  std::ifstream in(repo_data("lm/kenlm-binary/test.probing.bin"), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string bytes = s.str();
  const std::size_t words = bytes.rfind(std::string("<unk>\0", 6));
  if (words == std::string::npos) {
    ADD_FAILURE() << "test.probing.bin holds no <unk>";
    return "";
  }
  bytes.resize(words);
  bytes[88 + 12] = 0;  // has-vocabulary flag
  const std::string path =
      ::testing::TempDir() + name + "_" + std::to_string(getpid()) + ".bin";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_API_MODEL_WITHOUT_WORDS_H_
