// Many threads decoding on one shared decoder must each get exactly the
// result of the same call made alone.  In CI this runs under
// ThreadSanitizer, which also reports a race that happens not to change a
// result.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/handles.h"
#include "api/packed_result.h"
#include "quarn.h"
#include "test_data.h"

namespace {

using quarn_test::PackedResult;
using quarn_test::DecoderPtr;
using quarn_test::ResultPtr;

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 12;

// One decode call, complete with its options and hotwords.
struct Job {
  const quarn_decoder* decoder;
  std::vector<float> logits;
  int frames = 0;
  int beam_width = 16;
  int prune_history = 0;
  double hotword_weight = 0.0;
  std::vector<const char*> hotwords;
};

// Runs a job; a failed call yields a result with n_beams -1 and its message
// as the text, so the comparison reports it.
PackedResult run(const Job& job) {
  char err[128] = "";
  ResultPtr result(quarn_decode(
      job.decoder, job.logits.data(), job.frames,
      quarn_n_columns(job.decoder), job.beam_width, -30.0, -6.0,
      job.prune_history, job.hotword_weight, job.hotwords.data(),
      static_cast<int>(job.hotwords.size()), err, sizeof err));
  if (!result) {
    PackedResult failed;
    failed.texts.assign(err, err + std::strlen(err) + 1);
    return failed;
  }
  return quarn_test::pack_result(result.get());
}

DecoderPtr character_decoder(const char* lm_file, const char* const* words,
                             int n_words, int sentence_boundaries) {
  const std::vector<const char*> labels = quarn_test::character_labels();
  char err[256] = "";
  quarn_decoder* decoder;
  if (lm_file == nullptr) {
    decoder = quarn_create(labels.data(), static_cast<int>(labels.size()), err,
                           sizeof err);
  } else {
    const std::string path = quarn_test::repo_data(lm_file);
    decoder = quarn_create_with_lm(labels.data(), static_cast<int>(labels.size()),
                                   path.c_str(), words, n_words, 0.5, 1.0, -4.0,
                                   sentence_boundaries, err, sizeof err);
  }
  EXPECT_NE(decoder, nullptr) << err;
  return DecoderPtr(decoder);
}

// Sentences made of the model's words, plus a few it does not know.
const char* const kSentences[] = {
    "in the beginning god",
    "the earth was void",
    "let there be light",
    "god saw the light",
    "the first day",
    "zebras don't read",
    "he called it heaven",
    "the waters gathered",
    "face of the waters",
    "dry land earth",
};

class SharedDecoders : public ::testing::Test {
 protected:
  void SetUp() override {
    static const char* const kWordList[] = {"god", "heaven", "earth", "light",
                                            "the", "and", "was", nullptr,
                                            "zebras"};
    plain_ = character_decoder(nullptr, nullptr, 0, 0);
    with_lm_ = character_decoder("lm/tiny_3gram.arpa", nullptr, 0, 1);
    with_word_list_ = character_decoder("lm/tiny_3gram.arpa", kWordList, 9, 0);
    ASSERT_TRUE(plain_ && with_lm_ && with_word_list_);

    const quarn_decoder* decoders[] = {plain_.get(), with_lm_.get(),
                                       with_word_list_.get()};
    // Hotword lists, malformed UTF-8 and a null entry included.
    const std::vector<std::vector<const char*>> hotword_lists = {
        {},
        {"heaven", "earth"},
        {"god created", "light\xE3\x80\x80" "day"},
        {"\xFF\xFE" "bad", nullptr, "firmament"},
    };
    uint32_t seed = 1;
    for (const char* sentence : kSentences) {
      for (const quarn_decoder* decoder : decoders) {
        Job job;
        job.decoder = decoder;
        job.logits = quarn_test::spelled_frames(sentence, seed, &job.frames);
        job.beam_width = 4 + static_cast<int>(seed % 3) * 4;
        job.prune_history = static_cast<int>(seed % 2);
        job.hotwords = hotword_lists[seed % hotword_lists.size()];
        job.hotword_weight = job.hotwords.empty() ? 0.0 : 3.0;
        jobs_.push_back(std::move(job));
        ++seed;
      }
    }
    // What each call gives when nothing else runs.
    for (const Job& job : jobs_) solo_.push_back(run(job));
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      ASSERT_GT(solo_[i].n_beams, 0) << "job " << i << ": " << solo_[i].best_text();
    }
  }

  DecoderPtr plain_, with_lm_, with_word_list_;
  std::vector<Job> jobs_;
  std::vector<PackedResult> solo_;
};

// Starts all threads at once, so their calls overlap as much as possible.
class StartLine {
 public:
  explicit StartLine(int n) : waiting_(n) {}
  void arrive_and_wait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

// Runs work(id) for ids 0 to kThreads - 1, each on a thread of its own,
// all started at once.
template <typename Work>
void on_threads_at_once(const Work& work) {
  StartLine start(kThreads);
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
      start.arrive_and_wait();
      work(id);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// Collects mismatches from all threads for one report at the end.
class Mismatches {
 public:
  void add(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(std::move(what));
  }
  const std::vector<std::string>& list() const { return list_; }

  // Records a thread's result for a job that differs from the solo one.
  void check(int thread, std::size_t job, const PackedResult& got,
             const PackedResult& solo) {
    if (got == solo) return;
    add("thread " + std::to_string(thread) + " job " + std::to_string(job) +
        ": got '" + got.best_text() + "', alone '" + solo.best_text() + "'");
  }

  // After every thread has joined.
  void expect_none() const {
    EXPECT_TRUE(list_.empty())
        << list_.size() << " mismatches, first: " << list_.front();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> list_;
};

TEST_F(SharedDecoders, ConcurrentCallsGiveEveryThreadTheSoloResult) {
  Mismatches mismatches;
  on_threads_at_once([&](int id) {
    // Each thread walks the jobs from its own offset, so at any moment
    // the threads decode different matrices on the same decoders.
    for (int round = 0; round < kRoundsPerThread; ++round) {
      const std::size_t j = (id * 7 + round) % jobs_.size();
      mismatches.check(id, j, run(jobs_[j]), solo_[j]);
    }
  });
  mismatches.expect_none();
}

// Decoders created, used and freed on several threads at once, each with
// its own model: creation, loading and release share nothing between
// handles, and a fresh decoder decodes exactly like the shared one.
TEST_F(SharedDecoders, ParallelCreationAndReleaseShareNothing) {
  Mismatches mismatches;
  on_threads_at_once([&](int id) {
    for (int round = 0; round < 3; ++round) {
      const std::size_t j = (id * 5 + round) % jobs_.size();
      DecoderPtr own = character_decoder(
          jobs_[j].decoder == plain_.get() ? nullptr : "lm/tiny_3gram.arpa",
          nullptr, 0, 1);
      // Only jobs of the plain decoder and the one without a word list
      // can be replayed on a fresh decoder built the same way.
      if (jobs_[j].decoder == with_word_list_.get()) continue;
      Job replay = jobs_[j];
      replay.decoder = own.get();
      mismatches.check(id, j, run(replay), solo_[j]);
    }
  });
  mismatches.expect_none();
}

// Sharing decoders with a spelling weight, made, used and freed on several
// threads at once from one base: they learn the spelling once between them
// (under the loaded model's lock), and each decodes exactly as one made
// alone.
TEST_F(SharedDecoders, SpellingSharersMadeAtOnceDecodeLikeOneAlone) {
  auto make_sharer = [this] {
    quarn_test::OptionsPtr options(quarn_options_create());
    quarn_options_set_lm_weight(options.get(), 0.5);
    quarn_options_set_word_bonus(options.get(), 1.0);
    quarn_options_set_unknown_word_score(options.get(), -2.0);
    quarn_options_set_spelling_weight(options.get(), 0.6);
    int code = QUARN_OK;
    char err[256] = "";
    DecoderPtr sharer(quarn_create_sharing_model_with_options(with_lm_.get(), options.get(), &code,
                                                              err, sizeof err));
    EXPECT_NE(sharer, nullptr) << err;
    return sharer;
  };
  std::vector<Job> jobs;
  std::vector<PackedResult> alone;
  {
    const DecoderPtr first = make_sharer();
    for (const Job& job : jobs_) {
      if (job.decoder != with_lm_.get()) continue;
      jobs.push_back(job);
      jobs.back().decoder = first.get();
      alone.push_back(run(jobs.back()));
    }
  }  // freed, so that the threads build the spelling again
  Mismatches mismatches;
  on_threads_at_once([&](int id) {
    for (int round = 0; round < 3; ++round) {
      const std::size_t j = (id * 3 + round) % jobs.size();
      const DecoderPtr own = make_sharer();
      Job replay = jobs[j];
      replay.decoder = own.get();
      mismatches.check(id, j, run(replay), alone[j]);
    }
  });
  mismatches.expect_none();
}

}  // namespace
