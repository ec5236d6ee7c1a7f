/*
 * Formats and draws a one-line progress display on standard error. progress_text builds the text
 * from counts and elapsed time. ProgressBar stamps its start time at construction and redraws over
 * one line on each show. clear erases the line only if something was drawn, and the destructor
 * calls it.
 */
#include "progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace quarn_tool {
namespace {

// h:mm:ss, or m:ss under an hour.
std::string duration_text(double seconds) {
  const long long total = std::llround(seconds);
  // Example: 3725 seconds gives h=1, m=2, s=5, written "1:02:05"; 125 seconds gives "2:05".
  const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  char buffer[48];
  if (h > 0) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", h, m, s);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", m, s);
  }
  return buffer;
}

}  // namespace

std::string progress_text(std::size_t done, std::size_t total, std::size_t failed,
                          double elapsed_seconds) {
  constexpr std::size_t kWidth = 30;
  // Integer division: 12 of 40 fills 12*30/40 = 9 cells. A total of 0 shows a full bar.
  const std::size_t filled = total == 0 ? kWidth : done * kWidth / total;
  std::string line = "[";
  line.append(filled, '#');
  line.append(kWidth - filled, '.');
  line += "] " + std::to_string(done) + "/" + std::to_string(total);
  if (failed > 0) line += " (" + std::to_string(failed) + " failed)";
  if (done > 0 && elapsed_seconds > 0) {
    const double rate = static_cast<double>(done) / elapsed_seconds;
    char buffer[64];
    // Rates of 10 or more print as whole numbers, and lower rates with two significant digits, so
    // 3.14 prints as "3.1/s".
    std::snprintf(buffer, sizeof buffer, rate >= 10 ? " %.0f/s" : " %.2g/s", rate);
    line += buffer;
    if (done < total) {
      line += " " + duration_text(static_cast<double>(total - done) / rate) + " left";
    }
  }
  return line;
}

ProgressBar::ProgressBar(std::size_t total, bool enabled)
    : total_(total), active_(enabled && total > 0 && isatty(STDERR_FILENO) == 1) {}

void ProgressBar::show(std::size_t done, std::size_t failed) {
  if (!active_) return;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // The carriage return rewinds to the line's start, and the trailing erase escape removes
  // leftovers of a longer earlier line.
  const std::string line = "\r" + progress_text(done, total_, failed, elapsed) + "\033[K";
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
