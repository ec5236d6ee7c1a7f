// The prefix beam search without a language model: extension rules of both
// word-boundary conventions, word spans, candidate columns and the end of
// the utterance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "beam_search/decoder.h"
#include "unit/label_frames.h"

namespace quarn {
namespace {

constexpr float kNo = -40.0f;
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kMarker = "\xE2\x96\x81";

using Spans = std::vector<std::pair<int32_t, int32_t>>;

DecodeOptions options(int width = 16, double beam_threshold = -1000,
                      double token_threshold = -1000) {
  DecodeOptions o;
  o.beam_width = width;
  o.beam_threshold = beam_threshold;
  o.token_threshold = token_threshold;
  return o;
}

// Frames whose only likely column is the one named ("" the blank).
std::vector<float> spell(const Decoder& d, const std::vector<std::string>& seq) {
  return quarn_test::spell_labels(d, seq, kNo);
}

std::vector<OutputBeam> decode_only_best_columns(const Decoder& d,
                                                 const std::vector<std::string>& seq) {
  std::vector<float> m = spell(d, seq);
  return d.decode(m.data(), static_cast<int32_t>(seq.size()), {},
                  options(8, 0.0, kInf));
}

struct SpellCase {
  const char* what;
  std::vector<std::string> seq;  // "" is the blank
  std::string text;
  Spans spans;
};

TEST(PrefixSearch, CharacterVocabularyRules) {
  Decoder d({"a", "b", "", " ", "h", "i"});
  const SpellCase cases[] = {
      {"blank separates repeats", {"a", "a", "", "a"}, "aa", {{0, 4}}},
      {"repeats collapse", {"a", "a", "a"}, "a", {{0, 3}}},
      {"space commits", {"h", "i", " ", "h", "i"}, "hi hi", {{0, 2}, {3, 5}}},
      {"repeated and leading spaces commit nothing", {" ", " ", "a", " ", " ", "b", " "}, "a b", {{2, 3}, {5, 6}}},
      {"trailing blanks are not in the span", {"a", "b", "", "", " ", "a"}, "ab a", {{0, 2}, {5, 6}}},
      {"repeated last label is in the span", {"", "a", "b", "b", "b", ""}, "ab", {{1, 5}}},
      {"only blanks", {"", "", ""}, "", {}},
      {"flush commits the word in progress", {"", "h", "", "i", ""}, "hi", {{1, 4}}},
  };
  for (const SpellCase& c : cases) {
    std::vector<OutputBeam> out = decode_only_best_columns(d, c.seq);
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].text, c.text) << c.what;
    EXPECT_EQ(out[0].word_frames, c.spans) << c.what;
    EXPECT_EQ(out[0].log_prob, 0.0) << c.what;
  }
}

TEST(PrefixSearch, MarkerVocabularyRules) {
  const std::string he = kMarker + "he", wor = kMarker + "wor", unk = kMarker + "\xE2\x81\x87" + kMarker;
  Decoder d({he, "llo", wor, "ld", "", kMarker, " ", "x", "<unk>", "y" + kMarker,
             kMarker + "y" + kMarker});
  ASSERT_TRUE(d.vocabulary().word_start_marker());
  ASSERT_EQ(d.vocabulary().labels()[8], unk);
  const SpellCase cases[] = {
      {"pieces join into words", {he, "llo", "llo", "", wor, "ld"}, "hello world", {{0, 3}, {4, 6}}},
      {"space has no meaning", {he, " ", "x"}, "he x", {{0, 3}}},
      {"lone marker ends the word, next label starts one", {he, kMarker, "x", "llo"}, "he xllo", {{0, 1}, {2, 4}}},
      {"unknown piece is a word of its own", {he, unk, "x"}, "he \xE2\x81\x87 x", {{0, 1}, {1, 2}, {2, 3}}},
      {"piece ending with marker drops its last character", {kMarker + "y" + kMarker, "x"}, "y x", {{0, 1}, {1, 2}}},
      {"piece only ending with marker is plain text", {he, "y" + kMarker, "x"}, "hey" + kMarker + "x", {{0, 3}}},
      {"repeated marker piece stays", {he, he, "", he}, "he he", {{0, 2}, {3, 4}}},
  };
  for (const SpellCase& c : cases) {
    std::vector<OutputBeam> out = decode_only_best_columns(d, c.seq);
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].text, c.text) << c.what;
    EXPECT_EQ(out[0].word_frames, c.spans) << c.what;
  }
}

TEST(PrefixSearch, PendingBoundaryIsOneFlagForTheCall) {
  // Frame 0 emits "z" (column 0, tried first) or "▁y▁", which sets the
  // flag.  On frame 1 "x" extends the ranked beams [y, z]: the first takes
  // the word-start rule and clears the flag, so the second appends.
  Decoder d({"z", kMarker + "y" + kMarker, "x", ""});
  const std::size_t n = d.vocabulary().labels().size();
  std::vector<float> m(2 * n, kNo);
  m[0 * n + 0] = -0.2f;  // z
  m[0 * n + 1] = -0.1f;  // ▁y▁
  m[1 * n + 2] = 0.0f;   // x
  std::vector<OutputBeam> out = d.decode(m.data(), 2, {}, options(8, -1000, -1));
  std::map<std::string, Spans> got;
  for (const OutputBeam& b : out) got[b.text] = b.word_frames;
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(got.count("y x"), 1u);
  ASSERT_EQ(got.count("zx"), 1u);
  EXPECT_EQ(got["y x"], (Spans{{0, 1}, {1, 2}}));
  EXPECT_EQ(got["zx"], (Spans{{0, 2}}));
}

TEST(PrefixSearch, CandidatesAndThresholds) {
  Decoder d({"", "a", "b"});
  // Frame scores: a is best but b passes the token threshold once.
  std::vector<float> m = {-3.0f, -0.1f, -2.5f,
                          -0.2f, -4.0f, -2.0f};
  // Infinite token threshold: only the best column of each frame.
  std::vector<OutputBeam> best_only = d.decode(m.data(), 2, {}, options(8, 0.0, kInf));
  ASSERT_EQ(best_only.size(), 1u);
  EXPECT_EQ(best_only[0].text, "a");
  EXPECT_EQ(best_only[0].log_prob,
            static_cast<double>(-0.1f) + static_cast<double>(-0.2f));

  // Every column tried: all paths merge into their collapsed texts, and the
  // log-probabilities are log-sum-exps of the paths.
  std::vector<OutputBeam> all = d.decode(m.data(), 2, {}, options(16, -kInf, -kInf));
  std::map<std::string, double> by_text;
  for (const OutputBeam& b : all) by_text[b.text] = b.log_prob;
  auto lse = [](std::initializer_list<double> xs) {
    double s = 0;
    for (double x : xs) s += std::exp(x);
    return std::log(s);
  };
  const double blank0 = -3.0f, a0 = -0.1f, b0 = -2.5f;
  const double blank1 = -0.2f, a1 = -4.0f, b1 = -2.0f;
  EXPECT_NEAR(by_text["a"], lse({a0 + blank1, a0 + a1, blank0 + a1}), 1e-12);
  EXPECT_NEAR(by_text["ab"], lse({a0 + b1}), 1e-12);
  EXPECT_NEAR(by_text["b"], lse({b0 + blank1, b0 + b1, blank0 + b1}), 1e-12);
  EXPECT_NEAR(by_text[""], blank0 + blank1, 1e-12);
  EXPECT_NEAR(by_text["ba"], b0 + a1, 1e-12);
  EXPECT_EQ(all.size(), 5u);
  for (const OutputBeam& b : all) EXPECT_EQ(b.score, b.log_prob);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].score, all[i].score);

  // Beam width one follows the best beam.
  std::vector<OutputBeam> narrow = d.decode(m.data(), 2, {}, options(1, -kInf, -kInf));
  ASSERT_EQ(narrow.size(), 1u);
  EXPECT_EQ(narrow[0].text, "a");
}

TEST(PrefixSearch, OddInputsGiveSoundResults) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Decoder d({"", "a"});
  // A NaN column is tried only when it is the frame's best (column 0 when
  // the first value is NaN); its beams get NaN scores and are dropped.
  std::vector<float> nan_first = {nan, -1.0f, nan, -0.5f};
  std::vector<OutputBeam> out = d.decode(nan_first.data(), 2, {}, options(8, -100, -5));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "a");
  EXPECT_EQ(out[0].log_prob, -1.5);

  std::vector<float> all_nan = {nan, nan};
  EXPECT_TRUE(d.decode(all_nan.data(), 1, {}, options()).empty());

  // Impossible frames everywhere: -inf beams merge to -inf, not NaN, and
  // survive a finite margin.
  std::vector<float> impossible = {-inf, -inf, -inf, -inf};
  out = d.decode(impossible.data(), 2, {}, options(8, -10, -kInf));
  ASSERT_EQ(out.size(), 2u);
  for (const OutputBeam& b : out) EXPECT_EQ(b.log_prob, -kInf);

  // A positive beam threshold empties the set at once.
  std::vector<float> fine = {-0.1f, -3.0f};
  EXPECT_TRUE(d.decode(fine.data(), 1, {}, options(8, 0.5, -100)).empty());

  // One column: the blank alone.
  Decoder blank_only({""});
  std::vector<float> one = {-0.5f, -0.25f};
  out = blank_only.decode(one.data(), 2, {}, options());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "");
  EXPECT_EQ(out[0].log_prob, -0.75);

  // No frames: one empty beam.
  out = d.decode(fine.data(), 0, {}, options());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "");
  EXPECT_TRUE(out[0].word_frames.empty());
  EXPECT_EQ(out[0].log_prob, 0.0);
  EXPECT_EQ(out[0].score, 0.0);
}

TEST(PrefixSearch, ResultsAreDeterministicAcrossCalls) {
  Decoder d({"", " ", "a", "b", "c"});
  std::vector<float> m(40 * 5);
  uint32_t state = 12345;
  for (float& x : m) {
    state = state * 1664525u + 1013904223u;
    x = -static_cast<float>(state >> 8) / static_cast<float>(1 << 24) * 6.0f;
  }
  DecodeOptions o = options(10, -12, -4);
  std::vector<OutputBeam> first = d.decode(m.data(), 40, {}, o);
  for (int i = 0; i < 3; ++i) {
    std::vector<OutputBeam> again = d.decode(m.data(), 40, {}, o);
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t j = 0; j < first.size(); ++j) {
      EXPECT_EQ(again[j].text, first[j].text);
      EXPECT_EQ(again[j].word_frames, first[j].word_frames);
      EXPECT_EQ(again[j].log_prob, first[j].log_prob);
    }
  }
  EXPECT_LE(first.size(), 10u);
}

}  // namespace
}  // namespace quarn
