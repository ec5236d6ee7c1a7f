// Binary model files: damaged ones are refused with a sentence naming the
// defect (never a crash or a read past the file), and the two ways of
// bringing a file into memory answer alike.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ngram/ngram.h"
#include "test_data.h"

namespace {

using quarn::ngram::LoadError;
using quarn::ngram::LoadMethod;
using quarn::ngram::Model;
using quarn::ngram::State;

// Loads a whole file as raw bytes so that a test can damage a copy before writing it back out.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Stores v in host byte order at offset `at`. The caller must keep at + 8 within the string.
void put_u64(std::string* bytes, std::size_t at, uint64_t v) {
  std::memcpy(&(*bytes)[at], &v, 8);
}

// Each test writes damaged copies to temporary files and loads them. TearDown deletes every file
// written.
class NgramBinaryModel : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& p : made_) std::remove(p.c_str());
  }
  // The process id keeps parallel test processes apart. The count of files made so far gives each
  // call within one test a new name.
  std::string write(const std::string& bytes) {
    std::string path = ::testing::TempDir() + "quarn_binary_" +
                       std::to_string(getpid()) + "_" +
                       std::to_string(made_.size()) + ".bin";
    std::ofstream(path, std::ios::binary) << bytes;
    made_.push_back(path);
    return path;
  }
  // Returns the LoadError message, or "" if the load succeeds. Any other exception propagates and
  // fails the test.
  static std::string reason(const std::string& path) {
    try {
      Model::load(path);
    } catch (const LoadError& e) {
      return e.what();
    }
    return "";
  }
  std::vector<std::string> made_;
};

// Header offsets: parameters at 88 (order at 88, probing multiplier at 92,
// type at 96), counts at 108.
constexpr std::size_t kOrderAt = 88;
constexpr std::size_t kMultiplierAt = 92;
constexpr std::size_t kTypeAt = 96;
constexpr std::size_t kCountsAt = 108;

TEST_F(NgramBinaryModel, DamagedFilesAreRefusedWithTheirDefect) {
  const std::string probing =
      read_all(quarn_test::repo_data("lm/kenlm-binary/test.probing.bin"));
  const std::string trie =
      read_all(quarn_test::repo_data("lm/kenlm-binary/test.trie-q8b8-a22.bin"));
  // The size checks keep the 100-byte cut and the header offsets inside both files.
  ASSERT_GT(probing.size(), 1000u);
  ASSERT_GT(trie.size(), 1000u);

  struct Case {
    const char* what;
    std::function<std::string()> make;
    const char* reason_part;
  };
  const Case cases[] = {
      {"cut inside the header", [&] { return probing.substr(0, 100); }, "cut short: 100 bytes"},
      {"cut inside the tables", [&] { return trie.substr(0, trie.size() / 2); }, "cut short"},
      {"cut inside the words",
       [&] { return probing.substr(0, probing.size() - 3); }, "not ended by a zero byte"},
      {"another format version",
       [&] {
         std::string b = probing;
         b[0x31] = '4';
         return b;
       },
       "format version 4"},
      {"never finished",
       [&] { return std::string("mmap lm http://kheafield.com/code incomplete\n") +
                    std::string(200, '\0'); },
       "never finished"},
      {"order 7",
       [&] {
         std::string b = probing;
         b[kOrderAt] = 7;
         return b;
       },
       "order 7"},
      {"unknown model type",
       [&] {
         std::string b = probing;
         b[kTypeAt] = 9;
         return b;
       },
       "unknown model type 9"},
      {"counts beyond the file",
       [&] {
         std::string b = trie;
         // Sets the second 64-bit count to 2^40, so the tables it implies would extend far past
         // the end of the file.
         put_u64(&b, kCountsAt + 8, 1ULL << 40);
         return b;
       },
       "cut short"},
      {"absurd counts",
       [&] {
         std::string b = probing;
         put_u64(&b, kCountsAt, UINT64_MAX);
         return b;
       },
       "words, outside"},
      {"probing tables past 64 bits",  // the float product must not be cast blindly
       [&] {
         std::string b = probing;
         // Multiplier 1e6 times a count of 2^55 (about 3.6e16) is about 3.6e22, well above the
         // 64-bit maximum of about 1.8e19. Converting that float to an integer without a range
         // check is undefined behaviour.
         const float multiplier = 1e6f;
         std::memcpy(&b[kMultiplierAt], &multiplier, 4);
         put_u64(&b, kCountsAt + 8, 1ULL << 55);
         return b;
       },
       "too large for any file"},
      {"words not beginning with <unk>",
       [&] {
         std::string b = probing;
         // Changes the character after the first byte of the last "<unk>" followed by its zero
         // byte, so the word list no longer begins with that word.
         std::size_t at = b.rfind(std::string("<unk>\0", 6));
         b[at + 1] = 'x';
         return b;
       },
       "do not begin with <unk>"},
      {"a word too many",
       [&] { return trie + std::string("extra\0", 6); }, "vocabulary words, but"},
      {"byte order",
       [&] {
         std::string b = probing;
         b[0x3f] = 0;  // the 1.0f test value
         return b;
       },
       "test values"},
  };
  // If the load succeeds, `why` is empty and the substring search fails.
  for (const Case& c : cases) {
    std::string why = reason(write(c.make()));
    EXPECT_NE(why.find(c.reason_part), std::string::npos)
        << c.what << ": \"" << why << "\"";
  }
}

// Random byte damage past the header must not crash or read outside the
// file: the model either refuses or answers some score.
TEST_F(NgramBinaryModel, ScrambledTablesNeverReadOutsideTheFile) {
  const char* names[] = {"test.probing.bin", "test.trie.bin", "test.trie-q8b8-a22.bin",
                         "tiny_3gram.trie-a64.bin", "tiny_3gram.trie-q4b4.bin"};
  // The fixed seed makes the damage reproducible. Each file gets 40 rounds of 30 byte changes.
  uint32_t seed = 7;
  for (const char* name : names) {
    const std::string clean = read_all(quarn_test::repo_data(std::string("lm/kenlm-binary/") + name));
    for (int round = 0; round < 40; ++round) {
      std::string b = clean;
      for (int k = 0; k < 30; ++k) {
        seed = seed * 1103515245u + 12345u;
        // Offsets are drawn from [152, size) so that only bytes past the header change. The top 8
        // bits of the seed give the new byte.
        std::size_t at = 152 + (seed >> 8) % (b.size() - 152);
        b[at] = static_cast<char>(seed >> 24);
      }
      std::unique_ptr<Model> model;
      try {
        model = Model::load(write(b));
      } catch (const LoadError&) {
        continue;
      }
      State state, next;
      model->begin_sentence_state(&state);
      // A batch walks the same tables by other paths: each pair from the
      // state reached so far, with ids in and out of range.
      std::vector<State> outs(24);
      std::vector<quarn::ngram::ScoreQuery> batch;
      // Each score continues from the state the previous one reached, so the lookups go through
      // longer histories. The ids spread over 0 to 399.
      for (uint32_t w = 0; w < 300; ++w) {
        model->score(state, w * 7919u % 400u, &next);
        if (w % 50 == 0) {
          batch.clear();
          for (uint32_t i = 0; i < outs.size(); ++i) {
            batch.push_back({&state, &outs[i], (w + i) * 104729u % 450u, 0.0f, 0});
          }
          model->score_batch(batch.data(), batch.size());
        }
        state = next;
      }
    }
  }
}

// Loads each file by mapping and by reading. Word ids, scores and the full bytes of every next
// state must match, including for "zzz", which maps to id 0.
TEST_F(NgramBinaryModel, MappedAndReadFilesAnswerAlike) {
  for (const char* name : {"tiny_3gram.probing.bin", "tiny_3gram.trie-q4b4.bin"}) {
    std::string path = quarn_test::repo_data(std::string("lm/kenlm-binary/") + name);
    std::unique_ptr<Model> mapped = Model::load(path, LoadMethod::kMap);
    std::unique_ptr<Model> read = Model::load(path, LoadMethod::kRead);
    EXPECT_TRUE(mapped->is_binary());
    EXPECT_EQ(mapped->order(), 3);
    EXPECT_EQ(mapped->index("god"), read->index("god"));
    EXPECT_NE(mapped->index("god"), 0u);
    EXPECT_EQ(mapped->index("no-such-word"), 0u);
    State a, b, na, nb;
    mapped->begin_sentence_state(&a);
    read->begin_sentence_state(&b);
    for (const char* w : {"in", "the", "beginning", "god", "created", "zzz"}) {
      float x = mapped->score(a, mapped->index(w), &na);
      float y = read->score(b, read->index(w), &nb);
      EXPECT_EQ(x, y) << name << " " << w;
      EXPECT_EQ(std::memcmp(&na, &nb, sizeof na), 0);
      a = na;
      b = nb;
    }
  }
}

}  // namespace
