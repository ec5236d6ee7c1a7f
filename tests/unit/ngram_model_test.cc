// The engine's own logic on small models written here: back-off, the
// entries it adds for missing suffixes, duplicates, special words, state
// contents and the parser's tolerance of layout.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ngram/ngram.h"

namespace {

using quarn::ngram::LoadError;
using quarn::ngram::Model;
using quarn::ngram::State;
using quarn::ngram::WordIndex;

// A trigram model with the usual corners: "b c" is missing although "a b c"
// exists, "c" has no back-off, and "a b" is extended.
const char kTrigram[] =
    "\\data\\\n"
    "ngram 1=5\n"
    "ngram 2=4\n"
    "ngram 3=2\n"
    "\n"
    "\\1-grams:\n"
    "-1.0\t<s>\t-0.5\n"
    "-2.0\t</s>\n"
    "-3.0\t<unk>\n"
    "-1.5\ta\t-0.25\n"
    "-1.25\tb\t-0.125\n"
    "\n"
    "\\2-grams:\n"
    "-0.5\t<s> a\t-0.0625\n"
    "-0.75\ta b\t-0.375\n"
    "-0.375\tb </s>\n"
    "-0.875\tb a\n"
    "\n"
    "\\3-grams:\n"
    "-0.1\t<s> a b\n"
    "-0.2\ta b </s>\n"
    "\n"
    "\\end\\\n";

class NgramModel : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& p : made_) std::remove(p.c_str());
  }

  std::string write(const std::string& text) {
    std::string path = ::testing::TempDir() + "ngram_model_" +
                       std::to_string(getpid()) + "_" +
                       std::to_string(made_.size()) + ".arpa";
    std::ofstream(path, std::ios::binary) << text;
    made_.push_back(path);
    return path;
  }

  std::unique_ptr<Model> load(const std::string& text) {
    return Model::load(write(text));
  }

  std::string reason(const std::string& text) {
    try {
      load(text);
    } catch (const LoadError& e) {
      return e.what();
    }
    return "";
  }

  // Scores `words` in turn from `start`, returning the last word's score.
  static float chain(const Model& m, State start,
                     const std::vector<std::string>& words, State* end) {
    State out;
    float last = 0;
    for (const std::string& w : words) {
      last = m.score(start, w == "</s>" ? m.end_sentence() : m.index(w), &out);
      start = out;
    }
    *end = start;
    return last;
  }

  std::vector<std::string> made_;
};

TEST_F(NgramModel, BacksOffThroughEveryUnusedContextWord) {
  std::unique_ptr<Model> m = load(kTrigram);
  State begin, end;
  m->begin_sentence_state(&begin);
  // Full trigram.
  EXPECT_FLOAT_EQ(chain(*m, begin, {"a", "b"}, &end), -0.1f);
  // "a" after "b a": no bigram "a a"; "b a" has no back-off and is not kept,
  // so the unigram backs off through "a" alone.
  State null_context;
  m->null_context_state(&null_context);
  EXPECT_FLOAT_EQ(chain(*m, null_context, {"b", "a", "a"}, &end),
                  -1.5f + -0.25f);
  // "b" after "<s> b": bigram "b b" absent; "<s> b" was never matched, so
  // only the back-off of "b" applies.
  EXPECT_FLOAT_EQ(chain(*m, begin, {"b", "b"}, &end), -1.25f + -0.125f);
  // "</s>" after "a b" from the null context: trigram "a b </s>".
  EXPECT_FLOAT_EQ(chain(*m, null_context, {"a", "b", "</s>"}, &end), -0.2f);
  // "</s>" after "<s> a b": "a b </s>" again; context "<s>" is not used.
  EXPECT_FLOAT_EQ(chain(*m, begin, {"a", "b", "</s>"}, &end), -0.2f);
}

TEST_F(NgramModel, MissingSuffixIsAddedWithItsBackedOffProbability) {
  // "x y z" lacks its suffix "y z", and "y" has no back-off of its own.
  std::unique_ptr<Model> m = load(
      "\\data\\\nngram 1=6\nngram 2=2\nngram 3=1\n\n\\1-grams:\n"
      "-1\t<s>\t-0.5\n-1\t</s>\n-1\t<unk>\n-1\tx\t-0.5\n-2\ty\n"
      "-3\tz\n\n\\2-grams:\n-0.5\t<s> x\n-0.5\tx y\t-0.75\n\n\\3-grams:\n"
      "-0.125\tx y z\n\n\\end\\\n");
  State null_context, end;
  m->null_context_state(&null_context);
  // Reached through the added "y z": without it the lookup of "x y z" would
  // stop at the missing bigram and back off instead.
  EXPECT_EQ(chain(*m, null_context, {"x", "y", "z"}, &end), -0.125f);
  // The added bigram scores what back-off gives: p(z) + bo(y), bo(y) = 0.
  EXPECT_EQ(chain(*m, null_context, {"y", "z"}, &end), -3.0f);
  // "y" now has an extension, so a state keeps it.
  State after_y;
  chain(*m, null_context, {"y"}, &after_y);
  EXPECT_EQ(after_y.length, 1);
}

TEST_F(NgramModel, ManyAddedSuffixesGrowTheirTable) {
  // One bigram declared, sixty trigrams whose suffix bigrams are missing: the
  // bigram table, sized for one entry, must grow to take the added ones.
  const int kWords = 60;
  std::string unigrams, trigrams;
  for (int i = 0; i < kWords; ++i) {
    unigrams += "-" + std::to_string(2 + i % 7) + "\tw" + std::to_string(i) + "\n";
    trigrams += "-0." + std::to_string(1 + i % 9) + "\ta b w" + std::to_string(i) +
                "\n";
  }
  std::unique_ptr<Model> m = load(
      "\\data\\\nngram 1=" + std::to_string(kWords + 5) +
      "\nngram 2=1\nngram 3=" + std::to_string(kWords) +
      "\n\n\\1-grams:\n-1\t<s>\n-1\t</s>\n-1\t<unk>\n-1\ta\t-0.5\n-1\tb\t-0.25\n" +
      unigrams + "\n\\2-grams:\n-0.5\ta b\t-0.75\n\n\\3-grams:\n" + trigrams +
      "\n\\end\\\n");
  State null_context, end;
  m->null_context_state(&null_context);
  for (int i = 0; i < kWords; ++i) {
    std::string w = "w" + std::to_string(i);
    SCOPED_TRACE(w);
    EXPECT_EQ(chain(*m, null_context, {"a", "b", w}, &end),
              std::strtof(("-0." + std::to_string(1 + i % 9)).c_str(), nullptr));
    EXPECT_EQ(chain(*m, null_context, {"b", w}, &end),
              static_cast<float>(-(2 + i % 7)) + -0.25f);
  }
}

TEST_F(NgramModel, NgramWithoutItsContextIsRefused) {
  std::string why = reason(
      "\\data\\\nngram 1=4\nngram 2=1\nngram 3=1\n\n\\1-grams:\n"
      "-1\t<s>\n-1\t</s>\n-1\ta\n-1\tb\n\n\\2-grams:\n-1\t<s> a\n\n"
      "\\3-grams:\n-1\ta b </s>\n\n\\end\\\n");
  EXPECT_NE(why.find("line 16 "), std::string::npos) << why;
  EXPECT_NE(why.find("context"), std::string::npos) << why;
}

TEST_F(NgramModel, FirstOfDuplicateEntriesCounts) {
  std::unique_ptr<Model> m = load(
      "\\data\\\nngram 1=5\nngram 2=3\n\n\\1-grams:\n"
      "-1\t<s>\t-0.5\n-1\t</s>\n-2\ta\t-0.5\n-4\ta\t-0.75\n-1\t<UNK>\n\n"
      "\\2-grams:\n-0.5\t<s> a\n-0.25\t<s> a\n-0.125\ta </s>\n\n\\end\\\n");
  State begin, null_context, end;
  m->begin_sentence_state(&begin);
  m->null_context_state(&null_context);
  EXPECT_EQ(chain(*m, null_context, {"a"}, &end), -2.0f);
  EXPECT_EQ(chain(*m, begin, {"a"}, &end), -0.5f);
  // Back-off of the first "a": -0.5.
  EXPECT_EQ(chain(*m, null_context, {"a", "a"}, &end), -2.0f + -0.5f);
}

TEST_F(NgramModel, UnknownWords) {
  std::unique_ptr<Model> m = load(kTrigram);
  EXPECT_EQ(m->index("zebra"), 0u);
  EXPECT_EQ(m->index(""), 0u);
  EXPECT_EQ(m->index("<unk>"), 0u);
  EXPECT_EQ(m->index("<UNK>"), 0u);
  EXPECT_EQ(m->index("<S>"), 0u);
  EXPECT_EQ(m->index(std::string("a\0", 2)), 0u);
  EXPECT_NE(m->index("a"), 0u);
  EXPECT_EQ(m->index("<s>"), m->begin_sentence());
  EXPECT_EQ(m->index("</s>"), m->end_sentence());
  State null_context, out;
  m->null_context_state(&null_context);
  EXPECT_EQ(m->score(null_context, 0, &out), -3.0f);
  // An index the vocabulary never handed out scores as unknown.
  EXPECT_EQ(m->score(null_context, 1000000, &out), -3.0f);
  EXPECT_EQ(out.words[0], 0u);

  // <UNK> in the file is the unknown word; without any, unknown words
  // score -100.
  std::unique_ptr<Model> upper = load(
      "\\data\\\nngram 1=3\nngram 2=1\n\n\\1-grams:\n-1\t<s>\n-1\t</s>\n"
      "-7\t<UNK>\n\n\\2-grams:\n-1\t<s> </s>\n\n\\end\\\n");
  EXPECT_EQ(upper->score(null_context, upper->index("zebra"), &out), -7.0f);
  std::unique_ptr<Model> none = load(
      "\\data\\\nngram 1=2\nngram 2=1\n\n\\1-grams:\n-1\t<s>\n-1\t</s>\n\n"
      "\\2-grams:\n-1\t<s> </s>\n\n\\end\\\n");
  EXPECT_EQ(none->score(null_context, 0, &out), -100.0f);
}

TEST_F(NgramModel, ProbabilityZeroReadsBackAsNegativeZero) {
  std::unique_ptr<Model> m = load(
      "\\data\\\nngram 1=3\nngram 2=1\n\n\\1-grams:\n0\t<s>\t-1\n-1\t</s>\n"
      "-inf\t<unk>\n\n\\2-grams:\n-1\t<s> </s>\n\n\\end\\\n");
  State null_context, out;
  m->null_context_state(&null_context);
  float s = m->score(null_context, m->begin_sentence(), &out);
  EXPECT_EQ(s, 0.0f);
  EXPECT_TRUE(std::signbit(s));
  EXPECT_EQ(m->score(null_context, 0, &out), -INFINITY);
}

TEST_F(NgramModel, StateKeepsOnlyExtendableContextAndIsCanonical) {
  std::unique_ptr<Model> m = load(kTrigram);
  State begin, null_context, via_begin, via_b;
  m->begin_sentence_state(&begin);
  m->null_context_state(&null_context);
  EXPECT_EQ(begin.length, 1);
  EXPECT_EQ(begin.words[0], m->begin_sentence());
  EXPECT_EQ(null_context.length, 0);
  // "</s>" has no back-off and nothing extends it: nothing is kept.
  State out;
  m->score(begin, m->end_sentence(), &out);
  EXPECT_EQ(out.length, 0);
  // Equal kept contexts give equal bytes whatever came before.
  chain(*m, begin, {"b", "a"}, &via_begin);
  chain(*m, null_context, {"a", "b", "</s>", "a"}, &via_b);
  EXPECT_EQ(std::memcmp(&via_begin, &via_b, sizeof(State)), 0);
}

TEST_F(NgramModel, HighestOrderMayCarryZeroBackoffOnly) {
  const std::string head =
      "\\data\\\nngram 1=3\nngram 2=1\n\n\\1-grams:\n-1\t<s>\t-1\n-1\t</s>\n"
      "-1\t<unk>\n\n\\2-grams:\n";
  EXPECT_EQ(reason(head + "-1\t<s> </s>\t0\n\n\\end\\\n"), "");
  EXPECT_NE(reason(head + "-1\t<s> </s>\t-0.5\n\n\\end\\\n").find("line 11 "),
            std::string::npos);
}

TEST_F(NgramModel, LayoutTolerance) {
  // CRLF line ends, words separated by runs of blanks, blank lines inside
  // sections, trailing blank lines, and no newline at the very end.
  std::unique_ptr<Model> m = load(
      "\r\n\\data\\\r\nngram 1=4\r\nngram 2=2\r\n\r\n\\1-grams:\r\n"
      "-1\t<s>\t-0.5\r\n\r\n-1\t</s>\r\n-1\t<unk>\r\n-2\ta\t-0.25\r\n"
      "\\2-grams:\r\n-0.5\t<s>  a \r\n-0.75\ta\t</s>\r\n\r\n\\end\\\r\n\r\n  ");
  State begin, end;
  m->begin_sentence_state(&begin);
  EXPECT_EQ(chain(*m, begin, {"a"}, &end), -0.5f);
  EXPECT_EQ(chain(*m, begin, {"a", "</s>"}, &end), -0.75f);
  EXPECT_EQ(m->index("a\r"), 0u);
}

TEST_F(NgramModel, SixthOrderUsesFiveContextWords) {
  std::string text =
      "\\data\\\nngram 1=4\nngram 2=2\nngram 3=1\nngram 4=1\nngram 5=1\n"
      "ngram 6=1\n\n\\1-grams:\n-1\t<s>\t-0.5\n-1\t</s>\n-1\t<unk>\n"
      "-2\ta\t-0.25\n\n\\2-grams:\n-0.5\ta a\t-0.1\n-0.5\t<s> a\n\n"
      "\\3-grams:\n-0.4\ta a a\t-0.1\n\n\\4-grams:\n-0.3\ta a a a\t-0.1\n\n"
      "\\5-grams:\n-0.2\ta a a a a\t-0.1\n\n\\6-grams:\n-0.01\ta a a a a a\n\n"
      "\\end\\\n";
  std::unique_ptr<Model> m = load(text);
  EXPECT_EQ(m->order(), 6);
  State null_context, end;
  m->null_context_state(&null_context);
  EXPECT_EQ(chain(*m, null_context, {"a", "a", "a", "a", "a", "a"}, &end),
            -0.01f);
  EXPECT_EQ(end.length, 5);
  EXPECT_EQ(chain(*m, end, {"a"}, &end), -0.01f);
}

TEST_F(NgramModel, OrderSevenIsRefused) {
  std::string why = reason(
      "\\data\\\nngram 1=1\nngram 2=1\nngram 3=1\nngram 4=1\nngram 5=1\n"
      "ngram 6=1\nngram 7=1\n\n");
  EXPECT_NE(why.find("line 8 "), std::string::npos) << why;
  EXPECT_NE(why.find("up to 6"), std::string::npos) << why;
}

TEST_F(NgramModel, HugeDeclaredCountsDoNotReserveHugeMemory) {
  // A tiny file claiming a billion n-grams fails on its contents, not by
  // trying to allocate tables for them.
  std::string why = reason(
      "\\data\\\nngram 1=1000000000\nngram 2=1000000000\n\n\\1-grams:\n"
      "-1\t<s>\n\n\\end\\\n");
  EXPECT_NE(why.find("line 8 "), std::string::npos) << why;
}

}  // namespace
