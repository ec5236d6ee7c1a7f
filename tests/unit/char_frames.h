// Small frame matrices over a character vocabulary (blank, space, a-z), for
// tests that decode whole utterances.
#ifndef QUARN_TESTS_UNIT_CHAR_FRAMES_H_
#define QUARN_TESTS_UNIT_CHAR_FRAMES_H_

#include <string>
#include <tuple>
#include <vector>

namespace quarn_test {

constexpr int kCharColumns = 28;
constexpr float kUnlikely = -20.0f;

inline std::vector<std::string> char_labels() {
  std::vector<std::string> labels = {"", " "};
  for (char c = 'a'; c <= 'z'; ++c) labels.emplace_back(1, c);
  return labels;
}

inline int char_column(char c) { return c == ' ' ? 1 : 2 + (c - 'a'); }

// An alternative reading of one character of the spelled text.
struct Alternative {
  int at;        // index in the text
  char letter;
  float score;
};

// Each character of `text` gets a frame (score -0.05) followed by a blank
// frame (-0.01); `alternatives` add a second likely column to some frames.
inline std::vector<float> spell_frames(const std::string& text,
                                       const std::vector<Alternative>& alternatives,
                                       int* n_frames) {
  std::vector<float> m;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::vector<float> row(kCharColumns, kUnlikely), blank(kCharColumns, kUnlikely);
    row[char_column(text[i])] = -0.05f;
    for (const Alternative& alt : alternatives)
      if (alt.at == static_cast<int>(i)) row[char_column(alt.letter)] = alt.score;
    blank[0] = -0.01f;
    m.insert(m.end(), row.begin(), row.end());
    m.insert(m.end(), blank.begin(), blank.end());
  }
  *n_frames = static_cast<int>(m.size() / kCharColumns);
  return m;
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_UNIT_CHAR_FRAMES_H_
