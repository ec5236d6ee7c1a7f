/*
 * Runs a grid search over language-model settings. Every input is loaded and checked once into
 * memory. Each setting then decodes all of the inputs and scores the first-best text against that
 * input's reference, and the summed error counts become one table row. The first setting reuses
 * the session's decoder, and later settings build their own from it with changed weights. Settings
 * run through run_in_input_order on --jobs workers. Rows print as text, tab-separated values or
 * JSON lines, and a final line names the best setting.
 */
#include "tuning.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "batch.h"
#include "error_rate.h"
#include "json.h"
#include "progress.h"

namespace quarn_tool {
namespace {

// One point of the grid, together with the word and character errors summed over all inputs when
// decoded with it. errors starts at zero and only the worker for this setting adds to it.
struct Setting {
  double lm_weight = 0.0;
  double word_bonus = 0.0;
  double unknown_word_score = 0.0;
  double spelling_weight = 0.0;
  ErrorCounts errors;
};

// The columns of the unknown-word handling are shown when it is searched,
// so that a tuning of the weight and bonus alone reads as it always did.
struct Columns {
  bool unknown_word_score = false;
  bool spelling_weight = false;
};

std::string number(double value, const char* format) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string percent(double rate) {
  // A NaN rate prints as "n/a"; otherwise a rate of 0.1234 prints as "12.34%".
  return std::isnan(rate) ? std::string("n/a") : number(100 * rate, "%.2f%%");
}

std::string tuning_row(const Setting& s, const Columns& columns, OutputFormat format) {
  const ErrorCounts& e = s.errors;
  // JSON gives one object per line, with wer and cer as raw fractions. The optional fields are
  // present only when their column is shown.
  if (format == OutputFormat::kJson) {
    std::string out = "{\"lm_weight\":";
    append_json_number(out, s.lm_weight);
    out += ",\"word_bonus\":";
    append_json_number(out, s.word_bonus);
    if (columns.unknown_word_score) {
      out += ",\"unknown_word_score\":";
      append_json_number(out, s.unknown_word_score);
    }
    if (columns.spelling_weight) {
      out += ",\"spelling_weight\":";
      append_json_number(out, s.spelling_weight);
    }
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
           (columns.unknown_word_score ? number(s.unknown_word_score, "%g") + "\t" : "") +
           (columns.spelling_weight ? number(s.spelling_weight, "%g") + "\t" : "") +
           number(e.word_error_rate(), "%.6g") + "\t" + number(e.char_error_rate(), "%.6g") +
           "\t" + std::to_string(e.word_errors) + "\t" + std::to_string(e.words) + "\t" +
           std::to_string(e.char_errors) + "\t" + std::to_string(e.chars) + "\n";
  }
  // Text rows use the same format string that tuning_header uses for its titles, with fixed field
  // widths.
  const std::string word_errors = std::to_string(e.word_errors) + "/" + std::to_string(e.words);
  const std::string char_errors = std::to_string(e.char_errors) + "/" + std::to_string(e.chars);
  char buffer[256];
  std::string handling;
  if (columns.unknown_word_score) {
    std::snprintf(buffer, sizeof buffer, " %18s", number(s.unknown_word_score, "%g").c_str());
    handling += buffer;
  }
  if (columns.spelling_weight) {
    std::snprintf(buffer, sizeof buffer, " %15s", number(s.spelling_weight, "%g").c_str());
    handling += buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%9s %10s%s %8s %8s %15s %17s\n",
                number(s.lm_weight, "%g").c_str(), number(s.word_bonus, "%g").c_str(),
                handling.c_str(), percent(e.word_error_rate()).c_str(),
                percent(e.char_error_rate()).c_str(), word_errors.c_str(), char_errors.c_str());
  return buffer;
}

std::string tuning_header(const Columns& columns, OutputFormat format) {
  // JSON has no header line, so every output line is a complete record.
  if (format == OutputFormat::kJson) return "";
  if (format == OutputFormat::kTsv) {
    return std::string("lm_weight\tword_bonus\t") +
           (columns.unknown_word_score ? "unknown_word_score\t" : "") +
           (columns.spelling_weight ? "spelling_weight\t" : "") +
           "wer\tcer\tword_errors\twords\tchar_errors\tchars\n";
  }
  std::string handling;
  if (columns.unknown_word_score) handling += "  unknown_word_score";
  if (columns.spelling_weight) handling += " spelling_weight";
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%9s %10s%s %8s %8s %15s %17s\n", "lm_weight",
                "word_bonus", handling.c_str(), "WER", "CER", "word errors", "char errors");
  return buffer;
}

// Loads and checks every input once, into `matrices`; false, after
// reporting each failure, when any fails.
bool load_every_input(const Session& session, std::vector<Matrix>& matrices) {
  const std::vector<std::string>& inputs = session.inputs;
  std::size_t failed = 0;
  run_in_input_order(
      inputs.size(), session.options.jobs,
      [&](std::size_t i) {
        // Each worker writes only matrices[i], so the caller must size matrices with one slot per
        // input.
        matrices[i] = load_checked(session, inputs[i]);
        if (matrices[i].columns != session.decoder->columns() || matrices[i].frames <= 0) {
          // The library's own refusal, found before any setting runs.
          decode_matrix(session, *session.decoder, inputs[i], matrices[i], 1);
        }
        // This lambda builds no failing outcome itself; a problem from load_checked or
        // decode_matrix leaves it by a thrown InputError. Only outcomes with ok false are counted
        // below.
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
    return false;
  }
  return true;
}

// Every combination of the grids, the first value of each first.
std::vector<Setting> settings_grid(const Options& options) {
  // For example, --lm-weight values {0.5, 1} and --word-bonus values {0, 2}, with one value each
  // for the other two grids, give four settings in the order (0.5,0), (0.5,2), (1,0), (1,2).
  // settings[0] is made of every grid's first value.
  std::vector<Setting> settings;
  for (double lm_weight : options.lm_weights) {
    for (double word_bonus : options.word_bonuses) {
      for (double unknown_word_score : options.unknown_word_scores) {
        for (double spelling_weight : options.spelling_weights)
          settings.push_back(Setting{lm_weight, word_bonus, unknown_word_score, spelling_weight, {}});
      }
    }
  }
  return settings;
}

// "best: --lm-weight ..." for the setting with the fewest word errors, then
// the fewest character errors, then the earliest.
std::string best_setting_line(const std::vector<Setting>& settings, const Columns& columns) {
  // settings must not be empty. The strict comparisons keep the earlier setting on a full tie: if
  // two settings both have 5 word errors and 9 character errors, index 0 stays best.
  const Setting* best = &settings.front();
  for (const Setting& s : settings) {
    if (s.errors.word_errors < best->errors.word_errors ||
        (s.errors.word_errors == best->errors.word_errors &&
         s.errors.char_errors < best->errors.char_errors)) {
      best = &s;
    }
  }
  return "best: --lm-weight " + number(best->lm_weight, "%g") +
         " --word-bonus " + number(best->word_bonus, "%g") +
         (columns.unknown_word_score
              ? " --unknown-word-score " + number(best->unknown_word_score, "%g")
              : std::string()) +
         (columns.spelling_weight ? " --spelling-weight " + number(best->spelling_weight, "%g")
                                  : std::string()) +
         " (WER " + percent(best->errors.word_error_rate()) + ", CER " +
         percent(best->errors.char_error_rate()) + ")";
}

}  // namespace

// --tune: every input is loaded and checked once, then decoded once per
// setting of the two grids, each setting with a decoder of its own that
// shares the model the session's decoder loaded; settings run side by side
// on --jobs threads.  Fewer word errors win, then fewer character errors, then the
// earlier setting.
int run_tuning(const Session& session) {
  const Options& options = session.options;
  const std::vector<std::string>& inputs = session.inputs;
  std::vector<Matrix> matrices(inputs.size());
  if (!load_every_input(session, matrices)) return kExitSomeFailed;
  std::size_t failed = 0;
  std::vector<Setting> settings = settings_grid(options);
  // For example, --spelling-weight with values 0 and 1 adds that column. With a single value the
  // column is hidden, and every row uses that value.
  const Columns columns{options.unknown_word_scores.size() > 1,
                        options.spelling_weights.size() > 1};
  std::fputs(tuning_header(columns, options.format).c_str(), stdout);
  ProgressBar progress(settings.size(), !options.quiet);
  std::size_t done = 0;
  run_in_input_order(
      settings.size(), options.jobs,
      [&](std::size_t i) {
        Setting& setting = settings[i];
        std::unique_ptr<Decoder> own;
        const Decoder* decoder = session.decoder.get();
        // Setting 0 decodes with the session's decoder as it stands. Every other setting builds
        // its own decoder from it with this setting's language-model values, so no worker changes
        // the decoder they share.
        if (i > 0) {
          LanguageModelSettings lm = options.lm;
          lm.lm_weight = setting.lm_weight;
          lm.word_bonus = setting.word_bonus;
          lm.unknown_word_score = setting.unknown_word_score;
          lm.spelling_weight = setting.spelling_weight;
          own =  std::make_unique<Decoder>(*session.decoder, lm);
          decoder = own.get();
        }
        // The setting's errors sum over every input. An empty hypothesis list counts as the empty
        // text against that input's reference.
        for (std::size_t k = 0; k < inputs.size(); ++k) {
          const std::vector<Hypothesis> best =
              decode_matrix(session, *decoder, inputs[k], matrices[k], 1);
          setting.errors += count_errors(session.references[k], best.empty() ? "" : best[0].text);
        }
        return Outcome{true, tuning_row(setting, columns, options.format), "", 0};
      },
      [&](std::size_t, Outcome&& outcome) {
        // The progress bar is cleared before each row and redrawn after it. stdout is flushed so
        // rows appear as settings finish rather than all at exit.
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
  // A failed setting has no complete error count to compare, so any failure withholds the best
  // line.
  if (failed > 0) {
    report(std::to_string(failed) + " settings failed: no best setting");
    return kExitSomeFailed;
  }
  const std::string best_line = best_setting_line(settings, columns);
  // In tsv and json the table stays machine-readable.
  if (options.format == OutputFormat::kText) {
    std::printf("%s\n", best_line.c_str());
  } else {
    report(best_line);
  }
  // This check runs once at the end, so a write failure from any earlier row or from the best line
  // still gives a failing exit status.
  if (std::ferror(stdout)) {
    report("cannot write the output");
    return kExitSomeFailed;
  }
  return 0;
}

}  // namespace quarn_tool
