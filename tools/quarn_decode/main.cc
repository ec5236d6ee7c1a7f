// quarn-decode: the command-line front end of the quarn CTC decoder.  It uses
// nothing but the library's public C interface, as any other caller would.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "batch.h"
#include "decoder.h"
#include "input_error.h"
#include "matrix_file.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "quarn.h"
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
  std::size_t label_count = 0;
  std::unique_ptr<Decoder> decoder;
};

Session open_session(Options options) {
  Session session;
  const std::vector<std::string> labels = read_labels(options.labels_path);
  session.label_count = labels.size();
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
  session.decoder = std::make_unique<Decoder>(labels, options.labels_path, options.lm);
  session.options = std::move(options);
  return session;
}

Outcome decode_one(const Session& session, const std::string& path) {
  const Options& options = session.options;
  Matrix matrix = load_matrix(path, options.raw_shape);
  if (options.prepare) quarn_prepare(matrix.values.data(), matrix.frames, matrix.columns);
  // An empty matrix still gets a real pointer, so that the library reports
  // the missing frames rather than a null argument.
  static const float kNoValues = 0.0f;
  const float* values = matrix.values.empty() ? &kNoValues : matrix.values.data();
  const bool json = options.format == OutputFormat::kJson;
  std::vector<Hypothesis> hypotheses;
  try {
    hypotheses = session.decoder->decode(values, matrix.frames, matrix.columns,
                                         options.search, json ? options.nbest : 1);
  } catch (const InputError& e) {
    std::string problem = e.what();
    const int columns = session.decoder->columns();
    if (matrix.columns != columns && static_cast<std::size_t>(columns) != session.label_count) {
      problem += " (the labels file has " + std::to_string(session.label_count) +
                 " labels and no blank, so a blank column was added)";
    }
    throw file_error(path, problem);
  }
  Outcome outcome;
  outcome.ok = true;
  outcome.frames = matrix.frames;
  outcome.output = json ? json_line(path, matrix.frames, hypotheses, options.frame_seconds)
                        : text_line(hypotheses);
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
  const bool json = options.format == OutputFormat::kJson;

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
          outcome.output = json ? json_error_line(inputs[i], outcome.error) : "\n";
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
  return run(session);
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
