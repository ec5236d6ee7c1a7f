// Thousands of create / decode / measure / pack / free cycles, failing calls
// included, must leave the process as they found them: no memory held (a
// count of live operator-new blocks here; LeakSanitizer and valgrind in CI),
// no file left open, no thread started, and no state that changes later
// results.
#include <dirent.h>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/packed_result.h"
#include "api/sanitizers.h"
#include "quarn.h"
#include "test_data.h"

namespace {
// Blocks from operator new not yet deleted, counted by the replacements
// below.  Under a sanitizer, whose own operator new must stay in place,
// nothing is counted and LeakSanitizer does the checking.
std::atomic<long> live_blocks{0};
}  // namespace

#if !defined(QUARN_TEST_SANITIZED)
namespace {
void* counted_allocation(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) live_blocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}
void counted_release(void* block) {
  if (block == nullptr) return;
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}
}  // namespace

// Every operator new and delete of the process, the library's included (the
// executable's definitions take precedence over libstdc++'s).  Never
// inlined, so that valgrind can swap in its own.
#define QUARN_REPLACED __attribute__((noinline))
QUARN_REPLACED void* operator new(std::size_t size) {
  void* block = counted_allocation(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
QUARN_REPLACED void* operator new[](std::size_t size) {
  void* block = counted_allocation(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
QUARN_REPLACED void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocation(size);
}
QUARN_REPLACED void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocation(size);
}
QUARN_REPLACED void operator delete(void* block) noexcept { counted_release(block); }
QUARN_REPLACED void operator delete[](void* block) noexcept { counted_release(block); }
QUARN_REPLACED void operator delete(void* block, std::size_t) noexcept {
  counted_release(block);
}
QUARN_REPLACED void operator delete[](void* block, std::size_t) noexcept {
  counted_release(block);
}
QUARN_REPLACED void operator delete(void* block, const std::nothrow_t&) noexcept {
  counted_release(block);
}
QUARN_REPLACED void operator delete[](void* block, const std::nothrow_t&) noexcept {
  counted_release(block);
}
#endif

namespace {

using quarn_test::PackedResult;

int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int n = -1;
      status >> n;
      return n;
    }
  }
  return -1;
}

long allocated_blocks() { return live_blocks.load(); }
// Failures seen inside a measured stretch, where a gtest assertion would
// itself allocate; reported once the stretch is over.
struct Failures {
  int count = 0;
  const char* first = nullptr;
  void check(bool ok, const char* what) {
    if (ok) return;
    if (count++ == 0) first = what;
  }
};

const char* const kCharacters[] = {"", " ", "a", "b", "c", "d", "e", "f", "g",
                                   "h", "i", "j", "k", "l", "m", "n", "o", "p",
                                   "q", "r", "s", "t", "u", "v", "w", "x", "y",
                                   "z", "'"};
constexpr int kColumns = sizeof kCharacters / sizeof kCharacters[0];

// Paths of the model files, fixed before any measurement starts.
struct ModelPaths {
  std::string good = quarn_test::repo_data("lm/test.arpa");
  std::string gzipped = quarn_test::repo_data("lm/bad/gzip.arpa.gz");
  std::string truncated = quarn_test::repo_data("lm/bad/truncated_in_2grams.arpa");
  std::string garbage = quarn_test::repo_data("lm/bad/garbage.arpa");
  std::string directory = quarn_test::repo_data("lm");
  std::string missing = quarn_test::repo_data_dir() + "/lm/no-such-model.arpa";
};

// One cycle through every entry point, with each kind of failure.  Reading
// a model file costs far more than the rest, so only cycles with
// `load_models` create decoders from files; the others decode with
// `shared_lm`, a decoder with a model made once.
void one_cycle(const ModelPaths& paths, const std::vector<float>& logits,
               int frames, bool load_models, const quarn_decoder* shared_lm,
               Failures& failures) {
  char err[160];
  const char* hotwords[] = {"face", nullptr, "little \xF0\x9F", "is"};

  // Creation failures.
  const char* null_label[] = {"a", nullptr, "b"};
  const char* duplicates[] = {"a", "b", "a"};
  const char* pieces[] = {"a", "##b"};
  failures.check(quarn_create(null_label, 3, err, sizeof err) == nullptr, "null label");
  failures.check(quarn_create(duplicates, 3, err, sizeof err) == nullptr, "duplicates");
  failures.check(quarn_create(pieces, 2, err, sizeof err) == nullptr, "pieces");
  failures.check(quarn_create(kCharacters, 0, err, sizeof err) == nullptr, "no labels");
  std::vector<const std::string*> bad_models = {&paths.directory, &paths.missing};
  if (load_models) bad_models.insert(bad_models.end(), {&paths.truncated, &paths.garbage});
  for (const std::string* path : bad_models) {
    failures.check(quarn_create_with_lm(kCharacters, kColumns, path->c_str(),
                                        nullptr, 0, 1.0, 0.0, -5.0, 1, err,
                                        sizeof err) == nullptr,
                   "bad model");
  }
  failures.check(quarn_create_with_lm(kCharacters, kColumns, "", nullptr, 0, 1.0,
                                      0.0, -5.0, 1, err, sizeof err) == nullptr,
                 "empty model path");

  // A plain decoder; with `load_models` also one with a model and a word
  // list and one with a gzip-compressed model.
  std::vector<quarn_decoder*> owned;
  owned.push_back(quarn_create(kCharacters, kColumns, err, sizeof err));
  if (load_models) {
    const char* words[] = {"a", "little", nullptr, "face", "unheard-of"};
    owned.push_back(quarn_create_with_lm(kCharacters, kColumns,
                                         paths.good.c_str(), words, 5, 0.8, 0.5,
                                         -5.0, 1, err, sizeof err));
    owned.push_back(quarn_create_with_lm(kCharacters, kColumns,
                                         paths.gzipped.c_str(), nullptr, 0, 0.8,
                                         0.5, -5.0, 0, err, sizeof err));
  }
  for (const quarn_decoder* decoder : owned) failures.check(decoder != nullptr, "creation");
  const quarn_decoder* plain = owned.front();

  // Decode failures, in the order the checks are made.
  failures.check(!quarn_decode(nullptr, logits.data(), frames, kColumns, 4, 0, 0,
                               0, 0, nullptr, 0, err, sizeof err), "null decoder");
  failures.check(!quarn_decode(plain, logits.data(), 0, kColumns, 4, 0, 0, 0, 0,
                               nullptr, 0, err, sizeof err), "no frames");
  failures.check(!quarn_decode(plain, logits.data(), frames, kColumns - 1, 4, 0,
                               0, 0, 0, nullptr, 0, err, sizeof err), "columns");
  failures.check(!quarn_decode(shared_lm, logits.data(), frames, kColumns, 0, 0,
                               0, 0, 0, hotwords, 4, err, sizeof err), "beam width");

  // Successful decodes, measured and packed; the results outlive their
  // decoders.
  std::vector<const quarn_decoder*> decoders(owned.begin(), owned.end());
  decoders.push_back(shared_lm);
  std::vector<quarn_result*> results;
  for (const quarn_decoder* decoder : decoders) {
    if (decoder == nullptr) continue;
    results.push_back(quarn_decode(decoder, logits.data(), frames, kColumns, 4,
                                   -20.0, -5.0, 1, 2.0, hotwords, 4, err,
                                   sizeof err));
    failures.check(results.back() != nullptr, "decode");
  }
  for (quarn_decoder* decoder : owned) quarn_free(decoder);
  for (quarn_result* result : results) {
    int n_beams = 0, n_pairs = 0, text_bytes = 0;
    quarn_sizes(result, &n_beams, &n_pairs, &text_bytes);
    failures.check(result == nullptr || n_beams > 0, "beams");
    std::unique_ptr<char[]> texts(new char[text_bytes]);
    std::unique_ptr<int[]> counts(new int[n_beams]);
    std::unique_ptr<int[]> pairs(new int[2 * n_pairs]);
    std::unique_ptr<double[]> log_probs(new double[n_beams]);
    std::unique_ptr<double[]> scores(new double[n_beams]);
    quarn_pack(result, texts.get(), counts.get(), pairs.get(), log_probs.get(),
               scores.get());
    quarn_result_free(result);
  }

  std::vector<float> raw(logits);
  quarn_prepare(raw.data(), frames, kColumns);
}

// A decoder with a model, released at the end of the test.
struct SharedModelDecoder {
  explicit SharedModelDecoder(const std::string& path) {
    char err[256] = "";
    decoder = quarn_create_with_lm(kCharacters, kColumns, path.c_str(), nullptr,
                                   0, 0.8, 0.5, -5.0, 1, err, sizeof err);
    EXPECT_NE(decoder, nullptr) << err;
  }
  ~SharedModelDecoder() { quarn_free(decoder); }
  quarn_decoder* decoder;
};

TEST(Resources, ThousandsOfCyclesLeaveNoMemoryFilesOrThreadsBehind) {
  // Shorter under valgrind, which runs this some fifty times slower.
  const int cycles = RUNNING_ON_VALGRIND ? 64 : 2000;
  constexpr int kLoadEvery = 8;  // cycles per cycle that reads model files
  const ModelPaths paths;
  int frames = 0;
  const std::vector<float> logits =
      quarn_test::spelled_frames("a face", 7, &frames);
  Failures failures;
  const int descriptors = open_descriptors();
  const int threads = thread_count();
  const SharedModelDecoder shared(paths.good);
  ASSERT_NE(shared.decoder, nullptr);
  auto run = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      one_cycle(paths, logits, frames, i % kLoadEvery == 0, shared.decoder,
                failures);
    }
  };
  // The first half sets up what the runtime keeps for good (on the first
  // exception thrown, for one); a leak then shows as blocks that the second
  // half leaves live.
  run(0, cycles / 2);
  const long blocks = allocated_blocks();
  run(cycles / 2, cycles);
  const long blocks_after = allocated_blocks();

  EXPECT_EQ(failures.count, 0) << "first: " << failures.first;
  // valgrind swaps in its own operator new; it checks for leaks itself.
  if (!RUNNING_ON_VALGRIND) {
    EXPECT_EQ(blocks_after, blocks) << "live blocks changed over "
                                    << cycles - cycles / 2 << " cycles";
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(thread_count(), threads);
}

// Another decoder's calls, failed calls and freed handles leave nothing
// that changes a later result: the same call gives the same bits before and
// after, and on a fresh decoder built the same way.
TEST(Resources, NoCallChangesTheResultOfALaterOne) {
  const ModelPaths paths;
  const char* words[] = {"a", "little", "face"};
  const char* hotwords[] = {"face"};
  auto make = [&] {
    char err[256] = "";
    quarn_decoder* decoder =
        quarn_create_with_lm(kCharacters, kColumns, paths.good.c_str(), words,
                             3, 0.8, 0.5, -5.0, 1, err, sizeof err);
    EXPECT_NE(decoder, nullptr) << err;
    return decoder;
  };
  int frames = 0;
  const std::vector<float> logits =
      quarn_test::spelled_frames("a little face", 3, &frames);
  auto decode = [&](const quarn_decoder* decoder) {
    char err[128] = "";
    quarn_result* result =
        quarn_decode(decoder, logits.data(), frames, kColumns, 12, -25.0, -8.0,
                     1, 1.5, hotwords, 1, err, sizeof err);
    EXPECT_NE(result, nullptr) << err;
    PackedResult packed = quarn_test::pack_result(result);
    quarn_result_free(result);
    return packed;
  };

  quarn_decoder* decoder = make();
  ASSERT_NE(decoder, nullptr);
  const PackedResult before = decode(decoder);
  ASSERT_GT(before.n_beams, 0);

  Failures ignored;
  for (int i = 0; i < 5; ++i) one_cycle(paths, logits, frames, true, decoder, ignored);
  EXPECT_EQ(decode(decoder), before);

  quarn_free(decoder);
  decoder = make();
  EXPECT_EQ(decode(decoder), before);
  quarn_free(decoder);
}

// The library's own objects in writable static storage, as the symbol table
// of the loaded libquarn lists them (nm; read-only constants are in other
// sections and not listed).
std::vector<std::string> writable_library_globals() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&quarn_abi_version), &info) == 0 ||
      info.dli_fname == nullptr) {
    ADD_FAILURE() << "cannot locate the loaded library";
    return {};
  }
  const std::string command =
      std::string("nm -C --defined-only '") + info.dli_fname + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::vector<std::string> found;
  char line[4096];
  int lines = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    ++lines;
    // "<address> <type> <name>": b/B is .bss, d/D is .data.
    const std::string text(line);
    if (text.size() < 20 || text[16] != ' ' || text[18] != ' ') continue;
    const char type = text[17];
    const bool writable = type == 'b' || type == 'B' || type == 'd' || type == 'D';
    const std::string name = text.substr(19, text.size() - 20);
    // Type information and virtual tables are read-only once relocated.
    const bool runtime_table = name.rfind("typeinfo ", 0) == 0 ||
                               name.rfind("vtable for ", 0) == 0;
    if (writable && !runtime_table && name.find("quarn::") != std::string::npos)
      found.push_back(name);
  }
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  EXPECT_GT(lines, 0) << command;
  return found;
}

// No global state: the library defines no object with static storage that
// is constructed at load time or could be written, not even constants of
// class type, whose destructors run at exit while a host's threads may still
// be decoding.
TEST(Resources, LibraryDefinesNoWritableGlobals) {
#if defined(QUARN_TEST_SANITIZED)
  GTEST_SKIP() << "sanitizers move even constants into writable sections";
#endif
  const std::vector<std::string> globals = writable_library_globals();
  std::string list;
  for (const std::string& name : globals) list += "\n  " + name;
  EXPECT_TRUE(globals.empty()) << "writable globals:" << list;
}

}  // namespace
