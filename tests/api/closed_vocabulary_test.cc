// A closed vocabulary: every word of every result is a listed word (or a
// word of the call's hotwords), whatever the frames, in one-shot decodes and
// in streams, with and without a model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/handles.h"
#include "api/packed_result.h"
#include "quarn.h"
#include "test_data.h"

namespace {

using quarn_test::PackedResult;
using quarn_test::DecoderPtr;
using quarn_test::OptionsPtr;
using quarn_test::HotwordsPtr;
using quarn_test::StreamPtr;

// A small alphabet makes random frames spell many short words, listed and
// unlisted alike.
const char* const kLabels[] = {"", " ", "a", "b", "c"};
constexpr int kColumns = 5;

struct Random {
  uint32_t state;
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

std::string random_word(Random* r) {
  std::string word;
  const uint32_t length = 1 + r->below(3);
  for (uint32_t i = 0; i < length; ++i) word += static_cast<char>('a' + r->below(3));
  return word;
}

std::vector<std::string> random_words(Random* r, uint32_t most) {
  std::vector<std::string> words;
  const uint32_t n = 1 + r->below(most);
  for (uint32_t i = 0; i < n; ++i) words.push_back(random_word(r));
  return words;
}

std::vector<const char*> pointers(const std::vector<std::string>& words) {
  std::vector<const char*> out;
  for (const std::string& w : words) out.push_back(w.c_str());
  return out;
}

// Log-probability rows that favour one column per frame, with the others
// close enough to stay in the beam.
std::vector<float> random_frames(Random* r, int n_frames) {
  std::vector<float> m(static_cast<std::size_t>(n_frames) * kColumns);
  for (int t = 0; t < n_frames; ++t) {
    const uint32_t favoured = r->below(kColumns);
    double total = 0.0;
    double raw[kColumns];
    for (int k = 0; k < kColumns; ++k) {
      raw[k] = (static_cast<uint32_t>(k) == favoured ? 3.0 : 0.0) + (r->below(1000) / 400.0);
      total += std::exp(raw[k]);
    }
    for (int k = 0; k < kColumns; ++k)
      m[static_cast<std::size_t>(t) * kColumns + k] = static_cast<float>(raw[k] - std::log(total));
  }
  return m;
}

// A unigram model over `words` (with <s>, </s> and <unk>), as an ARPA file.
std::string write_unigram_model(const std::vector<std::string>& words, const std::string& name) {
  std::set<std::string> unique(words.begin(), words.end());
  std::ostringstream arpa;
  arpa << "\\data\\\nngram 1=" << unique.size() + 3 << "\n\n\\1-grams:\n";
  arpa << "-1.5\t<s>\n-1.0\t</s>\n-3.0\t<unk>\n";
  for (const std::string& w : unique) arpa << "-1.2\t" << w << "\n";
  arpa << "\n\\end\\\n";
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << arpa.str();
  return path;
}

// A closed decoder: `model` ("" for none) and `words` (null for none).
DecoderPtr closed_decoder(const std::string& model, const std::vector<std::string>* words,
                          int closed = 1) {
  OptionsPtr options(quarn_options_create());
  if (!model.empty()) quarn_options_set_lm_path(options.get(), model.c_str());
  std::vector<const char*> listed;
  if (words != nullptr) {
    listed = pointers(*words);
    quarn_options_set_words(options.get(), listed.data(), static_cast<int>(listed.size()));
  }
  quarn_options_set_unknown_word_score(options.get(), -2.0);
  quarn_options_set_closed_vocabulary(options.get(), closed);
  char err[256] = "";
  quarn_decoder* d = quarn_create_with_options(kLabels, kColumns, options.get(), err, sizeof err);
  EXPECT_NE(d, nullptr) << err;
  return DecoderPtr(d);
}

// Every beam's text.
std::vector<std::string> texts_of(const PackedResult& p) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (int b = 0; b < p.n_beams; ++b) {
    out.emplace_back(p.texts.data() + at);
    at += out.back().size() + 1;
  }
  return out;
}

// The words of every beam's text that `allowed` lacks.
std::vector<std::string> unlisted_words(const PackedResult& p, const std::set<std::string>& allowed) {
  std::vector<std::string> out;
  for (const std::string& text : texts_of(p)) {
    std::istringstream words(text);
    for (std::string w; words >> w;)
      if (allowed.count(w) == 0) out.push_back(w);
  }
  return out;
}

PackedResult take(quarn_result* r, const char* err) {
  EXPECT_NE(r, nullptr) << err;
  PackedResult p = quarn_test::pack_result(r);
  quarn_result_free(r);
  return p;
}

// The same decode as a stream pushed in random pieces.
PackedResult streamed(const quarn_decoder* d, const std::vector<float>& m, int frames, int beam,
                      int prune_history, const quarn_hotwords* set, Random* r) {
  char err[256] = "";
  StreamPtr stream(
      quarn_stream_begin(d, beam, -40.0, -1000.0, prune_history, set, err, sizeof err));
  EXPECT_TRUE(stream) << err;
  if (!stream) return PackedResult();
  for (int at = 0; at < frames;) {
    int piece = static_cast<int>(r->below(5));
    if (piece > frames - at) piece = frames - at;
    EXPECT_EQ(quarn_stream_push(stream.get(), m.data() + static_cast<std::size_t>(at) * kColumns,
                                piece, kColumns, err, sizeof err),
              0)
        << err;
    at += piece;
  }
  return take(quarn_stream_finish(stream.get(), err, sizeof err), err);
}

TEST(ClosedVocabulary, EveryOutputWordIsListed) {
  Random r{2024};
  int open_rounds_with_unlisted = 0;
  int closed_words_seen = 0;
  char err[256] = "";
  for (int round = 0; round < 60; ++round) {
    const std::vector<std::string> list = random_words(&r, 5);
    const std::vector<std::string> model_words = random_words(&r, 6);
    const std::string model = write_unigram_model(model_words, "closed_" + std::to_string(round) + ".arpa");
    // Which words close the vocabulary: the list (with or without a model),
    // or the model's own words.
    const int setup = round % 3;
    DecoderPtr d = setup == 0   ? closed_decoder("", &list)
                   : setup == 1 ? closed_decoder(model, &list)
                                : closed_decoder(model, nullptr);
    DecoderPtr open = closed_decoder(setup == 0 ? "" : model, nullptr, 0);
    ASSERT_TRUE(d && open);
    std::set<std::string> allowed(setup == 2 ? model_words.begin() : list.begin(),
                                  setup == 2 ? model_words.end() : list.end());
    // Unlisted hotwords on some rounds: their words count as listed.
    std::vector<std::string> hot;
    if (round % 2 == 1) hot = random_words(&r, 2);
    const std::vector<const char*> hot_pointers = pointers(hot);
    std::set<std::string> allowed_with_hot = allowed;
    allowed_with_hot.insert(hot.begin(), hot.end());
    HotwordsPtr set(quarn_hotwords_create(hot_pointers.data(), static_cast<int>(hot.size()), 2.0,
                                          err, sizeof err));
    ASSERT_TRUE(set) << err;

    const int frames = 4 + static_cast<int>(r.below(30));
    const std::vector<float> m = random_frames(&r, frames);
    const int beam = 1 + static_cast<int>(r.below(12));
    const PackedResult one_shot =
        take(quarn_decode(d.get(), m.data(), frames, kColumns, beam, -40.0, -1000.0, round % 4 == 0,
                          2.0, hot_pointers.data(), static_cast<int>(hot.size()), err, sizeof err),
             err);
    EXPECT_TRUE(unlisted_words(one_shot, allowed_with_hot).empty())
        << "round " << round << ": " << unlisted_words(one_shot, allowed_with_hot)[0];
    const PackedResult compiled =
        take(quarn_decode_with_hotwords(d.get(), m.data(), frames, kColumns, beam, -40.0, -1000.0,
                                        round % 4 == 0, set.get(), err, sizeof err),
             err);
    EXPECT_EQ(compiled, one_shot) << "round " << round;
    EXPECT_EQ(streamed(d.get(), m, frames, beam, round % 4 == 0, set.get(), &r), one_shot)
        << "round " << round;
    // Without hotwords only the listed words.
    const PackedResult plain = take(quarn_decode(d.get(), m.data(), frames, kColumns, beam, -40.0,
                                                 -1000.0, 0, 0.0, nullptr, 0, err, sizeof err),
                                    err);
    EXPECT_TRUE(unlisted_words(plain, allowed).empty()) << "round " << round;
    closed_words_seen += plain.n_pairs;
    // The same frames decoded open do spell unlisted words: the check above
    // has something to catch.
    const PackedResult opened = take(quarn_decode(open.get(), m.data(), frames, kColumns, beam,
                                                  -40.0, -1000.0, 0, 0.0, nullptr, 0, err, sizeof err),
                                     err);
    if (!unlisted_words(opened, allowed).empty()) ++open_rounds_with_unlisted;
  }
  EXPECT_GT(open_rounds_with_unlisted, 30);
  EXPECT_GT(closed_words_seen, 60);
}

const char* const kWords[] = {"let", "there", "be", "light", "lit"};

PackedResult decode_text(const quarn_decoder* d, const char* text, const char* const* hot, int n_hot) {
  int frames = 0;
  const std::vector<float> m = quarn_test::spelled_frames(text, 5, &frames);
  char err[256] = "";
  return take(quarn_decode(d, m.data(), frames, quarn_n_columns(d), 8, -30.0, -8.0, 0, 4.0, hot,
                           n_hot, err, sizeof err),
              err);
}

DecoderPtr character_decoder(const char* model, const char* const* words, int n_words) {
  OptionsPtr options(quarn_options_create());
  if (model != nullptr) quarn_options_set_lm_path(options.get(), model);
  if (words != nullptr) quarn_options_set_words(options.get(), words, n_words);
  quarn_options_set_closed_vocabulary(options.get(), 1);
  const std::vector<const char*> labels = quarn_test::character_labels();
  char err[256] = "";
  quarn_decoder* d = quarn_create_with_options(labels.data(), static_cast<int>(labels.size()),
                                               options.get(), err, sizeof err);
  EXPECT_NE(d, nullptr) << err;
  return DecoderPtr(d);
}

TEST(ClosedVocabulary, ListedWordsSurviveAndUnlistedOnesGiveWay) {
  // All words listed: the spoken text comes out.
  DecoderPtr all = character_decoder(nullptr, kWords, 5);
  EXPECT_EQ(decode_text(all.get(), "let there be light", nullptr, 0).best_text(),
            "let there be light");
  // "light" unlisted: never output (here every beam dies spelling it),
  // unless a hotword asks for it.
  const char* const without_light[] = {"let", "there", "be", "lit"};
  DecoderPtr closed = character_decoder(nullptr, without_light, 4);
  const PackedResult p = decode_text(closed.get(), "let there be light", nullptr, 0);
  for (const std::string& text : texts_of(p)) EXPECT_EQ(text.find("light"), std::string::npos) << text;
  const char* const hot[] = {"light"};
  EXPECT_EQ(decode_text(closed.get(), "let there be light", hot, 1).best_text(),
            "let there be light");
  // Nothing listed is like the text: what is left, if anything, the noise
  // spells from the one listed word.
  const char* const none[] = {"zebra"};
  DecoderPtr zebra = character_decoder(nullptr, none, 1);
  for (const std::string& text : texts_of(decode_text(zebra.get(), "let there", nullptr, 0))) {
    std::istringstream words(text);
    for (std::string w; words >> w;) EXPECT_EQ(w, "zebra");
  }
}

TEST(ClosedVocabulary, ModelWordsCloseTheVocabularyInEveryModelFormat) {
  // tiny_3gram knows "light" and "there" but not "lite": the word-by-word
  // spelling that an open decode keeps gives way to model words.
  for (const char* file : {"lm/tiny_3gram.arpa", "lm/kenlm-binary/tiny_3gram.probing.bin",
                           "lm/kenlm-binary/tiny_3gram.trie-q4b4.bin"}) {
    const std::string path = quarn_test::repo_data(file);
    DecoderPtr closed = character_decoder(path.c_str(), nullptr, 0);
    ASSERT_TRUE(closed) << file;
    EXPECT_EQ(decode_text(closed.get(), "let there be light", nullptr, 0).best_text(),
              "let there be light")
        << file;
    // A decoder sharing the model keeps it closed.
    char err[256] = "";
    DecoderPtr sharing(quarn_create_sharing_model(closed.get(), 0.9, 0.5, -6.0, 1, err, sizeof err));
    ASSERT_TRUE(sharing) << err;
    const std::set<std::string> unlisted = {"lite", "theer"};
    for (const quarn_decoder* d : {closed.get(), sharing.get()}) {
      for (const std::string& text : texts_of(decode_text(d, "lite theer", nullptr, 0))) {
        std::istringstream words(text);
        for (std::string w; words >> w;) EXPECT_EQ(unlisted.count(w), 0u) << file << ": " << text;
      }
    }
  }
}

TEST(ClosedVocabulary, CreationNeedsWordsToCloseOver) {
  const std::vector<const char*> labels = quarn_test::character_labels();
  const int n = static_cast<int>(labels.size());
  char err[256] = "";
  OptionsPtr options(quarn_options_create());
  quarn_options_set_closed_vocabulary(options.get(), 1);
  EXPECT_EQ(quarn_create_with_options(labels.data(), n, options.get(), err, sizeof err), nullptr);
  EXPECT_STREQ(err, "a closed vocabulary needs a word list or a language model path");
  // A word list without a model: refused when open, closes the vocabulary
  // otherwise (an empty list leaves only the empty text).
  quarn_options_set_words(options.get(), kWords, 0);
  DecoderPtr empty_list(quarn_create_with_options(labels.data(), n, options.get(), err, sizeof err));
  ASSERT_TRUE(empty_list) << err;
  for (const std::string& text : texts_of(decode_text(empty_list.get(), "let", nullptr, 0)))
    EXPECT_EQ(text, "");
  quarn_options_set_closed_vocabulary(options.get(), 0);
  EXPECT_EQ(quarn_create_with_options(labels.data(), n, options.get(), err, sizeof err), nullptr);
  EXPECT_STREQ(err, "a word list needs a language model path");
}

}  // namespace
