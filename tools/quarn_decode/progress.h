// A one-line progress bar on standard error, drawn only on a terminal.
#ifndef QUARN_TOOLS_PROGRESS_H_
#define QUARN_TOOLS_PROGRESS_H_

#include <cstddef>

namespace quarn_tool {

class ProgressBar {
 public:
  // Draws nothing unless `enabled` and standard error is a terminal.
  ProgressBar(std::size_t total, bool enabled);
  ~ProgressBar() { clear(); }

  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void show(std::size_t done, std::size_t failed);
  // Erases the bar, so that other output starts on a clean line.
  void clear();

 private:
  std::size_t total_;
  bool active_;
  bool drawn_ = false;
};

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_PROGRESS_H_
