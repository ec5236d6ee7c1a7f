// The estimator beyond the byte-for-byte comparisons with lmplz (those are
// in tests/tools/test_quarn_lm_estimate.py): the invariants of every
// estimate under each option, that the invariant check itself catches
// broken models, and the reading of the corpus.
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lm_estimate/lm_estimate.h"
#include "test_data.h"

namespace {

namespace est = quarn::lm_estimate;

// Reads the whole gzip file into a string in 32 KiB chunks. The loop stops at the first gzread
// result that is not positive, whether that is end of data or an error. If the file cannot be
// opened, a non-fatal test failure is recorded and an empty string comes back.
std::string read_gz(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  std::string out;
  if (f == nullptr) return out;
  char buf[1 << 15];
  int got;
  while ((got = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
  gzclose(f);
  return out;
}

// Returns the text up to and including the newline that ends line `lines`. For "a\nb\nc" with 2,
// the first find gives 1 so pos is 2, and the second gives 3 so pos is 4, which yields "a\nb\n".
// With fewer lines, pos becomes npos and substr returns the whole text.
std::string first_lines(const std::string& text, int lines) {
  std::size_t pos = 0;
  for (int i = 0; i < lines && pos != std::string::npos; ++i) {
    pos = text.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  return text.substr(0, pos);
}

// Writes the model as ARPA to an anonymous temporary file and reads it back, so that two models
// can be compared as text. The file goes away at fclose.
std::string arpa(const est::Model& m) {
  std::FILE* f = std::tmpfile();
  EXPECT_TRUE(est::write_arpa(m, f));
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) != 0) out.append(buf, got);
  std::fclose(f);
  return out;
}

est::EstimateOptions options(int order, std::vector<uint64_t> prune = {}) {
  est::EstimateOptions o;
  o.order = order;
  o.prune = std::move(prune);
  o.discount_fallback = true;  // small corpora need it at some orders
  return o;
}

// The function-local static decompresses the corpus once per test process, and every test shares
// it.
const std::string& verses() {
  static const std::string text = read_gz(quarn_test::repo_data("lm/estimate/kjv_small.txt.gz"));
  return text;
}

// Every option combination must give a model that passes check_model. It must also have one table
// per requested order, and a non-empty top order even for five verses at order 6.
TEST(LmEstimate, EveryEstimateSumsToOneAndBacksOffConsistently) {
  const std::string five = first_lines(verses(), 5);
  const std::string some = first_lines(verses(), 300);
  est::EstimateOptions no_interpolation = options(3);
  no_interpolation.interpolate_unigrams = false;
  est::EstimateOptions limited = options(4, {0, 1});
  limited.limit_vocab = true;
  // Spaces, a tab and a newline all separate the listed words.
  limited.limit_vocab_text = "and the of\tgod lord\nlight said unto";
  est::EstimateOptions custom_fallback = options(5);
  custom_fallback.fallback[0] = 0.25f;
  custom_fallback.fallback[1] = 0.75f;
  custom_fallback.fallback[2] = 2.5f;
  // `text` is a reference; `five` and `some` are declared above, so they outlive the array.
  struct Case {
    const char* name;
    const std::string& text;
    est::EstimateOptions options;
  } cases[] = {
      {"1-gram", some, options(1)},
      {"2-gram", some, options(2)},
      {"3-gram", some, options(3)},
      {"6-gram", some, options(6)},
      {"5 verses, 4-gram", five, options(4)},
      {"5 verses, 6-gram", five, options(6)},
      {"pruned 0 1 1 2", some, options(4, {0, 1, 1, 2})},
      {"pruned 0 0 3", some, options(5, {0, 0, 3})},
      {"pruned unigrams", some, options(3, {1, 1, 2})},
      {"unigrams not interpolated", some, no_interpolation},
      {"limited vocabulary", some, limited},
      {"custom fallback", five, custom_fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    est::Model m = est::estimate(c.text, c.options);
    // check_model returns an empty string when every invariant holds within 1e-4, and otherwise a
    // description of the defect.
    EXPECT_EQ(est::check_model(m, 1e-4), "");
    ASSERT_EQ(m.orders.size(), static_cast<std::size_t>(c.options.order));
    EXPECT_FALSE(m.orders.back().log_prob.empty());
  }
}

TEST(LmEstimate, InvariantCheckCatchesBrokenModels) {
  const est::Model good = est::estimate(first_lines(verses(), 100), options(3));
  ASSERT_EQ(est::check_model(good, 1e-4), "");
  // The word ids of an order are stored flat, `order` ids per entry, so entry i's last word is at
  // i*order + order - 1. For example, bigram entry 3 ends at words[7]. The first matching entry is
  // returned. When nothing matches, a failure is recorded and 0 is returned, so the mutation still
  // has an index to apply.
  auto find = [&](int order, const char* last_word) -> std::size_t {
    const est::OrderEntries& o = good.orders[order - 1];
    for (std::size_t i = 0; i < o.log_prob.size(); ++i) {
      if (good.vocab[o.words[i * order + order - 1]] == last_word) return i;
    }
    ADD_FAILURE() << "no " << order << "-gram ending in " << last_word;
    return 0;
  };
  struct Mutation {
    const char* name;
    std::function<void(est::Model&)> apply;
  } mutations[] = {
      {"a unigram probability raised",
       [&](est::Model& m) { m.orders[0].log_prob[find(1, "god")] += 0.01f; }},
      {"a bigram probability lowered",
       [&](est::Model& m) { m.orders[1].log_prob[find(2, "god")] -= 0.01f; }},
      {"a back-off changed",
       [&](est::Model& m) { m.orders[1].log_backoff[find(2, "god")] -= 0.05f; }},
      {"a back-off after </s>",
       [&](est::Model& m) { m.orders[1].log_backoff[find(2, "</s>")] = -0.1f; }},
      {"a bigram removed under its trigrams",
       [&](est::Model& m) {
         // The ids, probabilities and back-offs are parallel arrays. Removing an entry means
         // taking two ids, one probability and one back-off together so that they stay aligned.
         std::size_t i = find(2, "god");
         est::OrderEntries& o = m.orders[1];
         o.words.erase(o.words.begin() + static_cast<long>(i * 2),
                       o.words.begin() + static_cast<long>(i * 2 + 2));
         o.log_prob.erase(o.log_prob.begin() + static_cast<long>(i));
         o.log_backoff.erase(o.log_backoff.begin() + static_cast<long>(i));
       }},
      {"a positive log probability",
       [&](est::Model& m) { m.orders[2].log_prob[0] = 0.5f; }},
  };
  // Each mutation starts from its own copy of the valid model. Every single change must make
  // check_model report something.
  for (const Mutation& mu : mutations) {
    est::Model m = good;
    mu.apply(m);
    EXPECT_NE(est::check_model(m, 1e-4), "") << mu.name;
  }
}

TEST(LmEstimate, SkippedSymbolsAreReadAsSpaces) {
  const std::string plain = "in the beginning\nand the earth\nthe earth was\n";
  for (const char* symbol : {"<s>", "</s>", "<unk>"}) {
    SCOPED_TRACE(symbol);
    const std::string s(symbol);
    // The symbol appears at a line start, mid-line, at a line end and before a tab. Reading it as
    // a space therefore leaves only extra blanks compared with `plain`.
    const std::string marked =
        s + " in the " + s + " beginning\nand the earth " + s + "\n" + s + "\tthe earth was\n";
    est::EstimateOptions o = options(3);
    EXPECT_THROW(est::estimate(marked, o), est::EstimateError);
    o.skip_symbols = true;
    est::Model skipped = est::estimate(marked, o);
    int about_symbols = 0;
    // `find == 0` counts only warnings that begin with the symbol.
    for (const std::string& w : skipped.warnings) about_symbols += w.find(symbol) == 0;
    EXPECT_EQ(about_symbols, 1);  // said once, at the first one
    o.skip_symbols = false;
    // With the flag off again, the two ARPA texts come from otherwise identical options and must
    // match byte for byte.
    EXPECT_EQ(arpa(skipped), arpa(est::estimate(plain, o)));
  }
}

TEST(LmEstimate, LimitedVocabularyKeepsOnlyListedWords) {
  est::EstimateOptions o = options(3);
  o.limit_vocab = true;
  // The double space checks that empty fields are ignored. The last word does not occur in the
  // corpus.
  o.limit_vocab_text = "the  and\nof god light absent-word";
  const est::Model m = est::estimate(first_lines(verses(), 200), o);
  const std::set<std::string> allowed = {"the", "and", "of", "god", "light",
                                         "<s>", "</s>", "<unk>"};
  std::set<std::string> unigrams;
  for (int k = 1; k <= 3; ++k) {
    // Each id of every n-gram at every order is checked, not only the unigrams.
    for (uint32_t id : m.orders[k - 1].words) {
      EXPECT_EQ(allowed.count(std::string(m.vocab[id])), 1u) << m.vocab[id];
      if (k == 1) unigrams.insert(std::string(m.vocab[id]));
    }
  }
  std::set<std::string> present = allowed;
  present.erase("absent-word");
  // The unigrams must equal the allowed set exactly: every listed word that occurs, plus the three
  // special symbols, and no entry for the listed word the corpus lacks.
  EXPECT_EQ(unigrams, present);
  // Restricting the vocabulary must still leave trigrams.
  EXPECT_FALSE(m.orders[2].log_prob.empty());
}

TEST(LmEstimate, CorpusReading) {
  // Words split at space, tab, carriage return and NUL; other control bytes
  // belong to words; a last line without its newline still ends in </s>.
  struct Case {
    const char* name;
    // A std::string rather than a C string lets a case carry NUL bytes inside its text.
    std::string text;
    std::set<std::string> bigrams;
  } cases[] = {
      {"separators", std::string("a\tb\r\nb \0a\n", 11),
       {"<s> a", "a b", "b </s>", "<s> b", "b a", "a </s>"}},
      {"other control bytes", "a\vb a\n", {"<s> a\vb", "a\vb a", "a </s>"}},
      {"no final newline", "a b\nb a", {"<s> a", "a b", "b </s>", "<s> b", "b a", "a </s>"}},
      {"blanks after the last newline", "a b\n \t", {"<s> a", "a b", "b </s>"}},
      {"blank lines", "\n  \na\n", {"<s> </s>", "<s> a", "a </s>"}},
  };
  // A blank line still counts as a sentence with no words, which is why "<s> </s>" is expected
  // there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    est::EstimateOptions o = options(2);
    const est::Model m = est::estimate(c.text, o);
    std::set<std::string> bigrams;
    const est::OrderEntries& b = m.orders[1];
    // Bigram i's ids are at 2i and 2i+1. The set makes the comparison ignore entry order.
    for (std::size_t i = 0; i < b.log_prob.size(); ++i) {
      bigrams.insert(std::string(m.vocab[b.words[2 * i]]) + " " +
                     std::string(m.vocab[b.words[2 * i + 1]]));
    }
    EXPECT_EQ(bigrams, c.bigrams);
  }
}

}  // namespace
