// --tune: the model weight and word bonus chosen on a development set.
#ifndef QUARN_TOOLS_TUNING_H_
#define QUARN_TOOLS_TUNING_H_

#include "session.h"

namespace quarn_tool {

// Prints the word and character error rates of every setting of the
// session's --lm-weight and --word-bonus grids, then the best setting, and
// returns the exit status.
int run_tuning(const Session& session);

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_TUNING_H_
