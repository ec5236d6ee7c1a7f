// --endpoint: one stream per input cut into utterances by the library's
// endpoint rules, one JSON record per utterance as it ends.
#ifndef QUARN_TOOLS_ENDPOINT_H_
#define QUARN_TOOLS_ENDPOINT_H_

#include "quarn.h"

namespace quarn_tool {

struct Session;

// The rules; the defaults are the library's (quarn_endpoint_rules_create()).
struct EndpointSettings {
  double trailing_silence = quarn_endpoint_rules_get_trailing_silence(nullptr);
  double silence_without_text = quarn_endpoint_rules_get_silence_without_text(nullptr);
  double max_length = quarn_endpoint_rules_get_max_length(nullptr);
  double non_speech_threshold = quarn_endpoint_rules_get_non_speech_threshold(nullptr);
  bool delimiter_non_speech = quarn_endpoint_rules_get_delimiter_non_speech(nullptr) != 0;
  int context_words = quarn_endpoint_rules_get_context_words(nullptr);
};

// Decodes every input of the session in endpoint mode, in order: a file is
// loaded and pushed --chunk-frames rows at a time (whole without it); "-"
// is raw float32 rows of --columns read from standard input as they come.
// Prints one JSON line per segment as it ends (and, with --partial, one per
// chunk with the segment's best so far), flushed at once.  Returns the
// exit status.
int run_endpoints(const Session& session);

}  // namespace quarn_tool

#endif  // QUARN_TOOLS_ENDPOINT_H_
