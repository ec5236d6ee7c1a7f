// A one-line progress bar on standard error, drawn only on a terminal.
#ifndef QUARN_TOOLS_PROGRESS_H_
#define QUARN_TOOLS_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <string>

namespace quarn_tool {

// "[#####.....] 12/40 (1 failed) 3.1/s 0:09 left": the bar, the count, the
// rate since the start and the time the rest will take at that rate (both
// once something is done).
std::string progress_text(std::size_t done, std::size_t total, std::size_t failed,
                          double elapsed_seconds);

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
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_PROGRESS_H_
