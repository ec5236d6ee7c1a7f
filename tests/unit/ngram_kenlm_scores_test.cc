// The engine against KenLM's own answers: every row of every score table in
// the shared data (ARPA models and the binary forms built from them), from
// the begin-of-sentence and the null-context state.
#include <dirent.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ngram/ngram.h"
#include "test_data.h"

namespace {

using quarn::ngram::Model;
using quarn::ngram::State;
using quarn::ngram::WordIndex;

// Whole file, inflated when gzip-compressed (zlib reads plain files as is).
bool read_file(const std::string& path, std::string* out) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[1 << 16];
  int got;
  out->clear();
  while ((got = gzread(f, buf, sizeof buf)) > 0) out->append(buf, got);
  gzclose(f);
  return got == 0;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Undoes the table's escaping: \\ \t \n \r \xHH.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 't') {
      out += '\t';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 'x' && i + 2 < s.size() + 1) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Distance in units in the last place; -0 and +0 are one apart, so a sign
// difference of zero results is not hidden.
int64_t ulps(float a, float b) {
  auto ordered = [](float f) {
    int32_t i;
    std::memcpy(&i, &f, 4);
    return i < 0 ? -static_cast<int64_t>(i & 0x7fffffff) - 1
                 : static_cast<int64_t>(i);
  };
  return std::llabs(ordered(a) - ordered(b));
}

struct Outcome {
  std::size_t rows = 0;
  std::size_t off_by_one_ulp = 0;
  std::size_t state_length_differs = 0;
  std::size_t ngram_length_differs = 0;
};

// Tables name their model by file name; binary models live in their own
// directory.  `data` is tests/data or the large-data directory.
std::string model_path(const std::string& data, const std::string& name) {
  const bool binary = name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0;
  return data + (binary ? "/lm/kenlm-binary/" : "/lm/") + name;
}

// Scoring the rows' pairs in batches (of sizes that split the engine's own
// groups unevenly) answers exactly what one call per pair answered: the
// same bits, n-gram lengths and states.
void expect_batch_matches(const Model& model, const std::string& table_name,
                          const std::vector<State>& ins, const std::vector<WordIndex>& words,
                          const std::vector<float>& probs, const std::vector<int>& lengths,
                          const std::vector<State>& outs) {
  const std::size_t sizes[] = {1, 3, 8, 17, 64};
  std::vector<State> got(ins.size());
  std::vector<quarn::ngram::ScoreQuery> queries;
  std::size_t mismatches = 0;
  for (std::size_t size : sizes) {
    std::memset(got.data(), 0xA5, got.size() * sizeof(State));
    for (std::size_t first = 0; first < ins.size(); first += size) {
      const std::size_t n = std::min(size, ins.size() - first);
      queries.clear();
      for (std::size_t i = first; i < first + n; ++i) {
        queries.push_back({&ins[i], &got[i], words[i], 1.0f, -1});
      }
      model.score_batch(queries.data(), n);
      for (std::size_t q = 0; q < n; ++q) {
        const std::size_t i = first + q;
        const bool same = std::memcmp(&queries[q].prob, &probs[i], sizeof(float)) == 0 &&
                          queries[q].matched == lengths[i] &&
                          std::memcmp(&got[i], &outs[i], sizeof(State)) == 0;
        if (!same && ++mismatches <= 3) {
          ADD_FAILURE() << table_name << " pair " << i << " in batches of " << size
                        << ": batch " << queries[q].prob << " (length "
                        << queries[q].matched << "), single " << probs[i] << " (length "
                        << lengths[i] << ")";
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << table_name;
}

// Replays one table of `data`; failures name the file and row.
Outcome replay(const std::string& data, const std::string& table_name) {
  Outcome outcome;
  std::string text;
  const std::string table_path = data + "/kenlm-scores/" + table_name;
  if (!read_file(table_path, &text)) {
    ADD_FAILURE() << "cannot read " << table_path;
    return outcome;
  }
  std::vector<std::string> lines = split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() < 3 || lines[0].compare(0, 7, "#model=") != 0) {
    ADD_FAILURE() << table_name << ": unexpected layout";
    return outcome;
  }
  std::map<std::string, std::string> meta;
  for (const std::string& field : split(lines[0].substr(1), '\t')) {
    std::size_t eq = field.find('=');
    meta[field.substr(0, eq)] = field.substr(eq + 1);
  }
  // <model>.<set>.tsv[.gz] scores the sentences of sentences_<set>.txt.
  std::string set = table_name.substr(0, table_name.find(".tsv"));
  set = set.substr(set.rfind('.') + 1);
  std::string sentences_text;
  EXPECT_TRUE(read_file(data + "/kenlm-scores/sentences_" + set + ".txt",
                        &sentences_text));
  std::vector<std::string> sentences = split(sentences_text, '\n');
  const char separator = set == "weird" ? '\t' : ' ';

  std::unique_ptr<Model> model = Model::load(model_path(data, meta["model"]));
  const bool binary = model->is_binary();
  EXPECT_EQ(model->order(), std::stoi(meta["order"])) << table_name;
  EXPECT_EQ(model->begin_sentence(),
            static_cast<WordIndex>(std::stoul(meta["bos_index"])));
  EXPECT_EQ(model->end_sentence(),
            static_cast<WordIndex>(std::stoul(meta["eos_index"])));

  State state, next;
  // Every row's pair and what the single call answered, for the batch.
  std::vector<State> ins, outs;
  std::vector<WordIndex> pair_words;
  std::vector<float> probs;
  std::vector<int> lengths;
  std::string current;  // sent_id and mode of the chain in progress
  std::vector<std::string> words;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    // sent_id mode pos is_eos token token_bytes vocab_index is_unk score
    // ngram_length cum_score state_len state_words
    std::vector<std::string> f = split(lines[i], '\t');
    if (f.size() != 13) {
      ADD_FAILURE() << table_name << " line " << i + 1 << ": " << f.size()
                    << " fields";
      return outcome;
    }
    const std::string where = table_name + " line " + std::to_string(i + 1);
    std::size_t sent = std::stoul(f[0]);
    std::size_t pos = std::stoul(f[2]);
    bool is_eos = f[3] == "1";
    if (f[0] + f[1] != current) {
      current = f[0] + f[1];
      EXPECT_EQ(pos, 0u) << where;
      if (f[1] == "bos") {
        model->begin_sentence_state(&state);
      } else {
        model->null_context_state(&state);
      }
      words = sentences[sent].empty() ? std::vector<std::string>()
                                      : split(sentences[sent], separator);
    }
    std::string token = unescape(f[4]);
    // The tables of the binary models print control bytes in words lossily
    // (a word is cut at a zero byte, CR shows as a blank), so there the
    // sentence file, of which the table keeps the byte count, is the word.
    const std::size_t token_bytes = std::stoul(f[5]);
    if (binary && !is_eos && pos < words.size() &&
        words[pos].size() == token_bytes) {
      token = words[pos];
    }
    EXPECT_EQ(token.size(), token_bytes) << where;
    WordIndex word;
    if (is_eos) {
      EXPECT_EQ(pos, words.size()) << where;
      word = model->end_sentence();
    } else {
      EXPECT_LT(pos, words.size()) << where;
      if (pos < words.size()) {
        EXPECT_EQ(token, words[pos]) << where;
      }
      word = model->index(token);
      EXPECT_EQ(word == 0, f[7] == "1") << where << " (unknown word?)";
      // A binary file fixes the ids, so they are KenLM's too.
      if (binary) {
        EXPECT_EQ(word, std::stoul(f[6])) << where << " (vocabulary id)";
      }
    }
    float expected = std::strtof(f[8].c_str(), nullptr);
    int matched = 0;
    float got = model->score(state, word, &next, &matched);
    if (matched != std::stoi(f[9])) ++outcome.ngram_length_differs;
    int64_t distance = ulps(got, expected);
    EXPECT_LE(distance, 1) << where << ": got " << got << ", KenLM "
                           << f[8];
    if (distance == 1) ++outcome.off_by_one_ulp;
    if (next.length != std::stoi(f[11])) ++outcome.state_length_differs;
    ins.push_back(state);
    outs.push_back(next);
    pair_words.push_back(word);
    probs.push_back(got);
    lengths.push_back(matched);
    state = next;
    ++outcome.rows;
  }
  expect_batch_matches(*model, table_name, ins, pair_words, probs, lengths, outs);
  return outcome;
}

std::vector<std::string> score_tables(const std::string& data) {
  std::vector<std::string> names;
  const std::string dir = data + "/kenlm-scores";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.find(".tsv") != std::string::npos) names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Replays `tables` of `data`: every score bit for bit KenLM's.
void replay_all(const std::string& data, const std::vector<std::string>& tables) {
  std::size_t rows = 0, one_ulp = 0;
  for (const std::string& table : tables) {
    Outcome outcome = replay(data, table);
    EXPECT_GT(outcome.rows, 0u) << table;
    // KenLM keeps a context word exactly when some n-gram extends it; the
    // engine follows the same rule, so even the informative state lengths
    // agree.
    EXPECT_EQ(outcome.state_length_differs, 0u) << table;
    EXPECT_EQ(outcome.ngram_length_differs, 0u) << table;
    rows += outcome.rows;
    one_ulp += outcome.off_by_one_ulp;
  }
  EXPECT_EQ(one_ulp, 0u) << "of " << rows << " rows";
}

TEST(NgramKenlmScores, EveryRowOfEveryTableMatches) {
  const std::string data = quarn_test::repo_data_dir();
  std::vector<std::string> tables = score_tables(data);
  ASSERT_GE(tables.size(), 8u) << "score tables missing from " << data;
  replay_all(data, tables);
}

// The tables of the large models (the Bible 3-gram in KenLM's binary
// forms): those of the large-data directory that the repository lacks.
TEST(NgramKenlmScores, EveryRowOfTheLargeModelsTablesMatches) {
  QUARN_LARGE_DATA(tables_dir, "kenlm-scores");
  const std::string data = quarn_test::large_data_dir();
  const std::vector<std::string> in_repository =
      score_tables(quarn_test::repo_data_dir());
  std::vector<std::string> tables;
  for (const std::string& table : score_tables(data)) {
    if (!std::binary_search(in_repository.begin(), in_repository.end(), table)) {
      tables.push_back(table);
    }
  }
  ASSERT_FALSE(tables.empty()) << "no large-model tables in " << data;
  replay_all(data, tables);
}

}  // namespace
