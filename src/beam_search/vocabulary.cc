// Vocabulary analysis: turns a label list written in any of the common
// toolkit conventions into the one canonical vocabulary the search relies on.
#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

#include "beam_search/decoder.h"
#include "language_model/language_model.h"
#include "text/text.h"

namespace quarn {
namespace {

// Views of literals, not strings: nothing is built when the library loads
// or destroyed at exit while a host's threads may still create decoders.
constexpr std::string_view kWordPiecePrefix = "##";
constexpr std::string_view kMarker = "\xE2\x96\x81";  // U+2581, starts a word
constexpr std::string_view kSpace = " ";
constexpr std::string_view kBar = "|";
constexpr std::string_view kUnderscore = "_";
constexpr std::string_view kPlainUnknown = "\xE2\x81\x87";  // U+2047
constexpr std::string_view kMarkerUnknown = "\xE2\x96\x81\xE2\x81\x87\xE2\x96\x81";

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// True for "<xyz>" or "[xyz]" whose middle three bytes, lowered, are `inner`.
bool is_bracketed(const std::string& label, const char* inner) {
  if (label.size() != 5) return false;
  bool angle = label[0] == '<' && label[4] == '>';
  bool square = label[0] == '[' && label[4] == ']';
  if (!angle && !square) return false;
  for (int i = 0; i < 3; ++i) {
    int c = std::tolower(static_cast<unsigned char>(label[1 + i]));
    if (c != static_cast<unsigned char>(inner[i])) return false;
  }
  return true;
}

// With an explicit blank column: checks it and the other labels, and
// clears its label, which is never read, so it takes part in no convention.
void take_blank_column(std::vector<std::string>& labels, int32_t blank_column) {
  if (blank_column < 0 || static_cast<std::size_t>(blank_column) >= labels.size())
    throw std::invalid_argument("blank column " + std::to_string(blank_column) +
                                " is out of range for " + std::to_string(labels.size()) +
                                " labels");
  for (std::size_t k = 0; k < labels.size(); ++k) {
    if (labels[k].empty() && static_cast<int32_t>(k) != blank_column)
      throw std::invalid_argument("label " + std::to_string(k) +
                                  " is empty, but the blank is column " +
                                  std::to_string(blank_column));
  }
  labels[static_cast<std::size_t>(blank_column)].clear();
}

// Word pieces continued by "##" cannot be split into words by this search.
void reject_word_pieces(const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    if (label.size() >= 2 && starts_with(label, kWordPiecePrefix))
      throw std::invalid_argument(
          "'##'-style sub-word vocabularies are not supported");
  }
}

bool uses_word_start_marker(const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    if (label.size() >= 3 && starts_with(label, kMarker)) return true;
  }
  return false;
}

// The delimiter, padding, blank and unknown-token conventions, rewritten to
// the canonical labels: " " delimits words, "" is the blank, and the
// unknown token is U+2047 (between markers in a marker vocabulary).
void normalise_labels(std::vector<std::string>& labels, bool word_start_marker,
                      bool explicit_blank) {
  // Character vocabularies: "|" is the delimiter when no " " label exists.
  if (!word_start_marker &&
      std::find(labels.begin(), labels.end(), kSpace) == labels.end()) {
    // Compared by value: a view passed by reference would need a stored,
    // relocated copy of it in the library.
    auto bar = std::find_if(labels.begin(), labels.end(),
                            [](const std::string& label) { return label == kBar; });
    if (bar != labels.end()) *bar = kSpace;
  }

  if (!explicit_blank) {
    for (std::string& label : labels) {
      if (is_bracketed(label, "pad")) label.clear();
    }
  }

  // Every vocabulary gets a blank.
  auto is_empty = [](const std::string& s) { return s.empty(); };
  if (!explicit_blank && std::none_of(labels.begin(), labels.end(), is_empty)) {
    auto underscore = word_start_marker
                          ? labels.end()
                          : std::find_if(labels.begin(), labels.end(), [](const std::string& label) {
                              return label == kUnderscore;
                            });
    if (underscore != labels.end()) {
      underscore->clear();
    } else {
      labels.emplace_back();
    }
  }

  const std::string_view unknown = word_start_marker ? kMarkerUnknown : kPlainUnknown;
  for (std::string& label : labels) {
    if (is_bracketed(label, "unk")) label = unknown;
  }
}

// Throws for labels equal after normalisation; returns whether no two
// column sequences spell the same word (see unique_spellings()).
bool check_distinct(const std::vector<std::string>& labels, bool word_start_marker) {
  std::vector<std::string> sorted(labels);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    throw std::invalid_argument("vocabulary contains duplicate labels");
  if (word_start_marker) return false;

  // Sorted, a label that begins others comes right before one of them.
  std::vector<std::string> appended;
  for (const std::string& label : sorted)
    if (!label.empty() && label != kSpace) appended.push_back(label);
  auto begins_next = [](const std::string& a, const std::string& b) {
    return b.compare(0, a.size(), a) == 0;
  };
  return std::adjacent_find(appended.begin(), appended.end(), begins_next) == appended.end();
}

}  // namespace

Vocabulary::Vocabulary(const std::vector<std::string>& raw_labels, int32_t blank_column)
    : labels_(raw_labels) {
  std::vector<std::string>& labels = labels_;
  const bool explicit_blank = blank_column != kBlankByConvention;
  if (explicit_blank) take_blank_column(labels, blank_column);
  reject_word_pieces(labels);
  word_start_marker_ = uses_word_start_marker(labels);
  const bool word_start_marker = word_start_marker_;
  normalise_labels(labels, word_start_marker, explicit_blank);
  blank_id_ = static_cast<int32_t>(
      std::find_if(labels.begin(), labels.end(), [](const std::string& s) { return s.empty(); }) -
      labels.begin());
  unique_spellings_ = check_distinct(labels, word_start_marker);

  columns_.reserve(labels.size());
  for (std::size_t k = 0; k < labels.size(); ++k) {
    const std::string& label = labels[k];
    Column column{ColumnRole::kLabel, false, label.find(' ') != std::string::npos,
                  label.find('\x1F') != std::string::npos, 0, 0};
    if (static_cast<int32_t>(k) == blank_id_) {
      column.role = ColumnRole::kBlank;
    } else if (word_start_marker) {
      const bool begins = starts_with(label, kMarker);
      if (begins) column.role = ColumnRole::kMarkerPiece;
      column.ends_word = label.size() >= kMarker.size() &&
                         label.compare(label.size() - kMarker.size(), kMarker.size(), kMarker) == 0;
      column.start_offset = begins ? static_cast<uint32_t>(kMarker.size()) : 0;
      std::string_view rest = std::string_view(label).substr(column.start_offset);
      column.start_length = static_cast<uint32_t>(column.ends_word ? without_last_character(rest)
                                                                   : rest.size());
    } else if (label == kSpace) {
      column.role = ColumnRole::kSpace;
    }
    if (column.role != ColumnRole::kBlank && column.role != ColumnRole::kSpace && column.holds_space)
      words_can_hold_spaces_ = true;
    columns_.push_back(column);
  }
}

Decoder::Decoder(Vocabulary vocabulary, std::unique_ptr<LanguageModel> lm,
                 std::shared_ptr<const ClosedVocabulary> closed)
    : vocabulary_(std::move(vocabulary)), lm_(std::move(lm)), closed_(std::move(closed)) {}

Decoder::Decoder(const std::vector<std::string>& labels) : Decoder(Vocabulary(labels)) {}

Decoder::Decoder(const Decoder& base, const LanguageModelOptions& options)
    : vocabulary_(base.vocabulary_),
      lm_(std::make_unique<LanguageModel>(*base.lm_, options)),
      closed_(base.closed_) {}

Decoder::~Decoder() = default;

}  // namespace quarn
