// The C interface as a caller sees it: creation, argument checks in order,
// the error-buffer convention, measuring and packing results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "quarn.h"

namespace {

constexpr float kNo = -30.0f;  // a column that is practically impossible

// Owns a decoder made from the given labels for one test and frees it on scope exit. A failed
// creation is reported but leaves decoder null, which quarn_free accepts.
struct DecoderHandle {
  explicit DecoderHandle(std::vector<const char*> labels) {
    char err[128] = "";
    decoder = quarn_create(labels.data(), static_cast<int>(labels.size()), err,
                           sizeof err);
    EXPECT_NE(decoder, nullptr) << err;
  }
  ~DecoderHandle() { quarn_free(decoder); }
  quarn_decoder* decoder;
};

// One frame per entry; each frame gives its column score 0 and kNo elsewhere.
std::vector<float> one_hot_frames(const std::vector<int>& columns, int n_columns) {
  // Laid out row-major, frames by columns: columns {2, 3} with 4 columns set m[2] and m[7] to 0.
  std::vector<float> m(columns.size() * n_columns, kNo);
  for (std::size_t t = 0; t < columns.size(); ++t) m[t * n_columns + columns[t]] = 0.0f;
  return m;
}

// Holds one entry per result, in packed order: its text, its spans, its log-probability and its
// score.
struct Unpacked {
  std::vector<std::string> texts;
  std::vector<std::vector<std::pair<int, int>>> spans;
  std::vector<double> log_probs, scores;
};

// Asks quarn_sizes for the counts first, allocates exactly that much, then has quarn_pack fill
// every buffer. Texts come back NUL-separated, and spans come back as flat begin/end pairs, one
// group per result.
Unpacked unpack(const quarn_result* result) {
  int n = -1, pairs = -1, bytes = -1;
  quarn_sizes(result, &n, &pairs, &bytes);
  std::vector<char> texts(bytes);
  std::vector<int> counts(n), flat(2 * pairs);
  std::vector<double> log_probs(n), scores(n);
  quarn_pack(result, texts.data(), counts.data(), flat.data(), log_probs.data(),
             scores.data());
  Unpacked u;
  std::size_t at = 0, pair = 0;
  for (int i = 0; i < n; ++i) {
    u.texts.emplace_back(texts.data() + at);
    // Skips the text and its terminator; bytes counts the terminators too.
    at += u.texts.back().size() + 1;
    u.spans.emplace_back();
    for (int k = 0; k < counts[i]; ++k, ++pair)
      u.spans.back().emplace_back(flat[2 * pair], flat[2 * pair + 1]);
  }
  // Walking the buffers must use up exactly the sizes reported.
  EXPECT_EQ(at, static_cast<std::size_t>(bytes));
  EXPECT_EQ(pair, static_cast<std::size_t>(pairs));
  u.log_probs = log_probs;
  u.scores = scores;
  return u;
}

TEST(CInterface, VersionAndCapabilities) {
  EXPECT_EQ(quarn_abi_version(), QUARN_ABI_VERSION);
  // This build is expected to include KenLM.
  EXPECT_EQ(quarn_has_kenlm(), 1);
}

// The table runs through the checks in the order they apply: a null or non-positive count, a null
// entry, duplicates, then '##' pieces.
TEST(CInterface, CreationErrorsInOrder) {
  const char* null_third[] = {"a", "b", nullptr, "c", "d"};
  const char* duplicates[] = {"a", "a"};
  const char* pieces[] = {"a", "##ing"};
  const char* valid[] = {"a"};
  struct Case {
    const char* const* labels;
    int n;
    const char* message;
  } cases[] = {
      {nullptr, 3, "no labels given"},
      {valid, 0, "no labels given"},
      {valid, -2, "no labels given"},
      {null_third, 5, "null label"},
      {duplicates, 2, "vocabulary contains duplicate labels"},
      {pieces, 2, "'##'-style sub-word vocabularies are not supported"},
  };
  for (const Case& c : cases) {
    char err[128];
    // Filled with 'x' so that any byte the call leaves unwritten shows.
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(quarn_create(c.labels, c.n, err, sizeof err), nullptr);
    EXPECT_STREQ(err, c.message);
    // The whole rest of the buffer is zero-filled.
    for (std::size_t i = std::strlen(c.message); i < sizeof err; ++i)
      ASSERT_EQ(err[i], '\0') << c.message << " at " << i;
  }
  // A null entry past n_labels is never read.
  char err[64] = "";
  quarn_decoder* d = quarn_create(null_third, 2, err, sizeof err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(quarn_n_columns(d), 3);  // a blank was appended
  // The appended blank takes the index after the two labels.
  EXPECT_EQ(quarn_blank_id(d), 2);
  quarn_free(d);
}

TEST(CInterface, ErrorBufferTruncationAndUntouchedCases) {
  const char* null_first[] = {nullptr};
  char err[16];
  std::memset(err, 'x', sizeof err);
  quarn_create(null_first, 1, err, 8);
  // err_len 8 keeps 7 characters and the terminator.
  EXPECT_STREQ(err, "null la");
  EXPECT_EQ(err[8], 'x');  // nothing past err_len

  std::memset(err, 'x', sizeof err);
  quarn_create(null_first, 1, err, 1);
  // With room for one byte, only the terminator is written.
  EXPECT_EQ(err[0], '\0');
  EXPECT_EQ(err[1], 'x');

  // A zero or negative length means the buffer is not touched at all.
  for (int len : {0, -1}) {
    std::memset(err, 'x', sizeof err);
    quarn_create(null_first, 1, err, len);
    for (char c : err) ASSERT_EQ(c, 'x');
  }
  // A null buffer is ignored, and the call still fails.
  EXPECT_EQ(quarn_create(null_first, 1, nullptr, 50), nullptr);

  // Success never writes the buffer: an earlier message stays.
  const char* labels[] = {"", "a"};
  std::strcpy(err, "earlier");
  quarn_decoder* d = quarn_create(labels, 2, err, sizeof err);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(err, "earlier");
  std::vector<float> m = one_hot_frames({1}, 2);
  quarn_result* r = quarn_decode(d, m.data(), 1, 2, 4, -10, -5, 0, 0, nullptr, 0,
                                 err, sizeof err);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(err, "earlier");
  quarn_result_free(r);
  quarn_free(d);
}

// Every query and free accepts null: the column count reads 0, the blank -1, quarn_sizes zeroes
// its outputs and skips null ones, and quarn_pack writes nothing.
TEST(CInterface, NullHandlesAreTolerated) {
  EXPECT_EQ(quarn_n_columns(nullptr), 0);
  EXPECT_EQ(quarn_blank_id(nullptr), -1);
  quarn_free(nullptr);
  quarn_result_free(nullptr);
  int a = 7, b = 7, c = 7;
  quarn_sizes(nullptr, &a, &b, &c);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);
  quarn_sizes(nullptr, nullptr, nullptr, nullptr);
  char text = 'x';
  quarn_pack(nullptr, &text, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(text, 'x');
  quarn_prepare(nullptr, 3, 3);
}

// Each case also breaks a later check, so the message shows which check runs first: null pointers,
// then frames, then columns, then beam_width.
TEST(CInterface, DecodeArgumentChecksInOrder) {
  DecoderHandle h({"a", "b"});  // 3 columns with the appended blank
  std::vector<float> m(3 * 3, -1.0f);
  struct Case {
    const quarn_decoder* decoder;
    const float* logits;
    int frames, columns, width;
    const char* message;
  } cases[] = {
      {nullptr, m.data(), 0, 3, 1, "null decoder or logits"},
      {h.decoder, nullptr, 3, 3, 1, "null decoder or logits"},
      {h.decoder, m.data(), 0, 99, 0, "no frames to decode"},
      {h.decoder, m.data(), -1, 3, 1, "no frames to decode"},
      {h.decoder, m.data(), 3, 2, 0, "logits have 2 columns, vocabulary needs 3"},
      {h.decoder, m.data(), 3, -1, 1, "logits have -1 columns, vocabulary needs 3"},
      {h.decoder, m.data(), 3, 3, 0, "beam_width must be positive"},
      {h.decoder, m.data(), 3, 3, -5, "beam_width must be positive"},
  };
  for (const Case& c : cases) {
    char err[128] = "";
    EXPECT_EQ(quarn_decode(c.decoder, c.logits, c.frames, c.columns, c.width,
                           -10, -5, 0, 0, nullptr, 0, err, sizeof err),
              nullptr);
    EXPECT_STREQ(err, c.message);
  }
}

TEST(CInterface, RoundTripPacksEveryBuffer) {
  // The empty label is the blank, at column 0.
  DecoderHandle h({"", " ", "h", "i"});
  // h i space h i, one frame each.
  std::vector<float> m = one_hot_frames({2, 3, 1, 2, 3}, 4);
  char err[128] = "";
  quarn_result* r = quarn_decode(h.decoder, m.data(), 5, 4, 8, -10, -5, 0, 0,
                                 nullptr, 0, err, sizeof err);
  ASSERT_NE(r, nullptr) << err;
  Unpacked u = unpack(r);
  ASSERT_FALSE(u.texts.empty());
  // There is one frame per character with no repeats, so each column is emitted once.
  EXPECT_EQ(u.texts[0], "hi hi");
  // These are half-open offsets of each word in the text; the space belongs to neither word.
  EXPECT_EQ(u.spans[0], (std::vector<std::pair<int, int>>{{0, 2}, {3, 5}}));
  // Every frame's chosen column scores 0, so the best path sums to 0.
  EXPECT_DOUBLE_EQ(u.log_probs[0], 0.0);
  // Without model and hotwords the score is the log-probability.
  for (std::size_t i = 0; i < u.scores.size(); ++i)
    EXPECT_EQ(u.scores[i], u.log_probs[i]);
  // Results come ranked by score, best first.
  for (std::size_t i = 1; i < u.scores.size(); ++i)
    EXPECT_GE(u.scores[i - 1], u.scores[i]);
  quarn_result_free(r);
}

TEST(CInterface, SkippedBuffersKeepOtherPositions) {
  DecoderHandle h({"", " ", "a", "b"});
  // Two competing readings so that there are several beams.
  std::vector<float> m = {kNo, kNo, -0.1f, -2.5f,   // a or b
                          kNo, 0.0f, kNo, kNo,      // space
                          kNo, kNo, -2.0f, -0.2f};  // b or a
  char err[128] = "";
  quarn_result* r = quarn_decode(h.decoder, m.data(), 3, 4, 8, -100, -5, 0, 0,
                                 nullptr, 0, err, sizeof err);
  ASSERT_NE(r, nullptr) << err;
  Unpacked full = unpack(r);
  ASSERT_GE(full.texts.size(), 2u);

  int n = 0, pairs = 0, bytes = 0;
  quarn_sizes(r, &n, &pairs, &bytes);
  // -1 and 1.0 are sentinels, so a count or score left unwritten would show.
  std::vector<int> counts(n, -1);
  std::vector<double> scores(n, 1.0);
  // Only counts and scores are asked for. The null buffers are skipped, and each requested buffer
  // is filled at the same positions as in the full pack.
  quarn_pack(r, nullptr, counts.data(), nullptr, nullptr, scores.data());
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(counts[i], static_cast<int>(full.spans[i].size()));
    EXPECT_EQ(scores[i], full.scores[i]);
  }
  std::vector<char> texts(bytes, 'x');
  // Texts alone must give the same NUL-separated bytes.
  quarn_pack(r, texts.data(), nullptr, nullptr, nullptr, nullptr);
  std::string joined(texts.begin(), texts.end());
  std::string expected;
  for (const std::string& t : full.texts) expected += t + '\0';
  EXPECT_EQ(joined, expected);
  quarn_result_free(r);
}

TEST(CInterface, ResultOutlivesDecoderAndEmptyTextsPack) {
  const char* labels[] = {"", "a", "b"};
  char err[64] = "";
  quarn_decoder* d = quarn_create(labels, 3, err, sizeof err);
  ASSERT_NE(d, nullptr);
  // Frame 0: a or blank, nearly even; frame 1: blank.  Beams "a" and "".
  std::vector<float> m = {-0.6f, -0.8f, kNo, 0.0f, kNo, kNo};
  quarn_result* r =
      quarn_decode(d, m.data(), 2, 3, 4, -100, -5, 0, 0, nullptr, 0, err, sizeof err);
  ASSERT_NE(r, nullptr) << err;
  // The decoder is freed before the result is read, so the result must not depend on it.
  quarn_free(d);
  int n = 0, pairs = 0, bytes = 0;
  quarn_sizes(r, &n, &pairs, &bytes);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(bytes, 3);  // "" + '\0' and "a" + '\0'
  std::vector<char> texts(bytes);
  quarn_pack(r, texts.data(), nullptr, nullptr, nullptr, nullptr);
  // The empty text sums -0.6 + 0 and "a" sums -0.8 + 0, so the empty text ranks first.
  EXPECT_EQ(std::string(texts.begin(), texts.end()), std::string("\0a\0", 3));
  quarn_result_free(r);
}

TEST(CInterface, HotwordListsWithoutEntriesDecodeAsNone) {
  DecoderHandle h({"", "a", "b"});
  std::vector<float> m = {-0.7f, -0.9f, -2.0f, -0.1f, -3.0f, -2.5f};
  const char* nulls[] = {nullptr, nullptr};
  const char* blank_phrases[] = {"", " \t"};
  char err[64] = "";
  quarn_result* reference = quarn_decode(h.decoder, m.data(), 2, 3, 8, -100, -50,
                                         0, 5.0, nullptr, 0, err, sizeof err);
  ASSERT_NE(reference, nullptr);
  Unpacked want = unpack(reference);
  quarn_result_free(reference);
  struct Case {
    const char* const* list;
    int n;
  } cases[] = {{nullptr, 3}, {nulls, 2}, {blank_phrases, 2}};
  // A null list with a non-zero count, a list of null entries, and phrases of nothing but
  // whitespace each count as no hotwords.
  for (const Case& c : cases) {
    quarn_result* r = quarn_decode(h.decoder, m.data(), 2, 3, 8, -100, -50, 0,
                                   5.0, c.list, c.n, err, sizeof err);
    ASSERT_NE(r, nullptr);
    Unpacked got = unpack(r);
    EXPECT_EQ(got.texts, want.texts);
    // With nothing to boost, scores equal log-probabilities.
    EXPECT_EQ(got.scores, got.log_probs);
    quarn_result_free(r);
  }
}

TEST(CInterface, PrepareConvertsInPlace) {
  std::vector<float> m = {0.0f, 0.0f, 200.0f, 0.0f};
  // Two frames of two columns, each row turned into log-probabilities in place.
  quarn_prepare(m.data(), 2, 2);
  EXPECT_EQ(m[0], std::log(0.5f));
  EXPECT_EQ(m[1], std::log(0.5f));
  EXPECT_EQ(m[2], 0.0f);
  // The 200-point gap does not drive the smaller value down to -200; it is held at -34.538776.
  EXPECT_EQ(m[3], -34.538776f);
  std::vector<float> untouched = {1.0f, 2.0f};
  // Zero frames, zero columns or negative frames leave the data untouched.
  quarn_prepare(untouched.data(), 0, 2);
  quarn_prepare(untouched.data(), 1, 0);
  quarn_prepare(untouched.data(), -1, 2);
  EXPECT_EQ(untouched, (std::vector<float>{1.0f, 2.0f}));
}

}  // namespace
