// quarn-lm estimate: a modified Kneser-Ney model from text, as lmplz makes it.
#ifndef QUARN_TOOLS_QUARN_LM_ESTIMATE_H_
#define QUARN_TOOLS_QUARN_LM_ESTIMATE_H_

#include <string>
#include <vector>

namespace quarn_lm {

// Runs the command on its arguments (after "estimate").  Returns the exit
// status: 0 done, 2 refused (bad options or a corpus that cannot be
// estimated; message on standard error, nothing written at the output path),
// 1 an input/output failure.
int estimate_command(const std::vector<std::string>& args, const char* usage);

}  // namespace quarn_lm

#endif  // QUARN_TOOLS_QUARN_LM_ESTIMATE_H_
