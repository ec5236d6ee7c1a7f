/*
 * Splits each input into segments at endpoints with the library's segmenter and prints one JSON
 * line per finished segment. With --partial it also prints a line per pushed chunk with the best
 * text of the segment in progress. run_endpoints builds the endpoint rules and search options
 * once. For each input it begins a segmenter on the session's shared decoder and pushes the rows
 * through a SegmentPrinter in chunks, then ends the input so the last segment is flushed. An
 * InputError on one input becomes an error line and a count, and the loop goes on. A segmenter
 * that cannot begin stops the whole run.
 */
#include "endpoint.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "input_error.h"
#include "json.h"
#include "score_check.h"
#include "session.h"

namespace quarn_tool {
namespace {

constexpr int kErrorBufferSize = 512;

// The free function is part of the type, so each handle is built from the raw pointer alone and
// stores no deleter pointer.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using RulesHandle = std::unique_ptr<quarn_endpoint_rules,
                                    Freer<quarn_endpoint_rules, quarn_endpoint_rules_free>>;
using OptionsHandle = std::unique_ptr<quarn_decode_options,
                                      Freer<quarn_decode_options, quarn_decode_options_free>>;
using SegmenterHandle =
    std::unique_ptr<quarn_segmenter, Freer<quarn_segmenter, quarn_segmenter_free>>;
using ResultHandle = std::unique_ptr<quarn_result, Freer<quarn_result, quarn_result_free>>;

// Frame times rounded to the microsecond, so that 3 x 0.02 reads 0.06.
double seconds_at(int64_t frame, double frame_seconds) {
  // For example, frame 3 at 0.02 s gives 0.06 once rounded to 1e-6, without the floating-point
  // tail.
  return std::round(static_cast<double>(frame) * frame_seconds * 1e6) / 1e6;
}

const char* ended_by_name(int ended_by) {
  // Any code other than the two named, unknown ones included, reads as end of input.
  switch (ended_by) {
    case QUARN_SEGMENT_TRAILING_SILENCE: return "trailing_silence";
    case QUARN_SEGMENT_MAX_LENGTH: return "max_length";
    default: return "end_of_input";
  }
}

// The best beam of `result`: text, score terms and words with their spans
// (and confidences when the result holds them), appended as JSON fields.
void append_best(std::string& out, const quarn_result* result, double frame_seconds) {
  int n_beams = 0, n_pairs = 0, text_bytes = 0;
  quarn_sizes(result, &n_beams, &n_pairs, &text_bytes);
  // Zero-filled with one extra byte, so texts.data() reads as an empty string when there is no
  // beam.
  std::vector<char> texts(static_cast<std::size_t>(text_bytes) + 1, '\0');
  std::vector<int> counts(static_cast<std::size_t>(n_beams));
  std::vector<int> pairs(2 * static_cast<std::size_t>(n_pairs));
  std::vector<double> log_probs(static_cast<std::size_t>(n_beams));
  std::vector<double> scores(static_cast<std::size_t>(n_beams));
  quarn_pack(result, texts.data(), counts.data(), pairs.data(), log_probs.data(), scores.data());
  std::vector<double> confidences(static_cast<std::size_t>(n_pairs));
  // A null code and message buffer are passed. A nonzero return only means the result holds no
  // confidences, and the field is then left out.
  const bool confident =
      quarn_result_pack_confidences(result, confidences.data(), nullptr, nullptr, 0) == 0;
  // The first NUL-terminated string is the best beam's text.
  const std::string text = n_beams > 0 ? std::string(texts.data()) : std::string();
  out += "\"text\":";
  append_json_string(out, text);
  if (n_beams > 0) {
    out += ",\"log_prob\":";
    append_json_number(out, log_probs[0]);
    out += ",\"score\":";
    append_json_number(out, scores[0]);
  }
  // Words split at spaces pair with the spans when the counts agree.
  std::vector<std::string> words;
  // Runs of spaces give no empty words. "a  b" yields "a" at 0, nothing at 2, and "b" at 3, where
  // find() misses and the end is clamped to the size.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t space = std::min(text.find(' ', at), text.size());
    if (space > at) words.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  const int n_words = n_beams > 0 ? counts[0] : 0;
  // On a count mismatch the "word" fields are dropped, but every span is still printed.
  const bool paired = words.size() == static_cast<std::size_t>(n_words);
  out += ",\"words\":[";
  for (int i = 0; i < n_words; ++i) {
    const int start = pairs[2 * static_cast<std::size_t>(i)];
    const int end = pairs[2 * static_cast<std::size_t>(i) + 1];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    if (paired) {
      out += "\"word\":";
      append_json_string(out, words[static_cast<std::size_t>(i)]);
      out.push_back(',');
    }
    out += "\"start_frame\":" + std::to_string(start) + ",\"end_frame\":" + std::to_string(end);
    out += ",\"start_seconds\":";
    append_json_number(out, seconds_at(start, frame_seconds));
    out += ",\"end_seconds\":";
    append_json_number(out, seconds_at(end, frame_seconds));
    if (confident) {
      out += ",\"confidence\":";
      append_json_number(out, confidences[static_cast<std::size_t>(i)]);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

void write_line(const std::string& line) {
  // Flushed at once, so each line reaches a reader as soon as its segment ends.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// One input's segmenter and what it has printed.
class SegmentPrinter {
 public:
  // Holds references to the session and file name, which must outlive the printer; run_endpoints
  // keeps both alive for the whole input.
  SegmentPrinter(const Session& session, const std::string& file, quarn_segmenter* segmenter,
                 double frame_seconds)
      : session_(session), file_(file), segmenter_(segmenter), frame_seconds_(frame_seconds) {}

  // Pushes `frames` rows; prints the segments that ended and, with
  // --partial, the best of the segment in progress.
  void push(const float* rows, int frames, int columns) {
    char err[kErrorBufferSize] = "";
    int code = QUARN_OK;
    // A negative return is a refusal, and the error names this input.
    if (quarn_segmenter_push(segmenter_, rows, frames, columns, &code, err, sizeof err) < 0)
      throw file_error(file_, err);
    print_finished();
    if (session_.options.partial) print_partial();
  }

  void end() {
    char err[kErrorBufferSize] = "";
    int code = QUARN_OK;
    // Ends the segment in progress, so whatever it holds is queued and printed by
    // print_finished().
    if (quarn_segmenter_end_segment(segmenter_, &code, err, sizeof err) < 0)
      throw file_error(file_, err);
    print_finished();
  }

  std::size_t segments() const { return printed_; }

 private:
  void print_finished() {
    char err[kErrorBufferSize] = "";
    int code = QUARN_OK;
    // Drains every queued segment. printed_ numbers them from 0 across the whole input.
    while (quarn_segmenter_waiting(segmenter_) > 0) {
      int64_t first = 0, end = 0;
      int ended_by = 0;
      ResultHandle result(
          quarn_segmenter_take(segmenter_, &first, &end, &ended_by, &code, err, sizeof err));
      if (!result) throw file_error(file_, err);
      std::string out = "{\"file\":";
      append_json_string(out, file_);
      // The post-increment numbers this line and counts it for segments().
      out += ",\"segment\":" + std::to_string(printed_++);
      out += ",\"first_frame\":" + std::to_string(first) + ",\"end_frame\":" + std::to_string(end);
      out += ",\"start_seconds\":";
      append_json_number(out, seconds_at(first, frame_seconds_));
      out += ",\"end_seconds\":";
      append_json_number(out, seconds_at(end, frame_seconds_));
      out += ",\"ended_by\":\"";
      out += ended_by_name(ended_by);
      out += "\",";
      append_best(out, result.get(), frame_seconds_);
      out += "}\n";
      write_line(out);
    }
  }

  void print_partial() {
    char err[kErrorBufferSize] = "";
    int code = QUARN_OK;
    // The best of the segment not yet ended, reported with the frames pushed so far.
    ResultHandle best(quarn_segmenter_best(segmenter_, &code, err, sizeof err));
    if (!best) throw file_error(file_, err);
    std::string out = "{\"partial\":true,\"file\":";
    append_json_string(out, file_);
    out += ",\"frames\":" + std::to_string(quarn_segmenter_frames(segmenter_)) + ",";
    append_best(out, best.get(), frame_seconds_);
    out += "}\n";
    write_line(out);
  }

  const Session& session_;
  const std::string& file_;
  quarn_segmenter* segmenter_;
  double frame_seconds_;
  std::size_t printed_ = 0;
};

// Raw float32 rows from standard input, `chunk` rows at a time as they come;
// the last chunk may be shorter.  A stream that stops inside a row is refused.
void push_standard_input(const Session& session, SegmentPrinter& printer, int chunk) {
  const Options& options = session.options;
  const int columns = options.raw_shape.columns;
  // One buffer of `chunk` rows, reused for every read.
  std::vector<float> rows(static_cast<std::size_t>(chunk) * static_cast<std::size_t>(columns));
  const std::size_t row_bytes = static_cast<std::size_t>(columns) * sizeof(float);
  for (;;) {
    // fread returns short only at end of input or on an error, so every full read is exactly
    // `chunk` rows.
    const std::size_t got = std::fread(rows.data(), 1, rows.size() * sizeof(float), stdin);
    const int frames = static_cast<int>(got / row_bytes);
    // With 4 columns a row is 16 bytes: 40 bytes read give 2 frames and 8 leftover bytes, which
    // are refused.
    if (got % row_bytes != 0)
      throw file_error("-", "ends inside a frame (" + std::to_string(got % row_bytes) +
                                " bytes past the last whole frame of " +
                                std::to_string(columns) + " float32 columns)");
    if (frames > 0) {
      check_scores("-", rows.data(), frames, columns, options.prepare);
      // The scores are checked before preparing, with the prepare flag passed to the check.
      if (options.prepare) quarn_prepare(rows.data(), frames, columns);
      if (session.folding && session.folding->merges()) {
        Matrix piece;
        // Only the `frames` rows just read are copied out, so the reused buffer is not moved from.
        piece.values.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(frames) * columns);
        piece.frames = frames;
        piece.columns = columns;
        const Matrix merged = session.folding->merged(std::move(piece));
        printer.push(merged.values.data(), merged.frames, merged.columns);
      } else {
        printer.push(rows.data(), frames, columns);
      }
    }
    // A short read ends the stream; ferror tells a read failure from a normal end of input.
    if (got < rows.size() * sizeof(float)) {
      if (std::ferror(stdin)) throw file_error("-", "cannot be read");
      return;
    }
  }
}

// The command line's endpoint rules, at `frame_seconds` a frame.
void set_rules(quarn_endpoint_rules* rules, const EndpointSettings& given, double frame_seconds) {
  quarn_endpoint_rules_set_frame_seconds(rules, frame_seconds);
  quarn_endpoint_rules_set_trailing_silence(rules, given.trailing_silence);
  quarn_endpoint_rules_set_silence_without_text(rules, given.silence_without_text);
  quarn_endpoint_rules_set_max_length(rules, given.max_length);
  quarn_endpoint_rules_set_non_speech_threshold(rules, given.non_speech_threshold);
  quarn_endpoint_rules_set_delimiter_non_speech(rules, given.delimiter_non_speech);
  quarn_endpoint_rules_set_context_words(rules, given.context_words);
}

// The command line's search settings, with word confidences on.
void set_search(quarn_decode_options* decode_options, const SearchSettings& search) {
  quarn_decode_options_set_beam_width(decode_options, search.beam_width);
  quarn_decode_options_set_beam_threshold(decode_options, search.beam_threshold);
  quarn_decode_options_set_token_threshold(decode_options, search.token_threshold);
  quarn_decode_options_set_prune_history(decode_options, search.prune_history ? 1 : 0);
  std::vector<const char*> phrases;
  for (const std::string& phrase : search.hotwords) phrases.push_back(phrase.c_str());
  quarn_decode_options_set_hotwords(decode_options, phrases.data(),
                                    static_cast<int>(phrases.size()));
  quarn_decode_options_set_hotword_weight(decode_options, search.hotword_weight);
  // Phrases with their own weights come compiled (the session built the set).
  quarn_decode_options_set_hotword_set(decode_options, search.hotword_set.get());
  // Always on, so append_best can print each word's confidence.
  quarn_decode_options_set_word_confidence(decode_options, 1);
}

// Pushes one input (a file, or "-": standard input) in chunks and ends it.
void push_input(const Session& session, const std::string& path, SegmentPrinter& printer) {
  const Options& options = session.options;
  if (path == "-") {
    // Standard input needs at least one row per read, even when no chunk size was given.
    push_standard_input(session, printer, std::max(1, options.chunk_frames));
  } else {
    const Matrix matrix = load_checked(session, path);
    // For a file, a chunk size of 0 or less pushes the whole matrix at once. max(1, …) keeps the
    // step positive for an empty matrix.
    const int chunk = options.chunk_frames > 0 ? options.chunk_frames : std::max(1, matrix.frames);
    for (int start = 0; start < matrix.frames; start += chunk) {
      const int n = std::min(chunk, matrix.frames - start);
      printer.push(matrix.values.data() + static_cast<std::size_t>(start) * matrix.columns, n,
                   matrix.columns);
    }
  }
  // Called even for an input with no frames, to flush the segmenter.
  printer.end();
}

void print_input_error(const std::string& path, const InputError& e) {
  // Reported through report() and also printed as a JSON line, so the output stream records the
  // failure too.
  report(e.what());
  std::string out = "{\"file\":";
  append_json_string(out, path);
  out += ",\"error\":";
  append_json_string(out, e.what());
  out += "}\n";
  write_line(out);
}

// The closing line: CPU time over input time (below 1 keeps up with a
// live source).
void report_totals(std::size_t inputs, std::size_t failed, std::size_t segments, int64_t frames,
                   double frame_seconds, double cpu_seconds) {
  char line[256];
  // Real-time factor: 500 frames at 0.02 s are 10 s of input, and 2.5 s of CPU gives 0.25. With no
  // frames it prints 0.
  std::snprintf(line, sizeof line,
                "%zu inputs (%zu failed), %zu segments, %lld frames (%.2f s of input), "
                "%.2f s CPU, real-time factor %.4f",
                inputs, failed, segments, static_cast<long long>(frames),
                static_cast<double>(frames) * frame_seconds, cpu_seconds,
                frames > 0 ? cpu_seconds / (static_cast<double>(frames) * frame_seconds) : 0.0);
  report(line);
}

}  // namespace

int run_endpoints(const Session& session) {
  const Options& options = session.options;
  // A frame length of 0 or less falls back to the library's default.
  const double frame_seconds = options.frame_seconds > 0
                                   ? options.frame_seconds
                                   : quarn_endpoint_rules_get_frame_seconds(nullptr);
  RulesHandle rules(quarn_endpoint_rules_create());
  OptionsHandle decode_options(quarn_decode_options_create());
  if (!rules || !decode_options) {
    report("out of memory");
    return kExitSetupError;
  }
  set_rules(rules.get(), options.endpoint_rules, frame_seconds);
  set_search(decode_options.get(), options.search);

  std::size_t failed = 0, segments = 0;
  int64_t frames = 0;
  // std::clock measures the process CPU time across all inputs, output included.
  const std::clock_t cpu_started = std::clock();
  for (const std::string& path : session.inputs) {
    char err[kErrorBufferSize] = "";
    int code = QUARN_OK;
    // A fresh segmenter per input, on the shared decoder and the one set of rules and options.
    SegmenterHandle segmenter(quarn_segmenter_begin(session.decoder->handle(),
                                                    decode_options.get(), rules.get(), &code,
                                                    err, sizeof err));
    if (!segmenter) {  // the rules or settings: the same for every input
      report(err);
      return kExitSetupError;
    }
    SegmentPrinter printer(session, path, segmenter.get(), frame_seconds);
    try {
      push_input(session, path, printer);
    } catch (const InputError& e) {
      ++failed;
      print_input_error(path, e);
    }
    // Counted even for a failed input, covering the segments printed and frames pushed before the
    // error.
    segments += printer.segments();
    frames += quarn_segmenter_frames(segmenter.get());
  }
  const double cpu_seconds = static_cast<double>(std::clock() - cpu_started) / CLOCKS_PER_SEC;
  if (!options.quiet)
    report_totals(session.inputs.size(), failed, segments, frames, frame_seconds, cpu_seconds);
  // Output errors are checked once, after all inputs, and fail the run as a whole.
  if (std::ferror(stdout)) {
    report("cannot write the output");
    return kExitSomeFailed;
  }
  return failed > 0 ? kExitSomeFailed : 0;
}

}  // namespace quarn_tool
