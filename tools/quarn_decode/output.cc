/*
 * Builds the printed record of one decoded utterance: a bare text line, a JSON object line, a TSV
 * row, or a JSON error or partial record. The JSON builder walks each hypothesis and hands its
 * word spans and label spans to helpers that append to one growing string. TSV rows escape their
 * text fields and write scores in shortest round-trip form. Each public function returns one whole
 * line, newline included.
 */
#include "output.h"

#include <charconv>
#include <cmath>

#include "json.h"

namespace quarn_tool {
namespace {

// Splits on single spaces and drops empty pieces, so "a  b " gives ["a", "b"]. The resulting count
// is compared with the word spans to decide whether words can be named.
std::vector<std::string> split_at_spaces(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) words.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return words;
}

// Frame times rounded to the microsecond, so that 3 x 0.02 reads 0.06.
double seconds_at(int frame, double frame_seconds) {
  // Scaling to microseconds and rounding to an integer drops the binary floating-point error
  // before dividing back.
  return std::round(frame * frame_seconds * 1e6) / 1e6;
}

void append_words(std::string& out, const Hypothesis& h, double frame_seconds) {
  const std::vector<std::string> words = split_at_spaces(h.text);
  // The loop below runs over spans, not words. A word is attached only when the two counts match,
  // so a mismatch leaves every entry with frames alone rather than pairing words with the wrong
  // spans.
  const bool paired = words.size() == h.word_frames.size();
  out += "\"words\":[";
  for (std::size_t i = 0; i < h.word_frames.size(); ++i) {
    const auto [start, end] = h.word_frames[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    if (paired) {
      out += "\"word\":";
      append_json_string(out, words[i]);
      out.push_back(',');
    }
    out += "\"start_frame\":" + std::to_string(start);
    out += ",\"end_frame\":" + std::to_string(end);
    if (frame_seconds > 0) {
      out += ",\"start_seconds\":";
      append_json_number(out, seconds_at(start, frame_seconds));
      out += ",\"end_seconds\":";
      append_json_number(out, seconds_at(end, frame_seconds));
    }
    // Confidence goes per span index and only where a value exists, so a shorter confidence list
    // leaves the trailing spans without one.
    if (i < h.word_confidence.size()) {
      out += ",\"confidence\":";
      append_json_number(out, h.word_confidence[i]);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

void append_labels(std::string& out, const Hypothesis& h) {
  out += "\"labels\":[";
  for (std::size_t i = 0; i < h.labels.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"column\":" + std::to_string(h.labels[i].column);
    out += ",\"first_frame\":" + std::to_string(h.labels[i].first_frame);
    out += ",\"last_frame\":" + std::to_string(h.labels[i].last_frame);
    out.push_back('}');
  }
  out.push_back(']');
}

// Shortest round-trip form.
void append_shortest(std::string& out, double value) {
  char number[32];
  // 32 bytes hold the shortest form of any double, and written.ptr marks where the digits end.
  const auto written = std::to_chars(number, number + sizeof number, value);
  out.append(number, written.ptr);
}

// Backslash is escaped too, so a literal backslash followed by t cannot be read back as an escaped
// tab.
void append_tsv_field(std::string& out, const std::string& text) {
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

std::string text_line(const std::vector<Hypothesis>& hypotheses) {
  return hypotheses.empty() ? std::string("\n") : hypotheses.front().text + "\n";
}

std::string json_line(const std::string& file, int frames,
                      const std::vector<Hypothesis>& hypotheses, double frame_seconds) {
  std::string out = "{\"file\":";
  append_json_string(out, file);
  out += ",\"frames\":" + std::to_string(frames);
  out += ",\"nbest\":[";
  for (std::size_t i = 0; i < hypotheses.size(); ++i) {
    const Hypothesis& h = hypotheses[i];
    if (i > 0) out.push_back(',');
    out += "{\"text\":";
    append_json_string(out, h.text);
    out += ",\"log_prob\":";
    append_json_number(out, h.log_prob);
    out += ",\"score\":";
    append_json_number(out, h.score);
    out.push_back(',');
    append_words(out, h, frame_seconds);
    // The labels array is added only when the hypothesis carries label times.
    if (h.label_times) {
      out.push_back(',');
      append_labels(out, h);
    }
    out.push_back('}');
  }
  out += "]}\n";
  return out;
}

std::string tsv_header(bool word_confidence) {
  return word_confidence ? "file\ttext\tscore\tword_confidences\n" : "file\ttext\tscore\n";
}

std::string tsv_line(const std::string& file, const std::vector<Hypothesis>& hypotheses,
                     bool word_confidence) {
  std::string out;
  append_tsv_field(out, file);
  out.push_back('\t');
  // With no hypothesis, the extra tab in the else branch keeps three fields, giving "file"
  // followed by two tabs.
  if (!hypotheses.empty()) {
    append_tsv_field(out, hypotheses.front().text);
    out.push_back('\t');
    // "-inf" for a beam of impossible frames.
    append_shortest(out, hypotheses.front().score);
  } else {
    out.push_back('\t');
  }
  // The confidence column is present whenever asked for, empty when there is no hypothesis, so
  // every row keeps the header's field count.
  if (word_confidence) {
    out.push_back('\t');
    if (!hypotheses.empty()) {
      const std::vector<double>& confidences = hypotheses.front().word_confidence;
      for (std::size_t i = 0; i < confidences.size(); ++i) {
        if (i > 0) out.push_back(' ');
        append_shortest(out, confidences[i]);
      }
    }
  }
  out.push_back('\n');
  return out;
}

std::string json_error_line(const std::string& file, const std::string& message) {
  std::string out = "{\"file\":";
  append_json_string(out, file);
  out += ",\"error\":";
  append_json_string(out, message);
  out += "}\n";
  return out;
}

std::string json_partial_line(const std::string& file, int frames_so_far,
                              const std::vector<Hypothesis>& best, double frame_seconds) {
  // json_line's record always opens with '{'.
  return "{\"partial\":true," + json_line(file, frames_so_far, best, frame_seconds).substr(1);
}

}  // namespace quarn_tool
