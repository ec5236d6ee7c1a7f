// The frames of each beam's emitted labels: where each label was emitted and
// where its run ends.  Asking for them changes no other part of a result,
// they agree with the text and the word spans of their beam, and a stream
// gives the one-shot decode's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "beam_search/decoder.h"
#include "hotwords/hotwords.h"
#include "unit/label_frames.h"
#include "words.h"

namespace quarn {
namespace {

constexpr float kNo = -40.0f;
const std::string kMarker = "\xE2\x96\x81";

DecodeOptions options(int width, bool label_times) {
  DecodeOptions o;
  o.beam_width = width;
  o.beam_threshold = -1000.0;
  o.token_threshold = -8.0;
  o.label_times = label_times;
  return o;
}

std::vector<std::string> char_labels() {
  std::vector<std::string> labels = {"", " "};
  for (char c = 'a'; c <= 'e'; ++c) labels.emplace_back(1, c);
  return labels;
}

// Log-softmax rows of random scores, drawn from a fixed seed; a few
// columns stand out on each frame so that beams differ and runs repeat.
std::vector<float> random_frames(std::size_t n_frames, std::size_t n_columns, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> m(n_frames * n_columns);
  for (std::size_t t = 0; t < n_frames; ++t) {
    float* row = &m[t * n_columns];
    for (std::size_t k = 0; k < n_columns; ++k)
      row[k] = -static_cast<float>(rng() % 6000) / 1000.0f - (rng() % 3 == 0 ? 0.0f : 4.0f);
  }
  prepare_log_probs(m.data(), static_cast<int>(n_frames), static_cast<int>(n_columns));
  return m;
}

// Frames whose only likely column is the one named ("" the blank).
std::vector<float> spell(const Decoder& d, const std::vector<std::string>& seq) {
  return quarn_test::spell_labels(d, seq, kNo);
}

// What must hold of one beam's labels over `n_frames` frames: runs lie in
// the frames, in order and apart; the same column twice in a row has a gap
// (a blank) between its runs; no blank is listed; in a character
// vocabulary the labels spell the text and the word spans start at a word's
// first label and end after its last label's run.
void expect_consistent(const Decoder& d, const OutputBeam& beam, int32_t n_frames) {
  const Vocabulary& v = d.vocabulary();
  std::string spelled;
  std::vector<std::pair<int32_t, int32_t>> spans;
  bool in_word = false;
  for (std::size_t i = 0; i < beam.labels.size(); ++i) {
    const LabelTime& l = beam.labels[i];
    SCOPED_TRACE("label " + std::to_string(i));
    ASSERT_GE(l.column, 0);
    ASSERT_LT(static_cast<std::size_t>(l.column), v.size());
    EXPECT_NE(l.column, v.blank_id());
    EXPECT_LE(0, l.first);
    EXPECT_LE(l.first, l.last);
    EXPECT_LT(l.last, n_frames);
    if (i > 0) {
      const LabelTime& p = beam.labels[i - 1];
      EXPECT_LT(p.last, l.first);
      if (p.column == l.column) {
        EXPECT_LT(p.last + 1, l.first);
      }
    }
    if (v.role(l.column) == ColumnRole::kSpace) {
      spelled += ' ';
      in_word = false;
    } else {
      spelled += v.label(l.column);
      if (!in_word) spans.emplace_back(l.first, l.last + 1);
      spans.back().second = l.last + 1;
      in_word = true;
    }
  }
  if (v.word_start_marker()) return;
  std::string joined;
  for (const std::string& w : quarn_test::split_words(spelled)) joined += (joined.empty() ? "" : " ") + w;
  EXPECT_EQ(joined, beam.text);
  EXPECT_EQ(spans, beam.word_frames);
}

void expect_same_but_labels(const std::vector<OutputBeam>& with,
                            const std::vector<OutputBeam>& without) {
  ASSERT_EQ(with.size(), without.size());
  for (std::size_t i = 0; i < with.size(); ++i) {
    EXPECT_EQ(with[i].text, without[i].text) << "beam " << i;
    EXPECT_EQ(with[i].word_frames, without[i].word_frames) << "beam " << i;
    // Bit for bit: the same sums in the same order.
    EXPECT_EQ(with[i].log_prob, without[i].log_prob) << "beam " << i;
    EXPECT_EQ(with[i].score, without[i].score) << "beam " << i;
    EXPECT_TRUE(without[i].labels.empty());
  }
}

bool same_labels(const std::vector<LabelTime>& a, const std::vector<LabelTime>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].column != b[i].column || a[i].first != b[i].first || a[i].last != b[i].last)
      return false;
  return true;
}

// Hand-made alignments: emission frames, runs that repeat, a repeat split
// by a blank, a repeat of the space, a run at the very end.
TEST(LabelTimes, FollowTheAlignmentOfTheOnlyLikelyPath) {
  const Decoder d(char_labels());
  struct Case {
    const char* what;
    std::vector<std::string> seq;
    std::vector<LabelTime> labels;
  };
  const std::vector<Case> cases = {
      {"one frame each", {"a", "", "b", ""}, {{2, 0, 0}, {3, 2, 2}}},
      {"a run of three", {"", "a", "a", "a", "", "b"}, {{2, 1, 3}, {3, 5, 5}}},
      {"a repeat split by a blank", {"a", "a", "", "a"}, {{2, 0, 1}, {2, 3, 3}}},
      {"a doubled space", {"a", " ", " ", "b", "b"}, {{2, 0, 0}, {1, 1, 2}, {3, 3, 4}}},
      {"no label", {"", "", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> m = spell(d, c.seq);
    const int32_t n = static_cast<int32_t>(c.seq.size());
    const std::vector<OutputBeam> out = d.decode(m.data(), n, {}, options(4, true));
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(same_labels(out[0].labels, c.labels));
    expect_consistent(d, out[0], n);
  }
}

// Over random frames, with and without a marker vocabulary, hotwords and
// history pruning: asking for label times changes nothing else, and every
// beam's labels agree with its text and spans.
TEST(LabelTimes, ChangeNothingElseAndAgreeWithEveryBeam) {
  const std::vector<std::string> marker_labels = {"", kMarker + "ab", "c", kMarker + "d", "e" + kMarker,
                                                  "f"};
  const Decoder chars(char_labels());
  const Decoder markers(marker_labels);
  struct Case {
    const char* what;
    const Decoder* decoder;
    int width;
    bool prune_history;
    std::vector<std::string> hotwords;
  };
  const std::vector<Case> cases = {
      {"characters, wide", &chars, 16, false, {}},
      {"characters, one beam", &chars, 1, false, {}},
      {"characters, history pruning and hotwords", &chars, 8, true, {"abc", "dd"}},
      {"markers", &markers, 12, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      const int32_t n = 60;
      const std::vector<float> m = random_frames(static_cast<std::size_t>(n), c.decoder->vocabulary().size(), seed);
      DecodeOptions on = options(c.width, true), off = options(c.width, false);
      on.prune_history = off.prune_history = c.prune_history;
      on.hotword_weight = off.hotword_weight = 3.0;
      const std::vector<OutputBeam> with = c.decoder->decode(m.data(), n, c.hotwords, on);
      const std::vector<OutputBeam> without = c.decoder->decode(m.data(), n, c.hotwords, off);
      expect_same_but_labels(with, without);
      for (const OutputBeam& beam : with) expect_consistent(*c.decoder, beam, n);
    }
  }
}

// A long utterance makes the label lists collect and settle many times; the
// labels read back through the settled part must still agree.
TEST(LabelTimes, SurviveCollectionOnLongUtterances) {
  const Decoder d(char_labels());
  const int32_t n = 6000;
  const std::vector<float> m = random_frames(static_cast<std::size_t>(n), d.vocabulary().size(), 7);
  const std::vector<OutputBeam> with = d.decode(m.data(), n, {}, options(24, true));
  const std::vector<OutputBeam> without = d.decode(m.data(), n, {}, options(24, false));
  expect_same_but_labels(with, without);
  ASSERT_FALSE(with.empty());
  EXPECT_GT(with[0].labels.size(), 1000u);
  for (const OutputBeam& beam : with) expect_consistent(d, beam, n);
}

// Any split of the frames into pushes gives the one-shot labels; the best
// beam shown part way has labels that agree with its partial text.
TEST(LabelTimes, StreamsGiveTheOneShotLabels) {
  const Decoder d(char_labels());
  const int32_t n = 300;
  const std::size_t cols = d.vocabulary().size();
  const std::vector<float> m = random_frames(static_cast<std::size_t>(n), cols, 11);
  const DecodeOptions o = options(10, true);
  const std::vector<OutputBeam> whole = d.decode(m.data(), n, {}, o);
  for (int32_t piece : {1, 7, 64, 299}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    DecodeStream stream(d, nullptr, o);
    for (int32_t at = 0; at < n; at += piece) {
      const int32_t count = std::min(piece, n - at);
      stream.push(m.data() + static_cast<std::size_t>(at) * cols, count);
      const std::vector<OutputBeam> best = stream.best();
      ASSERT_EQ(best.size(), 1u);
      expect_consistent(d, best[0], at + count);
    }
    const std::vector<OutputBeam> streamed = stream.finish();
    ASSERT_EQ(streamed.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(streamed[i].text, whole[i].text);
      EXPECT_TRUE(same_labels(streamed[i].labels, whole[i].labels)) << "beam " << i;
    }
  }
}

}  // namespace
}  // namespace quarn
