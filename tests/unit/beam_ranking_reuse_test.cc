// The reusable ranking and history-pruning steps against plain reference
// forms written here: the standard stable sort by score, and a set of
// history keys built as strings.  Random beam sets with many equal scores,
// run through one instance after another, so that storage reused from a
// larger or smaller earlier set cannot leak into a result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "beam_search/history.h"
#include "beam_search/output.h"
#include "beam_search/rank.h"

namespace quarn {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Beams whose text id records their entry position, with scores drawn from
// a few values so that ties are everywhere (and a NaN, which never passes).
std::vector<Beam> random_beams(std::mt19937& rng, std::size_t n) {
  static const double kScores[] = {-1.0, -2.5, -2.5, -3.0, -kInf, -0.0, 0.0, -7.25,
                                   std::numeric_limits<double>::quiet_NaN()};
  std::vector<Beam> beams(n);
  for (std::size_t i = 0; i < n; ++i) {
    beams[i].text = static_cast<int32_t>(i);
    beams[i].score = kScores[rng() % 9];
    beams[i].word = static_cast<int32_t>(rng() % 20);
  }
  return beams;
}

std::vector<int32_t> texts(const std::vector<Beam>& beams) {
  std::vector<int32_t> out;
  for (const Beam& b : beams) out.push_back(b.text);
  return out;
}

TEST(BeamRanker, MatchesTheStableSortAcrossReusedCalls) {
  std::mt19937 rng(5);
  BeamRanker ranker;
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = rng() % 300;
    const int32_t width = 1 + static_cast<int32_t>(rng() % 80);
    const double margin = (rng() % 3 == 0) ? -kInf : -static_cast<double>(rng() % 6);
    std::vector<Beam> beams = random_beams(rng, n);

    // Reference: threshold cut, stable sort, truncation.
    std::vector<Beam> expected;
    double best = -kInf;
    for (const Beam& b : beams) best = std::max(best, b.score);
    for (const Beam& b : beams)
      if (b.score >= best + margin) expected.push_back(b);
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Beam& a, const Beam& b) { return a.score > b.score; });
    if (expected.size() > static_cast<std::size_t>(width)) expected.resize(width);

    ranker.prune(beams, margin, width);
    ASSERT_EQ(texts(beams), texts(expected)) << "round " << round;
    for (std::size_t i = 0; i < beams.size(); ++i)
      ASSERT_EQ(beams[i].word, expected[i].word) << "round " << round;
  }
}

// The history key of the reference form: last `depth` words, the partial
// and the last column, as one string.
std::string reference_key(const SearchTables& tables, const Beam& beam, std::size_t depth) {
  std::vector<std::string> words = split_spaces(tables.texts.text_of(beam.text));
  const std::size_t first = words.size() > depth ? words.size() - depth : 0;
  std::string key;
  for (std::size_t i = first; i < words.size(); ++i) key += words[i] + '\x1F';
  std::string scratch;
  return key + std::string(tables.words.letters(beam.word, &scratch)) + '\x1F' +
         std::to_string(beam.last_token);
}

TEST(HistoryPruner, MatchesStringKeysAcrossReusedCalls) {
  std::mt19937 rng(9);
  // A vocabulary that spells words two ways, so any letters have an id.
  const Vocabulary vocabulary(std::vector<std::string>{"", "a", "ab", "b"});
  SearchTables tables(vocabulary);
  auto word = [&](const std::string& letters) { return tables.words.intern(letters); };
  // The last two hold the key separator: the text "a\x1Fb" has the key
  // bytes of the text "a b", and a word in progress holding it can read as
  // a word; beams must be told apart exactly as their key bytes are.
  const char* const kWords[] = {"a", "b", "cc", "a b", "dd", ("a\x1F" "b"), "\x1F"};
  std::vector<int32_t> ids = {0};
  for (int i = 0; i < 60; ++i) {
    const int32_t parent = i >= 50 && i % 2 == 0 ? 0 : ids[rng() % ids.size()];
    ids.push_back(tables.texts.append_word(parent, word(kWords[rng() % (i < 50 ? 5 : 7)])));
  }
  // One pruner per model order, each reused across rounds.
  std::vector<HistoryPruner> pruners;
  for (int32_t order = 1; order <= 5; ++order) pruners.emplace_back(tables, order);
  for (int round = 0; round < 400; ++round) {
    // Early rounds see only texts without the separator; later ones all.
    const std::size_t usable = round < 200 ? 51 : ids.size();
    const int32_t order = 1 + static_cast<int32_t>(rng() % 5);
    const std::size_t depth = order > 1 ? static_cast<std::size_t>(order - 1) : 1;
    std::vector<Beam> beams(rng() % 120);
    for (std::size_t i = 0; i < beams.size(); ++i) {
      beams[i].text = ids[rng() % usable];
      beams[i].word = word(std::string(rng() % 3, 'p'));
      // A word in progress "b\x1F" after the words "a" reads as "a b".
      if (round >= 300 && rng() % 2 == 0) beams[i].word = word(rng() % 2 ? "b\x1F" : "b");
      beams[i].last_token = static_cast<int32_t>(rng() % 13) - 1;
      beams[i].log_prob = static_cast<double>(i);
    }
    std::vector<double> expected;
    std::set<std::string> seen;
    for (const Beam& b : beams)
      if (seen.insert(reference_key(tables, b, depth)).second) expected.push_back(b.log_prob);

    pruners[static_cast<std::size_t>(order - 1)].prune(beams);
    std::vector<double> got;
    for (const Beam& b : beams) got.push_back(b.log_prob);
    ASSERT_EQ(got, expected) << "round " << round << ", order " << order;
  }
}

}  // namespace
}  // namespace quarn
