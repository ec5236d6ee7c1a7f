// Binary models through the C interface: a decoder made from an
// unquantized binary model decodes exactly as one made from its ARPA source,
// whatever the file is named; a binary file without its words needs a word
// list; reading a model whole instead of mapping it changes no result.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/model_without_words.h"
#include "packed_result.h"
#include "quarn.h"
#include "test_data.h"

namespace {

using quarn_test::PackedResult;

// Builds a decoder over the character labels with the model at `path` and an optional word list.
// Every decoder gets the same fixed settings, so two decoders differ only in model and list. On
// failure it returns null and *error holds the message; the buffer starts empty, so the message
// stays empty on success.
quarn_decoder* create(const std::string& path, const char* const* words, int n_words,
                      std::string* error) {
  const std::vector<const char*> labels = quarn_test::character_labels();
  char err[512] = "";
  quarn_decoder* d = quarn_create_with_lm(labels.data(), static_cast<int>(labels.size()),
                                          path.c_str(), words, n_words, 0.8, 1.2, -6.0, 1,
                                          err, sizeof err);
  *error = err;
  return d;
}

// Synthesises seeded frames that spell `text`, decodes them with fixed search settings and packs
// the result so it can be compared after the result is freed. It uses EXPECT rather than ASSERT
// because gtest's ASSERT macros only work in functions returning void.
PackedResult decode(quarn_decoder* d, const std::string& text, uint32_t seed) {
  int frames = 0;
  std::vector<float> logits = quarn_test::spelled_frames(text, seed, &frames);
  const int columns = static_cast<int>(quarn_test::character_labels().size());
  char err[256] = "";
  quarn_result* r = quarn_decode(d, logits.data(), frames, columns, 16, -25.0, -8.0, 0,
                                 0.0, nullptr, 0, err, sizeof err);
  EXPECT_NE(r, nullptr) << err;
  PackedResult p = quarn_test::pack_result(r);
  quarn_result_free(r);
  return p;
}

// Copies the file byte for byte into the test temporary directory under the given name and returns
// the new path.
std::string copy_to_temp(const std::string& from, const std::string& name) {
  std::ifstream in(from, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << s.str();
  return path;
}

TEST(BinaryModels, DecodeExactlyAsTheirArpaSource) {
  struct Case {
    const char* arpa;
    const char* binary;
    const char* text;
  };
  const Case cases[] = {
      {"lm/tiny_3gram.arpa", "lm/kenlm-binary/tiny_3gram.probing.bin",
       "in the beginning god created the heaven and the earth"},
      {"lm/tiny_3gram.arpa", "lm/kenlm-binary/tiny_3gram.trie-a64.bin",
       "and the earth was without form"},
      {"lm/test.arpa", "lm/kenlm-binary/test.trie.bin", "looking on a call"},
      {"lm/test.arpa", "lm/kenlm-binary/test.probing.bin", "also beyond biarritz"},
  };
  // Five entries, matching the count passed below.
  const char* word_list[] = {"the", "earth", "god", "call", "looking"};
  for (const Case& c : cases) {
    std::string error;
    quarn_decoder* arpa = create(quarn_test::repo_data(c.arpa), nullptr, 0, &error);
    ASSERT_NE(arpa, nullptr) << error;
    // Recognised by content: the file name says nothing.
    const std::string renamed = copy_to_temp(quarn_test::repo_data(c.binary),
                                             "quarn_binary_model_" + std::to_string(getpid()) + ".arpa");
    // The copy carries an .arpa name and the process id, so concurrent runs do not share it; it
    // must still load as a binary model.
    quarn_decoder* binary = create(renamed, nullptr, 0, &error);
    ASSERT_NE(binary, nullptr) << error;
    quarn_decoder* arpa_listed = create(quarn_test::repo_data(c.arpa), word_list, 5, &error);
    quarn_decoder* binary_listed = create(renamed, word_list, 5, &error);
    ASSERT_NE(binary_listed, nullptr) << error;
    // Each seed gives different synthetic frames, so each case is compared on four sets of frames.
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      PackedResult a = decode(arpa, c.text, seed);
      PackedResult b = decode(binary, c.text, seed);
      // best_text only serves the failure message.
      EXPECT_TRUE(a == b) << c.binary << " seed " << seed << ": " << a.best_text() << " / "
                          << b.best_text();
      EXPECT_TRUE(decode(arpa_listed, c.text, seed) == decode(binary_listed, c.text, seed))
          << c.binary << " with a word list, seed " << seed;
    }
    quarn_free(arpa);
    quarn_free(binary);
    quarn_free(arpa_listed);
    quarn_free(binary_listed);
    // Each case removes its copy before the next case reuses the same name.
    std::remove(renamed.c_str());
  }
}

// Builds a decoder through the options interface with fixed model settings plus the read-whole
// choice. The options object is destroyed right after creation, so the decoder must keep what it
// needs from it.
quarn_decoder* create_with_options(const std::string& path, bool read_whole,
                                   std::string* error) {
  const std::vector<const char*> labels = quarn_test::character_labels();
  quarn_options* o = quarn_options_create();
  quarn_options_set_lm_path(o, path.c_str());
  quarn_options_set_lm_weight(o, 0.8);
  quarn_options_set_word_bonus(o, 1.2);
  quarn_options_set_unknown_word_score(o, -6.0);
  quarn_options_set_lm_read_whole(o, read_whole ? 1 : 0);
  char err[512] = "";
  quarn_decoder* d = quarn_create_with_options(labels.data(), static_cast<int>(labels.size()), o,
                                               err, sizeof err);
  quarn_options_destroy(o);
  *error = err;
  return d;
}

// Whether the file at `path` is memory-mapped into this process now
// (Linux: listed in /proc/self/maps).
bool file_is_mapped(const std::string& path) {
  // realpath turns a relative or linked path into the absolute one that the maps listing uses. An
  // unresolvable path counts as not mapped.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  const std::string name(resolved);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0)
      return true;
  return false;
}

// Every kind of binary file (quantized ones too), and ARPA text, which the
// setting leaves alone; each read whole decodes as it does mapped.
TEST(BinaryModels, ReadWholeDecodesExactlyAsMapped) {
  const char* models[] = {
      "lm/kenlm-binary/tiny_3gram.probing.bin", "lm/kenlm-binary/tiny_3gram.trie-a64.bin",
      "lm/kenlm-binary/tiny_3gram.trie-q4b4.bin", "lm/kenlm-binary/test.trie-q8b8-a22.bin",
      "lm/kenlm-binary/test.trie.bin", "lm/tiny_3gram.arpa",
  };
  const char* texts[] = {"in the beginning god created the heaven", "looking on a call"};
  for (const char* model : models) {
    const std::string path = quarn_test::shared_data(model);
    // Only binary files are expected to be mapped; ARPA text is read the same way under either
    // setting.
    const bool binary = std::string(model).find(".bin") != std::string::npos;
    std::string error;
    quarn_decoder* whole = create_with_options(path, true, &error);
    ASSERT_NE(whole, nullptr) << model << ": " << error;
#ifdef __linux__
    // Checked before the mapped decoder exists, because that decoder's own mapping of the same
    // file would otherwise show up here.
    EXPECT_FALSE(file_is_mapped(path)) << model << " is mapped although read whole";
#endif
    quarn_decoder* mapped = create_with_options(path, false, &error);
    ASSERT_NE(mapped, nullptr) << model << ": " << error;
#ifdef __linux__
    EXPECT_EQ(file_is_mapped(path), binary) << model;
#endif
    for (const char* text : texts) {
      for (uint32_t seed = 1; seed <= 3; ++seed) {
        PackedResult a = decode(mapped, text, seed);
        PackedResult b = decode(whole, text, seed);
        EXPECT_TRUE(a == b) << model << " seed " << seed << ": " << a.best_text() << " / "
                            << b.best_text();
      }
    }
    quarn_free(mapped);
    quarn_free(whole);
  }
}

// Read whole, a bad file is refused exactly as when mapped.
TEST(BinaryModels, ReadWholeRefusesATruncatedFileAsMappingDoes) {
  const std::string source = quarn_test::shared_data("lm/kenlm-binary/test.trie.bin");
  std::ifstream in(source, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  const std::string path =
      ::testing::TempDir() + "quarn_truncated_" + std::to_string(getpid()) + ".bin";
  // Only the first half of the bytes is written, so the file ends early.
  std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  std::string mapped_error, whole_error;
  // Neither mode creates a decoder, so there is nothing to free.
  EXPECT_EQ(create_with_options(path, false, &mapped_error), nullptr);
  EXPECT_EQ(create_with_options(path, true, &whole_error), nullptr);
  // rfind at position 0 returning 0 means the message starts with this prefix, which names the
  // path.
  EXPECT_EQ(mapped_error.rfind("could not load language model " + path + ": ", 0), 0u)
      << mapped_error;
  // The whole message, not just its prefix, must match between the two ways of reading.
  EXPECT_EQ(whole_error, mapped_error);
  std::remove(path.c_str());
}

TEST(BinaryModels, FileWithoutWordsNeedsAWordList) {
  // An empty path means the helper could not write the file.
  const std::string path = quarn_test::write_model_without_words("quarn_no_words");
  ASSERT_FALSE(path.empty());

  std::string error;
  quarn_decoder* d = create(path, nullptr, 0, &error);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(error.rfind("could not load language model " + path + ": ", 0), 0u) << error;
  // The reason must mention the word list that the caller has to supply.
  EXPECT_NE(error.find("word list"), std::string::npos) << error;

  // Any word list, even one of two words, lets the same file load.
  const char* words_given[] = {"looking", "on"};
  d = create(path, words_given, 2, &error);
  ASSERT_NE(d, nullptr) << error;
  quarn_free(d);
  std::remove(path.c_str());
}

}  // namespace
