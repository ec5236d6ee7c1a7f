// Vocabulary normalisation: blanks, delimiters, padding and unknown tokens.
#include <gtest/gtest.h>

#include <stdexcept>

#include "beam_search/decoder.h"

namespace quarn {
namespace {

using Labels = std::vector<std::string>;

// Labels that begin with these bytes switch the vocabulary to word-start-marker mode, in which "_"
// and "|" keep their own meaning instead of becoming the blank or the space.
const std::string kMarker = "\xE2\x96\x81";
// What "[UNK]" and "<unk>" are rewritten to; in marker mode it is wrapped in a marker on both
// sides.
const std::string kUnknown = "\xE2\x81\x87";

// One normalisation case: the input labels, the labels expected after normalising, the expected
// blank index and whether marker mode is expected.
struct NormaliseCase {
  const char* what;
  Labels in;
  Labels out;
  int32_t blank;
  bool marker;
};

// A bracketed pad token in any case, "_" or the first empty label becomes the blank, and a blank
// is appended when none exists. Only the first "|" becomes a space, and only when no space label
// and no marker are present.
TEST(Vocabulary, Normalises) {
  const NormaliseCase cases[] = {
      {"pad blank, bar delimiter", {"<pad>", "a", "b", "|"}, {"", "a", "b", " "}, 0, false},
      {"blank appended", {"a", "b"}, {"a", "b", ""}, 2, false},
      {"underscore blank", {"_", "a", " "}, {"", "a", " "}, 0, false},
      {"bar kept beside space", {"a", "|", " ", "_"}, {"a", "|", " ", ""}, 3, false},
      {"only first bar", {"a", "|", "|"}, {"a", " ", "|", ""}, 3, false},
      {"marker keeps underscore", {kMarker + "a", "_", "b"}, {kMarker + "a", "_", "b", ""}, 3, true},
      {"lone marker", {kMarker, "x"}, {kMarker, "x", ""}, 2, true},
      {"two-byte marker prefix is no marker", {"\xE2\x96", "x"}, {"\xE2\x96", "x", ""}, 2, false},
      {"unk plain", {"[UNK]", "a", ""}, {kUnknown, "a", ""}, 2, false},
      {"unk marker", {"<unk>", kMarker + "a"}, {kMarker + kUnknown + kMarker, kMarker + "a", ""}, 2, true},
      {"pad any case", {"[PaD]", "a"}, {"", "a"}, 0, false},
      {"not bracketed five-byte", {"<blank>", "<s>", "</s>", "<unknown>", "[pad]x"},
       {"<blank>", "<s>", "</s>", "<unknown>", "[pad]x", ""}, 5, false},
      {"mixed brackets stay", {"<pad]", "a"}, {"<pad]", "a", ""}, 2, false},
      {"first empty is blank", {"a", "", "<pad>x"}, {"a", "", "<pad>x"}, 1, false},
      {"bar in marker vocabulary stays", {kMarker + "a", "|"}, {kMarker + "a", "|", ""}, 2, true},
      {"single hash accepted", {"#", "a"}, {"#", "a", ""}, 2, false},
      {"empty list", {}, {""}, 0, false},
  };
  // The decoder is built without a model, so lm() must stay null in every case.
  for (const NormaliseCase& c : cases) {
    Decoder d(c.in);
    EXPECT_EQ(d.vocabulary().labels(), c.out) << c.what;
    EXPECT_EQ(d.vocabulary().blank_id(), c.blank) << c.what;
    EXPECT_EQ(d.vocabulary().word_start_marker(), c.marker) << c.what;
    EXPECT_EQ(d.lm(), nullptr);
  }
}

// Duplicates are judged after normalising: "<pad>" and "[PAD]" both become the empty blank, so
// they collide.
TEST(Vocabulary, Refuses) {
  const std::string pieces = "'##'-style sub-word vocabularies are not supported";
  const std::string dups = "vocabulary contains duplicate labels";
  const std::pair<Labels, std::string> cases[] = {
      {{"##"}, pieces},
      {{"a", "##ing"}, pieces},
      {{kMarker + "a", "##b"}, pieces},  // refusal comes before marker detection
      {{"<pad>", "[PAD]", "a"}, dups},
      {{"a", "a"}, dups},
      {{"<unk>", kUnknown, ""}, dups},
      {{"<pad>", "", "a"}, dups},
      {{"|", " ", "|"}, dups},
  };
  // The constructor must throw std::invalid_argument with exactly the given message; returning
  // normally is a failure.
  for (const auto& [labels, message] : cases) {
    try {
      Decoder d(labels);
      ADD_FAILURE() << "accepted " << labels.size() << " labels";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

// Whether two column sequences can spell the same word decides how the
// search caches words in progress; a wrong "unique" would merge the terms of
// different words.
TEST(Vocabulary, UniqueSpellings) {
  // Spellings are unique only if no label, apart from the space, could be the start of another
  // one. A marker vocabulary is never unique, and an empty vocabulary is.
  const std::pair<Labels, bool> cases[] = {
      {{"", " ", "a", "b", "c"}, true},
      {{"<pad>", "a", "b", "|"}, true},              // the bar became the space
      {{"a", "ab", "b"}, false},                    // "ab" or "a", "b"
      {{"a", "ba", "b"}, false},                    // "b" begins "ba"
      {{"ab", "abc"}, false},
      {{" ", " x", "y"}, true},                     // the space is never appended
      {{"Ã©", "Ã¨", "e"}, true},        // whole characters
      {{"Ã", "Ã©"}, false},                // a lone lead byte begins one
      {{kMarker + "a", "a"}, false},                // markers: never promised
      {{}, true},
  };
  // Vocabulary is built directly here, not through a Decoder.
  for (const auto& [labels, unique] : cases) {
    EXPECT_EQ(Vocabulary(labels).unique_spellings(), unique)
        << ::testing::PrintToString(labels);
  }
}

}  // namespace
}  // namespace quarn
