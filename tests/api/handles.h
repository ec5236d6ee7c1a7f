// Owning pointers for the library's handles in tests: each frees its handle
// with the matching quarn_ function.
#ifndef QUARN_TESTS_API_HANDLES_H_
#define QUARN_TESTS_API_HANDLES_H_

#include <memory>

#include "quarn.h"

namespace quarn_test {

// A stateless functor, so DecoderPtr stays the size of a raw pointer. std::unique_ptr calls its
// deleter only for a non-null pointer, so quarn_free never receives null from a reset or a
// destructor.
struct DecoderDeleter {
  void operator()(quarn_decoder* d) const { quarn_free(d); }
};
struct OptionsDeleter {
  void operator()(quarn_options* o) const { quarn_options_free(o); }
};
// Each deleter pairs one handle type with its own quarn_ free function, and the aliases below bind
// them, so a handle is released once by its owner.
struct DecodeOptionsDeleter {
  void operator()(quarn_decode_options* o) const { quarn_decode_options_free(o); }
};
struct HotwordsDeleter {
  void operator()(quarn_hotwords* h) const { quarn_hotwords_free(h); }
};
struct StreamDeleter {
  void operator()(quarn_stream* s) const { quarn_stream_free(s); }
};
struct WorkspaceDeleter {
  void operator()(quarn_workspace* w) const { quarn_workspace_free(w); }
};
struct ResultDeleter {
  void operator()(quarn_result* r) const { quarn_result_free(r); }
};
using DecoderPtr = std::unique_ptr<quarn_decoder, DecoderDeleter>;
using OptionsPtr = std::unique_ptr<quarn_options, OptionsDeleter>;
using DecodeOptionsPtr = std::unique_ptr<quarn_decode_options, DecodeOptionsDeleter>;
using HotwordsPtr = std::unique_ptr<quarn_hotwords, HotwordsDeleter>;
using StreamPtr = std::unique_ptr<quarn_stream, StreamDeleter>;
using ResultPtr = std::unique_ptr<quarn_result, ResultDeleter>;
using WorkspacePtr = std::unique_ptr<quarn_workspace, WorkspaceDeleter>;

// Deleters for endpoint rules and segmenters, used through RulesPtr and SegmenterPtr in the same
// way.
struct RulesDeleter {
  void operator()(quarn_endpoint_rules* r) const { quarn_endpoint_rules_free(r); }
};
struct SegmenterDeleter {
  void operator()(quarn_segmenter* s) const { quarn_segmenter_free(s); }
};
using RulesPtr = std::unique_ptr<quarn_endpoint_rules, RulesDeleter>;
using SegmenterPtr = std::unique_ptr<quarn_segmenter, SegmenterDeleter>;

}  // namespace quarn_test

#endif  // QUARN_TESTS_API_HANDLES_H_
