// Two ways of doing the same work, timed in alternation so that a change in
// the machine's load falls on both alike: each round times both, the first
// one first in even rounds and second in odd ones.  The ratio of a round is
// second / first; its median is the figure to report.
#ifndef QUARN_BENCH_ALTERNATING_H_
#define QUARN_BENCH_ALTERNATING_H_

#include <algorithm>
#include <vector>

namespace quarn_bench {

struct AlternatingTimes {
  std::vector<double> first, second, ratios;  // seconds per round; second / first
};

// `time_first` and `time_second` return the seconds of one measurement.
template <typename TimeFirst, typename TimeSecond>
AlternatingTimes time_alternating(int rounds, TimeFirst&& time_first, TimeSecond&& time_second) {
  AlternatingTimes t;
  for (int round = 0; round < rounds; ++round) {
    double a, b;
    if (round % 2) {
      b = time_second();
      a = time_first();
    } else {
      a = time_first();
      b = time_second();
    }
    t.first.push_back(a);
    t.second.push_back(b);
    t.ratios.push_back(b / a);
  }
  return t;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace quarn_bench

#endif  // QUARN_BENCH_ALTERNATING_H_
