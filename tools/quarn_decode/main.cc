// quarn-decode: the command-line front end of the quarn CTC decoder.  It uses
// nothing but the library's public C interface, as any other caller would.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arpa_unigrams.h"
#include "batch.h"
#include "decoder.h"
#include "error_rate.h"
#include "input_error.h"
#include "json.h"
#include "label_checks.h"
#include "label_folding.h"
#include "matrix_file.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "quarn.h"
#include "score_check.h"
#include "text_files.h"

namespace quarn_tool {
namespace {

constexpr int kExitSomeFailed = 1;
constexpr int kExitSetupError = 2;

void report(const std::string& message) {
  std::fprintf(stderr, "quarn-decode: %s\n", message.c_str());
}

// Manifest entries are relative to the manifest, so a test set can be moved
// as one directory.
std::vector<std::string> manifest_entries(const std::string& manifest_path) {
  std::vector<std::string> entries = read_list(manifest_path);
  const std::size_t slash = manifest_path.rfind('/');
  const std::string dir =
      (manifest_path == "-" || slash == std::string::npos) ? "" : manifest_path.substr(0, slash + 1);
  for (std::string& entry : entries) {
    if (!dir.empty() && entry[0] != '/') entry = dir + entry;
  }
  if (entries.empty()) throw file_error(manifest_path, "lists no matrix files");
  return entries;
}

// Everything a decode needs that comes from the command line and the files
// it names; built once, then shared read-only by the workers.
struct Session {
  Options options;
  std::vector<std::string> inputs;
  std::size_t label_count = 0;            // lines of the labels file
  std::vector<std::string> labels;        // as the library gets them
  std::optional<FoldedLabels> folding;    // with --lowercase-labels
  std::unique_ptr<Decoder> decoder;       // with --tune: the first setting's
  std::vector<std::string> references;    // with --tune, one per input
};

// More model words than this tell nothing more about its alphabet.
constexpr std::size_t kModelWordsChecked = 1000000;

void warn(const std::string& message) { report("warning: " + message); }

// The checks that can only warn: they run before anything can fail, so that
// a warning explaining a later error comes first.
void warn_about_mismatches(const std::vector<std::string>& file_labels, const Session& session,
                           const Options& options) {
  for (const std::string& w : padding_warnings(file_labels)) warn(w);
  for (const std::string& w : hotword_warnings(session.labels, options.search.hotwords)) warn(w);
  if (options.lm.path.empty()) return;
  std::optional<std::vector<std::string>> words;
  if (options.lm.has_word_list) {
    words = options.lm.words;
  } else {
    // Only ARPA text is read here; other files are left to the library.
    words = read_arpa_unigrams(options.lm.path, kModelWordsChecked);
  }
  if (!words) return;
  if (const std::optional<std::string> w = case_mismatch_warning(session.labels, *words)) {
    warn(*w);
  }
}

Session open_session(Options options) {
  Session session;
  const std::vector<std::string> file_labels = read_labels(options.labels_path);
  session.label_count = file_labels.size();
  if (options.lowercase_labels) {
    session.folding.emplace(file_labels);
    session.labels = session.folding->labels();
  } else {
    session.labels = file_labels;
  }
  if (!options.words_path.empty()) {
    options.lm.words = read_list(options.words_path);
    options.lm.has_word_list = true;
  }
  if (!options.hotwords_path.empty()) {
    for (std::string& phrase : read_list(options.hotwords_path)) {
      options.search.hotwords.push_back(std::move(phrase));
    }
  }
  session.inputs = options.inputs;
  if (!options.manifest_path.empty()) {
    for (std::string& entry : manifest_entries(options.manifest_path)) {
      session.inputs.push_back(std::move(entry));
    }
  }
  warn_about_mismatches(file_labels, session, options);
  if (options.tune) {
    session.references = read_lines(options.references_path);
    if (session.references.size() != session.inputs.size()) {
      throw file_error(options.references_path,
                       "has " + std::to_string(session.references.size()) +
                           " lines, but there are " + std::to_string(session.inputs.size()) +
                           " inputs (one reference per input, in input order)");
    }
    // Compared with what the folded labels can write.
    if (options.lowercase_labels) {
      for (std::string& reference : session.references) reference = lower_case(reference);
    }
  }
  // Line numbers of the labels file only match when no columns merged.
  const bool same_lines = !session.folding || !session.folding->merges();
  session.decoder =
      std::make_unique<Decoder>(session.labels, options.labels_path, options.lm, same_lines);
  session.options = std::move(options);
  return session;
}

// The column count the input files must have: the labels file's, plus the
// blank column the library appends when the labels have none.
int expected_columns(const Session& session) {
  const int library_columns = session.decoder->columns();
  const bool appended = static_cast<std::size_t>(library_columns) != session.labels.size();
  return static_cast<int>(session.label_count) + (appended ? 1 : 0);
}

std::string column_problem(const Session& session, int columns) {
  const int expected = expected_columns(session);
  std::string problem = "logits have " + std::to_string(columns) + " columns, vocabulary needs " +
                        std::to_string(expected);
  if (static_cast<std::size_t>(expected) != session.label_count) {
    problem += " (the labels file has " + std::to_string(session.label_count) +
               " labels and no blank, so a blank column was added)";
  }
  return problem;
}

// The input as the library must see it: checked, prepared when asked, with
// folded columns merged.
Matrix load_checked(const Session& session, const std::string& path) {
  const Options& options = session.options;
  Matrix matrix = load_matrix(path, options.raw_shape);
  check_scores(path, matrix.values.data(), matrix.frames, matrix.columns, options.prepare);
  if (options.prepare) quarn_prepare(matrix.values.data(), matrix.frames, matrix.columns);
  if (session.folding && session.folding->merges()) {
    if (matrix.frames > 0 && matrix.columns != expected_columns(session)) {
      throw file_error(path, column_problem(session, matrix.columns));
    }
    matrix = session.folding->merged(std::move(matrix));
  }
  return matrix;
}

std::vector<Hypothesis> decode_matrix(const Session& session, const Decoder& decoder,
                                      const std::string& path, const Matrix& matrix,
                                      int max_results) {
  // An empty matrix still gets a real pointer, so that the library reports
  // the missing frames rather than a null argument.
  static const float kNoValues = 0.0f;
  const float* values = matrix.values.empty() ? &kNoValues : matrix.values.data();
  try {
    return decoder.decode(values, matrix.frames, matrix.columns, session.options.search,
                          max_results);
  } catch (const InputError& e) {
    const std::string message = e.what();
    if (message.compare(0, 12, "logits have ") == 0) {
      throw file_error(path, column_problem(session, matrix.columns));
    }
    throw file_error(path, message);
  }
}

Outcome decode_one(const Session& session, const std::string& path) {
  const Options& options = session.options;
  const Matrix matrix = load_checked(session, path);
  const bool json = options.format == OutputFormat::kJson;
  const std::vector<Hypothesis> hypotheses =
      decode_matrix(session, *session.decoder, path, matrix, json ? options.nbest : 1);
  Outcome outcome;
  outcome.ok = true;
  outcome.frames = matrix.frames;
  switch (options.format) {
    case OutputFormat::kJson:
      outcome.output = json_line(path, matrix.frames, hypotheses, options.frame_seconds);
      break;
    case OutputFormat::kTsv:
      outcome.output = tsv_line(path, hypotheses);
      break;
    case OutputFormat::kText:
      outcome.output = text_line(hypotheses);
      break;
  }
  return outcome;
}

std::string summary_line(std::size_t utterances, std::size_t failed, int64_t frames,
                         double seconds, double frame_seconds) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%zu utterances (%zu failed), %lld frames, %.2f s",
                utterances, failed, static_cast<long long>(frames), seconds);
  std::string line = buffer;
  if (frame_seconds > 0 && frames > 0) {
    std::snprintf(buffer, sizeof buffer, ", real-time factor %.4f",
                  seconds / (static_cast<double>(frames) * frame_seconds));
    line += buffer;
  }
  return line;
}

int run(const Session& session) {
  const Options& options = session.options;
  const std::vector<std::string>& inputs = session.inputs;
  const bool batch = inputs.size() > 1 || !options.manifest_path.empty();

  if (options.format == OutputFormat::kTsv) std::fputs(tsv_header().c_str(), stdout);
  ProgressBar progress(inputs.size(), batch && !options.quiet);
  std::size_t done = 0, failed = 0;
  int64_t frames = 0;
  const auto started = std::chrono::steady_clock::now();

  run_in_input_order(
      inputs.size(), options.jobs,
      [&](std::size_t i) { return decode_one(session, inputs[i]); },
      [&](std::size_t i, Outcome&& outcome) {
        progress.clear();
        if (outcome.ok) {
          frames += outcome.frames;
        } else {
          ++failed;
          report(outcome.error);
          switch (options.format) {
            case OutputFormat::kJson:
              outcome.output = json_error_line(inputs[i], outcome.error);
              break;
            case OutputFormat::kTsv:
              outcome.output = tsv_line(inputs[i], {});
              break;
            case OutputFormat::kText:
              outcome.output = "\n";
              break;
          }
        }
        std::fwrite(outcome.output.data(), 1, outcome.output.size(), stdout);
        std::fflush(stdout);
        progress.show(++done, failed);
      });
  progress.clear();

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (batch && !options.quiet) {
    report(summary_line(inputs.size(), failed, frames, seconds, options.frame_seconds));
  }
  if (std::ferror(stdout)) {
    report("cannot write the output");
    return kExitSomeFailed;
  }
  return failed > 0 ? kExitSomeFailed : 0;
}

struct Setting {
  double lm_weight = 0.0;
  double word_bonus = 0.0;
  ErrorCounts errors;
};

std::string number(double value, const char* format) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string percent(double rate) {
  return std::isnan(rate) ? std::string("n/a") : number(100 * rate, "%.2f%%");
}

std::string tuning_row(const Setting& s, OutputFormat format) {
  const ErrorCounts& e = s.errors;
  if (format == OutputFormat::kJson) {
    std::string out = "{\"lm_weight\":";
    append_json_number(out, s.lm_weight);
    out += ",\"word_bonus\":";
    append_json_number(out, s.word_bonus);
    out += ",\"wer\":";
    append_json_number(out, e.word_error_rate());
    out += ",\"cer\":";
    append_json_number(out, e.char_error_rate());
    out += ",\"word_errors\":" + std::to_string(e.word_errors) +
           ",\"words\":" + std::to_string(e.words) +
           ",\"char_errors\":" + std::to_string(e.char_errors) +
           ",\"chars\":" + std::to_string(e.chars) + "}\n";
    return out;
  }
  if (format == OutputFormat::kTsv) {
    return number(s.lm_weight, "%g") + "\t" + number(s.word_bonus, "%g") + "\t" +
           number(e.word_error_rate(), "%.6g") + "\t" + number(e.char_error_rate(), "%.6g") +
           "\t" + std::to_string(e.word_errors) + "\t" + std::to_string(e.words) + "\t" +
           std::to_string(e.char_errors) + "\t" + std::to_string(e.chars) + "\n";
  }
  const std::string word_errors = std::to_string(e.word_errors) + "/" + std::to_string(e.words);
  const std::string char_errors = std::to_string(e.char_errors) + "/" + std::to_string(e.chars);
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%9s %10s %8s %8s %15s %17s\n",
                number(s.lm_weight, "%g").c_str(), number(s.word_bonus, "%g").c_str(),
                percent(e.word_error_rate()).c_str(), percent(e.char_error_rate()).c_str(),
                word_errors.c_str(), char_errors.c_str());
  return buffer;
}

std::string tuning_header(OutputFormat format) {
  if (format == OutputFormat::kJson) return "";
  if (format == OutputFormat::kTsv) {
    return "lm_weight\tword_bonus\twer\tcer\tword_errors\twords\tchar_errors\tchars\n";
  }
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%9s %10s %8s %8s %15s %17s\n", "lm_weight",
                "word_bonus", "WER", "CER", "word errors", "char errors");
  return buffer;
}

// --tune: every input is loaded and checked once, then decoded once per
// setting of the two grids, each setting with a decoder of its own (the
// library loads the model for each); settings run side by side on --jobs
// threads.  Fewer word errors win, then fewer character errors, then the
// earlier setting.
int run_tuning(const Session& session) {
  const Options& options = session.options;
  const std::vector<std::string>& inputs = session.inputs;
  std::vector<Matrix> matrices(inputs.size());
  std::size_t failed = 0;
  run_in_input_order(
      inputs.size(), options.jobs,
      [&](std::size_t i) {
        matrices[i] = load_checked(session, inputs[i]);
        if (matrices[i].columns != session.decoder->columns() || matrices[i].frames <= 0) {
          // The library's own refusal, found before any setting runs.
          decode_matrix(session, *session.decoder, inputs[i], matrices[i], 1);
        }
        return Outcome{true, "", "", matrices[i].frames};
      },
      [&](std::size_t, Outcome&& outcome) {
        if (!outcome.ok) {
          ++failed;
          report(outcome.error);
        }
      });
  if (failed > 0) {
    report("tuning needs every input: " + std::to_string(failed) + " of " +
           std::to_string(inputs.size()) + " failed");
    return kExitSomeFailed;
  }

  std::vector<Setting> settings;
  for (double lm_weight : options.lm_weights) {
    for (double word_bonus : options.word_bonuses) {
      settings.push_back(Setting{lm_weight, word_bonus, {}});
    }
  }
  std::fputs(tuning_header(options.format).c_str(), stdout);
  ProgressBar progress(settings.size(), !options.quiet);
  std::size_t done = 0;
  run_in_input_order(
      settings.size(), options.jobs,
      [&](std::size_t i) {
        Setting& setting = settings[i];
        std::unique_ptr<Decoder> own;
        const Decoder* decoder = session.decoder.get();
        if (i > 0) {
          LanguageModelSettings lm = options.lm;
          lm.lm_weight = setting.lm_weight;
          lm.word_bonus = setting.word_bonus;
          own = std::make_unique<Decoder>(session.labels, options.labels_path, lm);
          decoder = own.get();
        }
        for (std::size_t k = 0; k < inputs.size(); ++k) {
          const std::vector<Hypothesis> best =
              decode_matrix(session, *decoder, inputs[k], matrices[k], 1);
          setting.errors += count_errors(session.references[k], best.empty() ? "" : best[0].text);
        }
        return Outcome{true, tuning_row(setting, options.format), "", 0};
      },
      [&](std::size_t, Outcome&& outcome) {
        progress.clear();
        if (outcome.ok) {
          std::fputs(outcome.output.c_str(), stdout);
        } else {
          ++failed;
          report(outcome.error);
        }
        std::fflush(stdout);
        progress.show(++done, failed);
      });
  progress.clear();
  if (failed > 0) {
    report(std::to_string(failed) + " settings failed: no best setting");
    return kExitSomeFailed;
  }
  const Setting* best = &settings.front();
  for (const Setting& s : settings) {
    if (s.errors.word_errors < best->errors.word_errors ||
        (s.errors.word_errors == best->errors.word_errors &&
         s.errors.char_errors < best->errors.char_errors)) {
      best = &s;
    }
  }
  const std::string best_line = "best: --lm-weight " + number(best->lm_weight, "%g") +
                                " --word-bonus " + number(best->word_bonus, "%g") + " (WER " +
                                percent(best->errors.word_error_rate()) + ", CER " +
                                percent(best->errors.char_error_rate()) + ")";
  // In tsv and json the table stays machine-readable.
  if (options.format == OutputFormat::kText) {
    std::printf("%s\n", best_line.c_str());
  } else {
    report(best_line);
  }
  if (std::ferror(stdout)) {
    report("cannot write the output");
    return kExitSomeFailed;
  }
  return 0;
}

int main_guarded(int argc, char** argv) {
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const InputError& e) {
    report(e.what());
    return kExitSetupError;
  }
  if (options.show_help) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  if (options.show_version) {
    std::printf("quarn-decode %s (library interface version %d)\n", QUARN_TOOL_VERSION,
                quarn_abi_version());
    return 0;
  }
  Session session;
  try {
    session = open_session(std::move(options));
  } catch (const InputError& e) {
    report(e.what());
    return kExitSetupError;
  }
  return session.options.tune ? run_tuning(session) : run(session);
}

}  // namespace
}  // namespace quarn_tool

int main(int argc, char** argv) {
  try {
    return quarn_tool::main_guarded(argc, argv);
  } catch (const std::exception& e) {
    quarn_tool::report(e.what());
    return quarn_tool::kExitSetupError;
  }
}
