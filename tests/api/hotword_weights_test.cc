// Hotword sets with a weight per phrase: equal weights reproduce the
// one-weight set bit for bit, negative weights push words down, and bad
// phrases and weights are refused with their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "api/handles.h"
#include "api/packed_result.h"
#include "quarn.h"
#include "test_data.h"

namespace {

using quarn_test::DecoderPtr;
using quarn_test::HotwordsPtr;
using quarn_test::PackedResult;
using quarn_test::ResultPtr;

DecoderPtr make_decoder(bool with_lm) {
  const std::vector<const char*> labels = quarn_test::character_labels();
  char err[256] = "";
  quarn_decoder* d =
      with_lm ? quarn_create_with_lm(labels.data(), static_cast<int>(labels.size()),
                                     quarn_test::repo_data("lm/tiny_3gram.arpa").c_str(), nullptr,
                                     0, 0.5, 1.0, -4.0, 1, err, sizeof err)
              : quarn_create(labels.data(), static_cast<int>(labels.size()), err, sizeof err);
  EXPECT_NE(d, nullptr) << err;
  return DecoderPtr(d);
}

PackedResult decode(const quarn_decoder* d, const std::vector<float>& m, int frames,
                    const quarn_hotwords* set, int beam) {
  char err[256] = "";
  ResultPtr r(quarn_decode_with_hotwords(d, m.data(), frames, quarn_n_columns(d), beam, -30.0,
                                         -6.0, 0, set, err, sizeof err));
  EXPECT_TRUE(r) << err;
  return r ? quarn_test::pack_result(r.get()) : PackedResult{};
}

HotwordsPtr weighted(const quarn_decoder* d, const std::vector<const char*>& phrases,
                     const std::vector<double>& weights) {
  char err[256] = "";
  int code = -1;
  HotwordsPtr set(quarn_hotwords_create_weighted(d, phrases.data(), weights.data(),
                                                 static_cast<int>(phrases.size()), &code, err,
                                                 sizeof err));
  EXPECT_TRUE(set) << err;
  return set;
}

const char* const kSentences[] = {"in the beginning god", "the earth was void",
                                  "let there be light", "god saw the light"};

// One weight given per phrase is the one-weight set, result for result, with
// and without a model, over noisy spellings that keep rivals in the beam.
TEST(HotwordWeights, EqualWeightsDecodeAsTheOneWeightSet) {
  const std::vector<const char*> phrases = {"light", "god the", "bee", "earthen", "wa"};
  for (bool with_lm : {false, true}) {
    DecoderPtr d = make_decoder(with_lm);
    for (double weight : {0.0, 0.7, 3.0, 11.5}) {
      char err[256] = "";
      HotwordsPtr one(quarn_hotwords_create(phrases.data(), static_cast<int>(phrases.size()),
                                            weight, err, sizeof err));
      HotwordsPtr per(weighted(d.get(), phrases, std::vector<double>(phrases.size(), weight)));
      for (uint32_t seed = 0; seed < 12; ++seed) {
        SCOPED_TRACE(testing::Message() << with_lm << " " << weight << " " << seed);
        int frames = 0;
        const std::vector<float> m = quarn_test::spelled_frames(kSentences[seed % 4], seed, &frames);
        for (int beam : {1, 8}) {
          const PackedResult a = decode(d.get(), m, frames, one.get(), beam);
          const PackedResult b = decode(d.get(), m, frames, per.get(), beam);
          EXPECT_EQ(a.texts, b.texts);
          EXPECT_EQ(a.log_probs, b.log_probs);
          ASSERT_EQ(a.scores.size(), b.scores.size());
          for (std::size_t i = 0; i < a.scores.size(); ++i)
            EXPECT_EQ(std::memcmp(&a.scores[i], &b.scores[i], sizeof(double)), 0);
        }
      }
    }
  }
}

// "let there be light" is spelled; a rival "lit" for "let" is given a
// little less.  A boost lifts the rival, a suppression of the spelled word
// does too, and a suppressed word that never appears whole (only its
// prefix "le" is spelled) changes no score at all.
TEST(HotwordWeights, SuppressionPushesTheWordDownAndPartialMatchesCostNothing) {
  DecoderPtr d = make_decoder(false);
  const std::vector<const char*> labels = quarn_test::character_labels();
  const int columns = static_cast<int>(labels.size());
  int frames = 0;
  std::vector<float> m = quarn_test::spelled_frames("let there be light", 3, &frames);
  // Frames 3 and 4 spell the "e" of "let": frame 3 gives "i" nearly as
  // much, frame 4 becomes a blank (so that no "lei" or "lie" is spelled).
  float* row = &m[static_cast<std::size_t>(3 * columns)];
  row[3 + ('i' - 'a')] = row[3 + ('e' - 'a')] - 0.5f;
  row = &m[static_cast<std::size_t>(4 * columns)];
  row[0] = row[3 + ('e' - 'a')];
  row[3 + ('e' - 'a')] -= 8.0f;
  quarn_prepare(m.data(), frames, columns);
  const PackedResult plain = decode(d.get(), m, frames, nullptr, 8);
  ASSERT_FALSE(plain.texts.empty());
  ASSERT_STREQ(plain.texts.data(), "let there be light");

  HotwordsPtr suppress = weighted(d.get(), {"let"}, {-6.0});
  EXPECT_STREQ(decode(d.get(), m, frames, suppress.get(), 8).texts.data(), "lit there be light");
  HotwordsPtr mixed = weighted(d.get(), {"lit", "light"}, {6.0, -0.5});
  const PackedResult both = decode(d.get(), m, frames, mixed.get(), 8);
  EXPECT_STREQ(both.texts.data(), "lit there be light");
  EXPECT_DOUBLE_EQ(both.scores[0], both.log_probs[0] + 5.5);

  // "lets" and "lightning" are never spelled whole: their prefixes cost
  // nothing, so every beam scores its log-probability.
  HotwordsPtr unseen = weighted(d.get(), {"lets", "lightning"}, {-9.0, -4.0});
  const PackedResult same = decode(d.get(), m, frames, unseen.get(), 8);
  EXPECT_EQ(same.texts, plain.texts);
  EXPECT_EQ(same.scores, plain.scores);
}

TEST(HotwordWeights, BadPhrasesAndWeightsAreRefused) {
  DecoderPtr d = make_decoder(false);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const quarn_decoder* decoder;
    std::vector<const char*> phrases;
    std::vector<double> weights;
    bool null_weights;
    const char* message;
    int code;
  } cases[] = {
      {d.get(), {"a"}, {}, true, "null weights", QUARN_ERR_ARGUMENT},
      {d.get(), {"ok", "no"}, {1.0, nan}, false,
       "hotword phrase 1 has a weight that is not finite", QUARN_ERR_ARGUMENT},
      {d.get(), {"ok"}, {-inf}, false, "hotword phrase 0 has a weight that is not finite",
       QUARN_ERR_ARGUMENT},
      {d.get(), {"ok", nullptr, ""}, {1.0, nan, 2.0}, false, "hotword phrase 2 is empty",
       QUARN_ERR_INPUT},
      {d.get(), {" \t "}, {1.0}, false, "hotword phrase 0 is empty", QUARN_ERR_INPUT},
      {d.get(), {"ok", "caf\xC3\xA9"}, {1.0, 2.0}, false,
       "hotword phrase 1 holds \"\xC3\xA9\", which no label writes", QUARN_ERR_INPUT},
      {d.get(), {"Okafor"}, {1.0}, false, "hotword phrase 0 holds \"O\", which no label writes",
       QUARN_ERR_INPUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    char err[256] = "";
    int code = 0;
    HotwordsPtr set(quarn_hotwords_create_weighted(
        c.decoder, c.phrases.data(), c.null_weights ? nullptr : c.weights.data(),
        static_cast<int>(c.phrases.size()), &code, err, sizeof err));
    EXPECT_FALSE(set);
    EXPECT_STREQ(err, c.message);
    EXPECT_EQ(code, c.code);
  }
  // Skipped entries, as for the one-weight sets: a NULL entry (its weight
  // unread) and a NULL array.
  char err[256] = "";
  const char* phrases[] = {nullptr, "ok"};
  const double weights[] = {nan, 2.0};
  HotwordsPtr skipped(quarn_hotwords_create_weighted(d.get(), phrases, weights, 2, nullptr, err,
                                                     sizeof err));
  EXPECT_TRUE(skipped) << err;
  HotwordsPtr none(quarn_hotwords_create_weighted(d.get(), nullptr, nullptr, 3, nullptr, err,
                                                  sizeof err));
  EXPECT_TRUE(none) << err;
  // Without a decoder the labels are not checked; the rest is.
  const char* unchecked[] = {"Okafor caf\xC3\xA9"};
  const double weight[] = {3.0};
  HotwordsPtr free_set(quarn_hotwords_create_weighted(nullptr, unchecked, weight, 1, nullptr, err,
                                                      sizeof err));
  EXPECT_TRUE(free_set) << err;
  const double bad[] = {nan};
  int code = 0;
  EXPECT_FALSE(HotwordsPtr(
      quarn_hotwords_create_weighted(nullptr, unchecked, bad, 1, &code, err, sizeof err)));
  EXPECT_EQ(code, QUARN_ERR_ARGUMENT);
}

}  // namespace

namespace {

std::string temp_path(const char* name) {
  return testing::TempDir() + "quarn_hotwords_" + name + "_" +
         std::to_string(reinterpret_cast<std::uintptr_t>(&name) & 0xffff);
}

std::string read_all(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::string bytes;
  if (f == nullptr) return bytes;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

void write_all(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// A saved and loaded set decodes as the set it was saved from, bit for bit:
// one weight and weights per phrase, with and without a model.
TEST(HotwordFiles, ALoadedSetDecodesAsTheSavedOne) {
  for (bool with_lm : {false, true}) {
    DecoderPtr d = make_decoder(with_lm);
    char err[256] = "";
    const std::vector<const char*> phrases = {"light", "god the", "bee", "earthen", "wa", "void"};
    HotwordsPtr one(quarn_hotwords_create(phrases.data(), 6, 3.5, err, sizeof err));
    HotwordsPtr per(weighted(d.get(), phrases, {4.0, 2.5, -3.0, 9.0, 1.0, -7.5}));
    HotwordsPtr empty(quarn_hotwords_create(nullptr, 0, 1.0, err, sizeof err));
    for (const quarn_hotwords* set : {one.get(), per.get(), empty.get()}) {
      const std::string path = temp_path("roundtrip");
      int code = -1;
      ASSERT_EQ(quarn_hotwords_save(set, path.c_str(), &code, err, sizeof err), 0) << err;
      HotwordsPtr loaded(quarn_hotwords_load(d.get(), path.c_str(), &code, err, sizeof err));
      ASSERT_TRUE(loaded) << err;
      // Saving the loaded set gives the same bytes.
      const std::string again = temp_path("again");
      ASSERT_EQ(quarn_hotwords_save(loaded.get(), again.c_str(), &code, err, sizeof err), 0);
      EXPECT_EQ(read_all(path), read_all(again));
      for (uint32_t seed = 0; seed < 8; ++seed) {
        int frames = 0;
        const std::vector<float> m = quarn_test::spelled_frames(kSentences[seed % 4], seed, &frames);
        const PackedResult a = decode(d.get(), m, frames, set, 8);
        const PackedResult b = decode(d.get(), m, frames, loaded.get(), 8);
        EXPECT_EQ(a.texts, b.texts);
        EXPECT_EQ(a.log_probs, b.log_probs);
        EXPECT_EQ(a.scores, b.scores);
      }
      std::remove(path.c_str());
      std::remove(again.c_str());
    }
  }
}

// A loaded set reads its tables from the mapped file: the mapping lives as
// long as the set (the file may be unlinked meanwhile, as when a new one is
// renamed over it) and goes at quarn_hotwords_free().
TEST(HotwordFiles, ALoadedSetKeepsItsFileMappedUntilFreed) {
  DecoderPtr d = make_decoder(false);
  HotwordsPtr per(weighted(d.get(), {"light", "god the", "bee"}, {4.0, 2.5, -3.0}));
  char err[256] = "";
  int code = 0;
  const std::string path = temp_path("mapped");
  ASSERT_EQ(quarn_hotwords_save(per.get(), path.c_str(), &code, err, sizeof err), 0) << err;
  auto mapped = [&path] { return read_all("/proc/self/maps").find(path) != std::string::npos; };
  HotwordsPtr loaded(quarn_hotwords_load(d.get(), path.c_str(), &code, err, sizeof err));
  ASSERT_TRUE(loaded) << err;
  std::remove(path.c_str());
  EXPECT_TRUE(mapped());
  int frames = 0;
  const std::vector<float> m = quarn_test::spelled_frames(kSentences[0], 3, &frames);
  const PackedResult a = decode(d.get(), m, frames, per.get(), 8);
  const PackedResult b = decode(d.get(), m, frames, loaded.get(), 8);
  EXPECT_EQ(a.texts, b.texts);
  EXPECT_EQ(a.scores, b.scores);
  loaded.reset();
  EXPECT_FALSE(mapped());
}

// Every cut and every flipped byte (the checksum covers the header too) of
// a saved file is refused with a message, never read; a file checked against other labels is refused by a
// decoder with other labels and read by one with the same.
TEST(HotwordFiles, DamagedFilesAndOtherLabelsAreRefused) {
  DecoderPtr d = make_decoder(false);
  HotwordsPtr per(weighted(d.get(), {"light", "god the", "bee"}, {4.0, 2.5, -3.0}));
  char err[256] = "";
  int code = 0;
  const std::string path = temp_path("damaged");
  ASSERT_EQ(quarn_hotwords_save(per.get(), path.c_str(), &code, err, sizeof err), 0) << err;
  const std::string good = read_all(path);
  ASSERT_GT(good.size(), 300u);
  for (std::size_t cut = 0; cut < good.size(); cut += (cut < 400 ? 1 : 7)) {
    write_all(path, good.substr(0, cut));
    code = 0;
    EXPECT_FALSE(HotwordsPtr(quarn_hotwords_load(d.get(), path.c_str(), &code, err, sizeof err)))
        << cut;
    EXPECT_EQ(code, QUARN_ERR_INPUT);
    EXPECT_NE(std::strstr(err, "is not a usable hotword set file: "), nullptr) << err;
  }
  for (std::size_t at = 0; at < good.size(); at += 3) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x5A);
    write_all(path, bad);
    code = 0;
    EXPECT_FALSE(HotwordsPtr(quarn_hotwords_load(d.get(), path.c_str(), &code, err, sizeof err)))
        << at;
    EXPECT_EQ(code, QUARN_ERR_INPUT);
  }
  write_all(path, good);
  const char* other_labels[] = {"", " ", "a", "b", "e", "g", "h", "i", "l", "o", "t", "d"};
  DecoderPtr other(quarn_create(other_labels, 12, err, sizeof err));
  ASSERT_TRUE(other) << err;
  EXPECT_FALSE(HotwordsPtr(quarn_hotwords_load(other.get(), path.c_str(), &code, err, sizeof err)));
  EXPECT_EQ(std::string(err), path + " holds hotwords checked against other labels");
  EXPECT_TRUE(HotwordsPtr(quarn_hotwords_load(nullptr, path.c_str(), &code, err, sizeof err)));
  DecoderPtr same = make_decoder(true);
  EXPECT_TRUE(HotwordsPtr(quarn_hotwords_load(same.get(), path.c_str(), &code, err, sizeof err)));
  // Missing files and paths.
  EXPECT_FALSE(HotwordsPtr(quarn_hotwords_load(d.get(), (path + ".none").c_str(), &code, err,
                                               sizeof err)));
  EXPECT_EQ(std::string(err).rfind("could not read " + path + ".none: ", 0), 0u) << err;
  EXPECT_FALSE(HotwordsPtr(quarn_hotwords_load(d.get(), nullptr, &code, err, sizeof err)));
  EXPECT_STREQ(err, "null path");
  EXPECT_EQ(quarn_hotwords_save(nullptr, path.c_str(), &code, err, sizeof err), -1);
  EXPECT_STREQ(err, "null hotword set or path");
  EXPECT_EQ(quarn_hotwords_save(per.get(), "/nonexistent-dir/x", &code, err, sizeof err), -1);
  EXPECT_EQ(std::string(err).rfind("could not write /nonexistent-dir/x: ", 0), 0u) << err;
  std::remove(path.c_str());
}

}  // namespace

namespace {

// A stream with a weighted set finishes as the one-shot decode with it,
// for any split of the frames.
TEST(HotwordWeights, StreamsFinishAsTheOneShotDecode) {
  for (bool with_lm : {false, true}) {
    DecoderPtr d = make_decoder(with_lm);
    HotwordsPtr set(weighted(d.get(), {"light", "god the", "bee", "void"}, {4.0, 2.5, -3.0, -7.5}));
    for (uint32_t seed = 0; seed < 6; ++seed) {
      int frames = 0;
      const std::vector<float> m = quarn_test::spelled_frames(kSentences[seed % 4], seed, &frames);
      const PackedResult whole = decode(d.get(), m, frames, set.get(), 8);
      char err[256] = "";
      quarn_stream* raw = quarn_stream_begin(d.get(), 8, -30.0, -6.0, 0, set.get(), err, sizeof err);
      ASSERT_NE(raw, nullptr) << err;
      const int columns = quarn_n_columns(d.get());
      for (int at = 0; at < frames;) {
        const int n = std::min(frames - at, 1 + static_cast<int>((seed * 7 + at) % 5));
        ASSERT_EQ(quarn_stream_push(raw, m.data() + static_cast<std::size_t>(at) * columns, n,
                                    columns, err, sizeof err),
                  0)
            << err;
        at += n;
      }
      ResultPtr finished(quarn_stream_finish(raw, err, sizeof err));
      quarn_stream_free(raw);
      ASSERT_TRUE(finished) << err;
      const PackedResult streamed = quarn_test::pack_result(finished.get());
      EXPECT_EQ(streamed.texts, whole.texts);
      EXPECT_EQ(streamed.scores, whole.scores);
    }
  }
}

}  // namespace
