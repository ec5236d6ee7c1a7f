// Text as the library reads it, through the C interface: lower-casing a
// label exactly as the model lookup does (the table every front end is
// tested with) and listing a decoder's model words.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/handles.h"
#include "api/model_without_words.h"
#include "quarn.h"
#include "test_data.h"
#include "text_cases.h"

namespace {

using quarn_test::DecoderPtr;
using quarn_test::OptionsPtr;

struct Outcome {
  int returned;
  int code;
  std::string err;
};

// quarn_lower_case() measured, then filled into a buffer of exactly the
// size it asked for.
std::string lowered(const std::string& text) {
  int needed = -1, code = -1;
  char err[256] = "";
  // The measuring call passes no buffer and a length of 0; it returns the byte length of the
  // lowered text and sets `needed` to that length plus one for the closing zero byte, which the
  // next check holds it to.
  const int size = quarn_lower_case(text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    &needed, &code, err, sizeof err);
  EXPECT_EQ(code, QUARN_OK) << err;
  EXPECT_EQ(needed, size + 1);
  // Filling with '#' means the zero checked at out[size] below can only have been written by the
  // call itself.
  std::vector<char> out(static_cast<std::size_t>(needed), '#');
  // The buffer is exactly `needed` bytes, so the zero byte lands in its last byte; `needed` is
  // null here because it was measured already.
  const int filled = quarn_lower_case(text.data(), static_cast<int>(text.size()), out.data(),
                                      needed, nullptr, &code, err, sizeof err);
  EXPECT_EQ(filled, size) << err;
  EXPECT_EQ(out[static_cast<std::size_t>(size)], '\0');
  // Built from a pointer and a size, so zero bytes inside the text survive instead of ending the
  // string.
  return std::string(out.data(), static_cast<std::size_t>(size));
}

TEST(LowerCase, EveryCaseOfTheSharedTable) {
  for (const quarn_test::LowerCaseCase& c : quarn_test::lower_case_cases()) {
    // The table's line and reason go into the message, so a failure points at its row in the
    // shared table.
    EXPECT_EQ(lowered(c.text), c.lower) << "line " << c.line << ": " << c.why;
    // Lower case is lower already: a second pass changes nothing.
    EXPECT_EQ(lowered(c.lower), c.lower) << "line " << c.line << ": " << c.why;
  }
}

TEST(LowerCase, ZeroBytesAndEmptyTextAreText) {
  // Both strings are built with an explicit length of 4 because a literal would end at its zero
  // byte; the zero byte must pass through unchanged.
  EXPECT_EQ(lowered(std::string("A\0\xC3\x84", 4)), std::string("a\0\xC3\xA4", 4));
  int needed = -1, code = -1;
  char out[1] = {'#'};
  // A null text of length 0 is empty text, not an error: nothing to write but the closing zero, so
  // 0 is returned and `needed` is 1.
  EXPECT_EQ(quarn_lower_case(nullptr, 0, out, 1, &needed, &code, nullptr, 0), 0);
  EXPECT_EQ(code, QUARN_OK);
  EXPECT_EQ(needed, 1);
  EXPECT_EQ(out[0], '\0');
}

TEST(LowerCase, RefusesBadArgumentsAndLeavesTheBufferAlone) {
  const char* text = "\xC8\xBA";  // grows from two bytes to three
  struct Case {
    const char* text;
    int n_bytes;
    int out_len;
    const char* message;
  } cases[] = {
      {text, -1, 8, "negative text length"},
      {nullptr, 2, 8, "null text"},
      {text, 2, -1, "negative buffer length"},
      {text, 2, 3, "output buffer holds 3 bytes, 4 needed"},
      {text, 2, 0, "output buffer holds 0 bytes, 4 needed"},
  };
  // Each refusal returns -1 with QUARN_ERR_ARGUMENT and the exact message. The 3-byte case is one
  // short of the 4 needed, which is the three bytes of the text plus its zero byte.
  for (const Case& c : cases) {
    char out[8];
    std::memset(out, '#', sizeof out);
    char err[64];
    int code = -1;
    EXPECT_EQ(quarn_lower_case(c.text, c.n_bytes, out, c.out_len, nullptr, &code, err,
                               sizeof err),
              -1)
        << c.message;
    EXPECT_EQ(code, QUARN_ERR_ARGUMENT) << c.message;
    EXPECT_STREQ(err, c.message);
    // The whole buffer is compared, not only its first byte, so a partial write before the refusal
    // would also fail.
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#')) << c.message;
  }
  // The size needed is reported even when the buffer is too small.
  int needed = 0;
  char small[3];
  // Even on this refusal `needed` is filled, while a null code and a null error buffer are
  // accepted.
  EXPECT_EQ(quarn_lower_case(text, 2, small, 3, &needed, nullptr, nullptr, 0), -1);
  EXPECT_EQ(needed, 4);
}

// The model's words read from the ARPA file by the test itself: its
// 1-grams without <s>, </s> and <unk>.
std::vector<std::string> arpa_unigrams(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // Skips everything up to and including the 1-gram section header; the loop body is empty because
  // the condition does the work.
  while (std::getline(in, line) && line != "\\1-grams:") {
  }
  std::vector<std::string> words;
  // The section ends at its blank line or at the next backslash header; each line's second field
  // is the word, after its score.
  while (std::getline(in, line) && !line.empty() && line[0] != '\\') {
    std::istringstream fields(line);
    std::string score, word;
    fields >> score >> word;
    // These three markers are left out because the listing is expected without them.
    if (word != "<s>" && word != "</s>" && word != "<unk>") words.push_back(word);
  }
  return words;
}

// An empty `lm_path` gives a decoder with no language model, and an empty `words` sets no word
// list.
DecoderPtr decoder_with(const std::string& lm_path, const std::vector<std::string>& words = {}) {
  const char* labels[] = {"", " ", "a", "b"};
  OptionsPtr options(quarn_options_create());
  if (!lm_path.empty()) quarn_options_set_lm_path(options.get(), lm_path.c_str());
  if (!words.empty()) {
    std::vector<const char*> list;
    for (const std::string& w : words) list.push_back(w.c_str());
    quarn_options_set_words(options.get(), list.data(), static_cast<int>(list.size()));
  }
  char err[256] = "";
  DecoderPtr decoder(quarn_create_with_options(labels, 4, options.get(), err, sizeof err));
  EXPECT_NE(decoder, nullptr) << err;
  return decoder;
}

// quarn_model_words() measured, then filled; the words in sorted order.
std::vector<std::string> listed(const quarn_decoder* decoder) {
  int n_bytes = -1, code = -1;
  char err[256] = "";
  const int n_words =
      quarn_model_words(decoder, nullptr, 0, nullptr, &n_bytes, &code, err, sizeof err);
  EXPECT_EQ(code, QUARN_OK) << err;
  EXPECT_GE(n_words, 0);
  std::vector<char> buffer(static_cast<std::size_t>(n_bytes));
  // Each length is preset to -1, so any entry the filling call skips stays visible.
  std::vector<int> lengths(static_cast<std::size_t>(n_words), -1);
  EXPECT_EQ(quarn_model_words(decoder, buffer.data(), n_bytes, lengths.data(), nullptr, &code,
                              err, sizeof err),
            n_words)
      << err;
  std::vector<std::string> words;
  std::size_t at = 0;
  // The words lie back to back, each followed by a zero byte that its length leaves out. For
  // example "on" and "a" give the buffer "on\0a\0", 5 bytes, with lengths {2, 1}.
  for (int length : lengths) {
    words.emplace_back(buffer.data() + at, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
    EXPECT_EQ(buffer[at], '\0');
    ++at;
  }
  // No bytes may be left over after the last word's zero byte.
  EXPECT_EQ(at, buffer.size());
  // The words are sorted so that the comparison does not depend on the order of the listing.
  std::sort(words.begin(), words.end());
  return words;
}

std::vector<std::string> sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

TEST(ListedModelWords, AreTheUnigramsInEveryFileFormat) {
  struct Case {
    const char* model;
    const char* arpa;
  } cases[] = {
      {"lm/model_words.arpa", "lm/model_words.arpa"},
      {"lm/test.arpa", "lm/test.arpa"},
      {"lm/kenlm-binary/test.probing.bin", "lm/test.arpa"},
      {"lm/kenlm-binary/test.trie.bin", "lm/test.arpa"},
      {"lm/kenlm-binary/tiny_3gram.trie-q4b4.bin", "lm/tiny_3gram.arpa"},
  };
  // Each binary model is compared with the ARPA file paired with it, since the test reads words
  // only from ARPA text.
  for (const Case& c : cases) {
    DecoderPtr decoder = decoder_with(quarn_test::repo_data(c.model));
    ASSERT_NE(decoder, nullptr) << c.model;
    const std::vector<std::string> expected = sorted(arpa_unigrams(quarn_test::repo_data(c.arpa)));
    // An empty expected list would let an empty listing pass unnoticed.
    ASSERT_FALSE(expected.empty()) << c.arpa;
    EXPECT_EQ(listed(decoder.get()), expected) << c.model;
  }
}

TEST(ListedModelWords, AreTheModelsWhateverTheWordListAndForASharingDecoder) {
  const std::string path = quarn_test::repo_data("lm/model_words.arpa");
  const std::vector<std::string> expected = sorted(arpa_unigrams(path));
  // The word list names words the test does not expect to see, and the listing still gives only
  // the model's unigrams.
  DecoderPtr with_list = decoder_with(path, {"brain", "zebra"});
  ASSERT_NE(with_list, nullptr);
  EXPECT_EQ(listed(with_list.get()), expected);
  DecoderPtr sharing(quarn_create_sharing_model(with_list.get(), 1.0, 0.0, -5.0, 1, nullptr, 0));
  ASSERT_NE(sharing, nullptr);
  EXPECT_EQ(listed(sharing.get()), expected);
}

TEST(ListedModelWords, RefusesWhatCannotBeListedAndLeavesTheBuffersAlone) {
  DecoderPtr with_model = decoder_with(quarn_test::repo_data("lm/model_words.arpa"));
  DecoderPtr without_model = decoder_with("");
  ASSERT_NE(with_model, nullptr);
  ASSERT_NE(without_model, nullptr);
  int n_bytes = 0;
  // The measured size is used to build the case that is exactly one byte too small.
  ASSERT_GT(quarn_model_words(with_model.get(), nullptr, 0, nullptr, &n_bytes, nullptr, nullptr,
                              0),
            0);
  const std::string too_small = "word buffer holds " + std::to_string(n_bytes - 1) +
                                " bytes, " + std::to_string(n_bytes) + " needed";
  struct Case {
    const quarn_decoder* decoder;
    int words_len;
    std::string message;
  } cases[] = {
      {nullptr, 64, "null decoder"},
      {without_model.get(), 64, "the decoder has no language model"},
      {with_model.get(), -1, "negative buffer length"},
      {with_model.get(), n_bytes - 1, too_small},
  };
  for (const Case& c : cases) {
    // Both buffers hold sentinels ('#' and -7), so any write made before a refusal shows up in the
    // checks below.
    std::vector<char> words(static_cast<std::size_t>(n_bytes), '#');
    int lengths[4] = {-7, -7, -7, -7};
    char err[96];
    int code = -1;
    EXPECT_EQ(quarn_model_words(c.decoder, words.data(), c.words_len, lengths, nullptr, &code,
                                err, sizeof err),
              -1)
        << c.message;
    EXPECT_EQ(code, QUARN_ERR_ARGUMENT) << c.message;
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(std::count(words.begin(), words.end(), '#'), n_bytes) << c.message;
    EXPECT_EQ(lengths[0], -7) << c.message;
  }
}

TEST(ListedModelWords, RefuseABinaryFileWithoutItsWords) {
  // It loads only with a word list, and listing no words would pass for a
  // model that knows none.
  const std::string path = quarn_test::write_model_without_words("quarn_listing_no_words");
  // An empty path means the model file could not be written.
  ASSERT_FALSE(path.empty());
  DecoderPtr decoder = decoder_with(path, {"looking", "on"});
  // The file is removed before the assertion below, so it is gone even when that assertion ends
  // the test.
  std::remove(path.c_str());
  ASSERT_NE(decoder, nullptr);
  int n_bytes = -1, code = -1;
  char err[96];
  EXPECT_EQ(quarn_model_words(decoder.get(), nullptr, 0, nullptr, &n_bytes, &code, err,
                              sizeof err),
            -1);
  // This refusal is a model-file error, not an argument error, and it leaves `n_bytes` at 0.
  EXPECT_EQ(code, QUARN_ERR_MODEL_FILE);
  EXPECT_STREQ(err, "the language model file does not store its words");
  EXPECT_EQ(n_bytes, 0);
}

}  // namespace
