/*
 * Wraps the ngram library for the quarn-lm tool and ends with the corpus perplexities.
 * build_binary_model maps the tool's options onto BinaryBuildOptions. describe_model reports a
 * binary file's stored header, or loads an ARPA file to give its order and memory. query_model
 * loads the model, either read whole or mapped, and scores each input line word by word from the
 * begin-of-sentence state. It gathers the output text in QueryOutput before writing it. Load
 * failures from the library come back as std::runtime_error carrying the path.
 */
#include "model_tools/model_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "ngram/binary_writer.h"
#include "ngram/ngram.h"
#include "ngram/number.h"

namespace quarn {

void build_binary_model(const std::string& arpa_path, const std::string& out_path,
                        const BinaryModelOptions& options,
                        const std::function<void(const char*, double)>& progress) {
  ngram::BinaryBuildOptions o;
  o.trie = options.trie;
  // The probing form refuses non-zero quantization bits or array pointers before any conversion
  // starts. pointer_bits is not looked at here, so its default of 22 passes with either form.
  if (!options.trie && (options.prob_bits || options.backoff_bits || options.array_pointers)) {
    throw std::runtime_error("quantization and array-compressed pointers need the trie form");
  }
  // Accepts 0 to 255 only, so the cast to uint8_t cannot wrap. For example, 256 throws "bad
  // probability bits".
  auto bits = [](int v, const char* what) {
    if (v < 0 || v > 255) throw std::runtime_error(std::string("bad ") + what);
    return static_cast<uint8_t>(v);
  };
  o.prob_bits = bits(options.prob_bits, "probability bits");
  o.backoff_bits = bits(options.backoff_bits, "back-off bits");
  o.array_pointers = options.array_pointers;
  o.pointer_bits = bits(options.pointer_bits, "pointer bits");
  try {
    ngram::write_binary_model(arpa_path, out_path, o, progress);
  } catch (const ngram::LoadError& e) {
    throw std::runtime_error(arpa_path + ": " + e.what());
  }
}

namespace {

std::unique_ptr<ngram::Model> open(const std::string& path, bool eager) {
  try {
    return ngram::Model::load(path, eager ? ngram::LoadMethod::kRead : ngram::LoadMethod::kMap);
  } catch (const ngram::LoadError& e) {
    throw std::runtime_error("could not load language model " + path + ": " + e.what());
  }
}

}  // namespace

std::string describe_model(const std::string& path) {
  std::ostringstream out;
  ngram::BinaryModelInfo info;
  bool binary;
  try {
    // A false return means the file is not a binary model. It is then loaded as ARPA text, mapped
    // rather than read, only to report its order and memory.
    binary = ngram::read_binary_model_info(path, &info);
  } catch (const ngram::LoadError& e) {
    throw std::runtime_error("could not load language model " + path + ": " + e.what());
  }
  if (!binary) {
    std::unique_ptr<ngram::Model> model = open(path, false);
    out << "format: ARPA text\n";
    out << "order: " << model->order() << "\n";
    out << "memory: " << model->memory_bytes() << " bytes\n";
    return out.str();
  }
  out << "format: KenLM binary, version 5, " << info.type_name << "\n";
  out << "order: " << info.order << "\n";
  for (int n = 1; n <= info.order; ++n) {
    // Counts are stored from unigrams up, so order n's count sits at index n - 1.
    out << "ngram " << n << "=" << info.counts[static_cast<std::size_t>(n - 1)] << "\n";
  }
  if (info.quantized) {
    out << "quantization: " << info.prob_bits << " probability bits, "
        << info.backoff_bits << " back-off bits\n";
  } else {
    out << "quantization: none\n";
  }
  if (info.array_pointers) {
    out << "array-compressed pointers: up to " << info.pointer_bits << " bits\n";
  }
  if (!info.trie) out << "probing multiplier: " << info.probing_multiplier << "\n";
  out << "vocabulary words stored: " << (info.has_vocabulary ? "yes" : "no") << "\n";
  out << "size: " << info.file_bytes << " bytes\n";
  return out.str();
}

namespace {

// The shortest decimal text that reads back as `value` (as a float when
// `single`), written the way KenLM's query prints numbers.
void put_shortest(std::ostream& out, double value, bool single) {
  char buf[ngram::kShortestBufferSize];
  char* end = ngram::format_shortest(value, single, buf);
  out.write(buf, end - buf);
}

bool query_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// query's output, gathered and written 64 KiB at a time: per-piece stream
// insertions, and a write per line, cost more than the scoring.  The
// buffer grows for a longer line and is never shrunk.
class QueryOutput {
 public:
  // The buffer starts at twice the flush threshold, so lines appended after nearly 64 KiB rarely
  // make it grow.
  explicit QueryOutput(std::ostream& out) : out_(out), text_(2 * kWriteAt) {}

  // word=id matched score, and a tab.
  void token(std::string_view word, ngram::WordIndex id, int matched, float score) {
    // The bound covers the word, the separators, the widths given to to_chars below and the
    // longest shortest-form float.
    char* p = room(word.size() + 1 + 10 + 1 + 11 + 1 + ngram::kShortestBufferSize + 1);
    std::memcpy(p, word.data(), word.size());
    p += word.size();
    *p++ = '=';
    p = std::to_chars(p, p + 10, id).ptr;
    *p++ = ' ';
    p = std::to_chars(p, p + 11, matched).ptr;
    *p++ = ' ';
    p = ngram::format_shortest(score, true, p);
    *p++ = '\t';
    used_ = static_cast<std::size_t>(p - text_.data());
  }

  // "Total: ", total, " OOV: ", oov, '\n': a line's end, after which the
  // text gathered is written once it is 64 KiB.
  void total(float total, uint64_t oov) {
    // The 20 characters allowed for oov hold any uint64_t in decimal.
    char* p = room(7 + ngram::kShortestBufferSize + 6 + 20 + 1);
    std::memcpy(p, "Total: ", 7);
    p = ngram::format_shortest(total, true, p + 7);
    std::memcpy(p, " OOV: ", 6);
    p = std::to_chars(p + 6, p + 26, oov).ptr;
    *p++ = '\n';
    used_ = static_cast<std::size_t>(p - text_.data());
    // Only a line's end may flush, so each written block ends on a newline.
    if (used_ >= kWriteAt) flush();
  }

  void flush() {
    out_.write(text_.data(), static_cast<std::streamsize>(used_));
    used_ = 0;
  }

 private:
  static constexpr std::size_t kWriteAt = 64 * 1024;

  char* room(std::size_t bytes) {
    // Grows to the larger of double the size or exactly what is needed. For example, size 131072,
    // used 130000 and 2000 bytes wanted give 262144.
    if (text_.size() - used_ < bytes) text_.resize(std::max(2 * text_.size(), used_ + bytes));
    return text_.data() + used_;
  }

  std::ostream& out_;
  std::vector<char> text_;
  std::size_t used_ = 0;
};

}  // namespace

void query_model(const std::string& path, bool eager, std::istream& in,
                 std::ostream& out) {
  std::unique_ptr<ngram::Model> model = open(path, eager);
  std::string line;
  QueryOutput text(out);
  double corpus = 0.0, corpus_oov_only = 0.0;
  uint64_t tokens = 0, corpus_oov = 0;
  while (std::getline(in, line)) {
    // A last line without its newline gets no </s> and no total.
    const bool complete = !in.eof();
    ngram::State state, next;
    model->begin_sentence_state(&state);
    float total = 0.0f;
    uint64_t oov = 0;
    auto emit = [&](std::string_view word, ngram::WordIndex id) {
      int matched = 0;
      float score = model->score(state, id, &next, &matched);
      state = next;
      total += score;
      text.token(word, id, matched, score);
      ++tokens;
      return score;
    };
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && query_space(line[i])) ++i;
      if (i == line.size()) break;
      std::size_t start = i;
      while (i < line.size() && !query_space(line[i])) ++i;
      std::string_view word(line.data() + start, i - start);
      ngram::WordIndex id = model->index(word);
      float score = emit(word, id);
      // Id 0 is the unknown word. Its score is kept apart so the perplexity excluding OOVs can
      // subtract it.
      if (id == 0) {
        ++oov;
        corpus_oov_only += score;
      }
    }
    if (!complete) break;
    emit("</s>", model->end_sentence());
    text.total(total, oov);
    corpus += total;
    corpus_oov += oov;
  }
  text.flush();
  out << "Perplexity including OOVs:\t";
  // Perplexity is 10 to the minus mean log10 score per token, </s> included. For example, corpus
  // -2 over 4 tokens gives 10^0.5, about 3.162.
  put_shortest(out, std::pow(10.0, -(corpus / static_cast<double>(tokens))), false);
  out << "\nPerplexity excluding OOVs:\t";
  // Removes both the OOV scores and their token count, so the mean is taken over known words and
  // </s> only.
  put_shortest(out,
               std::pow(10.0, -((corpus - corpus_oov_only) /
                                static_cast<double>(tokens - corpus_oov))),
               false);
  out << "\nOOVs:\t" << corpus_oov << '\n'
      << "Tokens:\t" << tokens << '\n';
}

}  // namespace quarn
