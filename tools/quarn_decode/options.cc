/*
 * Turns the command line into an Options value and produces the --help text, both from a single
 * table built by option_table. Each table entry holds an option's long name, its alias, a value
 * placeholder, help text and an apply function that parses the value into Options. parse_options
 * walks argv, looks up each option, takes its value inline or from the next argument and calls
 * apply, then adjusts a default and calls check_complete, which refuses combinations that cannot
 * run. help_text renders the same table with its defaults taken from a default-constructed
 * Options, so the help text and the parser always cover the same options.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

#include "input_error.h"

namespace quarn_tool {
namespace {

struct OptionEntry {
  // Either this or alias matches an argument, in find_option.
  const char* name;        // long form, e.g. "--beam-width"
  const char* alias;       // short form or nullptr
  // Whether the option takes a value: a non-null value_name makes parse_options read one, and a
  // null one rejects "--name=value".
  const char* value_name;  // nullptr for a flag
  std::string help;        // may span lines
  // Called with the Options being built and the value text, which is empty for a flag. It throws
  // InputError when the value is invalid.
  std::function<void(Options&, const std::string&)> apply;
};

struct Section {
  const char* title;
  std::vector<OptionEntry> options;
};

std::string number_text(double value) {
  char buffer[32];
  // std::to_chars without a precision writes the shortest text that reads back as the same double,
  // so defaults in the help appear as typed, for example 0.5 instead of 0.500000.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

std::string number_text_rounded(double value) {
  char buffer[40];
  // Twelve significant digits, which hides the last-bit error of grid arithmetic. This text is
  // what parse_grid reads back as the grid value.
  std::snprintf(buffer, sizeof buffer, "%.12g", value);
  return buffer;
}

int parse_int(const std::string& option, const std::string& value, int minimum) {
  int parsed = 0;
  const char* end = value.data() + value.size();
  // from_chars accepts no leading whitespace or '+'. A value outside int's range sets ec, and
  // trailing text such as "12x" leaves ptr short of end. All three are reported as "not a whole
  // number".
  const auto r = std::from_chars(value.data(), end, parsed);
  if (value.empty() || r.ec != std::errc() || r.ptr != end) {
    throw InputError(option + ": '" + value + "' is not a whole number");
  }
  if (parsed < minimum) {
    throw InputError(option + " must be at least " + std::to_string(minimum));
  }
  return parsed;
}

double parse_number(const std::string& option, const std::string& value, bool allow_infinite) {
  char* end = nullptr;
  // strtod accepts leading whitespace, "inf" and exponents. A value that overflows comes back as
  // infinity and is then caught by the finiteness check when infinity is not allowed.
  const double parsed = std::strtod(value.c_str(), &end);
  // NaN is always refused, because it would make every comparison against a threshold false.
  if (value.empty() || end != value.c_str() + value.size() || std::isnan(parsed)) {
    throw InputError(option + ": '" + value + "' is not a number");
  }
  if (!allow_infinite && std::isinf(parsed)) {
    throw InputError(option + ": '" + value + "' must be finite");
  }
  return parsed;
}

// The library's value of a --model-words form: a strip form and/or
// lower-case, joined by '+'.
int parse_model_words(const std::string& value) {
  int form = QUARN_MODEL_WORDS_AS_SPELLED;
  bool strip_given = false;
  bool lower_given = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = value.find('+', start);
    const std::string part = value.substr(start, plus == std::string::npos ? std::string::npos
                                                                           : plus - start);
    // Each kind may appear once. A second "lower-case", or a second strip form, fails both
    // branches and ends in the throw, and so does an empty part from a stray '+'.
    if (part == "lower-case" && !lower_given) {
      lower_given = true;
      form |= QUARN_MODEL_WORDS_LOWER_CASE;
    } else if (!strip_given && (part == "as-spelled" || part == "strip-trailing" ||
                                part == "strip-both-ends")) {
      strip_given = true;
      if (part == "strip-trailing") form |= QUARN_MODEL_WORDS_STRIP_TRAILING;
      if (part == "strip-both-ends") form |= QUARN_MODEL_WORDS_STRIP_BOTH_ENDS;
    } else {
      throw InputError("--model-words: '" + value +
                       "' is not a form: use as-spelled, strip-trailing or strip-both-ends, "
                       "optionally with +lower-case");
    }
    // For example, "strip-trailing+lower-case" returns the as-spelled base with both the
    // strip-trailing and lower-case bits set.
    if (plus == std::string::npos) return form;
    start = plus + 1;
  }
}

// Settings tried by --tune: a number, or START:STOP:STEP with STOP
// included (up to rounding).
std::vector<double> parse_grid(const std::string& option, const std::string& value) {
  const std::size_t first = value.find(':');
  // A single number becomes a grid of one value, which is also what every option using a grid
  // takes without --tune.
  if (first == std::string::npos) return {parse_number(option, value, false)};
  const std::size_t second = value.find(':', first + 1);
  if (second == std::string::npos || value.find(':', second + 1) != std::string::npos) {
    throw InputError(option + ": '" + value + "' is neither a number nor START:STOP:STEP");
  }
  const double start = parse_number(option, value.substr(0, first), false);
  const double stop = parse_number(option, value.substr(first + 1, second - first - 1), false);
  const double step = parse_number(option, value.substr(second + 1), false);
  // Written as !(step > 0) so that it catches 0 as well as negative steps. parse_number has
  // already refused NaN.
  if (!(step > 0)) throw InputError(option + ": the STEP of '" + value + "' must be positive");
  if (stop < start) throw InputError(option + ": STOP is below START in '" + value + "'");
  // A step of a hair would make a grid no run could finish.
  constexpr double kMaxGridValues = 1000;
  const double span = (stop - start) / step;
  // Checked on the unrounded span, so for example 0:1000:1 (1001 values) is refused.
  if (span + 1 > kMaxGridValues) {
    throw InputError(option + ": '" + value + "' makes more than 1000 settings");
  }
  // The 1e-9 keeps STOP in the grid when division falls just short of a whole number. For
  // 0.2:0.5:0.1, span is 2.9999999999999996, floor gives 3, and count is 4.
  const int count = static_cast<int>(std::floor(span + 1e-9)) + 1;
  std::vector<double> grid;
  for (int i = 0; i < count; ++i) {
    // Rounded to 12 significant decimals, so that 0.2 + 3 x 0.1 reads 0.5.
    const double v = start + i * step;
    // This rounding is also what turns 0.30000000000000004 into 0.3.
    grid.push_back(std::stod(number_text_rounded(v)));
  }
  return grid;
}

std::vector<Section> option_table() {
  // The defaults shown in the help text come from this default-constructed Options, so they follow
  // any change to those defaults.
  const Options d;  // the defaults shown in --help
  return {
      {"Input",
       {
           {"--labels", nullptr, "FILE",
            "labels, one per line in column order (required). An empty line "
            "is the blank, a line holding one space is the space label; a "
            "newline at the end of the file adds no label; a '\\r' before a "
            "newline is ignored.",
            [](Options& o, const std::string& v) { o.labels_path = v; }},
           {"--manifest", nullptr, "FILE",
            "decode the matrices listed in FILE, one path per line (relative "
            "paths are taken from FILE's directory; '-' reads standard input)",
            [](Options& o, const std::string& v) { o.manifest_path = v; }},
           {"--columns", nullptr, "C",
            "columns per frame of raw float32 input (not needed for .npy)",
            [](Options& o, const std::string& v) {
              // --columns and --frames must be at least 1. The value 0 in RawShape is kept for
              // "not given".
              o.raw_shape.columns = parse_int("--columns", v, 1);
            }},
           {"--frames", nullptr, "N",
            "frames of raw float32 input (default: as many as the file holds)",
            [](Options& o, const std::string& v) {
              o.raw_shape.frames = parse_int("--frames", v, 1);
            }},
           {"--prepare", nullptr, nullptr,
            "turn raw scores into log-probabilities (log-softmax) first",
            [](Options& o, const std::string&) { o.prepare = true; }},
           {"--lowercase-labels", nullptr, nullptr,
            "fold the label texts to lower case, for a lower-case language model "
            "or hotwords with a cased network; labels that become equal (a cased "
            "network's 'A' and 'a') are merged into one column holding the sum "
            "of their probabilities",
            [](Options& o, const std::string&) { o.lowercase_labels = true; }},
           {"--blank", nullptr, "INDEX",
            "column INDEX (counted from 0) is the CTC blank, whatever its label; "
            "no other label becomes a blank by its name ('<pad>', '[PAD]' and "
            "'_' stay ordinary labels) and no blank column is added (default: "
            "the empty line, else a padding label, else '_', else one added "
            "after the last column)",
            [](Options& o, const std::string& v) { o.blank = parse_int("--blank", v, 0); }},
       }},
      {"Search",
       {
           {"--beam-width", nullptr, "N",
            "beams kept after each frame (default " + std::to_string(d.search.beam_width) + ")",
            [](Options& o, const std::string& v) {
              o.search.beam_width = parse_int("--beam-width", v, 1);
            }},
           {"--beam-threshold", nullptr, "X",
            "drop beams scoring below the best + X (default " +
                number_text(d.search.beam_threshold) + "; -inf keeps all)",
            [](Options& o, const std::string& v) {
              o.search.beam_threshold = parse_number("--beam-threshold", v, true);
              // 0 is allowed and -inf keeps every beam, but a positive value is refused here,
              // while the option is applied.
              if (o.search.beam_threshold > 0) {
                throw InputError("--beam-threshold " + v +
                                 ": must be 0 or below: beams scoring below the best + X "
                                 "are dropped, so a positive X would drop every beam, "
                                 "the best one too");
              }
            }},
           {"--token-threshold", nullptr, "X",
            "try a label on a frame when its log-probability is at least X; "
            "the frame's best label is always tried (default " +
                number_text(d.search.token_threshold) + "; -inf, every label, with "
                "--closed-vocabulary)",
            [](Options& o, const std::string& v) {
              // The closed-vocabulary default of -inf is applied in parse_options only when this
              // option was never seen, so an explicit value always wins.
              o.search.token_threshold = parse_number("--token-threshold", v, true);
            }},
           {"--prune-history", nullptr, nullptr,
            "keep only the best beam among those with the same recent words "
            "(default off)",
            [](Options& o, const std::string&) { o.search.prune_history = true; }},
           {"--hotword", nullptr, "PHRASE",
            "boost the words of PHRASE; repeatable",
            [](Options& o, const std::string& v) { o.search.hotwords.push_back(v); }},
           {"--hotwords-file", nullptr, "FILE",
            "boost the words of every line of FILE; a line \"PHRASE<TAB>WEIGHT\" "
            "gives its words their own weight (negative: pushed down once spelled "
            "whole), other lines take --hotword-weight",
            [](Options& o, const std::string& v) { o.hotwords_path = v; }},
           {"--hotword-weight", nullptr, "X",
            "boost of a whole hotword (default " + number_text(d.search.hotword_weight) + ")",
            [](Options& o, const std::string& v) {
              o.search.hotword_weight = parse_number("--hotword-weight", v, false);
            }},
           {"--chunk-frames", nullptr, "N",
            "decode each input as a live source would: push its frames to a "
            "stream N at a time (the result is the same as decoding the whole "
            "matrix at once)",
            [](Options& o, const std::string& v) {
              // This sets a non-zero chunk_frames, which check_complete uses as the sign that
              // --chunk-frames was given, for --partial and --tune.
              o.chunk_frames = parse_int("--chunk-frames", v, 1);
            }},
           {"--partial", nullptr, nullptr,
            "with --chunk-frames and --format json: before each input's record, "
            "one record per chunk with the best transcription so far (\"partial\": "
            "true, \"frames\" pushed so far, \"nbest\" holding that one best)",
            [](Options& o, const std::string&) { o.partial = true; }},
       }},
      {"Endpoints",
       {
           {"--endpoint", nullptr, nullptr,
            "treat each input as a live stream that holds many utterances: the "
            "library ends an utterance at a pause or at the maximum length, and "
            "one JSON line is printed per utterance as it ends (text, words with "
            "frames and seconds from the input's start, confidences).  With "
            "--chunk-frames N the rows are pushed N at a time; the input \"-\" is "
            "raw float32 rows of --columns C read from standard input as they "
            "come, so a recogniser can pipe into it",
            [](Options& o, const std::string&) { o.endpoint = true; }},
           {"--trailing-silence", nullptr, "S",
            "with --endpoint: seconds of non-speech that end an utterance once "
            "something was decoded (default " + number_text(d.endpoint_rules.trailing_silence) + ")",
            [](Options& o, const std::string& v) {
              o.endpoint_rules.trailing_silence = parse_number("--trailing-silence", v, false);
            }},
           {"--silence-without-text", nullptr, "S",
            "with --endpoint: seconds of non-speech with nothing decoded after which "
            "the stream starts afresh without output (default " +
                number_text(d.endpoint_rules.silence_without_text) + ")",
            [](Options& o, const std::string& v) {
              o.endpoint_rules.silence_without_text =
                  parse_number("--silence-without-text", v, false);
            }},
           {"--max-length", nullptr, "S",
            "with --endpoint: the longest utterance in seconds, cut where the best "
            "transcription is between words (default " +
                number_text(d.endpoint_rules.max_length) + ")",
            [](Options& o, const std::string& v) {
              o.endpoint_rules.max_length = parse_number("--max-length", v, false);
            }},
           {"--non-speech-threshold", nullptr, "P",
            "with --endpoint: a frame is non-speech when the probability of the blank "
            "(and word delimiter) is at least P (default " +
                number_text(d.endpoint_rules.non_speech_threshold) + ")",
            [](Options& o, const std::string& v) {
              o.endpoint_rules.non_speech_threshold =
                  parse_number("--non-speech-threshold", v, false);
            }},
           {"--delimiter-is-speech", nullptr, nullptr,
            "with --endpoint: count only the blank as non-speech, not the word delimiter",
            [](Options& o, const std::string&) { o.endpoint_rules.delimiter_non_speech = false; }},
           {"--context-words", nullptr, "N",
            "with --endpoint and --lm: each utterance after the first starts the model "
            "after the last N words of the one before (default " +
                std::to_string(d.endpoint_rules.context_words) + ": none)",
            [](Options& o, const std::string& v) {
              o.endpoint_rules.context_words = parse_int("--context-words", v, 0);
            }},
       }},
      {"Language model",
       {
           {"--lm", nullptr, "FILE",
            "n-gram model: ARPA text (plain or gzip) or KenLM binary",
            [](Options& o, const std::string& v) { o.lm.path = v; }},
           {"--words-file", nullptr, "FILE",
            "only the words listed in FILE (one per line) count as known",
            [](Options& o, const std::string& v) {
              o.words_path = v;
            }},
           {"--lm-weight", nullptr, "X",
            "weight of the model's score (default " + number_text(d.lm.lm_weight) +
                "); with --tune also a grid START:STOP:STEP",
            [](Options& o, const std::string& v) {
              // Keeps the whole grid for --tune and puts the first value in the model settings, so
              // one value behaves as a plain setting. check_complete refuses a grid of more than
              // one value without --tune.
              o.lm_weights = parse_grid("--lm-weight", v);
              o.lm.lm_weight = o.lm_weights.front();
            }},
           {"--word-bonus", nullptr, "X",
            "added for every word (default " + number_text(d.lm.word_bonus) +
                "); with --tune also a grid START:STOP:STEP",
            [](Options& o, const std::string& v) {
              o.word_bonuses = parse_grid("--word-bonus", v);
              o.lm.word_bonus = o.word_bonuses.front();
            }},
           {"--unknown-word-score", nullptr, "X",
            "added (log10) for a word the model does not know, and the penalty "
            "of a partly spelled word no known word begins with (default " +
                number_text(d.lm.unknown_word_score) + "); with --tune also a grid "
                "START:STOP:STEP",
            [](Options& o, const std::string& v) {
              o.unknown_word_scores = parse_grid("--unknown-word-score", v);
              o.lm.unknown_word_score = o.unknown_word_scores.front();
            }},
           {"--spelling-weight", nullptr, "X",
            "score a word the model does not know also by X times the log10 "
            "probability of its spelling (character 5-grams of the model's "
            "words), and charge a partly spelled word by its spelling so far; "
            "0 scores unknown words flat (default " +
                number_text(d.lm.spelling_weight) + "); with --tune also a grid "
                "START:STOP:STEP",
            [](Options& o, const std::string& v) {
              o.spelling_weights = parse_grid("--spelling-weight", v);
              o.lm.spelling_weight = o.spelling_weights.front();
              // Recorded as well as the value, because lm_option_given cannot tell an explicit
              // --spelling-weight equal to the default from no option at all.
              o.spelling_weight_given = true;
            }},
           {"--spelling-text", nullptr, "FILE",
            "also estimate the spelling model from the words of FILE (UTF-8 "
            "text like the output that the model never saw, in the output's "
            "case), each as often as it occurs (default: the model's words "
            "alone)",
            [](Options& o, const std::string& v) { o.lm.spelling_text = v; }},
           {"--no-sentence-boundaries", nullptr, nullptr,
            "score utterances without <s> and </s> (default: with them)",
            [](Options& o, const std::string&) {
              o.lm.sentence_boundaries = false;
            }},
           {"--closed-vocabulary", nullptr, nullptr,
            "output only the words of --words-file, or without it the words of "
            "the --lm model (the hotwords count as listed); a word being spelled "
            "that begins no such word drops its hypothesis. Needs --words-file "
            "or --lm",
            [](Options& o, const std::string&) { o.lm.closed_vocabulary = true; }},
           {"--lm-read-whole", nullptr, nullptr,
            "read a KenLM binary model whole into memory at the start instead "
            "of mapping it (no page faults while decoding); ARPA models are "
            "read whole anyway",
            [](Options& o, const std::string&) { o.lm.read_whole = true; }},
           {"--model-words", nullptr, "FORM",
            "how a word is looked up in the model, the word list and the "
            "hotwords: as-spelled, strip-trailing (punctuation and "
            "symbols at its end left out: \"brain.\" is \"brain\"; the "
            "default), strip-both-ends (also at its start), each optionally with "
            "+lower-case, or lower-case alone; the output keeps every "
            "character, and a word of punctuation only gets no model score. "
            "The model defaults are the front end's, not the library's: "
            "--lm-weight 0.5 --word-bonus 1.5 --unknown-word-score -10 "
            "--spelling-weight 0 --model-words as-spelled decodes as before",
            [](Options& o, const std::string& v) {
              o.lm.model_words = parse_model_words(v);
              // Recorded for the same reason as spelling_weight_given: lm_option_given reports the
              // option even when the form given equals the default.
              o.model_words_given = true;
            }},
       }},
      {"Output",
       {
           {"--format", nullptr, "text|json|tsv",
            "text: one line per input, its best transcription (an empty line "
            "when it failed); json: one JSON object per input with the n-best "
            "texts, log_prob, score and word frames; tsv: a header line, then "
            "file, text and score per input, tab-separated (default text)",
            [](Options& o, const std::string& v) {
              if (v == "text") {
                o.format = OutputFormat::kText;
              } else if (v == "json") {
                o.format = OutputFormat::kJson;
              } else if (v == "tsv") {
                o.format = OutputFormat::kTsv;
              } else {
                // The format names are matched exactly and are case-sensitive.
                throw InputError("--format: '" + v + "' is none of text, json and tsv");
              }
            }},
           {"--nbest", nullptr, "N",
            "transcriptions per input in JSON output (default " + std::to_string(d.nbest) +
                ")",
            [](Options& o, const std::string& v) { o.nbest = parse_int("--nbest", v, 1); }},
           {"--frame-seconds", nullptr, "S",
            "duration of one frame; adds word times in seconds to JSON output "
            "and the real-time factor to the summary",
            [](Options& o, const std::string& v) {
              o.frame_seconds = parse_number("--frame-seconds", v, false);
              // Checked after parsing, so that 0 and negative durations are refused with their own
              // message. parse_number has already refused infinity.
              if (o.frame_seconds <= 0) throw InputError("--frame-seconds must be positive");
            }},
           {"--word-confidence", nullptr, nullptr,
            "give every word a confidence in [0, 1], an estimate of the "
            "probability that it is right: \"confidence\" in each JSON word, "
            "a fourth TSV column \"word_confidences\" (the best "
            "transcription's, space-separated, one per word); needs --format "
            "json or tsv",
            [](Options& o, const std::string&) { o.search.word_confidence = true; }},
           {"--label-times", nullptr, nullptr,
            "with --format json, list every emitted label of each "
            "transcription in \"labels\": its score column, the frame where it "
            "was emitted and the last frame of its run",
            [](Options& o, const std::string&) { o.search.label_times = true; }},
       }},
      {"Tuning",
       {
           {"--tune", nullptr, nullptr,
            "decode the inputs once per setting of the --lm-weight and "
            "--word-bonus grids and print each setting's word and character "
            "error rates against --references, then the best setting. The model "
            "is loaded once and every setting's decoder shares it; --jobs runs "
            "settings side by side",
            [](Options& o, const std::string&) { o.tune = true; }},
           {"--references", nullptr, "FILE",
            "what was said, one line per input in input order (command-line "
            "files first, then the manifest's)",
            [](Options& o, const std::string& v) { o.references_path = v; }},
       }},
      {"Running",
       {
           {"--jobs", "-j", "N",
            "decode on N threads sharing one decoder (default " + std::to_string(d.jobs) +
                ")",
            [](Options& o, const std::string& v) { o.jobs = parse_int("--jobs", v, 1); }},
           {"--quiet", "-q", nullptr,
            "no progress bar and no summary line (errors are still reported)",
            [](Options& o, const std::string&) { o.quiet = true; }},
           {"--help", "-h", nullptr, "show this help",
            [](Options& o, const std::string&) { o.show_help = true; }},
           {"--version", nullptr, nullptr, "show the tool's and the library's version",
            [](Options& o, const std::string&) { o.show_version = true; }},
       }},
  };
}

const OptionEntry* find_option(const std::vector<Section>& table, const std::string& name) {
  for (const Section& section : table) {
    for (const OptionEntry& entry : section.options) {
      // A linear search over every section. Entries with no alias skip the alias comparison.
      // Returns the first entry whose long name or alias matches.
      if (name == entry.name || (entry.alias && name == entry.alias)) return &entry;
    }
  }
  return nullptr;
}

// The first language model option that differs from its default, or null.
const char* lm_option_given(const Options& o) {
  // Each setting is compared with a fresh default, so a model option given with exactly its
  // default value is not reported.
  const Options d;
  // A closed vocabulary may rest on the word list alone.
  if (!o.words_path.empty() && !o.lm.closed_vocabulary) return "--words-file";
  if (o.lm.lm_weight != d.lm.lm_weight) return "--lm-weight";
  if (o.lm.word_bonus != d.lm.word_bonus) return "--word-bonus";
  if (o.lm.unknown_word_score != d.lm.unknown_word_score) return "--unknown-word-score";
  if (o.lm.sentence_boundaries != d.lm.sentence_boundaries) return "--no-sentence-boundaries";
  if (o.lm.read_whole) return "--lm-read-whole";
  if (o.model_words_given) return "--model-words";
  if (o.spelling_weight_given) return "--spelling-weight";
  if (!o.lm.spelling_text.empty()) return "--spelling-text";
  return nullptr;
}

// The checks run in the order written, so when several things are wrong only the first one is
// reported.
void check_complete(const Options& o) {
  if (o.labels_path.empty()) {
    throw InputError("missing --labels FILE (one label per line; see --help)");
  }
  if (o.inputs.empty() && o.manifest_path.empty()) {
    throw InputError("nothing to decode: give matrix files or --manifest FILE (see --help)");
  }
  if (o.tune) {
    if (o.lm.path.empty()) throw InputError("--tune needs --lm FILE (the model to tune for)");
    if (o.references_path.empty()) {
      throw InputError("--tune needs --references FILE (one reference text per input)");
    }
    // --tune compares only the best transcription against the references, so more than one result
    // per input is refused.
    if (o.nbest > 1) throw InputError("--tune scores the best transcription: drop --nbest");
  } else {
    if (!o.references_path.empty()) throw InputError("--references needs --tune");
    // These grid checks rely on each grid option storing its values in a vector. Without --tune, a
    // grid of more than one value is refused even though its first value has already been put into
    // the model settings.
    if (o.lm_weights.size() > 1) throw InputError("a --lm-weight grid needs --tune");
    if (o.word_bonuses.size() > 1) throw InputError("a --word-bonus grid needs --tune");
    if (o.unknown_word_scores.size() > 1)
      throw InputError("a --unknown-word-score grid needs --tune");
    if (o.spelling_weights.size() > 1) throw InputError("a --spelling-weight grid needs --tune");
  }
  if (o.partial) {
    if (o.chunk_frames == 0) throw InputError("--partial needs --chunk-frames N");
    // With --endpoint, partial results are allowed without --format json.
    if (o.format != OutputFormat::kJson && !o.endpoint)
      throw InputError("--partial needs --format json");
  }
  if (o.endpoint) {
    if (o.tune) throw InputError("--endpoint cannot be combined with --tune");
    if (o.jobs > 1) throw InputError("--endpoint decodes its inputs in order: drop --jobs");
    if (o.nbest > 1) throw InputError("--endpoint prints the best transcription: drop --nbest");
    for (const std::string& input : o.inputs) {
      // Standard input carries no header and has no file size to divide, so the row width has to
      // be given.
      if (input == "-" && o.raw_shape.columns == 0)
        throw InputError("the input - (raw float32 rows from standard input) needs --columns C");
    }
  }
  if (o.tune && o.chunk_frames > 0) {
    throw InputError("--tune decodes whole matrices: drop --chunk-frames");
  }
  if (o.search.word_confidence && o.format == OutputFormat::kText) {
    throw InputError("--word-confidence needs --format json or tsv (plain text has no room)");
  }
  if (o.search.label_times && o.format != OutputFormat::kJson) {
    throw InputError("--label-times needs --format json");
  }
  if (o.tune && (o.search.word_confidence || o.search.label_times)) {
    throw InputError("--tune prints error rates: drop --word-confidence and --label-times");
  }
  if (o.nbest > 1 && o.format != OutputFormat::kJson) {
    throw InputError("--nbest needs --format json (plain text shows the best transcription)");
  }
  if (o.lm.closed_vocabulary && o.lm.path.empty() && o.words_path.empty()) {
    throw InputError("--closed-vocabulary needs --words-file FILE or --lm FILE (the words to keep)");
  }
  // Model options without a model would be silently ignored.
  if (o.lm.path.empty() && lm_option_given(o)) {
    throw InputError(std::string(lm_option_given(o)) + " needs --lm FILE");
  }
}

// `text` broken at spaces into lines that end before `width`, every line
// after the first indented to `indent`.
std::string wrapped(const std::string& text, std::size_t indent, std::size_t width) {
  std::string out;
  // Starts at indent, because the caller has already written that many columns before the first
  // word.
  std::size_t column = indent;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::size_t length = end - start;
    // The comparison is >=, so a line ends before reaching width. With indent 28 and width 80, a
    // word is put on a new line when its end would reach column 80. The first word on a line is
    // always placed, however long it is.
    if (column > indent && column + 1 + length >= width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out.push_back(' ');
      ++column;
    }
    out.append(text, start, length);
    column += length;
    // end + 1 steps past the space. When end is text.size(), start passes the end and the loop
    // stops.
    start = end + 1;
  }
  return out;
}

}  // namespace

Options parse_options(int argc, const char* const* argv) {
  const std::vector<Section> table = option_table();
  Options options;
  bool options_ended = false;
  bool token_threshold_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An empty argument, anything not starting with '-', the lone "-" (standard input) and
    // everything after "--" are taken as inputs, in the order given.
    if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
      options.inputs.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string value;
    bool has_inline_value = false;
    const std::size_t eq = arg.find('=');
    // Only long options accept "=value". A short form such as "-j=4" is not split, so it is looked
    // up whole and reported as unknown.
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_inline_value = true;
    }
    const OptionEntry* entry = find_option(table, arg);
    if (!entry) throw InputError("unknown option '" + arg + "' (see --help)");
    // Recorded by name so that the closed-vocabulary default below does not override a value the
    // user gave.
    if (std::string(entry->name) == "--token-threshold") token_threshold_given = true;
    if (entry->value_name) {
      if (!has_inline_value) {
        if (i + 1 >= argc) {
          throw InputError(std::string(entry->name) + " needs a value (" + entry->value_name + ")");
        }
        // The next argument is taken as the value even if it starts with '-', so "--beam-threshold
        // -5" works.
        value = argv[++i];
      }
    } else if (has_inline_value) {
      throw InputError(std::string(entry->name) + " takes no value");
    }
    // A repeated option is applied again, and scalar settings keep the last value. --hotword
    // appends, so each repetition adds a phrase.
    entry->apply(options, value);
  }
  // A closed vocabulary tries every label by default: where the
  // recogniser misreads, the listed word's letter is often below the
  // default threshold, and a closed search builds only the labels that
  // continue a listed word anyway.
  if (options.lm.closed_vocabulary && !token_threshold_given)
    options.search.token_threshold = -std::numeric_limits<double>::infinity();
  // --help and --version skip the completeness checks, so they work without --labels or inputs.
  // The options are still parsed first, so an unknown option fails even alongside --help.
  if (!options.show_help && !options.show_version) check_complete(options);
  return options;
}

std::string help_text() {
  std::string text =
      "Usage: quarn-decode --labels FILE [options] MATRIX...\n"
      "       quarn-decode --labels FILE [options] --manifest LIST\n"
      "\n"
      "Decodes the output of a CTC-trained network (one row per frame, one column\n"
      "per label, log-probabilities) into text by prefix beam search.\n"
      "A MATRIX ending in .npy is a NumPy array (2-D float32 or float64, C order);\n"
      "any other file is raw little-endian float32, shaped by --columns/--frames.\n"
      "A matrix holding NaN or +inf is refused, naming the frame and column (-inf\n"
      "is probability 0 and fine).  Warnings about labels that do not fit the\n"
      "model or the hotwords go to standard error and never stop a run.\n";
  constexpr std::size_t kHelpColumn = 28;
  constexpr std::size_t kLineWidth = 80;
  for (const Section& section : option_table()) {
    text += "\n";
    text += section.title;
    text += ":\n";
    for (const OptionEntry& entry : section.options) {
      std::string head = "  ";
      if (entry.alias) head += std::string(entry.alias) + ", ";
      head += entry.name;
      if (entry.value_name) head += std::string(" ") + entry.value_name;
      // Pads the option's head with at least two spaces, out to column 28. For example, "
      // --non-speech-threshold P" is 26 characters and becomes exactly 28, so its help starts on
      // the same line.
      head.resize(std::max(head.size() + 2, kHelpColumn), ' ');
      // A head longer than 28 columns puts its help on the next line at column 28, which is the
      // indent wrapped() expects.
      if (head.size() > kHelpColumn) head += "\n" + std::string(kHelpColumn, ' ');
      text += head;
      text += wrapped(entry.help, kHelpColumn, kLineWidth);
      text += "\n";
    }
  }
  text +=
      "\n"
      "Exit status: 0 when every input decoded, 1 when some input failed (the\n"
      "others are still decoded; with --tune nothing is tuned), 2 for a usage,\n"
      "label or model error.\n";
  return text;
}

}  // namespace quarn_tool
