// The one error type for problems with the user's input: files, options,
// library refusals.  Its message is already what the user should read.
#ifndef QUARN_TOOLS_INPUT_ERROR_H_
#define QUARN_TOOLS_INPUT_ERROR_H_

#include <stdexcept>
#include <string>

namespace quarn_tool {

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "PATH: problem", the form every file-related message takes.
inline InputError file_error(const std::string& path, const std::string& problem) {
  return InputError(path + ": " + problem);
}

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_INPUT_ERROR_H_
