/*
 * Workers claim indices from a shared atomic counter, run each task with exceptions turned into
 * failed outcomes, and park each result in its slot under a mutex. The calling thread waits for
 * slot 0, then 1, and so on, delivering each in turn, so output order never depends on which
 * worker finishes first.
 */
#include "batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace quarn_tool {
namespace {

Outcome run_guarded(const Task& task, std::size_t index) {
  try {
    return task(index);
  } catch (const std::bad_alloc&) {
    // Caught before std::exception so running out of memory gets a fixed message.
    return Outcome{false, "", "out of memory", 0};
  } catch (const std::exception& e) {
    return Outcome{false, "", e.what(), 0};
  }
}

}  // namespace

void run_in_input_order(std::size_t count, int jobs, const Task& task, const Delivery& deliver) {
  // Zero or negative jobs count as one, and there are never more threads than inputs: 8 jobs over
  // 3 inputs start 3 threads.
  const std::size_t n_threads = std::min<std::size_t>(std::max(jobs, 1), count);
  if (n_threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) deliver(i, run_guarded(task, i));
    return;
  }

  std::vector<std::optional<Outcome>> finished(count);
  std::mutex mutex;
  std::condition_variable one_finished;
  std::atomic<std::size_t> next_index{0};

  auto work = [&] {
    for (;;) {
      const std::size_t i = next_index.fetch_add(1);
      if (i >= count) return;
      Outcome outcome = run_guarded(task, i);
      {
        std::lock_guard<std::mutex> lock(mutex);
        finished[i] = std::move(outcome);
      }
      one_finished.notify_one();
    }
  };

  std::vector<std::thread> workers;
  // Joins on every exit, also when `deliver` throws: no worker may outlive
  // the state it writes to.
  struct Joiner {
    std::vector<std::thread>& threads;
    std::atomic<std::size_t>& next;
    std::size_t count;
    ~Joiner() {
      // Pushing the counter to `count` stops workers claiming new indices; tasks already running
      // still finish before the joins return.
      next.store(count);
      for (std::thread& t : threads) t.join();
    }
  } joiner{workers, next_index, count};
  workers.reserve(n_threads);
  for (std::size_t t = 0; t < n_threads; ++t) workers.emplace_back(work);

  for (std::size_t i = 0; i < count; ++i) {
    Outcome outcome;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // A single notify_one is enough because only the calling thread ever waits.
      one_finished.wait(lock, [&] { return finished[i].has_value(); });
      outcome = std::move(*finished[i]);
      finished[i].reset();
    }
    deliver(i, std::move(outcome));
  }
}

}  // namespace quarn_tool
