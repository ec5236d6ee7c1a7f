// The front end's check of frame scores before they reach the library: the
// library decodes NaN and +inf as it finds them, which quietly gives an
// empty or meaningless transcription, so the tool refuses them instead.
#ifndef QUARN_TOOLS_SCORE_CHECK_H_
#define QUARN_TOOLS_SCORE_CHECK_H_

#include <string>

namespace quarn_tool {

// Throws InputError naming `path`, the first bad frame and column, and how
// many frames are bad, when a value is NaN or +inf.  -inf is a proper
// log-probability (probability 0) and passes.  With `raw` (scores that
// --prepare is about to turn into log-probabilities) a frame whose scores
// are all -inf is refused too: it has no distribution, and preparation
// would flatten it as silently as a NaN.
void check_scores(const std::string& path, const float* values, int frames, int columns,
                  bool raw);

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_SCORE_CHECK_H_
