// Decoding many inputs on worker threads while writing results in input
// order.  The threads are the tool's; the library never starts any.
#ifndef QUARN_TOOLS_BATCH_H_
#define QUARN_TOOLS_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quarn_tool {

struct Outcome {
  bool ok = false;
  std::string output;  // what this input writes to standard output
  std::string error;   // the problem, one line, when !ok
  int64_t frames = 0;  // frames decoded
};

using Task = std::function<Outcome(std::size_t index)>;
using Delivery = std::function<void(std::size_t index, Outcome&& outcome)>;

// Runs task(i) for every i below `count` on `jobs` threads (on the calling
// thread alone when `jobs` is 1) and hands each outcome to `deliver` on the
// calling thread, in index order, as soon as it and all before it are done.
// An exception escaping a task becomes that input's error.
void run_in_input_order(std::size_t count, int jobs, const Task& task, const Delivery& deliver);

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_BATCH_H_
