// quarn-make-sample: writes the project's own demonstration data, made up
// from a handful of sentences, into one directory:
//   labels.txt      29 labels: the blank (empty line), space, a-z, apostrophe
//   uttNN.npy       one CTC frame matrix per sentence (float32 log-probs)
//   manifest.txt    the matrix files, one per line
//   references.txt  what was said, one line per matrix
//   best_paths.txt  what the best label of every frame spells, one per matrix
//   alignments.tsv  file, word, first frame, one past the last frame
//
// The matrices look like a character CTC model's output: runs of blank
// frames, each letter held for one to three frames, a space spike between
// words, and every letter competing with an acoustically confusable one.
// Where a sentence's heard text differs from what was said, the confusable
// letter wins those frames, so the best path is misspelled: one word the
// sample language model knows (it can fix those) and one rare name that
// only a hotword can fix.
//
// Everything comes from a fixed seed, so every run writes the same files.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Sentence {
  const char* said;   // the reference transcription
  const char* heard;  // same length; differing letters win acoustically
};

// Each pair of strings lines up letter by letter.
const Sentence kSentences[] = {
    {"turn on the kitchen light", "turn on the kitchen light"},
    {"set a timer for ten minutes", "set a timer for den minutes"},
    {"play some jazz music", "play sone jazz music"},
    {"call doctor okafor", "call doctor okavor"},
    {"what's the weather in boston", "what's the weather in boston"},
};

const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz'";
constexpr int kBlank = 0;
constexpr int kSpace = 1;
constexpr int kColumns = 2 + 27;

// Each letter followed by the one it is most easily mistaken for.
const char* const kConfusablePairs[] = {"ae", "bp", "ck", "dt", "ei", "fv", "gj", "hk", "iy",
                                        "jg", "kc", "lr", "mn", "nm", "ou", "pb", "qk", "rl",
                                        "sz", "td", "uo", "vf", "wv", "xs", "yi", "zs", "'s"};

int column_of(char c) {
  if (c == ' ') return kSpace;
  const std::size_t i = kAlphabet.find(c);
  if (i == std::string::npos) {
    std::cerr << "quarn-make-sample: no label for '" << c << "'\n";
    std::exit(1);
  }
  return 2 + static_cast<int>(i);
}

int confusable_column(char c) {
  for (const char* pair : kConfusablePairs) {
    if (pair[0] == c) return column_of(pair[1]);
  }
  return kBlank;
}

// splitmix64: small, fast and the same on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return (next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  double normal(double sigma) {  // Box-Muller
    const double u1 = 1.0 - uniform(), u2 = uniform();
    return sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  uint64_t state_;
};

// Raw network scores of one frame before normalisation.  Columns that play
// no part sit far below the competitors, as in a trained model.
struct Frame {
  std::vector<double> logits;
};

Frame quiet_frame(Random& rng) {
  Frame f;
  f.logits.resize(kColumns);
  for (double& v : f.logits) v = rng.normal(1.0);
  return f;
}

Frame blank_frame(Random& rng) {
  Frame f = quiet_frame(rng);
  f.logits[kBlank] = 9.0 + rng.normal(0.4);
  return f;
}

Frame space_frame(Random& rng) {
  Frame f = quiet_frame(rng);
  f.logits[kSpace] = 9.0 + rng.normal(0.4);
  f.logits[kBlank] = 5.0 + rng.normal(0.4);  // a pause instead of a boundary
  return f;
}

// A letter frame: `winner` is heard, `runner_up` competes with it.  When the
// heard letter is not what was said, the said letter is the close runner-up.
Frame letter_frame(Random& rng, char said, char heard) {
  Frame f = quiet_frame(rng);
  if (said == heard) {
    f.logits[column_of(said)] = 9.0 + rng.normal(0.4);
    f.logits[confusable_column(said)] = 5.5 + rng.normal(0.4);
  } else {
    f.logits[column_of(heard)] = 8.5 + rng.normal(0.1);
    f.logits[column_of(said)] = 7.7 + rng.normal(0.1);
  }
  return f;
}

std::vector<float> log_softmax(const std::vector<Frame>& frames) {
  std::vector<float> values;
  values.reserve(frames.size() * kColumns);
  for (const Frame& f : frames) {
    double top = f.logits[0];
    for (double v : f.logits) top = std::max(top, v);
    double sum = 0.0;
    for (double v : f.logits) sum += std::exp(v - top);
    const double log_sum = std::log(sum);
    for (double v : f.logits) values.push_back(static_cast<float>(v - top - log_sum));
  }
  return values;
}

struct WordSpan {
  std::string word;
  int start = 0;
  int end = 0;  // one past the word's last letter frame
};

struct Utterance {
  std::vector<float> values;
  int frames = 0;
  std::vector<WordSpan> words;
};

Utterance synthesize(const Sentence& sentence, Random& rng) {
  const std::string said = sentence.said, heard = sentence.heard;
  std::vector<Frame> frames;
  std::vector<WordSpan> words;
  const auto blanks = [&](int n) {
    for (int i = 0; i < n; ++i) frames.push_back(blank_frame(rng));
  };
  blanks(4 + rng.below(4));  // leading silence
  for (std::size_t i = 0; i < said.size(); ++i) {
    if (said[i] == ' ') {
      frames.push_back(space_frame(rng));
      blanks(rng.below(3));
      continue;
    }
    if (i == 0 || said[i - 1] == ' ') words.push_back({"", static_cast<int>(frames.size()), 0});
    words.back().word.push_back(said[i]);
    const int held = 1 + rng.below(3);
    for (int k = 0; k < held; ++k) frames.push_back(letter_frame(rng, said[i], heard[i]));
    words.back().end = static_cast<int>(frames.size());
    // CTC needs a blank between two equal labels, in either spelling.
    const bool next_is_letter = i + 1 < said.size() && said[i + 1] != ' ';
    const bool repeats = next_is_letter && (said[i + 1] == said[i] || heard[i + 1] == heard[i]);
    if (next_is_letter) blanks((repeats ? 1 : 0) + rng.below(2));
  }
  blanks(4 + rng.below(5));  // trailing silence
  Utterance u;
  u.values = log_softmax(frames);
  u.frames = static_cast<int>(frames.size());
  u.words = std::move(words);
  return u;
}

// NumPy format 1.0: magic, version, header length, then the header padded
// with spaces so that the data starts on a 64-byte boundary.
void write_npy(const std::string& path, const std::vector<float>& values, int rows, int columns) {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" +
                       std::to_string(rows) + ", " + std::to_string(columns) + "), }";
  const std::size_t unpadded = 10 + header.size() + 1;
  header.append((64 - unpadded % 64) % 64, ' ');
  header.push_back('\n');
  std::ofstream out(path, std::ios::binary);
  out.write("\x93NUMPY\x01\x00", 8);
  const char len[2] = {static_cast<char>(header.size() & 0xFF),
                       static_cast<char>(header.size() >> 8)};
  out.write(len, 2);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  // The host is little-endian on every platform the project builds for.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "write '<f4' data");
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
  if (!out) {
    std::cerr << "quarn-make-sample: cannot write " << path << "\n";
    std::exit(1);
  }
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) {
    std::cerr << "quarn-make-sample: cannot write " << path << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quarn-make-sample OUTPUT_DIRECTORY\n";
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";

  std::string labels = "\n \n";  // the blank, then the space
  for (char c : kAlphabet) labels += std::string(1, c) + "\n";
  write_text(dir + "labels.txt", labels);

  std::string manifest, references, best_paths, alignments = "file\tword\tstart\tend\n";
  Random rng(20240607);
  int index = 0;
  for (const Sentence& sentence : kSentences) {
    if (std::strlen(sentence.said) != std::strlen(sentence.heard)) {
      std::cerr << "quarn-make-sample: '" << sentence.said << "' and '" << sentence.heard
                << "' do not line up\n";
      return 1;
    }
    char name[32];
    std::snprintf(name, sizeof name, "utt%02d.npy", ++index);
    const Utterance u = synthesize(sentence, rng);
    write_npy(dir + name, u.values, u.frames, kColumns);
    manifest += std::string(name) + "\n";
    references += std::string(sentence.said) + "\n";
    best_paths += std::string(sentence.heard) + "\n";
    for (const WordSpan& w : u.words) {
      alignments += std::string(name) + "\t" + w.word + "\t" + std::to_string(w.start) + "\t" +
                    std::to_string(w.end) + "\n";
    }
  }
  write_text(dir + "manifest.txt", manifest);
  write_text(dir + "references.txt", references);
  write_text(dir + "best_paths.txt", best_paths);
  write_text(dir + "alignments.tsv", alignments);
  return 0;
}
