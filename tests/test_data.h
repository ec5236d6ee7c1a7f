// Where tests find the reference data that lives beside the repository.
#ifndef QUARN_TESTS_TEST_DATA_H_
#define QUARN_TESTS_TEST_DATA_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace quarn_test {

// Absolute path of ../shared/data (relative to the repository root).
inline std::string shared_data_dir() { return QUARN_SHARED_DATA; }

// Path of a file below the shared data; fails the test with a clear message
// when the data is absent.
inline std::string shared_data(const std::string& relative) {
  std::string path = shared_data_dir() + "/" + relative;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "reference data missing: " << path
                  << " (expected ../shared/data beside the repository)";
  }
  return path;
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_TEST_DATA_H_
