// Word confidences: bounded, one per word span, the same when streamed,
// near 1 for a word every rival agrees on and lower for a disputed one, and
// asking for them changes nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "beam_search/decoder.h"
#include "language_model/language_model.h"
#include "test_data.h"

namespace quarn {
namespace {

constexpr float kNo = -30.0f;

std::vector<std::string> char_labels() {
  std::vector<std::string> labels = {"", " "};
  for (char c = 'a'; c <= 'z'; ++c) labels.emplace_back(1, c);
  return labels;
}

int column(char c) { return c == ' ' ? 1 : 2 + (c - 'a'); }

DecodeOptions options(int width, bool confidence) {
  DecodeOptions o;
  o.beam_width = width;
  o.beam_threshold = -1000.0;
  o.token_threshold = -12.0;
  o.word_confidence = confidence;
  return o;
}

// Each character of `text` on one frame, then a blank frame; on the
// character at `disputed`, `rival` is as likely as the character itself.
std::vector<float> spell(const std::string& text, int disputed = -1, char rival = 0) {
  const std::size_t n = 28;
  std::vector<float> m;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::vector<float> row(n, kNo), blank(n, kNo);
    row[static_cast<std::size_t>(column(text[i]))] = -0.01f;
    if (static_cast<int>(i) == disputed) {
      row[static_cast<std::size_t>(column(text[i]))] = -0.69f;
      row[static_cast<std::size_t>(column(rival))] = -0.70f;
    }
    blank[0] = -0.01f;
    m.insert(m.end(), row.begin(), row.end());
    m.insert(m.end(), blank.begin(), blank.end());
  }
  return m;
}

std::vector<float> random_frames(std::size_t n_frames, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> m(n_frames * 28);
  for (float& x : m) x = -static_cast<float>(rng() % 8000) / 1000.0f - (rng() % 4 == 0 ? 0.0f : 6.0f);
  prepare_log_probs(m.data(), static_cast<int>(n_frames), 28);
  return m;
}

int32_t frames_of(const std::vector<float>& m) { return static_cast<int32_t>(m.size() / 28); }

// Bounds and shape over random frames, with and without hotwords; the rest
// of the result is unchanged bit for bit.
TEST(WordConfidence, BoundedOnePerSpanAndChangesNothingElse) {
  const Decoder d(char_labels());
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<float> m = random_frames(80, seed);
    for (int width : {1, 6, 30}) {
      DecodeOptions on = options(width, true), off = options(width, false);
      on.hotword_weight = off.hotword_weight = 2.0;
      const std::vector<std::string> hot = seed % 2 ? std::vector<std::string>{"ab"}
                                                   : std::vector<std::string>{};
      const std::vector<OutputBeam> with = d.decode(m.data(), 80, hot, on);
      const std::vector<OutputBeam> without = d.decode(m.data(), 80, hot, off);
      ASSERT_EQ(with.size(), without.size());
      for (std::size_t b = 0; b < with.size(); ++b) {
        EXPECT_EQ(with[b].text, without[b].text);
        EXPECT_EQ(with[b].word_frames, without[b].word_frames);
        EXPECT_EQ(with[b].score, without[b].score);
        EXPECT_EQ(with[b].log_prob, without[b].log_prob);
        EXPECT_TRUE(without[b].word_confidence.empty());
        ASSERT_EQ(with[b].word_confidence.size(), with[b].word_frames.size());
        for (double c : with[b].word_confidence) {
          EXPECT_GT(c, 0.0);  // its own beam always holds the word
          EXPECT_LE(c, 1.0);
          // One beam left: nothing disputes its words.
          if (with.size() == 1) {
            EXPECT_EQ(c, 1.0);
          }
        }
      }
    }
  }
}

// A word spelled by one clearly best path is near 1; in the same line a
// word whose one letter two readings share evenly is well below the sure
// words and not near either end.
TEST(WordConfidence, SureWordsNearOneDisputedWordsLower) {
  const Decoder d(char_labels());
  const std::vector<float> m = spell("the cat sat", 5, 'o');
  const std::vector<OutputBeam> out = d.decode(m.data(), frames_of(m), {}, options(16, true));
  ASSERT_FALSE(out.empty());
  const OutputBeam& best = out[0];
  ASSERT_EQ(best.word_confidence.size(), 3u);
  EXPECT_GT(best.word_confidence[0], 0.99) << best.text;
  EXPECT_GT(best.word_confidence[2], 0.99) << best.text;
  EXPECT_GT(best.word_confidence[1], 0.3) << best.text;
  EXPECT_LT(best.word_confidence[1], 0.7) << best.text;
  // The rival reading, ranked second, is as uncertain, and agrees on the
  // words around it.
  ASSERT_GE(out.size(), 2u);
  EXPECT_NE(out[1].text, best.text);
  EXPECT_LT(out[1].word_confidence[1], 0.7);
  EXPECT_GT(out[1].word_confidence[0], 0.99);
}

// Any split of the frames into pushes gives the one-shot confidences.
TEST(WordConfidence, StreamsGiveTheOneShotConfidences) {
  const Decoder d(char_labels());
  const std::vector<float> m = random_frames(200, 9);
  const DecodeOptions o = options(12, true);
  const std::vector<OutputBeam> whole = d.decode(m.data(), 200, {}, o);
  for (int32_t piece : {1, 13, 199}) {
    DecodeStream stream(d, nullptr, o);
    for (int32_t at = 0; at < 200; at += piece)
      stream.push(m.data() + static_cast<std::size_t>(at) * 28, std::min(piece, 200 - at));
    const std::vector<OutputBeam> streamed = stream.finish();
    ASSERT_EQ(streamed.size(), whole.size());
    for (std::size_t b = 0; b < whole.size(); ++b)
      EXPECT_EQ(streamed[b].word_confidence, whole[b].word_confidence) << "pieces of " << piece;
  }
}

// With a language model the shares are calibrated, yet the properties hold:
// bounded, never 0 for a word its own beam holds, never claimed certain,
// sure words near 1 and above a word two known words dispute, the same when
// streamed.
TEST(WordConfidence, WithModelCalibratedBoundedAndStreamed) {
  LanguageModelOptions lm;
  lm.lm_weight = 0.5;
  lm.word_bonus = 1.5;
  const Decoder d(Vocabulary(char_labels()),
                  std::make_unique<LanguageModel>(quarn_test::repo_data("lm/tiny_3gram.arpa"),
                                                  std::vector<std::string>{}, false, lm));
  // "he" or "be": both words the model knows.
  const std::vector<float> m = spell("and he saw", 4, 'b');
  const std::vector<OutputBeam> out = d.decode(m.data(), frames_of(m), {}, options(16, true));
  ASSERT_GE(out.size(), 2u);
  for (const OutputBeam& beam : out) {
    ASSERT_EQ(beam.word_confidence.size(), beam.word_frames.size());
    for (double c : beam.word_confidence) {
      EXPECT_GT(c, 0.0);
      EXPECT_LT(c, 1.0);
    }
  }
  const std::vector<double>& best = out[0].word_confidence;
  ASSERT_EQ(best.size(), 3u) << out[0].text;
  EXPECT_GT(best[0], 0.95) << out[0].text;
  EXPECT_GT(best[2], 0.95) << out[0].text;
  EXPECT_LT(best[1], best[0]) << out[0].text;
  EXPECT_LT(best[1], 0.9) << out[0].text;

  const std::vector<float> r = random_frames(120, 5);
  const DecodeOptions o = options(12, true);
  const std::vector<OutputBeam> whole = d.decode(r.data(), 120, {}, o);
  for (int32_t piece : {1, 17}) {
    DecodeStream stream(d, nullptr, o);
    for (int32_t at = 0; at < 120; at += piece)
      stream.push(r.data() + static_cast<std::size_t>(at) * 28, std::min(piece, 120 - at));
    const std::vector<OutputBeam> streamed = stream.finish();
    ASSERT_EQ(streamed.size(), whole.size());
    for (std::size_t b = 0; b < whole.size(); ++b)
      EXPECT_EQ(streamed[b].word_confidence, whole[b].word_confidence) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace quarn
