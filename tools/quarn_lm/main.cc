// quarn-lm: n-gram model files from the command line.
//   quarn-lm build [probing|trie] [-q BITS] [-b BITS] [-a BITS] MODEL.arpa[.gz] OUT
//   quarn-lm query [--eager] MODEL < sentences
//   quarn-lm info MODEL
//   quarn-lm estimate -o N [options]   (lmplz's options; see estimate.cc)
// It links the model-file tooling and estimation libraries (over the
// internal archive): it is the library's own tool and needs functions the C
// interface does not export.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "model_tools/model_file.h"
#include "quarn_lm/estimate.h"

namespace {

// The usage text is shared with estimate_command, which gets it as its usage argument; it is
// printed after an error reason, or alone for -h and --help.
const char kUsage[] =
    "usage: quarn-lm build [probing|trie] [-q BITS] [-b BITS] [-a BITS] MODEL.arpa[.gz] OUT\n"
    "       quarn-lm query [--eager] MODEL   (sentences on standard input)\n"
    "       quarn-lm info MODEL\n"
    "       quarn-lm estimate -o N [--prune C1 C2 ...] [--discount_fallback [D1 [D2 [D3]]]]\n"
    "                [--interpolate_unigrams 0|1] [--skip_symbols] [--limit_vocab_file FILE]\n"
    "                [--text FILE] [--arpa FILE] [--binary probing|trie [-q B] [-b B] [-a B] OUT]\n"
    "                (text on standard input; ARPA on standard output unless --arpa\n"
    "                or --binary is given)\n";

// Returns 2, the refused status, so callers can return this call directly.
int usage(const std::string& why) {
  std::fprintf(stderr, "quarn-lm: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Accepts only a whole decimal string from 0 to 255: "8x" fails because end stops at 'x', and an
// empty string fails because end stays at text.
bool parse_bits(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 255) return false;
  *out = static_cast<int>(v);
  return true;
}

int build(const std::vector<std::string>& args) {
  quarn::BinaryModelOptions options;
  std::vector<std::string> files;
  bool quantize = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Each bit option takes the next argument as its value. Only -q and -b switch on quantization;
    // -a instead turns on array pointers.
    if (a == "-q" || a == "-b" || a == "-a") {
      if (i + 1 == args.size()) return usage(a + " needs a number of bits");
      int bits;
      if (!parse_bits(args[++i].c_str(), &bits)) return usage("bad number of bits: " + args[i]);
      if (a == "-q") {
        options.prob_bits = bits;
        quantize = true;
      } else if (a == "-b") {
        options.backoff_bits = bits;
        quantize = true;
      } else {
        options.pointer_bits = bits;
        options.array_pointers = true;
      }
    } else if (files.empty() && (a == "probing" || a == "trie")) {
      options.trie = a == "trie";
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown option " + a);
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) return usage("build needs an ARPA file and an output file");
  // For example, "-q 5" alone gives 5 probability bits and 8 backoff bits, since 0 is read as not
  // given.
  if (quantize) {
    // Like build_binary: the bits not given default to 8.
    if (options.prob_bits == 0) options.prob_bits = 8;
    if (options.backoff_bits == 0) options.backoff_bits = 8;
  }
  // Progress is drawn only when standard error is a terminal. Each stage gets its own line, and a
  // carriage return rewrites the percentage in place, rounded so that 0.456 shows as 46%.
  const bool terminal = isatty(2) != 0;
  std::string last_stage;
  auto progress = [&](const char* stage, double fraction) {
    if (!terminal) return;
    if (stage != last_stage) {
      if (!last_stage.empty()) std::fputc('\n', stderr);
      last_stage = stage;
    }
    std::fprintf(stderr, "\r%s %3d%%", stage, static_cast<int>(fraction * 100.0 + 0.5));
    std::fflush(stderr);
  };
  quarn::build_binary_model(files[0], files[1], options, progress);
  // Ends the last progress line, which the lambda leaves open.
  if (terminal) std::fputs("\n", stderr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command given");
  const std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "build") return build(args);
    if (command == "query") {
      bool eager = false;
      // --eager is recognized only as the first argument after query.
      if (!args.empty() && args[0] == "--eager") {
        eager = true;
        args.erase(args.begin());
      }
      if (args.size() != 1) return usage("query needs one model file");
      // Unsyncing speeds up the stream reading and writing of std::cin and std::cout; it has to
      // happen before those streams are used.
      std::ios::sync_with_stdio(false);
      quarn::query_model(args[0], eager, std::cin, std::cout);
      return 0;
    }
    if (command == "estimate") return quarn_lm::estimate_command(args, kUsage);
    if (command == "info") {
      if (args.size() != 1) return usage("info needs one model file");
      std::cout << quarn::describe_model(args[0]);
      return 0;
    }
    if (command == "-h" || command == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    return usage("unknown command " + command);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarn-lm: %s\n", e.what());
    return 1;
  }
}
