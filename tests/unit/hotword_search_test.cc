// Hotwords at work in a whole decode: a boost that lifts an acoustically
// weaker transcription, and a zero weight that changes nothing.
#include <gtest/gtest.h>

#include "beam_search/decoder.h"
#include "unit/char_frames.h"

namespace quarn {
namespace {

using quarn_test::char_labels;
using quarn_test::spell_frames;

DecodeOptions options_with_weight(double weight) {
  DecodeOptions o;
  o.beam_width = 16;
  o.beam_threshold = -30;
  o.token_threshold = -5;
  o.hotword_weight = weight;
  return o;
}

TEST(HotwordSearch, BoostLiftsTheSecondBestAndZeroWeightChangesNothing) {
  Decoder d(char_labels());
  int n_frames = 0;
  // "red car" is best; "rad car" loses 1.2 at frame 1.
  std::vector<float> m = spell_frames("red car", {{1, 'a', -1.25f}}, &n_frames);

  std::vector<OutputBeam> plain = d.decode(m.data(), n_frames, {}, options_with_weight(5));
  ASSERT_GE(plain.size(), 2u);
  EXPECT_EQ(plain[0].text, "red car");
  EXPECT_EQ(plain[1].text, "rad car");

  std::vector<OutputBeam> zero = d.decode(m.data(), n_frames, {"rad"}, options_with_weight(0));
  ASSERT_EQ(zero.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(zero[i].text, plain[i].text);
    EXPECT_EQ(zero[i].log_prob, plain[i].log_prob);
    EXPECT_EQ(zero[i].score, plain[i].score);
  }

  std::vector<OutputBeam> boosted = d.decode(m.data(), n_frames, {"rad"}, options_with_weight(5));
  ASSERT_GE(boosted.size(), 2u);
  EXPECT_EQ(boosted[0].text, "rad car");
  EXPECT_EQ(boosted[0].score, boosted[0].log_prob + 5.0);
  EXPECT_EQ(boosted[1].text, "red car");
  EXPECT_EQ(boosted[1].score, boosted[1].log_prob);
  // Word spans are unaffected by scoring.
  EXPECT_EQ(boosted[0].word_frames, plain[1].word_frames);

  // A negative weight pushes the hotword down instead.
  std::vector<OutputBeam> penalised = d.decode(m.data(), n_frames, {"red"}, options_with_weight(-5));
  ASSERT_GE(penalised.size(), 2u);
  EXPECT_EQ(penalised[0].text, "rad car");
}

TEST(HotwordSearch, PartialBoostKeepsAHotwordAliveInANarrowBeam) {
  Decoder d(char_labels());
  int n_frames = 0;
  // "zebra" is spelled only weakly at its first letter: with beam width 1
  // and no hotword, the search never sees it.
  std::vector<float> m = spell_frames("xebra", {{0, 'z', -1.0f}}, &n_frames);
  DecodeOptions narrow = options_with_weight(10);
  narrow.beam_width = 1;
  EXPECT_EQ(d.decode(m.data(), n_frames, {}, narrow)[0].text, "xebra");
  std::vector<OutputBeam> out = d.decode(m.data(), n_frames, {"zebra crossing"}, narrow);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "zebra");
}

}  // namespace
}  // namespace quarn
