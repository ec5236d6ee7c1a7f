// Decoding records and the beam-set steps: the text pool, shared frame
// lists, merging, ranking, history pruning and result assembly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "beam_search/records.h"

namespace quarn {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TextPool, InternsJoinedTexts) {
  TextPool pool;
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.text_of(0), "");
  EXPECT_EQ(pool.append_word(0, ""), 0);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.append_word(0, "hello"), 1);
  EXPECT_EQ(pool.append_word(1, "world"), 2);
  EXPECT_EQ(pool.text_of(2), "hello world");
  EXPECT_EQ(pool.append_word(0, "hello"), 1);
  EXPECT_EQ(pool.append_word(2, ""), 2);
  EXPECT_EQ(pool.size(), 3u);
}

TEST(TextPool, EqualTextsShareAnIdWhateverTheirWords) {
  TextPool pool;
  const int32_t x = pool.append_word(0, "x");
  const int32_t xy = pool.append_word(x, "y");
  // Words holding spaces reach one text along two histories.
  EXPECT_EQ(pool.append_word(x, "y z"), pool.append_word(xy, "z"));
  EXPECT_EQ(pool.append_word(0, "x y"), xy);
  EXPECT_EQ(pool.text_of(pool.append_word(0, "x y")), "x y");
  // Spaces are kept byte for byte: each of these is a text of its own.
  const std::vector<std::string> words = {" y", "y ", "x  y", " ", "  ", "x y "};
  std::vector<int32_t> ids;
  for (const std::string& w : words) {
    const int32_t id = pool.append_word(0, w);
    EXPECT_EQ(pool.text_of(id), w);
    EXPECT_EQ(pool.append_word(0, w), id);
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(pool.text_of(pool.append_word(xy, " ")), "x y  ");
  EXPECT_EQ(pool.text_of(pool.append_word(pool.append_word(xy, " "), "q")), "x y   q");
}

TEST(TextPool, ManyTextsKeepDistinctIds) {
  TextPool pool;
  std::vector<int32_t> chain = {0};
  for (int i = 0; i < 5000; ++i)
    chain.push_back(pool.append_word(chain[i / 2], "w" + std::to_string(i % 7)));
  for (int i = 0; i < 5000; ++i)
    EXPECT_EQ(pool.append_word(chain[i / 2], "w" + std::to_string(i % 7)), chain[i + 1]);
  EXPECT_EQ(pool.text_of(chain[3]), "w0 w2");
}

// Random steps against a map: a (node, column) pair always leads to the
// same node, new pairs get the next id, and nodes with many children (which
// spill out of their chained list) and the two roots stay apart.
TEST(PartialTrie, StepsLeadToOneNodeEach) {
  PartialTrie trie;
  ASSERT_EQ(trie.size(), 2u);
  std::map<std::pair<int32_t, int32_t>, int32_t> reference;
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const int32_t node = static_cast<int32_t>(rng() % trie.size());
    // Mostly a handful of columns, now and then any of a thousand.
    const int32_t column = static_cast<int32_t>(i % 5 == 0 ? rng() % 1000 : rng() % 6);
    bool created = false;
    const int32_t child = trie.child(node, column, &created);
    auto [at, inserted] = reference.emplace(std::make_pair(node, column), child);
    ASSERT_EQ(created, inserted) << "step " << i;
    ASSERT_EQ(child, at->second) << "step " << i;
    if (inserted) {
      ASSERT_EQ(static_cast<std::size_t>(child) + 1, trie.size());
    }
  }
  for (int32_t column = 0; column < 1000; ++column) {
    bool created = false;
    const int32_t from_empty = trie.child(PartialTrie::kEmptyWord, column, &created);
    reference.emplace(std::make_pair(PartialTrie::kEmptyWord, column), from_empty);
    const int32_t from_start = trie.child(PartialTrie::kWordStart, column, &created);
    reference.emplace(std::make_pair(PartialTrie::kWordStart, column), from_start);
    EXPECT_NE(from_empty, from_start);
  }
  EXPECT_EQ(trie.size(), reference.size() + 2);  // one node per step, plus the roots
}

TEST(FrameList, SharesTailsAndFreesOnlyItsOwn) {
  FrameList a = frames_push(nullptr, 3, 7);
  EXPECT_EQ(a->prev, nullptr);
  FrameList b = frames_push(a, 9, 12);
  EXPECT_EQ(b->start, 9);
  EXPECT_EQ(b->prev, a);
  FrameList c = frames_push(a, 9, 14);
  EXPECT_EQ(a.use_count(), 3);
  c.reset();
  EXPECT_EQ(a.use_count(), 2);
  EXPECT_EQ(b->prev->end, 7);
}

TEST(FrameList, LongListsDestroyWithoutRecursion) {
  FrameList head;
  for (int i = 0; i < 1000000; ++i) head = frames_push(head, i, i + 1);
  FrameList shared_middle = head;
  for (int i = 0; i < 10; ++i) shared_middle = shared_middle->prev;
  head.reset();  // frees ten nodes, keeps the rest alive
  EXPECT_EQ(shared_middle->start, 999989);
  shared_middle.reset();  // would overflow the stack if recursive
}

TEST(SplitSpaces, OnlyTheSpaceByteSeparates) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"  a  b ", {"a", "b"}},
      {"", {}},
      {"   ", {}},
      {"a\tb c", {"a\tb", "c"}},
      {"\xE3\x80\x80x y", {"\xE3\x80\x80x", "y"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(split_spaces(in), out) << in;
}

Beam make_beam(int32_t text, int32_t last_token, const std::string& partial,
               double log_prob, double score = 0.0) {
  Beam b;
  b.text = text;
  b.last_token = last_token;
  b.partial = partial;
  b.log_prob = log_prob;
  b.score = score;
  return b;
}

TEST(LogSumExp, FoldsAsTheMergeDoes) {
  EXPECT_DOUBLE_EQ(log_sum_exp(-1.0, -1.0), -1.0 + std::log(2.0));
  EXPECT_EQ(log_sum_exp(-kInf, -3.5), -3.5);
  EXPECT_EQ(log_sum_exp(-3.5, -kInf), -3.5);
  EXPECT_EQ(log_sum_exp(-kInf, -kInf), -kInf);
  EXPECT_EQ(log_sum_exp(-2.0, -5.0), -2.0 + std::log(std::exp(-3.0) + 1.0));
  EXPECT_EQ(log_sum_exp(-5.0, -2.0), -2.0 + std::log(std::exp(-3.0) + 1.0));
  EXPECT_TRUE(std::isnan(log_sum_exp(kNaN, -1.0)));
}

TEST(MergeBeams, CollapsesStatesInFirstOccurrenceOrder) {
  BeamMerger merger;
  std::vector<Beam> empty;
  merger.merge_beams(empty);
  EXPECT_TRUE(empty.empty());

  // States P, Q, P, R, Q.
  std::vector<Beam> beams;
  beams.push_back(make_beam(1, 2, "ab", -1.0, 11));
  beams.push_back(make_beam(1, 2, "ac", -2.0, 12));
  beams.push_back(make_beam(1, 2, "ab", -3.0, 13));
  beams.push_back(make_beam(2, 2, "ab", -4.0, 14));
  beams.push_back(make_beam(1, 2, "ac", -5.0, 15));
  beams[0].frames = frames_push(nullptr, 0, 1);
  beams[2].frames = frames_push(nullptr, 5, 6);
  beams[2].prev_text = 7;
  beams[2].last_word = "w";
  beams[2].word_start = 4;
  beams[2].word_end = 6;
  merger.merge_beams(beams);
  ASSERT_EQ(beams.size(), 3u);
  EXPECT_EQ(beams[0].partial, "ab");
  EXPECT_EQ(beams[1].partial, "ac");
  EXPECT_EQ(beams[2].text, 2);
  const double p = -1.0 + std::log(std::exp(-2.0) + 1.0);
  EXPECT_EQ(beams[0].log_prob, p);
  EXPECT_EQ(beams[0].frames->start, 5);  // the last input's history wins
  EXPECT_EQ(beams[0].prev_text, 7);
  EXPECT_EQ(beams[0].last_word, "w");
  EXPECT_EQ(beams[0].word_start, 4);
  EXPECT_EQ(beams[0].word_end, 6);
  EXPECT_EQ(beams[0].score, 11);  // left for rescoring
  EXPECT_EQ(beams[1].log_prob, -2.0 + std::log(std::exp(-3.0) + 1.0));
  EXPECT_EQ(beams[2].log_prob, -4.0);

  // Merging is a fold from left to right in input order.
  std::vector<Beam> three = {make_beam(0, 1, "", -1.0), make_beam(0, 1, "", -2.0),
                             make_beam(0, 1, "", -0.5)};
  merger.merge_beams(three);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].log_prob, log_sum_exp(log_sum_exp(-1.0, -2.0), -0.5));
}

TEST(MergeBeams, KeyIsTextLastColumnAndPartial) {
  BeamMerger merger;
  std::vector<Beam> beams = {make_beam(0, -1, "a", -1), make_beam(0, 5, "a", -1),
                             make_beam(0, 5, "b", -1), make_beam(3, 5, "b", -1),
                             make_beam(0, -1, "a", -kInf)};
  merger.merge_beams(beams);
  ASSERT_EQ(beams.size(), 4u);
  EXPECT_EQ(beams[0].log_prob, -1.0);

  // Many beams force probing past occupied slots and reuse of the index.
  std::vector<Beam> many;
  for (int i = 0; i < 1000; ++i) many.push_back(make_beam(i % 300, i % 300 % 7, "", -1.0));
  merger.merge_beams(many);
  ASSERT_EQ(many.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(many[i].text, i);
    const int copies = i < 100 ? 4 : 3;
    EXPECT_NEAR(many[i].log_prob, -1.0 + std::log(copies), 1e-12);
  }
}

TEST(PruneBeams, ThresholdThenStableRankAndTrim) {
  struct Case {
    const char* what;
    std::vector<double> scores;
    double threshold;
    int width;
    std::vector<int> kept;  // input positions, in output order
  } cases[] = {
      {"empty", {}, -10, 3, {}},
      {"zero margin keeps the best only", {-1, -0.5, -0.5, -2}, 0, 5, {1, 2}},
      {"positive margin drops all", {-1, -2}, 0.1, 5, {}},
      {"minus infinity margin keeps all numbers",
       {-1, -kInf, -3}, -kInf, 5, {0, 2, 1}},
      {"all minus infinity survive", {-kInf, -kInf}, -10, 5, {0, 1}},
      {"NaN is never best and always removed", {kNaN, -3, -1}, -100, 5, {2, 1}},
      {"ties across the cut", {-1, -2, -2}, -10, 2, {0, 1}},
      {"width one keeps the first best", {-2, -1, -1}, -10, 1, {1}},
      {"exact width only reorders", {-3, -1, -2}, -10, 3, {1, 2, 0}},
      {"below threshold dropped", {-1, -11.5, -10.5}, -10, 5, {0, 2}},
  };
  for (const Case& c : cases) {
    std::vector<Beam> beams;
    for (std::size_t i = 0; i < c.scores.size(); ++i)
      beams.push_back(make_beam(static_cast<int32_t>(i), 0, "", 0, c.scores[i]));
    prune_beams(beams, c.threshold, c.width);
    std::vector<int> got;
    for (const Beam& b : beams) got.push_back(b.text);
    EXPECT_EQ(got, c.kept) << c.what;
  }
}

TEST(PruneHistory, KeepsBestOfEachRecentHistory) {
  TextPool pool;
  const int32_t ab = pool.append_word(pool.append_word(0, "a"), "b");
  const int32_t xb = pool.append_word(pool.append_word(0, "x"), "b");
  const int32_t b = pool.append_word(0, "b");
  const int32_t spaced = pool.append_word(pool.append_word(0, "p q"), "b");
  struct Case {
    const char* what;
    std::vector<Beam> beams;
    int32_t order;
    std::vector<int32_t> kept_texts;
  } cases[] = {
      {"depth 1 groups a b with x b", {make_beam(ab, 3, "d", 0), make_beam(xb, 3, "d", 0)}, 1, {ab}},
      {"order 2 is depth 1 too", {make_beam(xb, 3, "d", 0), make_beam(ab, 3, "d", 0)}, 2, {xb}},
      {"depth 2 keeps both", {make_beam(ab, 3, "d", 0), make_beam(xb, 3, "d", 0)}, 3, {ab, xb}},
      {"last column differs", {make_beam(ab, 3, "d", 0), make_beam(xb, 7, "d", 0)}, 1, {ab, xb}},
      {"partial differs", {make_beam(ab, 3, "d", 0), make_beam(xb, 3, "e", 0)}, 1, {ab, xb}},
      {"no words vs words", {make_beam(0, 3, "d", 0), make_beam(b, 3, "d", 0)}, 1, {0, b}},
      {"no words alike", {make_beam(0, 3, "d", 0), make_beam(0, 3, "d", 0)}, 1, {0}},
      {"fewer words than depth compare whole", {make_beam(b, 3, "", 0), make_beam(xb, 3, "", 0)}, 5, {b, xb}},
      {"words split at spaces", {make_beam(spaced, 1, "", 0), make_beam(pool.append_word(pool.append_word(0, "q"), "b"), 1, "", 0)}, 3, {spaced}},
      {"empty set", {}, 3, {}},
  };
  for (Case& c : cases) {
    prune_history_beams(c.beams, pool, c.order);
    std::vector<int32_t> got;
    for (const Beam& beam : c.beams) got.push_back(beam.text);
    EXPECT_EQ(got, c.kept_texts) << c.what;
  }
}

TEST(AssembleOutput, RejoinsWordsAndOrdersSpans) {
  TextPool pool;
  const int32_t t = pool.append_word(pool.append_word(0, "hi"), " a  b ");
  Beam beam = make_beam(t, -1, "", -1.5, -2.5);
  beam.frames = frames_push(frames_push(nullptr, 0, 2), 3, 5);
  Beam empty = make_beam(0, -1, "", -3, -4);
  std::vector<OutputBeam> out = assemble_output({beam, empty}, pool);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "hi a b");
  EXPECT_EQ(out[0].word_frames, (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {3, 5}}));
  EXPECT_EQ(out[0].log_prob, -1.5);
  EXPECT_EQ(out[0].score, -2.5);
  EXPECT_EQ(out[1].text, "");
  EXPECT_TRUE(out[1].word_frames.empty());
  EXPECT_TRUE(assemble_output({}, pool).empty());
}

}  // namespace
}  // namespace quarn
