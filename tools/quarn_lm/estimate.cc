// quarn-lm estimate: options with lmplz's names and meanings, the corpus
// read whole, the ARPA file written to a temporary file beside the output
// and renamed into place only when complete.
#include "quarn_lm/estimate.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "model_tools/model_file.h"
#include "lm_estimate/lm_estimate.h"

namespace quarn_lm {
namespace {

namespace est = quarn::lm_estimate;

struct Refusal {
  std::string message;
};

bool parse_count(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

bool parse_number(const std::string& text, float* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  float v = std::strtof(text.c_str(), &end);
  if (*end != '\0' || errno == ERANGE) return false;
  *out = v;
  return true;
}

// Reads a whole file ("-" or empty: standard input).
bool read_all(const std::string& path, std::string* out) {
  std::FILE* f = path.empty() ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
    out->reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) != 0) out->append(buf, got);
  const bool ok = !std::ferror(f);
  if (f != stdin) std::fclose(f);
  return ok;
}

struct Parsed {
  est::EstimateOptions options;
  std::string text_path, arpa_path, limit_vocab_path;
  bool binary = false;  // also (or only) a binary model at binary_path
  quarn::BinaryModelOptions binary_options;
  std::string binary_path;
};

bool parse_bits(const std::string& text, int* out) {
  uint64_t v;
  if (!parse_count(text, &v) || v > 255) return false;
  *out = static_cast<int>(v);
  return true;
}

// An option as given: its name and, for --name=value, the value.
struct Option {
  std::string name;
  std::string inline_value;
  bool has_inline = false;
};

Option split_option(const std::string& arg) {
  Option o{arg, "", false};
  if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
    o.inline_value = arg.substr(arg.find('=') + 1);
    o.name = arg.substr(0, arg.find('='));
    o.has_inline = true;
  }
  return o;
}

// --prune's thresholds: the inline value or the arguments after it up to
// the next option.
std::vector<uint64_t> prune_thresholds(const std::vector<std::string>& args, std::size_t& i,
                                       const Option& o) {
  std::vector<std::string> values;
  if (o.has_inline) values.push_back(o.inline_value);
  while (!o.has_inline && i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) {
    values.push_back(args[++i]);
  }
  if (values.empty()) throw Refusal{"--prune needs at least one threshold"};
  std::vector<uint64_t> thresholds;
  for (const std::string& v : values) {
    uint64_t c;
    if (!parse_count(v, &c)) throw Refusal{"Bad pruning threshold " + v};
    thresholds.push_back(c);
  }
  return thresholds;
}

// --discount_fallback with its optional discounts (the numbers after it).
void set_fallback(const std::vector<std::string>& args, std::size_t& i, const Option& o,
                  est::EstimateOptions* options) {
  std::vector<float> values;
  float d;
  if (o.has_inline) {
    if (!parse_number(o.inline_value, &d)) throw Refusal{"bad discount: " + o.inline_value};
    values.push_back(d);
  }
  while (!o.has_inline && i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0 &&
         parse_number(args[i + 1], &d)) {
    values.push_back(d);
    ++i;
  }
  if (values.size() > 3) throw Refusal{"Specify at most three fallback discounts: 1, 2, and 3+"};
  options->discount_fallback = true;
  // Given discounts for 1, 2, 3+; the last one given repeats.
  for (std::size_t j = 0; j < 3 && !values.empty(); ++j) {
    options->fallback[j] = values[std::min(j, values.size() - 1)];
  }
}

// --interpolate_unigrams with its optional truth value (1 when none).
bool interpolate_unigrams(const std::vector<std::string>& args, std::size_t& i, const Option& o) {
  std::string v = "1";
  if (o.has_inline) {
    v = o.inline_value;
  } else if (i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) {
    v = args[++i];
  }
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  throw Refusal{"--interpolate_unigrams takes 0 or 1, not " + v};
}

// The binary model's -q, -b and -a bits.
void set_bits(const std::string& name, const std::string& v, quarn::BinaryModelOptions* options) {
  int bits;
  if (!parse_bits(v, &bits)) throw Refusal{"bad number of bits: " + v};
  if (name == "-q") {
    options->prob_bits = bits;
  } else if (name == "-b") {
    options->backoff_bits = bits;
  } else {
    options->pointer_bits = bits;
    options->array_pointers = true;
  }
}

// The checks and defaults that need the whole command line.
void complete(bool have_order, Parsed* p) {
  if (!have_order) throw Refusal{"estimate needs the order: -o N"};
  if (p->binary && p->binary_path.empty()) throw Refusal{"--binary needs an output file"};
  if (p->binary_options.prob_bits != 0 || p->binary_options.backoff_bits != 0) {
    // Like build_binary: the bits not given default to 8.
    if (p->binary_options.prob_bits == 0) p->binary_options.prob_bits = 8;
    if (p->binary_options.backoff_bits == 0) p->binary_options.backoff_bits = 8;
  }
}

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  bool have_order = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Option o = split_option(args[i]);
    const std::string& a = o.name;
    auto take = [&]() -> std::string {
      if (o.has_inline) return o.inline_value;
      if (i + 1 == args.size()) throw Refusal{args[i] + " needs a value"};
      return args[++i];
    };
    if (a == "-o" || a == "--order") {
      uint64_t n;
      std::string v = take();
      if (!parse_count(v, &n) || n > 1000) throw Refusal{"bad order: " + v};
      p.options.order = static_cast<int>(n);
      have_order = true;
    } else if (a == "--prune") {
      p.options.prune = prune_thresholds(args, i, o);
    } else if (a == "--discount_fallback") {
      set_fallback(args, i, o, &p.options);
    } else if (a == "--interpolate_unigrams") {
      p.options.interpolate_unigrams = interpolate_unigrams(args, i, o);
    } else if (a == "--skip_symbols" && !o.has_inline) {
      p.options.skip_symbols = true;
    } else if (a == "--limit_vocab_file") {
      p.limit_vocab_path = take();
      p.options.limit_vocab = !p.limit_vocab_path.empty();
    } else if (a == "--text") {
      p.text_path = take();
    } else if (a == "--arpa") {
      p.arpa_path = take();
      if (p.arpa_path.empty()) throw Refusal{"--arpa needs a file name"};
    } else if (a == "--binary") {
      std::string type = take();
      if (type != "probing" && type != "trie") {
        throw Refusal{"--binary takes probing or trie, not " + type};
      }
      p.binary = true;
      p.binary_options.trie = type == "trie";
    } else if (p.binary && (a == "-q" || a == "-b" || a == "-a")) {
      set_bits(a, take(), &p.binary_options);
    } else if (p.binary && p.binary_path.empty() && !a.empty() && a[0] != '-') {
      p.binary_path = a;
    } else if (a == "-S" || a == "--memory" || a == "-T" || a == "--temp_prefix") {
      // lmplz's memory budget and temporary directory: accepted so that its
      // command lines work unchanged; the estimate here runs in memory.
      take();
    } else {
      throw Refusal{"unknown option " + args[i]};
    }
  }
  complete(have_order, &p);
  return p;
}

// Writes `model` to `path` through a temporary file beside it.
bool write_file(const est::Model& model, const std::string& path, std::string* error) {
  std::string temp = path + ".tmp-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    *error = "cannot create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  std::FILE* f = fdopen(fd, "wb");
  bool ok = f != nullptr && est::write_arpa(model, f);
  if (f != nullptr) {
    ok = std::fclose(f) == 0 && ok;
  } else {
    close(fd);
  }
  // mkstemp makes the file private; give it the usual permissions.
  if (ok) {
    mode_t mask = umask(0);
    umask(mask);
    ok = chmod(name.data(), 0666 & ~mask) == 0;
  }
  if (ok && std::rename(name.data(), path.c_str()) == 0) return true;
  *error = "cannot write " + path + ": " + std::strerror(errno);
  std::remove(name.data());
  return false;
}

// The binary model, built from the ARPA text exactly as build_binary builds
// it from lmplz's, through temporary files beside the outputs; the ARPA
// file too when asked for.  The exit status.
int write_binary(const est::Model& model, const Parsed& parsed) {
  std::string arpa_temp = parsed.binary_path + ".arpa-tmp";
  std::string error;
  if (!write_file(model, arpa_temp, &error)) {
    std::fprintf(stderr, "quarn-lm: %s\n", error.c_str());
    return 1;
  }
  std::string binary_temp = parsed.binary_path + ".tmp";
  try {
    quarn::build_binary_model(arpa_temp, binary_temp, parsed.binary_options, nullptr);
  } catch (const std::exception& e) {
    std::remove(arpa_temp.c_str());
    std::remove(binary_temp.c_str());
    std::fprintf(stderr, "quarn-lm: %s\n", e.what());
    return 1;
  }
  if (std::rename(binary_temp.c_str(), parsed.binary_path.c_str()) != 0) {
    std::fprintf(stderr, "quarn-lm: cannot write %s: %s\n", parsed.binary_path.c_str(),
                 std::strerror(errno));
    std::remove(arpa_temp.c_str());
    std::remove(binary_temp.c_str());
    return 1;
  }
  if (parsed.arpa_path.empty()) {
    std::remove(arpa_temp.c_str());
    return 0;
  }
  if (std::rename(arpa_temp.c_str(), parsed.arpa_path.c_str()) != 0) {
    std::fprintf(stderr, "quarn-lm: cannot write %s: %s\n", parsed.arpa_path.c_str(),
                 std::strerror(errno));
    std::remove(arpa_temp.c_str());
    return 1;
  }
  return 0;
}

// The ARPA text to `arpa_path` (empty: standard output).  The exit status.
int write_arpa_output(const est::Model& model, const std::string& arpa_path) {
  if (arpa_path.empty()) {
    if (!est::write_arpa(model, stdout)) {
      std::fprintf(stderr, "quarn-lm: cannot write standard output: %s\n", std::strerror(errno));
      return 1;
    }
    return 0;
  }
  std::string error;
  if (!write_file(model, arpa_path, &error)) {
    std::fprintf(stderr, "quarn-lm: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// The command line parsed and checked, and the vocabulary limit read; 0,
// or the exit status of a refusal (reported).
int parse_checked(const std::vector<std::string>& args, const char* usage, Parsed* parsed) {
  try {
    *parsed = parse(args);
    est::check_options(parsed->options);
  } catch (const Refusal& r) {
    std::fprintf(stderr, "quarn-lm: %s\n%s", r.message.c_str(), usage);
    return 2;
  } catch (const est::EstimateError& e) {
    std::fprintf(stderr, "quarn-lm: %s\n", e.what());
    return 2;
  }
  if (parsed->options.limit_vocab &&
      !read_all(parsed->limit_vocab_path, &parsed->options.limit_vocab_text)) {
    std::fprintf(stderr, "quarn-lm: cannot read %s: %s\n", parsed->limit_vocab_path.c_str(),
                 std::strerror(errno));
    return 2;
  }
  return 0;
}

// The model estimated from `text`; 0, or the exit status of a failure
// (reported).
int estimate_model(const std::string& text, const est::EstimateOptions& options,
                   est::Model* model) {
  try {
    *model = est::estimate(text, options);
  } catch (const est::EstimateError& e) {
    std::fprintf(stderr, "quarn-lm: %s\n", e.what());
    return 2;
  } catch (const std::bad_alloc&) {
    // The estimate is made in memory; nothing has been written yet.
    std::fprintf(stderr,
                 "quarn-lm: not enough memory to estimate from this corpus (the estimate "
                 "is made in memory: the corpus text plus about 100 bytes per distinct "
                 "n-gram)\n");
    return 1;
  }
  return 0;
}

}  // namespace

int estimate_command(const std::vector<std::string>& args, const char* usage) {
  Parsed parsed;
  if (const int status = parse_checked(args, usage, &parsed)) return status;
  std::string text;
  if (!read_all(parsed.text_path, &text)) {
    std::fprintf(stderr, "quarn-lm: cannot read %s: %s\n",
                 parsed.text_path.empty() ? "standard input" : parsed.text_path.c_str(),
                 std::strerror(errno));
    return 2;
  }
  est::Model model;
  if (const int status = estimate_model(text, parsed.options, &model)) return status;
  for (const std::string& w : model.warnings) std::fprintf(stderr, "quarn-lm: warning: %s\n", w.c_str());
  if (parsed.binary) return write_binary(model, parsed);
  return write_arpa_output(model, parsed.arpa_path);
}

}  // namespace quarn_lm
