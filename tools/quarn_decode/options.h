// The command line of quarn-decode.
#ifndef QUARN_TOOLS_OPTIONS_H_
#define QUARN_TOOLS_OPTIONS_H_

#include <string>
#include <vector>

#include "decoder.h"
#include "endpoint.h"
#include "matrix_file.h"

namespace quarn_tool {

enum class OutputFormat { kText, kJson, kTsv };

struct Options {
  std::string labels_path;
  std::vector<std::string> inputs;   // matrix paths from the command line
  std::string manifest_path;         // one matrix path per line; "-" is stdin
  RawShape raw_shape;

  SearchSettings search;
  std::string hotwords_path;         // one phrase per line
  bool prepare = false;              // log-softmax raw scores before decoding
  bool lowercase_labels = false;     // fold label texts to lower case
  int blank = -1;                    // --blank: the blank's column; -1: by the labels
  int chunk_frames = 0;              // --chunk-frames: push this many rows at a time; 0: whole
  bool partial = false;              // --partial: print the best after every chunk
  bool endpoint = false;             // --endpoint: cut each input into utterances
  EndpointSettings endpoint_rules;

  LanguageModelSettings lm;
  std::string words_path;            // word list of the model
  // Given on the command line: their defaults are not the library's, so a
  // value equal to the default still asks for a model.
  bool model_words_given = false;
  bool spelling_weight_given = false;

  // --tune: every pair of these settings is decoded and scored against the
  // references.  Without --tune each holds one value, the one in `lm`.
  bool tune = false;
  std::string references_path;       // one reference text per input
  std::vector<double> lm_weights{LanguageModelSettings().lm_weight};
  std::vector<double> word_bonuses{LanguageModelSettings().word_bonus};
  std::vector<double> unknown_word_scores{LanguageModelSettings().unknown_word_score};
  std::vector<double> spelling_weights{LanguageModelSettings().spelling_weight};

  OutputFormat format = OutputFormat::kText;
  int nbest = 1;
  double frame_seconds = 0.0;        // 0: not given
  int jobs = 1;
  bool quiet = false;

  bool show_help = false;
  bool show_version = false;
};

// Parses argv.  Throws InputError with a one-line message for anything it
// cannot accept; a request for --help or --version needs nothing else.
Options parse_options(int argc, const char* const* argv);

// The --help text, with every default.
std::string help_text();

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_OPTIONS_H_
