// Checks of the labels against what they are used with (the language
// model's words, hotwords) and against the library's label conventions.
// They only explain: every finding is a warning or a better error message,
// never a refusal of its own.
#ifndef QUARN_TOOLS_LABEL_CHECKS_H_
#define QUARN_TOOLS_LABEL_CHECKS_H_

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quarn_tool {

// The characters (code points) the labels can write.  Tags such as "<unk>"
// or "[PAD]" write none, and the word-start marker "▁" is not a character.
class LabelAlphabet {
 public:
  explicit LabelAlphabet(const std::vector<std::string>& labels);

  // True when every character of `word` is one the labels write.
  bool spells(std::string_view word) const;
  // The characters of `text`, white space aside, that no label writes, each
  // once, in order of appearance.
  std::vector<std::string> missing(std::string_view text) const;

 private:
  std::unordered_set<char32_t> characters_;
};

// When a label with a padding name ("<pad>", "[PAD]"), which the library
// takes as a blank, is probably not the network's blank: another label is
// already the blank, or a fairseq-style "<s>" comes first.  Empty when
// neither is the case.
std::vector<std::string> padding_warnings(const std::vector<std::string>& labels);

// For the library's "vocabulary contains duplicate labels": which two lines
// clash and why, e.g. "lines 1 ('') and 30 ('') are both the blank".
// Empty when the tool cannot tell.
std::string duplicate_labels_detail(const std::vector<std::string>& labels);

// A warning when the labels and the model's words differ only by case:
// almost none of `words` can be spelled with `labels`, but most can once
// the labels are folded to lower case.
std::optional<std::string> case_mismatch_warning(const std::vector<std::string>& labels,
                                                 const std::vector<std::string>& words);

// One warning per hotword phrase holding characters that no label writes;
// such a hotword can never match.
std::vector<std::string> hotword_warnings(const std::vector<std::string>& labels,
                                          const std::vector<std::string>& hotwords);

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_LABEL_CHECKS_H_
