#include "session.h"

#include <cmath>
#include <cstdlib>

#include "quarn.h"
#include "input_error.h"
#include "label_checks.h"
#include "score_check.h"
#include "text_files.h"

namespace quarn_tool {
namespace {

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

// More model words than this tell nothing more about its alphabet.
constexpr std::size_t kModelWordsChecked = 1000000;

// The lines of a hotwords file: "phrase" takes --hotword-weight, and
// "phrase<TAB>weight" its own weight (a finite number), which makes every
// phrase carry one.
void read_hotwords(const std::string& path, SearchSettings* search) {
  bool weighted = !search->hotword_weights.empty();
  std::vector<double> weights(search->hotwords.size(), search->hotword_weight);
  std::size_t line_number = 0;
  for (std::string& line : read_list(path)) {
    ++line_number;
    double weight = search->hotword_weight;
    const std::size_t tab = line.rfind('\t');
    if (tab != std::string::npos) {
      const std::string text = line.substr(tab + 1);
      char* end = nullptr;
      weight = std::strtod(text.c_str(), &end);
      if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(weight)) {
        throw file_error(path, "phrase " + std::to_string(line_number) + " has the weight \"" +
                                   text + "\", which is not a finite number");
      }
      line.resize(tab);
      weighted = true;
    }
    search->hotwords.push_back(std::move(line));
    weights.push_back(weight);
  }
  if (weighted) search->hotword_weights = std::move(weights);
}

// The checks that can only warn: they run before anything can fail, so that
// a warning explaining a later error comes first.
void warn_about_mismatches(const std::vector<std::string>& file_labels, const Session& session,
                           const Options& options) {
  // An explicit blank turns no label into one by its name.
  if (options.blank < 0) {
    for (const std::string& w : padding_warnings(file_labels)) warn(w);
  }
  for (const std::string& w : hotword_warnings(session.labels, options.search.hotwords)) warn(w);
}

// Labels that cannot spell the model's words but for case: checked once the
// model is loaded, with the words the library lists, whatever the file's
// format.
void warn_about_case(const Session& session, const Options& options) {
  if (options.lm.path.empty()) return;
  const std::vector<std::string> words =
      options.lm.has_word_list ? options.lm.words : session.decoder->model_words(kModelWordsChecked);
  if (const std::optional<std::string> w = case_mismatch_warning(session.labels, words)) {
    warn(*w);
  }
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

}  // namespace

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
  if (!options.hotwords_path.empty()) read_hotwords(options.hotwords_path, &options.search);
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
  // Merging moves the columns after the merged ones; INDEX counts the file's.
  if (options.blank >= 0 && !same_lines) {
    throw InputError("--blank cannot be combined with --lowercase-labels when labels merge "
                     "(here the labels file has labels equal but for case)");
  }
  // A tuning grid may begin with spelling off (weight 0): its decoder reads
  // no spelling text, and the grid's other points share one spelling model
  // of it, built by the first of them.
  LanguageModelSettings lm = options.lm;
  if (options.tune && lm.spelling_weight == 0.0) lm.spelling_text.clear();
  session.decoder = std::make_unique<Decoder>(session.labels, options.labels_path, lm,
                                              same_lines, options.blank);
  if (!options.search.hotword_weights.empty()) {
    // Phrases the labels cannot write were warned about and can never
    // match; phrases without words boost nothing.  The rest compile once.
    SearchSettings& search = options.search;
    const std::vector<std::string> all = std::move(search.hotwords);
    const std::vector<double> weights = std::move(search.hotword_weights);
    search.hotwords.clear();
    search.hotword_weights.clear();
    for (std::size_t k = 0; k < all.size(); ++k) {
      if (all[k].find_first_not_of(" \t\r\n\v\f") == std::string::npos) continue;
      if (!hotword_warnings(session.labels, {all[k]}).empty()) continue;
      search.hotwords.push_back(all[k]);
      search.hotword_weights.push_back(weights[k]);
    }
    search.hotword_set = session.decoder->compile_hotwords(search);
  }
  warn_about_case(session, options);
  session.options = std::move(options);
  return session;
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
                                      int max_results,
                                      const Decoder::ChunkObserver& on_chunk) {
  // An empty matrix still gets a real pointer, so that the library reports
  // the missing frames rather than a null argument.
  static const float kNoValues = 0.0f;
  const float* values = matrix.values.empty() ? &kNoValues : matrix.values.data();
  try {
    const Options& options = session.options;
    if (options.chunk_frames > 0) {
      return decoder.decode_in_chunks(values, matrix.frames, matrix.columns, options.search,
                                      max_results, options.chunk_frames, on_chunk);
    }
    return decoder.decode(values, matrix.frames, matrix.columns, options.search, max_results);
  } catch (const InputError& e) {
    const std::string message = e.what();
    if (message.compare(0, 12, "logits have ") == 0) {
      throw file_error(path, column_problem(session, matrix.columns));
    }
    throw file_error(path, message);
  }
}

}  // namespace quarn_tool
