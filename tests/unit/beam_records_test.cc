// Decoding records and the beam-set steps: the word table, the text pool,
// shared span lists, merging, ranking, history pruning and result assembly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string_view>

#include "beam_search/history.h"
#include "beam_search/merge.h"
#include "beam_search/output.h"
#include "beam_search/rank.h"

#include "unit/search_tables.h"

namespace quarn {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using quarn_test::Tables;

TEST(TextPool, InternsJoinedTexts) {
  Tables t;
  TextPool& pool = t.tables.texts;
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(t.text(0), "");
  EXPECT_EQ(t.append(0, ""), 0);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(t.append(0, "hello"), 1);
  EXPECT_EQ(t.append(1, "world"), 2);
  EXPECT_EQ(t.text(2), "hello world");
  EXPECT_EQ(t.append(0, "hello"), 1);
  EXPECT_EQ(t.append(2, ""), 2);
  EXPECT_EQ(pool.size(), 3u);
}

TEST(TextPool, EqualTextsShareAnIdWhateverTheirWords) {
  Tables t;
  const int32_t x = t.append(0, "x");
  const int32_t xy = t.append(x, "y");
  // Words holding spaces reach one text along two histories.
  EXPECT_EQ(t.append(x, "y z"), t.append(xy, "z"));
  EXPECT_EQ(t.append(0, "x y"), xy);
  EXPECT_EQ(t.text(t.append(0, "x y")), "x y");
  // Spaces are kept byte for byte: each of these is a text of its own.
  const std::vector<std::string> words = {" y", "y ", "x  y", " ", "  ", "x y "};
  std::vector<int32_t> ids;
  for (const std::string& w : words) {
    const int32_t id = t.append(0, w);
    EXPECT_EQ(t.text(id), w);
    EXPECT_EQ(t.append(0, w), id);
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(t.text(t.append(xy, " ")), "x y  ");
  EXPECT_EQ(t.text(t.append(t.append(xy, " "), "q")), "x y   q");
}

TEST(TextPool, ManyTextsKeepDistinctIds) {
  Tables t;
  std::vector<int32_t> chain = {0};
  for (int i = 0; i < 5000; ++i)
    chain.push_back(t.append(chain[i / 2], "w" + std::to_string(i % 7)));
  for (int i = 0; i < 5000; ++i)
    EXPECT_EQ(t.append(chain[i / 2], "w" + std::to_string(i % 7)), chain[i + 1]);
  EXPECT_EQ(t.text(chain[3]), "w0 w2");
}

// The texts held all extend one text: the words above it settle, texts
// still read whole (also after the pool drops what is not held), texts made
// later extend the settled words, and a later settle adds to them.
TEST(TextPool, SettlesTheWordsEveryHeldTextBeginsWith) {
  Tables t;
  TextPool& pool = t.tables.texts;
  const int32_t the = t.append(0, "the");
  const int32_t king = t.append(the, "king");
  const int32_t said = t.append(king, "said");
  const int32_t came = t.append(king, "came");
  const int32_t queen = t.append(the, "queen");
  auto held = [&](std::vector<int32_t> ids) {
    std::vector<uint8_t> flags(pool.size(), 0);
    for (int32_t id : ids) flags[static_cast<std::size_t>(id)] = 1;
    return flags;
  };
  const struct {
    std::vector<int32_t> held;
    int32_t common;
  } cases[] = {{{said, came}, king}, {{said, king}, king}, {{said}, said},
               {{said, queen}, the}, {{said, 0}, -1},    {{}, -1}};
  for (const auto& c : cases) EXPECT_EQ(pool.common_ancestor(held(c.held)), c.common);

  std::vector<uint8_t> keep = held({said, came});
  pool.settle_above(king);
  EXPECT_EQ(pool.settled(), "the");
  EXPECT_EQ(t.text(said), "the king said");
  std::vector<uint8_t> words(t.tables.words.size(), 1);
  pool.mark_pieces(&keep, &words);
  std::vector<int32_t> same_words(t.tables.words.size());
  for (std::size_t i = 0; i < same_words.size(); ++i) same_words[i] = static_cast<int32_t>(i);
  std::vector<int32_t> renumbered;
  pool.compact(&keep, same_words, &renumbered);
  EXPECT_EQ(renumbered[static_cast<std::size_t>(the)], -1);
  EXPECT_EQ(renumbered[static_cast<std::size_t>(queen)], -1);
  EXPECT_EQ(pool.size(), 4u);  // the empty text, king, said, came
  EXPECT_EQ(t.text(renumbered[static_cast<std::size_t>(came)]), "the king came");
  const int32_t unto = t.append(renumbered[static_cast<std::size_t>(said)], "unto");
  EXPECT_EQ(t.text(unto), "the king said unto");
  EXPECT_EQ(pool.common_ancestor(held({unto})), unto);
  pool.settle_above(unto);
  EXPECT_EQ(pool.settled(), "the king said");
  EXPECT_EQ(t.text(unto), "the king said unto");
  std::vector<std::string_view> last;
  pool.last_settled_words(2, &last);
  EXPECT_EQ(last, (std::vector<std::string_view>{"said", "king"}));
  last.clear();
  pool.last_settled_words(5, &last);
  EXPECT_EQ(last, (std::vector<std::string_view>{"said", "king", "the"}));
}

// Random spellings against a map from letters to ids, in a vocabulary that
// spells words two ways ("a" "b" or "ab") and in one that spells each word
// once (ids by path, letters read back from the columns): equal letters,
// equal id; new letters, a new id; a word's letters read back; a shorter
// word is a prefix.  Nodes with many children spill out of their lists.
TEST(WordTable, EqualLettersEqualIds) {
  const std::vector<std::vector<std::string>> vocabularies = {
      {"", "a", "ab", "b", "ba", "c", "d", "e", "f", "g", "h", "i", "j", "k"},
      {"", " ", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "\x1F"},
  };
  for (const auto& labels : vocabularies) {
    const Vocabulary vocabulary(labels);
    WordTable words(vocabulary);
    std::map<std::string, int32_t> reference = {{"", WordTable::kEmpty}};
    std::vector<std::pair<int32_t, std::string>> known = {{WordTable::kEmpty, ""}};
    std::mt19937 rng(7);
    std::string scratch;
    for (int i = 0; i < 100000; ++i) {
      const auto [word, letters] = known[rng() % known.size()];
      int32_t column = static_cast<int32_t>(rng() % labels.size());
      if (vocabulary.role(column) != ColumnRole::kLabel) continue;
      const int32_t next = words.append(word, column);
      const std::string spelled = letters + labels[static_cast<std::size_t>(column)];
      auto [at, inserted] = reference.emplace(spelled, next);
      ASSERT_EQ(next, at->second) << "step " << i;
      if (inserted) {
        known.emplace_back(next, spelled);
        ASSERT_EQ(words.letters(next, &scratch), spelled);
        ASSERT_EQ(words.holds_unit_separator(next), spelled.find('\x1F') != std::string::npos);
        const std::string shorter(words.letters(words.shorter(next), &scratch));
        ASSERT_EQ(spelled.compare(0, shorter.size(), shorter), 0);
      }
    }
    std::set<int32_t> ids;
    for (const auto& entry : reference) ids.insert(entry.second);
    EXPECT_EQ(ids.size(), reference.size());
  }
}

// A word-start piece begins a word with its letters without markers; a
// piece ending with the marker loses its last character.
TEST(WordTable, StartedWordsMeetSpelledOnes) {
  const std::string m = "\xE2\x96\x81";
  const Vocabulary vocabulary({"", m + "ab", "a", "b", "c" + m, m});
  WordTable words(vocabulary);
  std::string scratch;
  const int32_t ab = words.append(words.append(WordTable::kEmpty, 2), 3);
  EXPECT_EQ(words.start(1), ab);
  EXPECT_EQ(words.letters(words.start(1), &scratch), "ab");
  EXPECT_EQ(words.start(5), WordTable::kEmpty);  // the marker alone
  EXPECT_EQ(words.start(4), words.intern("c"));
  EXPECT_EQ(words.letters(words.append(WordTable::kEmpty, 4), &scratch), "c" + m);
}

TEST(WordSpans, SharesTailsAndCollectsWhatNoBeamReaches) {
  WordSpans spans;
  const int32_t a = spans.push(WordSpans::kNone, 3, 7);
  EXPECT_EQ(spans.node(a).prev, WordSpans::kNone);
  const int32_t b = spans.push(a, 9, 12);
  EXPECT_EQ(spans.node(b).start, 9);
  EXPECT_EQ(spans.node(b).prev, a);
  // Many dead heads, two live ones sharing a tail, one list still empty:
  // only the reached stay, in order, and the heads are renumbered.
  std::vector<int32_t> heads = {b, WordSpans::kNone, WordSpans::kNone};
  for (int i = 0; i < 100000; ++i) spans.push(i % 2 ? a : b, i, i + 1);
  heads[1] = spans.push(a, 20, 21);
  spans.collect(heads.size(), [&](std::size_t i) { return &heads[i]; });
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_TRUE(spans.settled().empty());
  EXPECT_EQ(spans.node(heads[0]).start, 9);
  EXPECT_EQ(spans.node(heads[1]).start, 20);
  EXPECT_EQ(spans.node(heads[0]).prev, spans.node(heads[1]).prev);
  EXPECT_EQ(spans.node(spans.node(heads[0]).prev).end, 7);
  EXPECT_EQ(heads[2], WordSpans::kNone);
}

// The spans that every live list ends with leave the nodes for the
// settled spans, oldest first; a head at the newest of them is then empty,
// and later lists still read the settled spans, then their own nodes.
TEST(WordSpans, SettlesTheTailEveryListShares) {
  using Span = std::pair<int32_t, int32_t>;
  WordSpans spans;
  const int32_t a = spans.push(WordSpans::kNone, 0, 2);
  const int32_t b = spans.push(a, 3, 5);
  const int32_t c = spans.push(b, 6, 8);
  const int32_t dead = spans.push(a, 1, 9);
  spans.push(dead, 10, 11);
  std::vector<int32_t> heads = {c, b, spans.push(c, 9, 10)};
  for (int i = 0; i < 100000; ++i) spans.push(dead, i, i + 1);
  spans.collect(heads.size(), [&](std::size_t i) { return &heads[i]; });
  EXPECT_EQ(spans.settled(), (std::vector<Span>{{0, 2}, {3, 5}}));
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(heads[1], WordSpans::kNone);
  EXPECT_EQ(spans.node(heads[0]).start, 6);
  EXPECT_EQ(spans.node(heads[0]).prev, WordSpans::kNone);
  EXPECT_EQ(spans.node(heads[2]).prev, heads[0]);
  // Again, with every list through the node after the settled ones.
  heads = {spans.push(heads[0], 12, 13), spans.push(heads[2], 14, 15)};
  for (int i = 0; i < 100000; ++i) spans.push(WordSpans::kNone, i, i + 1);
  spans.collect(heads.size(), [&](std::size_t i) { return &heads[i]; });
  EXPECT_EQ(spans.settled(), (std::vector<Span>{{0, 2}, {3, 5}, {6, 8}}));
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans.node(heads[0]).start, 12);
  EXPECT_EQ(spans.node(heads[0]).prev, WordSpans::kNone);
  EXPECT_EQ(spans.node(spans.node(heads[1]).prev).start, 9);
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

Beam make_beam(int32_t text, int32_t last_token, int32_t word, double log_prob,
               double score = 0.0) {
  Beam b;
  b.text = text;
  b.last_token = last_token;
  b.word = word;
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
  Tables t;
  const int32_t ab = t.word("ab"), ac = t.word("ac"), w = t.word("w");
  BeamMerger merger;
  std::vector<Beam> empty;
  merger.merge(empty);
  EXPECT_TRUE(empty.empty());

  // States P, Q, P, R, Q.
  std::vector<Beam> beams;
  beams.push_back(make_beam(1, 2, ab, -1.0, 11));
  beams.push_back(make_beam(1, 2, ac, -2.0, 12));
  beams.push_back(make_beam(1, 2, ab, -3.0, 13));
  beams.push_back(make_beam(2, 2, ab, -4.0, 14));
  beams.push_back(make_beam(1, 2, ac, -5.0, 15));
  beams[0].spans = t.tables.spans.push(WordSpans::kNone, 0, 1);
  beams[2].spans = t.tables.spans.push(WordSpans::kNone, 5, 6);
  beams[2].prev_text = 7;
  beams[2].last_word = w;
  beams[2].word_start = 4;
  beams[2].word_end = 6;
  merger.merge(beams);
  ASSERT_EQ(beams.size(), 3u);
  EXPECT_EQ(beams[0].word, ab);
  EXPECT_EQ(beams[1].word, ac);
  EXPECT_EQ(beams[2].text, 2);
  const double p = -1.0 + std::log(std::exp(-2.0) + 1.0);
  EXPECT_EQ(beams[0].log_prob, p);
  EXPECT_EQ(t.tables.spans.node(beams[0].spans).start, 5);  // the last input's history wins
  EXPECT_EQ(beams[0].prev_text, 7);
  EXPECT_EQ(beams[0].last_word, w);
  EXPECT_EQ(beams[0].word_start, 4);
  EXPECT_EQ(beams[0].word_end, 6);
  EXPECT_EQ(beams[0].score, 11);  // left for rescoring
  EXPECT_EQ(beams[1].log_prob, -2.0 + std::log(std::exp(-3.0) + 1.0));
  EXPECT_EQ(beams[2].log_prob, -4.0);

  // Merging is a fold from left to right in input order.
  std::vector<Beam> three = {make_beam(0, 1, 0, -1.0), make_beam(0, 1, 0, -2.0),
                             make_beam(0, 1, 0, -0.5)};
  merger.merge(three);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].log_prob, log_sum_exp(log_sum_exp(-1.0, -2.0), -0.5));
}

TEST(MergeBeams, KeyIsTextLastColumnAndWord) {
  Tables t;
  const int32_t a = t.word("a"), b = t.word("b");
  BeamMerger merger;
  std::vector<Beam> beams = {make_beam(0, -1, a, -1), make_beam(0, 5, a, -1),
                             make_beam(0, 5, b, -1), make_beam(3, 5, b, -1),
                             make_beam(0, -1, a, -kInf)};
  merger.merge(beams);
  ASSERT_EQ(beams.size(), 4u);
  EXPECT_EQ(beams[0].log_prob, -1.0);

  // Many beams force probing past occupied slots and reuse of the index.
  std::vector<Beam> many;
  for (int i = 0; i < 1000; ++i) many.push_back(make_beam(i % 300, i % 300 % 7, 0, -1.0));
  merger.merge(many);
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
      beams.push_back(make_beam(static_cast<int32_t>(i), 0, 0, 0, c.scores[i]));
    BeamRanker().prune(beams, c.threshold, c.width);
    std::vector<int> got;
    for (const Beam& b : beams) got.push_back(b.text);
    EXPECT_EQ(got, c.kept) << c.what;
  }
}

TEST(PruneHistory, KeepsBestOfEachRecentHistory) {
  Tables t;
  const int32_t ab = t.append(t.append(0, "a"), "b");
  const int32_t xb = t.append(t.append(0, "x"), "b");
  const int32_t b = t.append(0, "b");
  const int32_t spaced = t.append(t.append(0, "p q"), "b");
  const int32_t qb = t.append(t.append(0, "q"), "b");
  const int32_t d = t.word("d"), e = t.word("e");
  struct Case {
    const char* what;
    std::vector<Beam> beams;
    int32_t order;
    std::vector<int32_t> kept_texts;
  } cases[] = {
      {"depth 1 groups a b with x b", {make_beam(ab, 3, d, 0), make_beam(xb, 3, d, 0)}, 1, {ab}},
      {"order 2 is depth 1 too", {make_beam(xb, 3, d, 0), make_beam(ab, 3, d, 0)}, 2, {xb}},
      {"depth 2 keeps both", {make_beam(ab, 3, d, 0), make_beam(xb, 3, d, 0)}, 3, {ab, xb}},
      {"last column differs", {make_beam(ab, 3, d, 0), make_beam(xb, 7, d, 0)}, 1, {ab, xb}},
      {"word in progress differs", {make_beam(ab, 3, d, 0), make_beam(xb, 3, e, 0)}, 1, {ab, xb}},
      {"no words vs words", {make_beam(0, 3, d, 0), make_beam(b, 3, d, 0)}, 1, {0, b}},
      {"no words alike", {make_beam(0, 3, d, 0), make_beam(0, 3, d, 0)}, 1, {0}},
      {"fewer words than depth compare whole", {make_beam(b, 3, 0, 0), make_beam(xb, 3, 0, 0)}, 5, {b, xb}},
      {"words split at spaces", {make_beam(spaced, 1, 0, 0), make_beam(qb, 1, 0, 0)}, 3, {spaced}},
      {"empty set", {}, 3, {}},
  };
  for (Case& c : cases) {
    HistoryPruner(t.tables, c.order).prune(c.beams);
    std::vector<int32_t> got;
    for (const Beam& beam : c.beams) got.push_back(beam.text);
    EXPECT_EQ(got, c.kept_texts) << c.what;
  }
}

// History keys read the words a text has settled like those still in the
// pool: "the king said" with "the" settled is the same history as the
// text made again from the empty one, at every depth.
TEST(PruneHistory, SettledWordsCountAsTheTextsWords) {
  Tables t;
  TextPool& pool = t.tables.texts;
  const int32_t king = t.append(t.append(0, "the"), "king");
  const int32_t said = t.append(king, "said");
  pool.settle_above(king);
  const int32_t again = t.append(t.append(t.append(0, "the"), "king"), "said");
  const int32_t other = t.append(t.append(t.append(0, "a"), "king"), "said");
  ASSERT_NE(again, said);
  for (int32_t order : {2, 3, 4, 5}) {
    std::vector<Beam> beams = {make_beam(said, 3, 0, 0), make_beam(again, 3, 0, 0),
                               make_beam(other, 3, 0, 0)};
    HistoryPruner(t.tables, order).prune(beams);
    std::vector<int32_t> got;
    for (const Beam& beam : beams) got.push_back(beam.text);
    // From depth 3 on, "the" tells the third text apart.
    EXPECT_EQ(got, order >= 4 ? std::vector<int32_t>({said, other}) : std::vector<int32_t>({said}))
        << "order " << order;
  }
}

// Spans and texts partly settled read whole, oldest first.
TEST(AssembleOutput, ReadsSettledWordsAndSpansFirst) {
  Tables t;
  WordSpans& spans = t.tables.spans;
  const int32_t king = t.append(t.append(0, "the"), "king");
  const int32_t said = t.append(king, "said");
  t.tables.texts.settle_above(king);
  std::vector<int32_t> heads = {spans.push(spans.push(WordSpans::kNone, 0, 2), 3, 5)};
  for (int i = 0; i < 100000; ++i) spans.push(WordSpans::kNone, i, i + 1);
  spans.collect(1, [&](std::size_t) { return &heads[0]; });
  ASSERT_EQ(spans.settled().size(), 2u);
  Beam beam = make_beam(said, 7, t.word("r"), -1, -2);
  beam.spans = heads[0];
  beam.spans = spans.push(beam.spans, 6, 8);
  beam.word_start = 9;
  beam.word_end = 11;
  const std::vector<std::pair<int32_t, int32_t>> committed = {{0, 2}, {3, 5}, {6, 8}};
  const std::vector<OutputBeam> out = assemble_output({beam}, t.tables);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "the king said");
  EXPECT_EQ(out[0].word_frames, committed);
  const OutputBeam partial = assemble_partial(beam, t.tables);
  EXPECT_EQ(partial.text, "the king said r");
  std::vector<std::pair<int32_t, int32_t>> with_word = committed;
  with_word.emplace_back(9, 11);
  EXPECT_EQ(partial.word_frames, with_word);
}

TEST(AssembleOutput, RejoinsWordsAndOrdersSpans) {
  Tables t;
  const int32_t text = t.append(t.append(0, "hi"), " a  b ");
  Beam beam = make_beam(text, -1, 0, -1.5, -2.5);
  WordSpans& spans = t.tables.spans;
  beam.spans = spans.push(spans.push(WordSpans::kNone, 0, 2), 3, 5);
  Beam empty = make_beam(0, -1, 0, -3, -4);
  std::vector<OutputBeam> out = assemble_output({beam, empty}, t.tables);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "hi a b");
  EXPECT_EQ(out[0].word_frames, (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {3, 5}}));
  EXPECT_EQ(out[0].log_prob, -1.5);
  EXPECT_EQ(out[0].score, -2.5);
  EXPECT_EQ(out[1].text, "");
  EXPECT_TRUE(out[1].word_frames.empty());
  EXPECT_TRUE(assemble_output({}, t.tables).empty());
}

}  // namespace
}  // namespace quarn
