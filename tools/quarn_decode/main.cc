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
#include "endpoint.h"
#include "input_error.h"
#include "matrix_file.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "quarn.h"
#include "session.h"
#include "tuning.h"

namespace quarn_tool {
namespace {

// Builds the whole output text of one input in an Outcome and prints nothing; run writes it in
// input order.
Outcome decode_one(const Session& session, const std::string& path) {
  const Options& options = session.options;
  const Matrix matrix = load_checked(session, path);
  const bool json = options.format == OutputFormat::kJson;
  Outcome outcome;
  Decoder::ChunkObserver on_chunk;
  if (options.partial) {
    // Kept with the input's final record, so that --jobs keeps them together.
    on_chunk = [&](int frames_so_far, const std::vector<Hypothesis>& best) {
      outcome.output += json_partial_line(path, frames_so_far, best, options.frame_seconds);
    };
  }
  const std::vector<Hypothesis> hypotheses =
      decode_matrix(session, *session.decoder, path, matrix, json ? options.nbest : 1, on_chunk);
  outcome.ok = true;
  outcome.frames = matrix.frames;
  switch (options.format) {
    case OutputFormat::kJson:
      outcome.output += json_line(path, matrix.frames, hypotheses, options.frame_seconds);
      break;
    case OutputFormat::kTsv:
      // Assignment, not +=: in TSV and text output, any partial lines gathered by on_chunk are
      // replaced.
      outcome.output = tsv_line(path, hypotheses, options.search.word_confidence);
      break;
    case OutputFormat::kText:
      outcome.output = text_line(hypotheses);
      break;
  }
  return outcome;
}

// The real-time factor is processing seconds over audio seconds. Example: 1000 frames of 0.02 s
// make 20 s of audio, and 2 s of decoding gives 0.1000. It is left out when either factor is zero,
// to avoid dividing by zero.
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
  // Only a batch gets the progress bar and the summary line.
  const bool batch = inputs.size() > 1 || !options.manifest_path.empty();

  // The header is written once, before any row.
  if (options.format == OutputFormat::kTsv)
    std::fputs(tsv_header(options.search.word_confidence).c_str(), stdout);
  ProgressBar progress(inputs.size(), batch && !options.quiet);
  std::size_t done = 0, failed = 0;
  int64_t frames = 0;
  const auto started = std::chrono::steady_clock::now();

  run_in_input_order(
      inputs.size(), options.jobs,
      [&](std::size_t i) { return decode_one(session, inputs[i]); },
      [&](std::size_t i, Outcome&& outcome) {
        // The bar is erased before output and redrawn after it, so it never ends up inside a
        // record.
        progress.clear();
        if (outcome.ok) {
          frames += outcome.frames;
        } else {
          ++failed;
          report(outcome.error);
          // A failed input still gets its line in every format (a JSON error record, a TSV row
          // with no hypotheses, an empty text line), so output lines stay aligned with the inputs.
          switch (options.format) {
            case OutputFormat::kJson:
              outcome.output = json_error_line(inputs[i], outcome.error);
              break;
            case OutputFormat::kTsv:
              outcome.output = tsv_line(inputs[i], {}, options.search.word_confidence);
              break;
            case OutputFormat::kText:
              outcome.output = "\n";
              break;
          }
        }
        std::fwrite(outcome.output.data(), 1, outcome.output.size(), stdout);
        // Each record is flushed at once, so readers of a pipe see it without waiting for the
        // batch to finish.
        std::fflush(stdout);
        progress.show(++done, failed);
      });
  progress.clear();

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (batch && !options.quiet) {
    report(summary_line(inputs.size(), failed, frames, seconds, options.frame_seconds));
  }
  // Write errors are checked once, after everything has been written, and turn the exit status
  // into kExitSomeFailed.
  if (std::ferror(stdout)) {
    report("cannot write the output");
    return kExitSomeFailed;
  }
  return failed > 0 ? kExitSomeFailed : 0;
}

// Help and version are answered before any session is opened. Endpoint mode takes precedence over
// tuning.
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
  if (session.options.endpoint) return run_endpoints(session);
  return session.options.tune ? run_tuning(session) : run(session);
}

}  // namespace
}  // namespace quarn_tool

// Catches any std::exception that escapes main_guarded's narrower InputError handlers and reports
// it with the setup-error status.
int main(int argc, char** argv) {
  try {
    return quarn_tool::main_guarded(argc, argv);
  } catch (const std::exception& e) {
    quarn_tool::report(e.what());
    return quarn_tool::kExitSetupError;
  }
}
