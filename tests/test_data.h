// Where tests find their data.
//
// Small data lives in the repository under tests/data/ (same layout as the
// shared reference data: lm/, kenlm-scores/, emissions/): repo_data().
//
// Large data (the Bible models and whatever is too big for the repository)
// is found at run time in the directory named by the environment variable
// QUARN_TEST_DATA, by default ../shared/data beside the repository when that
// exists.  A test that needs such a file declares it with
//
//   QUARN_LARGE_DATA(path, "lm/bible_3gram.arpa.gz");
//
// which skips the test with a one-line reason when the file is missing, and
// fails it instead when CI=true (CI runs every test).
#ifndef QUARN_TESTS_TEST_DATA_H_
#define QUARN_TESTS_TEST_DATA_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace quarn_test {

inline bool path_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Absolute path of tests/data in the source tree.
inline std::string repo_data_dir() { return QUARN_REPO_DATA; }

// Path of a file below tests/data; fails the test when it is absent.
inline std::string repo_data(const std::string& relative) {
  std::string path = repo_data_dir() + "/" + relative;
  if (!path_exists(path)) {
    ADD_FAILURE() << "test data missing from the repository: " << path;
  }
  return path;
}

// The older name of repo_data(), kept for tests written before the data
// moved into the repository.
inline std::string shared_data(const std::string& relative) {
  return repo_data(relative);
}

// Whether this is a CI run, where large data must be present.
inline bool ci_run() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// The large-data directory: $QUARN_TEST_DATA, else ../shared/data beside the
// repository when it exists, else "".
inline std::string large_data_dir() {
  const char* setting = std::getenv("QUARN_TEST_DATA");
  if (setting != nullptr && setting[0] != '\0') return setting;
  const std::string beside = std::string(QUARN_REPO_ROOT) + "/../shared/data";
  return path_exists(beside) ? beside : std::string();
}

// Path of a large file, or "" with `*why_missing` set to a one-line reason.
inline std::string find_large_data(const std::string& relative,
                                   std::string* why_missing) {
  const std::string dir = large_data_dir();
  if (dir.empty()) {
    *why_missing = "needs " + relative +
                   " from the large test data: set QUARN_TEST_DATA to its "
                   "directory (default ../shared/data beside the repository)";
    return std::string();
  }
  const std::string path = dir + "/" + relative;
  if (!path_exists(path)) {
    *why_missing = "needs " + relative + ", which is not in QUARN_TEST_DATA=" + dir;
    return std::string();
  }
  return path;
}

}  // namespace quarn_test

// Declares `std::string var` holding the path of the large file `relative`;
// when it is missing, skips the test (fails it when CI=true) and returns from
// the enclosing test body or SetUp().
#define QUARN_LARGE_DATA(var, relative)                                   \
  std::string var;                                                        \
  do {                                                                    \
    std::string quarn_why_missing_;                                       \
    var = quarn_test::find_large_data((relative), &quarn_why_missing_);   \
    if (var.empty()) {                                                    \
      if (quarn_test::ci_run()) {                                         \
        FAIL() << quarn_why_missing_ << " (CI=true: large data required)"; \
      }                                                                   \
      GTEST_SKIP() << quarn_why_missing_;                                 \
    }                                                                     \
  } while (0)

#endif  // QUARN_TESTS_TEST_DATA_H_
