// Endpoint detection on long inputs made of the shared real emissions
// joined with generated pauses, through the shipped C interface.
//
//   endpoint_bench boundaries [copies]   each source's utterances, `copies`
//       times over (default 20), joined by pauses of 1.0 to 3.0 s (seeded):
//       segments found against utterances, segments whose text differs from
//       the utterance decoded alone (a split or merged word would), and the
//       speed (input seconds per CPU second, and its inverse, the real-time
//       factor)
//   endpoint_bench context LM [ocr_dir]   word errors of the segments'
//       texts against the utterances' references, with the model LM, when
//       each segment starts after the last 0, 1, 2 or 4 words of the one
//       before (quarn_endpoint_rules_set_context_words()): each shared
//       source's utterances 20 times over with pauses as above, and with
//       `ocr_dir` (the output of shared/tools/ocr-emissions) its Bible lines
//       in corpus order, consecutive sentences of running text
//   endpoint_bench memory [hours [lm]]   one segmenter fed `hours` (default
//       10) of the wav2vec2 emission tiled with pauses, optionally with a
//       language model: resident set and its peak after each hour (flat
//       memory means the same figures every hour)
//
// Frames are 20 ms (the rules' default frame duration; the handwriting
// lines have no time, so 20 ms stands in).  Rules and decode options are
// the library's defaults.  The data directory is QUARN_TEST_DATA, else the
// shared data beside the repository.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quarn.h"
#include "wav2vec2_emission.h"

namespace {

struct Source {
  std::string name;
  std::vector<std::string> files;  // utterances sharing one vocabulary
  int blank = 0;
};

struct Utterance {
  std::vector<float> rows;
  int frames = 0;
};

struct Vocabulary {
  std::vector<std::string> labels;
  int columns = 0;
};

Utterance read_utterance(const std::string& base, Vocabulary* vocabulary) {
  Utterance u;
  std::ifstream shape(base + ".shape");
  shape >> u.frames >> vocabulary->columns;
  std::ifstream labels(base + ".labels");
  vocabulary->labels.clear();
  for (std::string line; std::getline(labels, line);) vocabulary->labels.push_back(line);
  vocabulary->labels.resize(static_cast<std::size_t>(vocabulary->columns));
  u.rows.resize(static_cast<std::size_t>(u.frames) * static_cast<std::size_t>(vocabulary->columns));
  std::ifstream f32(base + ".f32", std::ios::binary);
  f32.read(reinterpret_cast<char*>(u.rows.data()),
           static_cast<std::streamsize>(u.rows.size() * sizeof(float)));
  if (!f32 || u.frames <= 0) {
    std::fprintf(stderr, "cannot read %s\n", base.c_str());
    std::exit(2);
  }
  return u;
}

// `frames` frames of near-certain blank.
void append_pause(std::vector<float>* rows, int frames, int columns, int blank) {
  const float other = static_cast<float>(std::log(0.001 / (columns - 1)));
  for (int t = 0; t < frames; ++t)
    for (int k = 0; k < columns; ++k)
      rows->push_back(k == blank ? static_cast<float>(std::log(0.999)) : other);
}

// With `lm_path`, the model looks words up lower-cased (the wav2vec2
// labels are capitals).
quarn_decoder* make_decoder(const Vocabulary& v, int blank, const char* lm_path = nullptr) {
  std::vector<const char*> labels;
  for (const std::string& l : v.labels) labels.push_back(l.c_str());
  quarn_options* options = quarn_options_create();
  quarn_options_set_blank(options, blank);
  if (lm_path != nullptr) {
    quarn_options_set_lm_path(options, lm_path);
    quarn_options_set_model_words(options, QUARN_MODEL_WORDS_LOWER_CASE);
  }
  char err[256] = "";
  quarn_decoder* d = quarn_create_with_options(labels.data(), v.columns, options, err, sizeof err);
  quarn_options_free(options);
  if (d == nullptr) {
    std::fprintf(stderr, "decoder: %s\n", err);
    std::exit(2);
  }
  return d;
}

std::string best_text(const quarn_result* r) {
  int n_beams = 0, n_pairs = 0, bytes = 0;
  quarn_sizes(r, &n_beams, &n_pairs, &bytes);
  if (n_beams == 0) return "";
  std::vector<char> texts(static_cast<std::size_t>(bytes));
  quarn_pack(r, texts.data(), nullptr, nullptr, nullptr, nullptr);
  return texts.data();
}

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

int boundaries(int copies) {
  const double frame_seconds = quarn_endpoint_rules_get_frame_seconds(nullptr);
  const std::vector<Source> sources = {
      {"wav2vec2-librispeech", {"wav2vec2-librispeech/121-121726-0000"}, 0},
      {"openseq2seq-ds2", {"openseq2seq-ds2/ten_seconds"}, 28},
      {"htr bentham", {"htr-ctcwordbeamsearch/bentham_0", "htr-ctcwordbeamsearch/bentham_1",
                       "htr-ctcwordbeamsearch/bentham_2"}, 93},
      {"htr iam", {"htr-ctcwordbeamsearch/iam_0"}, 79},
  };
  std::printf("| source | utterances | frames | segments | texts differing from the utterance alone "
              "| input s / CPU s | real-time factor |\n|---|---|---|---|---|---|---|\n");
  std::mt19937 rng(28);
  int failures = 0;
  for (const Source& source : sources) {
    Vocabulary v;
    std::vector<Utterance> utterances;
    for (const std::string& file : source.files)
      utterances.push_back(read_utterance(quarn_bench::data("emissions/" + file), &v));
    quarn_decoder* d = make_decoder(v, source.blank);
    // The text of each utterance decoded alone.
    std::vector<std::string> alone;
    char err[256] = "";
    int code = 0;
    for (const Utterance& u : utterances) {
      quarn_result* r = quarn_decode_with_options(d, u.rows.data(), u.frames, v.columns, nullptr,
                                                  &code, err, sizeof err);
      alone.push_back(best_text(r));
      quarn_result_free(r);
    }
    std::vector<float> rows;
    std::vector<int> order;
    std::uniform_int_distribution<int> pause(50, 150);  // 1.0 to 3.0 s
    append_pause(&rows, pause(rng), v.columns, source.blank);
    for (int c = 0; c < copies; ++c) {
      for (std::size_t i = 0; i < utterances.size(); ++i) {
        rows.insert(rows.end(), utterances[i].rows.begin(), utterances[i].rows.end());
        order.push_back(static_cast<int>(i));
        append_pause(&rows, pause(rng), v.columns, source.blank);
      }
    }
    const int frames = static_cast<int>(rows.size() / static_cast<std::size_t>(v.columns));
    const double started = cpu_seconds();
    quarn_segmenter* s = quarn_segmenter_begin(d, nullptr, nullptr, &code, err, sizeof err);
    std::vector<std::string> texts;
    constexpr int kChunk = 10;  // 200 ms, as a live source delivers them
    auto take = [&] {
      while (quarn_segmenter_waiting(s) > 0) {
        quarn_result* r = quarn_segmenter_take(s, nullptr, nullptr, nullptr, &code, err, sizeof err);
        texts.push_back(best_text(r));
        quarn_result_free(r);
      }
    };
    for (int at = 0; at < frames; at += kChunk) {
      const int n = std::min(kChunk, frames - at);
      quarn_segmenter_push(s, rows.data() + static_cast<std::size_t>(at) * v.columns, n,
                           v.columns, &code, err, sizeof err);
      take();
    }
    quarn_segmenter_end_segment(s, &code, err, sizeof err);
    take();
    const double cpu = cpu_seconds() - started;
    quarn_segmenter_free(s);
    int differing = 0;
    for (std::size_t i = 0; i < texts.size() && i < order.size(); ++i)
      if (texts[i] != alone[static_cast<std::size_t>(order[i])]) ++differing;
    if (texts.size() != order.size() || differing > 0) ++failures;
    const double input_seconds = frames * frame_seconds;
    std::printf("| %s | %zu | %d | %zu | %d | %.0f | %.5f |\n", source.name.c_str(), order.size(),
                frames, texts.size(), differing, input_seconds / cpu, cpu / input_seconds);
    quarn_free(d);
  }
  return failures == 0 ? 0 : 1;
}

// `text` as words to score: split at spaces, lower-cased, punctuation cut
// from both ends of each word (the Bible model's own form), empty words
// left out.
std::vector<std::string> scored_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    std::size_t begin = 0, end = word.size();
    while (begin < end && std::ispunct(static_cast<unsigned char>(word[begin]))) ++begin;
    while (end > begin && std::ispunct(static_cast<unsigned char>(word[end - 1]))) --end;
    if (end > begin) words.push_back(word.substr(begin, end - begin));
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '|') {
      flush();
    } else {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  flush();
  return words;
}

// Word edit distance (substitutions, insertions, deletions).
std::size_t word_errors(const std::vector<std::string>& hypothesis,
                        const std::vector<std::string>& reference) {
  std::vector<std::size_t> row(reference.size() + 1), next(reference.size() + 1);
  for (std::size_t j = 0; j <= reference.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= hypothesis.size(); ++i) {
    next[0] = i;
    for (std::size_t j = 1; j <= reference.size(); ++j)
      next[j] = std::min({row[j] + 1, next[j - 1] + 1,
                          row[j - 1] + (hypothesis[i - 1] == reference[j - 1] ? 0 : 1)});
    std::swap(row, next);
  }
  return row[reference.size()];
}

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The Bible lines of an ocr-emissions output folder, in corpus order:
// their names, from manifest.jsonl.
std::vector<std::string> bible_lines(const std::string& dir) {
  std::ifstream manifest(dir + "/manifest.jsonl");
  std::vector<std::pair<int, std::string>> lines;
  for (std::string row; std::getline(manifest, row);) {
    if (row.find("\"domain\": \"bible\"") == std::string::npos) continue;
    const std::size_t name = row.find("\"name\": \"") + 9;
    const std::size_t source = row.find("sentences_corpus.txt:");
    if (source == std::string::npos) continue;
    lines.emplace_back(std::atoi(row.c_str() + source + 21),
                       row.substr(name, row.find('"', name) - name));
  }
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> names;
  for (const auto& line : lines) names.push_back(dir + "/" + line.second);
  return names;
}

int context(const char* lm_path, const char* ocr_dir) {
  struct ContextSource {
    std::string name;
    std::vector<std::string> bases;  // full paths without the suffix
    int blank;
    int copies;
    // Each utterance is cut in two at the space nearest its middle, a pause
    // between: the second half continues the first's sentence.
    bool split = false;
  };
  std::vector<ContextSource> sources = {
      {"wav2vec2-librispeech", {quarn_bench::data("emissions/wav2vec2-librispeech/121-121726-0000")}, 0, 20},
      {"openseq2seq-ds2", {quarn_bench::data("emissions/openseq2seq-ds2/ten_seconds")}, 28, 20},
      {"htr bentham", {quarn_bench::data("emissions/htr-ctcwordbeamsearch/bentham_0"),
                       quarn_bench::data("emissions/htr-ctcwordbeamsearch/bentham_1"),
                       quarn_bench::data("emissions/htr-ctcwordbeamsearch/bentham_2")}, 93, 20},
      {"htr iam", {quarn_bench::data("emissions/htr-ctcwordbeamsearch/iam_0")}, 79, 20},
  };
  if (ocr_dir != nullptr) {
    std::vector<std::string> names = bible_lines(ocr_dir);
    if (names.empty()) {
      std::fprintf(stderr, "no Bible lines in %s/manifest.jsonl\n", ocr_dir);
      return 2;
    }
    sources.push_back({"ocr Bible lines, corpus order", names, 110, 1});
    sources.push_back({"the same lines, each cut in two at a space", names, 110, 1, true});
  }
  const int contexts[] = {0, 1, 2, 4};
  std::printf("| source | utterances | reference words |");
  for (int n : contexts) std::printf(" WER, context %d |", n);
  std::printf(" segments changed by context 2 |\n|---|---|---|");
  for (std::size_t i = 0; i < sizeof contexts / sizeof contexts[0]; ++i) std::printf("---|");
  std::printf("---|\n");
  std::mt19937 rng(28);
  for (const ContextSource& source : sources) {
    Vocabulary v;
    std::vector<Utterance> utterances;
    std::vector<std::vector<std::string>> references;
    for (const std::string& base : source.bases) {
      utterances.push_back(read_utterance(base, &v));
      references.push_back(scored_words(read_line(base + ".ref")));
    }
    std::vector<const char*> labels;
    for (const std::string& l : v.labels) labels.push_back(l.c_str());
    quarn_options* options = quarn_options_create();
    quarn_options_set_blank(options, source.blank);
    quarn_options_set_lm_path(options, lm_path);
    quarn_options_set_model_words(options, QUARN_MODEL_WORDS_STRIP_BOTH_ENDS |
                                               QUARN_MODEL_WORDS_LOWER_CASE);
    char err[256] = "";
    int code = 0;
    quarn_decoder* d = quarn_create_with_options(labels.data(), v.columns, options, err, sizeof err);
    quarn_options_free(options);
    if (d == nullptr) {
      std::fprintf(stderr, "decoder: %s\n", err);
      return 2;
    }
    std::vector<float> rows;
    std::vector<std::string> reference;
    std::size_t n_utterances = 0;
    std::uniform_int_distribution<int> pause(50, 150);  // 1.0 to 3.0 s
    append_pause(&rows, pause(rng), v.columns, source.blank);
    for (int c = 0; c < source.copies; ++c) {
      for (std::size_t i = 0; i < utterances.size(); ++i) {
        const Utterance& u = utterances[i];
        const std::size_t width = static_cast<std::size_t>(v.columns);
        int cut = -1;  // the frame after which the utterance is cut
        if (source.split) {
          const auto space = std::find(v.labels.begin(), v.labels.end(), " ");
          const int space_column = static_cast<int>(space - v.labels.begin());
          for (int t = 0; t < u.frames; ++t) {
            const float* row = u.rows.data() + static_cast<std::size_t>(t) * width;
            if (std::max_element(row, row + width) - row != space_column) continue;
            if (cut < 0 || std::abs(t - u.frames / 2) < std::abs(cut - u.frames / 2)) cut = t;
          }
        }
        if (cut >= 0) {
          const auto middle = u.rows.begin() + static_cast<std::ptrdiff_t>((cut + 1) * width);
          rows.insert(rows.end(), u.rows.begin(), middle);
          append_pause(&rows, pause(rng), v.columns, source.blank);
          rows.insert(rows.end(), middle, u.rows.end());
          ++n_utterances;
        } else {
          rows.insert(rows.end(), u.rows.begin(), u.rows.end());
        }
        reference.insert(reference.end(), references[i].begin(), references[i].end());
        ++n_utterances;
        append_pause(&rows, pause(rng), v.columns, source.blank);
      }
    }
    const int frames = static_cast<int>(rows.size() / static_cast<std::size_t>(v.columns));
    std::printf("| %s | %zu | %zu |", source.name.c_str(), n_utterances, reference.size());
    std::vector<std::string> texts_without, texts_with;
    for (int n : contexts) {
      quarn_endpoint_rules* rules = quarn_endpoint_rules_create();
      quarn_endpoint_rules_set_context_words(rules, n);
      quarn_segmenter* s = quarn_segmenter_begin(d, nullptr, rules, &code, err, sizeof err);
      quarn_endpoint_rules_free(rules);
      if (s == nullptr) {
        std::fprintf(stderr, "segmenter: %s\n", err);
        return 2;
      }
      std::vector<std::string> texts;
      auto take = [&] {
        while (quarn_segmenter_waiting(s) > 0) {
          quarn_result* r = quarn_segmenter_take(s, nullptr, nullptr, nullptr, &code, err, sizeof err);
          texts.push_back(best_text(r));
          quarn_result_free(r);
        }
      };
      constexpr int kChunk = 10;
      for (int at = 0; at < frames; at += kChunk) {
        quarn_segmenter_push(s, rows.data() + static_cast<std::size_t>(at) * v.columns,
                             std::min(kChunk, frames - at), v.columns, &code, err, sizeof err);
        take();
      }
      quarn_segmenter_end_segment(s, &code, err, sizeof err);
      take();
      quarn_segmenter_free(s);
      // The stream's words against the references' words, whole: a
      // segment boundary in a different place costs nothing by itself.
      std::vector<std::string> hypothesis;
      for (const std::string& t : texts) {
        const std::vector<std::string> words = scored_words(t);
        hypothesis.insert(hypothesis.end(), words.begin(), words.end());
      }
      const std::size_t errors = word_errors(hypothesis, reference);
      std::printf(" %.2f %% (%zu) |", 100.0 * static_cast<double>(errors) /
                                          static_cast<double>(reference.size()), errors);
      std::fflush(stdout);
      if (n == 0) texts_without = texts;
      if (n == 2) texts_with = texts;
    }
    // The model's context also moves the rules' view of the best beam, so
    // the segments themselves may differ; texts compare only when they do
    // not.
    if (texts_with.size() == texts_without.size()) {
      int changed = 0;
      for (std::size_t i = 0; i < texts_with.size(); ++i)
        if (texts_with[i] != texts_without[i]) ++changed;
      std::printf(" %d of %zu |\n", changed, texts_with.size());
    } else {
      std::printf(" %zu segments, %zu without context |\n", texts_with.size(),
                  texts_without.size());
    }
    quarn_free(d);
  }
  return 0;
}

// A field of /proc/self/status in kB (VmRSS, VmHWM), or -1.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

int memory(int hours, const char* lm_path) {
  const quarn_bench::Emission e = quarn_bench::wav2vec2();
  Vocabulary v{e.labels, e.columns};
  quarn_decoder* d = make_decoder(v, 0, lm_path);
  // One tile: the utterance and a 1.5 s pause (about 10 s).
  std::vector<float> tile(e.logits);
  append_pause(&tile, 75, e.columns, 0);
  const int tile_frames = static_cast<int>(tile.size() / static_cast<std::size_t>(e.columns));
  const double frame_seconds = quarn_endpoint_rules_get_frame_seconds(nullptr);
  const int64_t frames_per_hour = static_cast<int64_t>(3600.0 / frame_seconds);
  char err[256] = "";
  int code = 0;
  quarn_segmenter* s = quarn_segmenter_begin(d, nullptr, nullptr, &code, err, sizeof err);
  std::printf("| hour | frames | segments | VmRSS kB | VmHWM kB | CPU s |\n|---|---|---|---|---|---|\n");
  int64_t pushed = 0, segments = 0;
  const double started = cpu_seconds();
  for (int hour = 1; hour <= hours; ++hour) {
    while (pushed < hour * frames_per_hour) {
      constexpr int kChunk = 10;
      for (int at = 0; at < tile_frames; at += kChunk) {
        const int n = std::min(kChunk, tile_frames - at);
        if (quarn_segmenter_push(s, tile.data() + static_cast<std::size_t>(at) * e.columns, n,
                                 e.columns, &code, err, sizeof err) < 0) {
          std::fprintf(stderr, "push: %s\n", err);
          return 2;
        }
        while (quarn_segmenter_waiting(s) > 0) {
          quarn_result_free(quarn_segmenter_take(s, nullptr, nullptr, nullptr, &code, err, sizeof err));
          ++segments;
        }
      }
      pushed += tile_frames;
    }
    std::printf("| %d | %" PRId64 " | %" PRId64 " | %ld | %ld | %.1f |\n", hour,
                quarn_segmenter_frames(s), segments, status_kb("VmRSS"), status_kb("VmHWM"),
                cpu_seconds() - started);
    std::fflush(stdout);
  }
  quarn_segmenter_free(s);
  quarn_free(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "boundaries") return boundaries(argc > 2 ? std::atoi(argv[2]) : 20);
  if (mode == "context" && argc > 2) return context(argv[2], argc > 3 ? argv[3] : nullptr);
  if (mode == "memory") return memory(argc > 2 ? std::atoi(argv[2]) : 10, argc > 3 ? argv[3] : nullptr);
  std::fprintf(stderr,
               "usage: endpoint_bench boundaries [copies] | context LM [ocr_dir] | "
               "memory [hours [lm]]\n");
  return 2;
}
