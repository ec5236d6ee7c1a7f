// The engine on the large Bible models (found through QUARN_TEST_DATA): at
// this scale every highest-order n-gram listed in the file must score exactly
// its listed probability when its whole context precedes it.
#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ngram/ngram.h"
#include "test_data.h"

namespace {

using quarn::ngram::Model;
using quarn::ngram::State;
using quarn::ngram::WordIndex;

struct Checked {
  std::size_t ngrams = 0;
  std::size_t mismatches = 0;
};

// Replays every n-gram of the highest-order section of the (gzipped) ARPA
// file at `path`: each word of the context from the null-context state, then
// the last word, whose score must be the listed log-probability.
Checked replay_highest_order(const Model& model, const std::string& path) {
  Checked checked;
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return checked;
  }
  const std::string section = "\\" + std::to_string(model.order()) + "-grams:";
  std::vector<char> buffer(1 << 16);
  bool inside = false;
  State state, next;
  std::vector<std::string> words;
  while (gzgets(in, buffer.data(), static_cast<int>(buffer.size())) != nullptr) {
    std::string line(buffer.data());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
    }
    if (!inside) {
      inside = line == section;
      continue;
    }
    if (line.empty() || line[0] == '\\') break;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      ADD_FAILURE() << path << ": no tab in \"" << line << "\"";
      break;
    }
    const float listed = std::strtof(line.substr(0, tab).c_str(), nullptr);
    words.clear();
    std::size_t start = tab + 1;
    while (true) {
      const std::size_t end = line.find_first_of(" \t", start);
      words.push_back(line.substr(start, end - start));
      if (end == std::string::npos || line[end] == '\t') break;
      start = end + 1;
    }
    model.null_context_state(&state);
    float score = 0.0f;
    for (const std::string& word : words) {
      const WordIndex index = model.index(word);
      score = model.score(state, index, &next);
      state = next;
    }
    ++checked.ngrams;
    if (score != listed && ++checked.mismatches <= 5) {
      ADD_FAILURE() << path << ": \"" << line << "\" scores " << score;
    }
  }
  gzclose(in);
  return checked;
}

struct LargeModel {
  const char* file;
  int order;
  std::size_t highest_order_ngrams;  // from the file's \data\ header
};

// Names the case by its file in test listings.
void PrintTo(const LargeModel& m, std::ostream* os) { *os << m.file; }

class NgramLargeModels : public ::testing::TestWithParam<LargeModel> {};

TEST_P(NgramLargeModels, EveryHighestOrderNgramScoresAsListed) {
  const LargeModel& m = GetParam();
  QUARN_LARGE_DATA(path, std::string("lm/") + m.file);
  std::unique_ptr<Model> model = Model::load(path);
  ASSERT_EQ(model->order(), m.order);
  const Checked checked = replay_highest_order(*model, path);
  EXPECT_EQ(checked.ngrams, m.highest_order_ngrams);
  EXPECT_EQ(checked.mismatches, 0u) << "of " << checked.ngrams;
}

INSTANTIATE_TEST_SUITE_P(
    Bible, NgramLargeModels,
    ::testing::Values(LargeModel{"bible_3gram.arpa.gz", 3, 703249},
                      LargeModel{"bible_5gram_pruned.arpa.gz", 5, 207369}),
    [](const ::testing::TestParamInfo<LargeModel>& info) {
      return std::string(info.param.order == 3 ? "Bible3gram" : "Bible5gramPruned");
    });

}  // namespace
