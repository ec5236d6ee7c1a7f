/*
 * Diagnoses label lists and produces only text. LabelAlphabet collects the code points the labels
 * can write; the spelling check against language-model words and the hotword check both use it.
 * normalised repeats the library's label normalisation, so duplicate_labels_detail can name the
 * two lines that became equal. padding_warnings looks for a padding-named label that competes with
 * another blank candidate. No function changes the caller's labels.
 */
#include "label_checks.h"

#include <cctype>
#include <map>

#include "label_folding.h"
#include "text/text.h"

namespace quarn_tool {
namespace {

// Excluded from the alphabet, so "▁the" adds only t, h and e.
constexpr char32_t kWordStartMarker = 0x2581;  // ▁
// The marker's UTF-8 bytes, matched against label prefixes and used to build the unknown-token
// form.
const std::string kMarker = "\xE2\x96\x81";

// The minimum of 3 bytes keeps "<>" and "[]" from counting as tags, while "<s>" does count.
bool is_tag(const std::string& label) {
  return label.size() >= 3 && ((label.front() == '<' && label.back() == '>') ||
                               (label.front() == '[' && label.back() == ']'));
}

// The library's bracketed five-byte labels: "<pad>", "[UNK]" and the like.
bool is_bracketed(const std::string& label, const char* inner) {
  // The inner three bytes are compared in lower case, so "<pad>", "[PAD]" and "<Pad>" all match.
  // `inner` must itself be lower case.
  if (label.size() != 5 || !is_tag(label)) return false;
  for (int i = 0; i < 3; ++i) {
    if (std::tolower(static_cast<unsigned char>(label[1 + i])) != inner[i]) return false;
  }
  return true;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Messages count lines from 1: index 0 is reported as line "1".
std::string line_of(std::size_t index) { return std::to_string(index + 1); }

// The labels as the library normalises them (padding to blank, "|" to the
// space, "<unk>" to one form, "_" to the blank when none exists), for
// telling which lines it finds equal.
std::vector<std::string> normalised(std::vector<std::string> labels) {
  // Once any label starts with the marker, neither "|" nor "_" is remapped below.
  bool marker = false;
  for (const std::string& l : labels) marker |= l.size() >= 3 && l.compare(0, 3, kMarker) == 0;
  bool has_space = false, has_empty = false;
  for (const std::string& l : labels) has_space |= l == " ";
  // Only the first "|" becomes the space, so a second "|" does not clash with a remapped one.
  if (!marker && !has_space) {
    for (std::string& l : labels) {
      if (l == "|") {
        l = " ";
        break;
      }
    }
  }
  // Padding names become empty, that is the blank. has_empty then records whether any blank
  // exists, whether it came from a padding name or an empty line.
  for (std::string& l : labels) {
    if (is_bracketed(l, "pad")) l.clear();
    has_empty |= l.empty();
  }
  // "_" becomes the blank only when there is no blank at all. As with "|", only the first one is
  // remapped.
  if (!has_empty && !marker) {
    for (std::string& l : labels) {
      if (l == "_") {
        l.clear();
        break;
      }
    }
  }
  for (std::string& l : labels) {
    // Every spelling of the unknown token maps to one text, so "<unk>" and "[UNK]" clash as
    // duplicates.
    if (is_bracketed(l, "unk")) l = marker ? kMarker + "\xE2\x81\x87" + kMarker : "\xE2\x81\x87";
  }
  return labels;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
  return out;
}

}  // namespace

// Tags are skipped whole and stray bytes are ignored, so neither adds a character.
LabelAlphabet::LabelAlphabet(const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    if (is_tag(label)) continue;
    std::size_t i = 0;
    while (i < label.size()) {
      const auto [code, n] = quarn::decode_well_formed_utf8(label, i);
      if (n == 0) {
        ++i;
        continue;
      }
      if (code != kWordStartMarker) characters_.insert(code);
      i += n;
    }
  }
}

// An empty word counts as spelled. Any stray byte makes the word unspellable.
bool LabelAlphabet::spells(std::string_view word) const {
  std::size_t i = 0;
  while (i < word.size()) {
    const auto [code, n] = quarn::decode_well_formed_utf8(word, i);
    if (n == 0 || characters_.count(code) == 0) return false;
    i += n;
  }
  return true;
}

std::vector<std::string> LabelAlphabet::missing(std::string_view text) const {
  std::vector<std::string> out;
  std::unordered_set<char32_t> seen;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [code, n] = quarn::decode_well_formed_utf8(text, i);
    // Stray bytes are reported on every occurrence, while characters are reported only the first
    // time, through `seen`.
    if (n == 0) {  // a stray byte: no label can write it
      out.emplace_back(1, text[i]);
      ++i;
      continue;
    }
    // The space and bytes 9 to 13 (tab to carriage return) are never reported as missing.
    const bool space = code == ' ' || (code >= '\t' && code <= '\r');
    if (!space && characters_.count(code) == 0 && seen.insert(code).second) {
      out.emplace_back(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::vector<std::string> padding_warnings(const std::vector<std::string>& labels) {
  std::vector<std::string> warnings;
  // labels.size() means "not found". Each index keeps only the first match of its kind.
  std::size_t pad = labels.size(), empty = labels.size(), start = labels.size();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (pad == labels.size() && is_bracketed(labels[i], "pad")) pad = i;
    if (empty == labels.size() && labels[i].empty()) empty = i;
    if (start == labels.size() && labels[i] == "<s>") start = i;
  }
  if (pad == labels.size()) return warnings;
  const std::string blank_option =
      "; or name the blank column with --blank INDEX (counted from 0), which "
      "makes padding labels ordinary ones";
  const std::string rename = "rename " + quoted(labels[pad]) +
                             " (e.g. to '<unused-pad>') if the network never emits it";
  if (empty < labels.size()) {
    warnings.push_back("labels line " + line_of(pad) + " " + quoted(labels[pad]) +
                       " has a padding name, which makes it a blank, but line " +
                       line_of(empty) + " (empty) is already the blank: " + rename + blank_option);
  } else if (start < pad) {
    warnings.push_back("labels line " + line_of(pad) + " " + quoted(labels[pad]) +
                       " is taken as the blank for its padding name, but line " +
                       line_of(start) +
                       " is '<s>', the CTC blank of fairseq dictionaries: for such a "
                       "network write line " + line_of(start) + " as an empty line and " +
                       rename + blank_option);
  }
  return warnings;
}

std::string duplicate_labels_detail(const std::vector<std::string>& labels) {
  // Clashes are found in the normalised texts but reported with the original ones.
  const std::vector<std::string> same = normalised(labels);
  std::map<std::string, std::size_t> first;
  for (std::size_t j = 0; j < same.size(); ++j) {
    // emplace keeps the first index, so the first later line that repeats an earlier one is
    // reported, and only that pair.
    const auto [it, fresh] = first.emplace(same[j], j);
    if (fresh) continue;
    const std::size_t i = it->second;
    std::string detail = "lines " + line_of(i) + " (" + quoted(labels[i]) + ") and " +
                         line_of(j) + " (" + quoted(labels[j]) + ") are both ";
    if (same[j].empty()) {
      detail += "the blank (an empty line, '<pad>' and '[PAD]' are blanks)";
      // A duplicate blank on an empty last line suggests an extra trailing newline.
      if (j + 1 == labels.size() && labels[j].empty()) {
        detail += "; the last line is empty: does the file end with an extra newline?";
      }
    } else if (same[j] == " ") {
      detail += "the word delimiter (a line holding one space; '|' is read as it when "
                "there is none)";
    } else if (labels[i] != labels[j]) {
      detail += "the unknown token";
    } else {
      detail += quoted(labels[j]);
    }
    return detail;
  }
  return "";
}

std::optional<std::string> case_mismatch_warning(const std::vector<std::string>& labels,
                                                 const std::vector<std::string>& words) {
  const LabelAlphabet as_given(labels);
  std::vector<std::string> folded_labels;
  folded_labels.reserve(labels.size());
  for (const std::string& l : labels) folded_labels.push_back(lower_case(l));
  const LabelAlphabet folded(folded_labels);
  std::size_t total = 0, spelled = 0, spelled_folded = 0;
  for (const std::string& word : words) {
    // Sentence markers and unknown-token words are left out of the count, since no labels spell
    // them.
    if (word == "<s>" || word == "</s>" || is_bracketed(word, "unk")) continue;
    ++total;
    spelled += as_given.spells(word);
    spelled_folded += folded.spells(word);
  }
  // "Almost none" and "most": a real mismatch of case, not a model with
  // some foreign words.
  if (total == 0 || spelled * 10 >= total || spelled_folded * 2 < total) return std::nullopt;
  // Integer percent truncates: 5 of 1000 shows as "0%".
  const auto percent = [&](std::size_t n) { return std::to_string(n * 100 / total) + "%"; };
  return "the labels can spell " + percent(spelled) + " of the language model's " +
         std::to_string(total) + " words, but " + percent(spelled_folded) +
         " once folded to lower case: the labels are upper case and the model lower "
         "case, so nearly every word would count as unknown; add --lowercase-labels";
}

std::vector<std::string> hotword_warnings(const std::vector<std::string>& labels,
                                          const std::vector<std::string>& hotwords) {
  const LabelAlphabet alphabet(labels);
  std::vector<std::string> warnings;
  for (const std::string& hotword : hotwords) {
    const std::vector<std::string> missing = alphabet.missing(hotword);
    if (missing.empty()) continue;
    std::string warning = "hotword " + quoted(hotword) + " holds " + joined(missing) +
                          ", which no label writes, so it can never match";
    const std::string lowered = lower_case(hotword);
    // The lower-case form is suggested only when it leaves nothing missing.
    if (lowered != hotword && alphabet.missing(lowered).empty()) {
      warning += "; the labels are lower case: write it " + quoted(lowered);
    }
    warnings.push_back(warning);
  }
  return warnings;
}

}  // namespace quarn_tool
