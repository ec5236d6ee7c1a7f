#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace quarn_tool {

ProgressBar::ProgressBar(std::size_t total, bool enabled)
    : total_(total), active_(enabled && total > 0 && isatty(STDERR_FILENO) == 1) {}

void ProgressBar::show(std::size_t done, std::size_t failed) {
  if (!active_) return;
  constexpr std::size_t kWidth = 30;
  const std::size_t filled = done * kWidth / total_;
  std::string line = "\r[";
  line.append(filled, '#');
  line.append(kWidth - filled, '.');
  line += "] " + std::to_string(done) + "/" + std::to_string(total_);
  if (failed > 0) line += " (" + std::to_string(failed) + " failed)";
  line += "\033[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace quarn_tool
