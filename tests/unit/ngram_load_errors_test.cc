// Which model files the engine accepts, and what it says about the others:
// every file of the shared collection of bad models, decided as KenLM
// decided it (KENLM_RESULTS.tsv), except where the engine is deliberately
// more lenient.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ngram/ngram.h"
#include "test_data.h"

namespace {

using quarn::ngram::LoadError;
using quarn::ngram::Model;
using quarn::ngram::State;

// Files KenLM refuses that the engine reads on purpose: a byte-order mark is
// invisible in editors and means nothing here; a unigram model is a sound
// model.
const std::set<std::string> kLenient = {"utf8_bom.arpa", "unigram_only.arpa"};

// What the engine's reason must contain for each refused file: the line at
// fault and the defect, in the engine's own words.
const std::map<std::string, std::vector<std::string>> kReasons = {
    {"a_directory.arpa", {"directory"}},
    {"does_not_exist.arpa", {"cannot open", "No such file"}},
    {"binary_header_only.probing.bin", {"KenLM binary model", "cut short", "64 bytes"}},
    {"truncated_binary.probing.bin", {"KenLM binary model", "cut short", "1462 bytes"}},
    {"counts_extra_order.arpa", {"line 125 ", "expected \\6-grams:", "\\end\\"}},
    {"counts_missing_order.arpa", {"line 110 ", "highest order", "-0.4771212"}},
    {"counts_too_few.arpa", {"line 89 ", "expected \\3-grams:", "40 2-grams"}},
    {"counts_too_many.arpa", {"line 97 ", "after 47 2-grams", "declares 50"}},
    {"counts_unigram_too_few.arpa", {"line 46 ", "expected \\2-grams:"}},
    {"counts_unigram_too_many.arpa", {"line 48 ", "declares 38"}},
    {"empty.arpa", {"empty"}},
    {"end_then_garbage.arpa", {"line 125 ", "after \"\\end\\\"", "trailing garbage"}},
    {"extra_field.arpa", {"line 21 ", "\"7\""}},
    {"garbage.arpa", {"line 1 ", "\\data\\", "this is not an arpa file"}},
    {"inf_backoff.arpa", {"line 21 ", "back-off", "-inf", "not finite"}},
    {"missing_bos_clean.arpa", {"line 8 ", "<s>"}},
    {"missing_bos_with_ngrams.arpa", {"line 45 ", "<s>"}},
    {"missing_end.arpa", {"without \"\\end\\\"", "line 123"}},
    {"missing_eos_clean.arpa", {"line 8 ", "</s>"}},
    {"missing_eos_with_ngrams.arpa", {"line 45 ", "</s>"}},
    {"missing_section_header.arpa", {"line 97 ", "expected \\3-grams:"}},
    {"nan_prob.arpa", {"line 21 ", "NaN"}},
    {"nan_prob_tab.arpa", {"line 21 ", "NaN"}},
    {"no_data_header.arpa", {"line 2 ", "\\data\\", "ngram 1=37"}},
    {"nonnumeric_backoff.arpa", {"line 21 ", "\"abc\"", "not a number"}},
    {"nonnumeric_prob.arpa", {"line 21 ", "\"abc\"", "not a number"}},
    {"nonnumeric_prob_2gram.arpa", {"line 64 ", "\"x0.29\""}},
    {"order7.arpa", {"line 8 ", "order 7", "up to 6"}},
    {"positive_prob.arpa", {"line 21 ", "0.5", "positive"}},
    {"space_instead_of_tab.arpa", {"line 21 ", "tab"}},
    {"truncated_after_5grams_no_end.arpa", {"without \"\\end\\\"", "line 123"}},
    {"truncated_in_2grams.arpa", {"ends after 10 of the 47 2-grams", "line 58"}},
    {"truncated_in_data_header.arpa", {"inside the \\data\\ section", "line 4"}},
    {"truncated_midline.arpa", {"line 59 ", "middle of this line"}},
    {"whitespace_only.arpa", {"blank"}},
    {"word_not_in_unigrams.arpa", {"line 64 ", "\"wristwatch\"", "1-grams"}},
    {"wrong_section_order.arpa", {"line 97 ", "expected \\3-grams:", "\\4-grams:"}},
};

struct KenlmResult {
  std::string file;
  bool ok;
  std::string what;  // for OK rows: "order=5 score(<s> looking)=... unk_score=..."
};

std::vector<KenlmResult> kenlm_results() {
  std::vector<KenlmResult> rows;
  std::ifstream in(quarn_test::repo_data("lm/bad/KENLM_RESULTS.tsv"));
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    if (f.size() < 5) continue;
    rows.push_back({f[0], f[2] == "OK", f[4]});
  }
  return rows;
}

// A scratch directory for the cases the collection cannot hold.
class NgramLoadErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "ngram_load_XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    for (const std::string& p : made_) std::remove(p.c_str());
    rmdir((scratch_ + "/a_directory.arpa").c_str());
    rmdir(scratch_.c_str());
  }

  // Where a listed file lives: the collection, or the scratch directory for
  // the directory and the missing file.
  std::string path_of(const std::string& file) {
    if (file == "a_directory.arpa") {
      std::string dir = scratch_ + "/a_directory.arpa";
      mkdir(dir.c_str(), 0700);
      return dir;
    }
    if (file == "does_not_exist.arpa") return scratch_ + "/" + file;
    return quarn_test::repo_data("lm/bad/" + file);
  }

  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = scratch_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    made_.push_back(path);
    return path;
  }

  // The reason a load fails with, or "" when it succeeds.
  static std::string reason(const std::string& path) {
    try {
      Model::load(path);
    } catch (const LoadError& e) {
      return e.what();
    }
    return "";
  }

  std::string scratch_;
  std::vector<std::string> made_;
};

TEST_F(NgramLoadErrors, DecidesEveryBadFileAsKenlmDoes) {
  std::vector<KenlmResult> rows = kenlm_results();
  ASSERT_GE(rows.size(), 40u);
  std::set<std::string> listed;
  for (const KenlmResult& row : rows) {
    listed.insert(row.file);
    SCOPED_TRACE(row.file);
    const bool accept = row.ok || kLenient.count(row.file) > 0;
    std::unique_ptr<Model> model;
    std::string why;
    try {
      model = Model::load(path_of(row.file));
    } catch (const LoadError& e) {
      why = e.what();
    }
    if (!accept) {
      ASSERT_EQ(model, nullptr) << "KenLM refuses this file";
      auto expected = kReasons.find(row.file);
      ASSERT_NE(expected, kReasons.end()) << "no expected reason for: " << why;
      for (const std::string& part : expected->second) {
        EXPECT_NE(why.find(part), std::string::npos)
            << "reason \"" << why << "\" lacks \"" << part << "\"";
      }
      continue;
    }
    ASSERT_NE(model, nullptr) << why;
    if (!row.ok) continue;  // lenient: KenLM has no scores to compare
    // "order=5 score(<s> looking)=-0.484652191 unk_score=-1.99563503"
    float looking = 0, unknown = 0;
    int order = 0;
    ASSERT_EQ(std::sscanf(row.what.c_str(),
                          "order=%d score(<s> looking)=%f unk_score=%f", &order,
                          &looking, &unknown),
              3)
        << row.what;
    EXPECT_EQ(model->order(), order);
    State begin, null_context, out;
    model->begin_sentence_state(&begin);
    model->null_context_state(&null_context);
    EXPECT_EQ(model->score(begin, model->index("looking"), &out), looking);
    EXPECT_EQ(model->score(null_context, 0, &out), unknown);
  }
  // Every file of the collection is decided above.
  DIR* dir = opendir(quarn_test::repo_data("lm/bad").c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "KENLM_RESULTS.tsv") continue;
    EXPECT_EQ(listed.count(name), 1u) << name << " is not in KENLM_RESULTS.tsv";
  }
  closedir(dir);
}

TEST_F(NgramLoadErrors, LenientFilesReadAsTheirCleanTwins) {
  // With the mark skipped, the model is test.arpa's.
  std::unique_ptr<Model> bom =
      Model::load(quarn_test::repo_data("lm/bad/utf8_bom.arpa"));
  std::unique_ptr<Model> plain =
      Model::load(quarn_test::repo_data("lm/test.arpa"));
  State begin, out;
  bom->begin_sentence_state(&begin);
  EXPECT_EQ(bom->score(begin, bom->index("looking"), &out), -0.4846522f);

  // A unigram model scores every word by its own probability and keeps no
  // context.
  std::unique_ptr<Model> unigram =
      Model::load(quarn_test::repo_data("lm/bad/unigram_only.arpa"));
  EXPECT_EQ(unigram->order(), 1);
  unigram->begin_sentence_state(&begin);
  EXPECT_EQ(begin.length, 0);
  EXPECT_EQ(unigram->score(begin, unigram->end_sentence(), &out), -1.0f);
  EXPECT_EQ(out.length, 0);
}

TEST_F(NgramLoadErrors, CutGzipDataIsReported) {
  std::ifstream in(quarn_test::repo_data("lm/bad/gzip.arpa.gz"),
                   std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 100u);
  std::string cut = reason(write("cut.arpa.gz", bytes.substr(0, bytes.size() / 2)));
  EXPECT_NE(cut.find("gzip"), std::string::npos) << cut;
  std::string damaged = bytes;
  for (std::size_t i = 20; i < 60; ++i) damaged[i] = static_cast<char>(0xff);
  EXPECT_NE(reason(write("damaged.arpa.gz", damaged)).find("gzip"),
            std::string::npos);
}

// A file without line breaks must be refused, not buffered whole: a long
// first line, and a device that never ends.
TEST_F(NgramLoadErrors, EndlessLinesAreRefusedNotBuffered) {
  const std::string long_line = reason(write("long.arpa", std::string(17 << 20, 'a')));
  EXPECT_NE(long_line.find("line 1 (byte 0)"), std::string::npos) << long_line;
  EXPECT_NE(long_line.find("16 MiB"), std::string::npos) << long_line;
  const std::string zeros = reason("/dev/zero");
  EXPECT_NE(zeros.find("16 MiB"), std::string::npos) << zeros;
  // A long line that does end is still read as far as the format goes.
  const std::string ended = reason(write("ended.arpa", std::string(2 << 20, 'a') + "\n"));
  EXPECT_NE(ended.find("\\data\\"), std::string::npos) << ended;
}

TEST_F(NgramLoadErrors, GzipIsRecognisedByContentNotName) {
  std::ifstream in(quarn_test::repo_data("lm/bad/gzip.arpa.gz"),
                   std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  std::unique_ptr<Model> model = Model::load(write("model.arpa", bytes));
  EXPECT_EQ(model->order(), 5);
  std::ifstream text_in(quarn_test::repo_data("lm/test.arpa"));
  std::string text((std::istreambuf_iterator<char>(text_in)),
                   std::istreambuf_iterator<char>());
  EXPECT_EQ(Model::load(write("text.gz", text))->order(), 5);
}

}  // namespace
