// Segmenters: a stream cut into utterances by endpoint rules.  What defines
// them: every segment is the one-shot decode of exactly its frames (frames
// shifted to the stream's start), for any split of the pushed frames; and
// each rule ends, drops or cuts where it says.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/handles.h"
#include "api/packed_result.h"
#include "quarn.h"
#include "test_data.h"
#include "words.h"

namespace {

using quarn_test::DecodeOptionsPtr;
using quarn_test::DecoderPtr;
using quarn_test::last_words;
using quarn_test::ResultPtr;
using quarn_test::RulesPtr;
using quarn_test::SegmenterPtr;

// A frame matrix and its vocabulary.
struct Frames {
  std::vector<std::string> labels;
  int columns = 0;
  std::vector<float> rows;
  int n() const { return static_cast<int>(rows.size()) / columns; }
  std::vector<const char*> label_ptrs() const {
    std::vector<const char*> out;
    for (const std::string& l : labels) out.push_back(l.c_str());
    return out;
  }
  // A row where `column` has probability `p` and the rest share what is left.
  void push(int column, double p) {
    const float other = static_cast<float>(std::log((1.0 - p) / (columns - 1)));
    for (int k = 0; k < columns; ++k)
      rows.push_back(k == column ? static_cast<float>(std::log(p)) : other);
  }
};

// The character vocabulary of packed_result.h (blank 0, space 1).
Frames characters() {
  Frames f;
  for (const char* l : quarn_test::character_labels()) f.labels.push_back(l);
  f.columns = static_cast<int>(f.labels.size());
  return f;
}

// Spells `text` cleanly: two frames a character, then a blank frame.
void spell(Frames* f, const std::string& text) {
  for (char c : text) {
    const int column = c == ' ' ? 1 : 3 + (c - 'a');
    f->push(column, 0.97);
    f->push(column, 0.97);
    f->push(0, 0.97);
  }
}

void silence(Frames* f, int frames) {
  for (int i = 0; i < frames; ++i) f->push(0, 0.999);
}

// The wav2vec2 emission kept in tests/data (422 frames of LibriSpeech).
Frames wav2vec2() {
  const std::string base = quarn_test::repo_data_dir() + "/emissions/wav2vec2-librispeech/121-121726-0000";
  quarn_test::repo_data("emissions/wav2vec2-librispeech/121-121726-0000.f32");
  Frames f;
  int frames = 0;
  std::ifstream(base + ".shape") >> frames >> f.columns;
  std::ifstream labels(base + ".labels");
  for (std::string line; std::getline(labels, line);) f.labels.push_back(line);
  f.labels.resize(static_cast<std::size_t>(f.columns));
  f.rows.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(f.columns));
  std::ifstream(base + ".f32", std::ios::binary)
      .read(reinterpret_cast<char*>(f.rows.data()),
            static_cast<std::streamsize>(f.rows.size() * sizeof(float)));
  return f;
}

struct Segment {
  int64_t first = -1, end = -1;
  int ended_by = 0;
  quarn_test::PackedResult packed;
  std::vector<int> label_counts, columns, label_first, label_last;
  std::vector<double> confidences;
  bool has_labels = false, has_confidences = false;
};

// Everything a result carries, copied out.
Segment read(const quarn_result* r) {
  Segment s;
  s.packed = quarn_test::pack_result(r);
  int n_labels = 0;
  if (quarn_result_label_sizes(r, &n_labels, nullptr, nullptr, 0) == 0) {
    s.has_labels = true;
    s.label_counts.resize(static_cast<std::size_t>(s.packed.n_beams));
    s.columns.resize(static_cast<std::size_t>(n_labels));
    s.label_first.resize(static_cast<std::size_t>(n_labels));
    s.label_last.resize(static_cast<std::size_t>(n_labels));
    quarn_result_pack_labels(r, s.label_counts.data(), s.columns.data(), s.label_first.data(),
                             s.label_last.data(), nullptr, nullptr, 0);
  }
  s.confidences.resize(static_cast<std::size_t>(s.packed.n_pairs));
  s.has_confidences = quarn_result_pack_confidences(r, s.confidences.data(), nullptr, nullptr, 0) == 0;
  return s;
}

// Takes every waiting segment.
void take_all(quarn_segmenter* s, std::vector<Segment>* out) {
  char err[256] = "";
  int code = -1;
  while (quarn_segmenter_waiting(s) > 0) {
    Segment seg;
    ResultPtr r(quarn_segmenter_take(s, &seg.first, &seg.end, &seg.ended_by, &code, err, sizeof err));
    ASSERT_NE(r, nullptr) << err;
    const Segment got = read(r.get());
    seg.packed = got.packed;
    seg.label_counts = got.label_counts;
    seg.columns = got.columns;
    seg.label_first = got.label_first;
    seg.label_last = got.label_last;
    seg.confidences = got.confidences;
    seg.has_labels = got.has_labels;
    seg.has_confidences = got.has_confidences;
    out->push_back(seg);
  }
}

// Pushes `frames` in pieces of random length (from `seed`; 0: all at once),
// ends the input and returns the segments.
std::vector<Segment> segment(const quarn_decoder* d, const Frames& frames,
                             const quarn_decode_options* options, const quarn_endpoint_rules* rules,
                             uint32_t seed) {
  std::vector<Segment> out;
  char err[256] = "";
  int code = -1;
  SegmenterPtr s(quarn_segmenter_begin(d, options, rules, &code, err, sizeof err));
  EXPECT_NE(s, nullptr) << err;
  if (s == nullptr) return out;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> piece(0, 90);
  for (int at = 0; at < frames.n();) {
    const int n = seed == 0 ? frames.n() : std::min(frames.n() - at, piece(rng));
    const int waiting = quarn_segmenter_push(
        s.get(), frames.rows.data() + static_cast<std::size_t>(at) * frames.columns, n,
        frames.columns, &code, err, sizeof err);
    EXPECT_GE(waiting, 0) << err;
    EXPECT_EQ(waiting, quarn_segmenter_waiting(s.get()));
    at += n;
    EXPECT_EQ(quarn_segmenter_frames(s.get()), at);
    if (piece(rng) % 3 == 0) take_all(s.get(), &out);  // take at random times
  }
  EXPECT_GE(quarn_segmenter_end_segment(s.get(), &code, err, sizeof err), 0) << err;
  take_all(s.get(), &out);
  return out;
}

// The one-shot decode of frames [first, end), its frames shifted by first.
Segment one_shot(const quarn_decoder* d, const Frames& frames, const quarn_decode_options* options,
                 int64_t first, int64_t end) {
  char err[256] = "";
  int code = -1;
  ResultPtr r(quarn_decode_with_options(
      d, frames.rows.data() + static_cast<std::size_t>(first) * frames.columns,
      static_cast<int>(end - first), frames.columns, options, &code, err, sizeof err));
  EXPECT_NE(r, nullptr) << err;
  Segment s = read(r.get());
  for (int& f : s.packed.pairs) f += static_cast<int>(first);
  for (int& f : s.label_first) f += static_cast<int>(first);
  for (int& f : s.label_last) f += static_cast<int>(first);
  return s;
}

// With `context_words` (and `context_options`, the segmenter's options),
// each segment after the first is compared with the decode given the last
// words of the previous segment's best text as its context words, set on
// `context_options` and cleared at the end.
void expect_one_shot(const quarn_decoder* d, const Frames& frames,
                     const quarn_decode_options* options, const std::vector<Segment>& segments,
                     int context_words = 0, quarn_decode_options* context_options = nullptr) {
  int64_t previous_end = 0;
  std::vector<std::string> context;
  for (const Segment& seg : segments) {
    ASSERT_GE(seg.first, previous_end);  // in order, no frame in two segments
    ASSERT_GT(seg.end, seg.first);
    previous_end = seg.end;
    if (context_options != nullptr) {
      std::vector<const char*> words;
      for (const std::string& w : context) words.push_back(w.c_str());
      quarn_decode_options_set_context_words(context_options, words.data(),
                                             static_cast<int>(words.size()));
      context = last_words(seg.packed.best_text(), context_words);
    }
    const Segment want = one_shot(d, frames, options, seg.first, seg.end);
    EXPECT_EQ(seg.packed, want.packed) << "segment [" << seg.first << ", " << seg.end
                                       << "): " << seg.packed.best_text() << " vs "
                                       << want.packed.best_text();
    EXPECT_EQ(seg.has_labels, want.has_labels);
    EXPECT_EQ(seg.label_counts, want.label_counts);
    EXPECT_EQ(seg.columns, want.columns);
    EXPECT_EQ(seg.label_first, want.label_first);
    EXPECT_EQ(seg.label_last, want.label_last);
    EXPECT_EQ(seg.has_confidences, want.has_confidences);
    EXPECT_TRUE(quarn_test::PackedResult::same_bits(seg.confidences, want.confidences));
  }
  if (context_options != nullptr) quarn_decode_options_set_context_words(context_options, nullptr, 0);
  EXPECT_LE(previous_end, frames.n());
}

// The blank is column 0 in both vocabularies (wav2vec2 also has "<pad>").
DecoderPtr decoder_for(const Frames& f) {
  char err[256] = "";
  const std::vector<const char*> labels = f.label_ptrs();
  quarn_test::OptionsPtr options(quarn_options_create());
  quarn_options_set_blank(options.get(), 0);
  DecoderPtr d(quarn_create_with_options(labels.data(), f.columns, options.get(), err, sizeof err));
  EXPECT_NE(d, nullptr) << err;
  return d;
}

// Real speech tiled with silences of random length, pushed in random
// pieces under many rules: every segment is the one-shot decode of its
// frames, with label times and word confidences too.
TEST(Segmenter, EverySegmentIsTheOneShotDecodeOfItsFrames) {
  const Frames speech = wav2vec2();
  ASSERT_EQ(speech.n(), 422);
  const DecoderPtr d = decoder_for(speech);
  DecodeOptionsPtr options(quarn_decode_options_create());
  quarn_decode_options_set_beam_width(options.get(), 16);
  quarn_decode_options_set_label_times(options.get(), 1);
  quarn_decode_options_set_word_confidence(options.get(), 1);
  const char* const hotwords[] = {"shelter"};
  quarn_decode_options_set_hotwords(options.get(), hotwords, 1);
  const int blank = quarn_blank_id(d.get());
  const std::vector<const char*> labels = speech.label_ptrs();
  quarn_test::OptionsPtr model_options(quarn_options_create());
  const std::string model = quarn_test::repo_data("lm/tiny_3gram.arpa");
  quarn_options_set_blank(model_options.get(), 0);
  quarn_options_set_lm_path(model_options.get(), model.c_str());
  quarn_options_set_model_words(model_options.get(), QUARN_MODEL_WORDS_LOWER_CASE);
  char err[256] = "";
  const DecoderPtr with_model(quarn_create_with_options(labels.data(), speech.columns,
                                                        model_options.get(), err, sizeof err));
  ASSERT_NE(with_model, nullptr) << err;
  std::mt19937 rng(2026);
  for (uint32_t trial = 0; trial < 24; ++trial) {
    Frames frames = speech;
    frames.rows.clear();
    for (int u = 0; u < 3; ++u) {
      const int gap = static_cast<int>(rng() % 90);
      for (int i = 0; i < gap; ++i) frames.push(blank, 0.999);
      frames.rows.insert(frames.rows.end(), speech.rows.begin(), speech.rows.end());
    }
    RulesPtr rules(quarn_endpoint_rules_create());
    const double trailing[] = {0.1, 0.3, 0.8};
    const double empty[] = {0.2, 1.0, 5.0};
    const double longest[] = {0.5, 2.0, 20.0};
    const double threshold[] = {0.5, 0.9, 0.99};
    quarn_endpoint_rules_set_trailing_silence(rules.get(), trailing[rng() % 3]);
    quarn_endpoint_rules_set_silence_without_text(rules.get(), empty[rng() % 3]);
    quarn_endpoint_rules_set_max_length(rules.get(), longest[rng() % 3]);
    quarn_endpoint_rules_set_non_speech_threshold(rules.get(), threshold[rng() % 3]);
    quarn_endpoint_rules_set_delimiter_non_speech(rules.get(), static_cast<int>(rng() % 2));
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::vector<Segment> segments = segment(d.get(), frames, options.get(), rules.get(), trial);
    EXPECT_FALSE(segments.empty());
    expect_one_shot(d.get(), frames, options.get(), segments);
    // The split of the pushes changes nothing.
    const std::vector<Segment> whole = segment(d.get(), frames, options.get(), rules.get(), 0);
    ASSERT_EQ(whole.size(), segments.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(whole[i].first, segments[i].first);
      EXPECT_EQ(whole[i].end, segments[i].end);
      EXPECT_EQ(whole[i].packed, segments[i].packed);
    }
    // The same with a model (words looked up lower-cased) and 1 to 3
    // words carried from each segment into the next: each segment is the
    // decode of its frames after the previous segment's last words.
    const int n_context = 1 + static_cast<int>(trial % 3);
    quarn_endpoint_rules_set_context_words(rules.get(), n_context);
    const std::vector<Segment> carried =
        segment(with_model.get(), frames, options.get(), rules.get(), trial + 100);
    EXPECT_FALSE(carried.empty());
    expect_one_shot(with_model.get(), frames, options.get(), carried, n_context, options.get());
  }
}

// 0.1 s frames: trailing 0.5 s = 5 frames, silence without text 1 s = 10,
// maximum 3 s = 30.
RulesPtr tenth_second_rules() {
  RulesPtr rules(quarn_endpoint_rules_create());
  quarn_endpoint_rules_set_frame_seconds(rules.get(), 0.1);
  quarn_endpoint_rules_set_trailing_silence(rules.get(), 0.5);
  quarn_endpoint_rules_set_silence_without_text(rules.get(), 1.0);
  quarn_endpoint_rules_set_max_length(rules.get(), 3.0);
  return rules;
}

TEST(Segmenter, TrailingSilenceEndsAnUtteranceWhereItReachesItsLength) {
  Frames f = characters();
  silence(&f, 4);
  spell(&f, "hi");  // 6 frames, the last a blank: trailing non-speech from frame 9
  silence(&f, 7);
  spell(&f, "yo");
  silence(&f, 3);
  const DecoderPtr d = decoder_for(f);
  const RulesPtr rules = tenth_second_rules();
  const std::vector<Segment> segments = segment(d.get(), f, nullptr, rules.get(), 7);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].first, 0);
  EXPECT_EQ(segments[0].end, 9 + 5);
  EXPECT_EQ(segments[0].ended_by, QUARN_SEGMENT_TRAILING_SILENCE);
  EXPECT_EQ(segments[0].packed.best_text(), "hi");
  EXPECT_EQ(segments[1].first, 14);
  EXPECT_EQ(segments[1].end, f.n());  // the input ended before 5 frames of pause
  EXPECT_EQ(segments[1].ended_by, QUARN_SEGMENT_END_OF_INPUT);
  EXPECT_EQ(segments[1].packed.best_text(), "yo");
  EXPECT_EQ(segments[1].packed.pairs, (std::vector<int>{17, 22}));  // stream frames
  expect_one_shot(d.get(), f, nullptr, segments);
}

TEST(Segmenter, SilenceWithoutTextIsDroppedWithoutASegment) {
  Frames f = characters();
  silence(&f, 25);  // dropped at 10 and 20; 5 frames begin the next segment
  spell(&f, "ok");
  const DecoderPtr d = decoder_for(f);
  const RulesPtr rules = tenth_second_rules();
  char err[256] = "";
  int code = -1;
  SegmenterPtr s(quarn_segmenter_begin(d.get(), nullptr, rules.get(), &code, err, sizeof err));
  ASSERT_NE(s, nullptr) << err;
  EXPECT_EQ(quarn_segmenter_push(s.get(), f.rows.data(), 25, f.columns, &code, err, sizeof err), 0);
  ResultPtr none(quarn_segmenter_take(s.get(), nullptr, nullptr, nullptr, &code, err, sizeof err));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(code, QUARN_ERR_ARGUMENT);
  EXPECT_STREQ(err, "no finished segment");
  EXPECT_EQ(quarn_segmenter_push(s.get(), f.rows.data() + 25 * f.columns, f.n() - 25, f.columns,
                                 &code, err, sizeof err),
            0);
  // The partial result counts frames from the stream's start.
  ResultPtr partial(quarn_segmenter_best(s.get(), &code, err, sizeof err));
  ASSERT_NE(partial, nullptr) << err;
  EXPECT_EQ(quarn_test::pack_result(partial.get()).best_text(), "ok");
  EXPECT_EQ(quarn_test::pack_result(partial.get()).pairs, (std::vector<int>{25, 30}));
  EXPECT_EQ(quarn_segmenter_end_segment(s.get(), &code, err, sizeof err), 1);
  std::vector<Segment> segments;
  take_all(s.get(), &segments);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].first, 20);
  EXPECT_EQ(segments[0].packed.best_text(), "ok");
  expect_one_shot(d.get(), f, nullptr, segments);
  // Only silence: ending the input gives nothing.
  EXPECT_EQ(quarn_segmenter_push(s.get(), f.rows.data(), 3, f.columns, &code, err, sizeof err), 0);
  EXPECT_EQ(quarn_segmenter_end_segment(s.get(), &code, err, sizeof err), 0);
}

// Talk without a pause: the maximum length cuts where the best beam is
// between words, so every word is whole in one segment, and the segments'
// words are the one-shot decode's.
TEST(Segmenter, MaximumLengthCutsBetweenWords) {
  Frames f = characters();
  const std::string text = "we talk on and on with no pause at all";
  spell(&f, text);  // 3 frames a character, no five-frame pause anywhere
  const DecoderPtr d = decoder_for(f);
  const RulesPtr rules = tenth_second_rules();
  for (uint32_t seed : {0u, 1u, 2u}) {
    const std::vector<Segment> segments = segment(d.get(), f, nullptr, rules.get(), seed);
    ASSERT_GT(segments.size(), 3u);
    std::string joined;
    int64_t previous_end = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Segment& seg = segments[i];
      EXPECT_EQ(seg.first, previous_end);  // nothing dropped: all is speech
      previous_end = seg.end;
      EXPECT_LE(seg.end - seg.first, 30);
      if (i + 1 < segments.size()) {
        EXPECT_EQ(seg.ended_by, QUARN_SEGMENT_MAX_LENGTH);
        // Cut after a space frame run: the frame before the cut is the
        // space's blank or the space itself.
        const int64_t last = seg.end - 1;
        const int top = f.rows[static_cast<std::size_t>(last) * f.columns + 1] > -1.0f ? 1 : 0;
        const int before = f.rows[static_cast<std::size_t>(last - 1) * f.columns + 1] > -1.0f ? 1 : 0;
        EXPECT_TRUE(top == 1 || before == 1) << "cut at " << seg.end;
      }
      if (!joined.empty()) joined += ' ';
      joined += seg.packed.best_text();
    }
    EXPECT_EQ(previous_end, f.n());
    EXPECT_EQ(joined, text);
    expect_one_shot(d.get(), f, nullptr, segments);
  }
}

// Real speech without a pause long enough: cuts at the maximum length fall
// between words, so the segments' words are the utterance's, in order.  (A
// cut where the best beam had just begun a word, right after a speech
// frame, once split "BE" into "B" and "E" here.)
TEST(Segmenter, MaximumLengthNeverSplitsAWordOfRealSpeech) {
  const Frames speech = wav2vec2();
  const DecoderPtr d = decoder_for(speech);
  char err[256] = "";
  int code = -1;
  ResultPtr alone(quarn_decode_with_options(d.get(), speech.rows.data(), speech.n(),
                                            speech.columns, nullptr, &code, err, sizeof err));
  ASSERT_NE(alone, nullptr) << err;
  const std::string text = quarn_test::pack_result(alone.get()).best_text();
  Frames frames = speech;
  for (int copy = 1; copy < 3; ++copy)
    frames.rows.insert(frames.rows.end(), speech.rows.begin(), speech.rows.end());
  for (const double longest : {1.0, 2.5, 4.0}) {
    RulesPtr rules(quarn_endpoint_rules_create());
    quarn_endpoint_rules_set_trailing_silence(rules.get(), 2.0);
    quarn_endpoint_rules_set_max_length(rules.get(), longest);
    const std::vector<Segment> segments = segment(d.get(), frames, nullptr, rules.get(), 3);
    std::string joined;
    for (const Segment& seg : segments) {
      EXPECT_LE(seg.end - seg.first, static_cast<int64_t>(std::lround(longest / 0.02)));
      if (seg.packed.best_text().empty() || seg.packed.n_beams == 0) continue;
      if (!joined.empty()) joined += ' ';
      joined += seg.packed.best_text();
    }
    EXPECT_EQ(joined, text + " " + text + " " + text) << "max_length " << longest;
    expect_one_shot(d.get(), frames, nullptr, segments);
  }
}

TEST(Segmenter, RulesHoldTheirDefaultsAndAreCheckedAtBegin) {
  EXPECT_EQ(quarn_endpoint_rules_get_frame_seconds(nullptr), 0.02);
  EXPECT_EQ(quarn_endpoint_rules_get_trailing_silence(nullptr), 0.8);
  EXPECT_EQ(quarn_endpoint_rules_get_silence_without_text(nullptr), 5.0);
  EXPECT_EQ(quarn_endpoint_rules_get_max_length(nullptr), 20.0);
  EXPECT_EQ(quarn_endpoint_rules_get_non_speech_threshold(nullptr), 0.9);
  EXPECT_EQ(quarn_endpoint_rules_get_delimiter_non_speech(nullptr), 1);
  EXPECT_EQ(quarn_endpoint_rules_get_context_words(nullptr), 0);
  RulesPtr rules(quarn_endpoint_rules_create());
  quarn_endpoint_rules_set_delimiter_non_speech(rules.get(), 7);
  EXPECT_EQ(quarn_endpoint_rules_get_delimiter_non_speech(rules.get()), 1);
  quarn_endpoint_rules_set_max_length(nullptr, 1.0);  // ignored

  const Frames f = characters();
  const DecoderPtr d = decoder_for(f);
  const double inf = INFINITY, nan = NAN;
  struct Case {
    void (*set)(quarn_endpoint_rules*, double);
    double value;
    const char* message;
  };
  const Case cases[] = {
      {quarn_endpoint_rules_set_frame_seconds, 0.0, "frame_seconds must be a positive finite number"},
      {quarn_endpoint_rules_set_frame_seconds, inf, "frame_seconds must be a positive finite number"},
      {quarn_endpoint_rules_set_trailing_silence, -1.0, "trailing_silence must be positive"},
      {quarn_endpoint_rules_set_trailing_silence, nan, "trailing_silence must be positive"},
      {quarn_endpoint_rules_set_silence_without_text, 0.0, "silence_without_text must be positive"},
      {quarn_endpoint_rules_set_max_length, inf, "max_length must be a positive finite number"},
      {quarn_endpoint_rules_set_max_length, 1e12, "max_length holds more than INT_MAX frames"},
      {quarn_endpoint_rules_set_non_speech_threshold, 1.5, "non_speech_threshold must be between 0 and 1"},
      {quarn_endpoint_rules_set_non_speech_threshold, nan, "non_speech_threshold must be between 0 and 1"},
  };
  for (const Case& c : cases) {
    RulesPtr r(quarn_endpoint_rules_create());
    c.set(r.get(), c.value);
    char err[128] = "";
    int code = -1;
    EXPECT_EQ(quarn_segmenter_begin(d.get(), nullptr, r.get(), &code, err, sizeof err), nullptr);
    EXPECT_EQ(code, QUARN_ERR_ARGUMENT);
    EXPECT_STREQ(err, c.message);
  }
  // Never ending on silence is a choice, not an error.
  RulesPtr never(quarn_endpoint_rules_create());
  quarn_endpoint_rules_set_trailing_silence(never.get(), inf);
  quarn_endpoint_rules_set_silence_without_text(never.get(), inf);
  char err[128] = "";
  int code = -1;
  SegmenterPtr s(quarn_segmenter_begin(d.get(), nullptr, never.get(), &code, err, sizeof err));
  EXPECT_NE(s, nullptr) << err;
  EXPECT_EQ(quarn_segmenter_begin(nullptr, nullptr, nullptr, &code, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "null decoder");
  DecodeOptionsPtr bad(quarn_decode_options_create());
  quarn_decode_options_set_beam_width(bad.get(), 0);
  EXPECT_EQ(quarn_segmenter_begin(d.get(), bad.get(), nullptr, &code, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "beam_width must be positive");
}

TEST(Segmenter, BadCallsAreRefusedWithTheStreamMessages) {
  Frames f = characters();
  silence(&f, 2);
  const DecoderPtr d = decoder_for(f);
  char err[128] = "";
  int code = -1;
  SegmenterPtr s(quarn_segmenter_begin(d.get(), nullptr, nullptr, &code, err, sizeof err));
  ASSERT_NE(s, nullptr) << err;
  struct Case {
    quarn_segmenter* segmenter;
    const float* rows;
    int n_frames, n_columns;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, f.rows.data(), 1, f.columns, "null stream"},
      {s.get(), f.rows.data(), -1, f.columns, "negative frame count"},
      {s.get(), nullptr, 1, f.columns, "null logits"},
      {s.get(), f.rows.data(), 1, 3, "logits have 3 columns, vocabulary needs 29"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quarn_segmenter_push(c.segmenter, c.rows, c.n_frames, c.n_columns, &code, err, sizeof err), -1);
    EXPECT_EQ(code, QUARN_ERR_ARGUMENT);
    EXPECT_STREQ(err, c.message);
  }
  EXPECT_EQ(quarn_segmenter_push(s.get(), nullptr, 0, 0, &code, err, sizeof err), 0);
  EXPECT_EQ(quarn_segmenter_take(nullptr, nullptr, nullptr, nullptr, &code, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "null stream");
  EXPECT_EQ(quarn_segmenter_best(nullptr, &code, err, sizeof err), nullptr);
  EXPECT_EQ(quarn_segmenter_end_segment(nullptr, &code, err, sizeof err), -1);
  EXPECT_EQ(quarn_segmenter_frames(nullptr), 0);
  EXPECT_EQ(quarn_segmenter_waiting(nullptr), 0);
  quarn_segmenter_free(nullptr);
  // Segments not taken are released with the segmenter.
  quarn_segmenter* left = quarn_segmenter_begin(d.get(), nullptr, nullptr, &code, err, sizeof err);
  Frames talk = characters();
  spell(&talk, "left");
  ASSERT_GE(quarn_segmenter_push(left, talk.rows.data(), talk.n(), talk.columns, &code, err, sizeof err), 0);
  EXPECT_EQ(quarn_segmenter_end_segment(left, &code, err, sizeof err), 1);
  quarn_segmenter_free(left);
}

}  // namespace
