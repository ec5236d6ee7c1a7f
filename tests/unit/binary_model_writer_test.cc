// Binary models written from ARPA text are byte for byte what KenLM's
// build_binary wrote for the same file and options (the shared binaries).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "model_tools/model_file.h"
#include "test_data.h"

namespace {

// Reads the file as raw bytes; if it cannot be opened, the result is an empty string, and the size
// check below then reports the mismatch.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string scratch(const std::string& name) {
  // The process id in the name keeps concurrent runs of the test binary from writing the same
  // scratch file.
  return ::testing::TempDir() + "quarn_writer_" + std::to_string(getpid()) + "_" + name;
}

TEST(BinaryModelWriter, SameBytesAsKenlm) {
  struct Case {
    const char* arpa;
    const char* binary;
    quarn::BinaryModelOptions options;
  };
  // Default options give the probing form; each later set copies the trie options and changes only
  // the fields set after it.
  quarn::BinaryModelOptions probing;
  quarn::BinaryModelOptions trie;
  trie.trie = true;
  quarn::BinaryModelOptions q8b8a22 = trie;
  q8b8a22.prob_bits = 8;
  q8b8a22.backoff_bits = 8;
  q8b8a22.array_pointers = true;
  q8b8a22.pointer_bits = 22;
  quarn::BinaryModelOptions q4b4 = trie;
  q4b4.prob_bits = 4;
  q4b4.backoff_bits = 4;
  quarn::BinaryModelOptions a64 = trie;
  a64.array_pointers = true;
  a64.pointer_bits = 64;
  // test.arpa lacks some suffixes of its n-grams, which both forms add.
  const Case cases[] = {
      {"test.arpa", "test.probing.bin", probing},
      {"test.arpa", "test.trie.bin", trie},
      {"test.arpa", "test.trie-q8b8-a22.bin", q8b8a22},
      {"tiny_3gram.arpa", "tiny_3gram.probing.bin", probing},
      {"tiny_3gram.arpa", "tiny_3gram.trie-q4b4.bin", q4b4},
      {"tiny_3gram.arpa", "tiny_3gram.trie-a64.bin", a64},
  };
  // Each case builds its ARPA file into a scratch file and compares it with the reference binary
  // of the same name.
  for (const Case& c : cases) {
    const std::string out = scratch(c.binary);
    quarn::build_binary_model(quarn_test::repo_data(std::string("lm/") + c.arpa), out,
                              c.options, nullptr);
    const std::string expected =
        read_all(quarn_test::repo_data(std::string("lm/kenlm-binary/") + c.binary));
    const std::string got = read_all(out);
    EXPECT_EQ(got.size(), expected.size()) << c.binary;
    // The first differing byte is used only in the failure message; when one file is a prefix of
    // the other, it equals the shorter length.
    std::size_t first = 0;
    while (first < got.size() && first < expected.size() && got[first] == expected[first]) ++first;
    EXPECT_TRUE(got == expected) << c.binary << ": first difference at byte " << first;
    // Removal is reached only when the build returns; a throwing build ends the test before this
    // line and leaves the scratch file behind.
    std::remove(out.c_str());
  }
}

TEST(BinaryModelWriter, RefusesWhatCannotBeWritten) {
  // One scratch path serves all cases, since none should produce output, and it is removed once
  // after the loop.
  const std::string out = scratch("refused.bin");
  quarn::BinaryModelOptions quantized_probing;
  quantized_probing.prob_bits = 8;
  quantized_probing.backoff_bits = 8;
  quarn::BinaryModelOptions trie;
  trie.trie = true;
  quarn::BinaryModelOptions too_many_bits = trie;
  too_many_bits.prob_bits = 26;
  too_many_bits.backoff_bits = 8;
  struct Case {
    std::string arpa;
    quarn::BinaryModelOptions options;
    const char* reason_part;
  };
  const Case cases[] = {
      {quarn_test::repo_data("lm/test.arpa"), quantized_probing, "need the trie form"},
      {quarn_test::repo_data("lm/test.arpa"), too_many_bits, "at most 25 bits"},
      {quarn_test::repo_data("lm/bad/word_not_in_unigrams.arpa"), trie, "not among the 1-grams"},
      {quarn_test::repo_data("lm/bad/unigram_only.arpa"), trie, "order 2 or more"},
      {quarn_test::repo_data("lm/kenlm-binary/test.trie.bin"), trie, "already a binary model"},
  };
  // A case passes only if the build throws std::runtime_error with the listed phrase in its
  // message; a normal return is reported by name, and any other exception type fails the test.
  for (const Case& c : cases) {
    try {
      quarn::build_binary_model(c.arpa, out, c.options, nullptr);
      ADD_FAILURE() << c.arpa << " was written";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason_part), std::string::npos)
          << c.arpa << ": " << e.what();
    }
  }
  std::remove(out.c_str());
}

}  // namespace
