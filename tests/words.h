// Words of a decoded text for tests: the text split at spaces, empty words
// dropped (as the decoder joins them).
#ifndef QUARN_TESTS_WORDS_H_
#define QUARN_TESTS_WORDS_H_

#include <string>
#include <vector>

namespace quarn_test {

inline std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// The last `n` words of `text` (all of them when it has fewer).
inline std::vector<std::string> last_words(const std::string& text, int n) {
  std::vector<std::string> words = split_words(text);
  if (static_cast<int>(words.size()) > n) words.erase(words.begin(), words.end() - n);
  return words;
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_WORDS_H_
