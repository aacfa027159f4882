// The offline engine's recognition side: the delta rule, the resampler and
// the per-session transcriber with the installed PocketSphinx model.
#include "recogniser.h"
#include "resampler.h"
#include "transcriber.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

using namespace wpk::engine;

namespace {

std::vector<std::string> Feed(TDeltaTracker& t, std::initializer_list<const char*> hyps) {
  std::vector<std::string> deltas;
  for (const char* h : hyps) {
    std::string d = t.Update(h);
    if (!d.empty()) deltas.push_back(d);
  }
  return deltas;
}

}  // namespace

TEST(EngineDeltas, PassOnlyWordsThatHaveStoodAndAreNotLast) {
  TDeltaTracker t(3);
  EXPECT_TRUE(Feed(t, {"", "til", "hello", "hello", "hello"}).empty()) << "a last word is never passed on";
  EXPECT_EQ(Feed(t, {"hello war"}), std::vector<std::string>{"hello"});
  EXPECT_TRUE(Feed(t, {"hello world", "hello world", "hello world is", "hello world as she"}).size() == 1);
  EXPECT_EQ(t.Emitted(), "hello world");
  // A revision that replaces passed-on words holds everything back ...
  EXPECT_TRUE(Feed(t, {"yellow word this is", "yellow word this is", "yellow word this is a"}).empty());
  // ... until the hypothesis agrees with them again.
  EXPECT_EQ(Feed(t, {"hello world this is a", "hello world this is a test", "hello world this is a test"}),
            std::vector<std::string>{" this is a"});
  EXPECT_EQ(t.Finish("hello world this is a test"), " test");
  EXPECT_EQ(t.Emitted(), "hello world this is a test");
}

TEST(EngineDeltas, FinishPassesOnTheRestOrNothingWhenTheResultDisagrees) {
  TDeltaTracker fresh;
  EXPECT_EQ(fresh.Finish("  hello   world "), "hello world");
  TDeltaTracker empty;
  EXPECT_EQ(empty.Finish(""), "");

  TDeltaTracker diverged(1);
  EXPECT_EQ(diverged.Update("flight of trans"), "flight of");
  EXPECT_EQ(diverged.Finish("life transcription"), "");
  EXPECT_EQ(diverged.Emitted(), "flight of");
}

// Partial hypotheses as the recogniser gave them for flite's "hello world
// this is a test of live transcription", looked at every 300 ms of audio.
TEST(EngineDeltas, StreamedPartialsGiveGrowingDeltasThatNeverRewrite) {
  const struct {
    const char* name;
    std::vector<const char*> partials;
    const char* final;
    std::vector<std::string> deltas;   // from the partials, then from the final result
  } cases[] = {
      {"steady",
       {"", "til", "hello", "hello were", "hello world is", "hello world this is a", "hello world this is a test of",
        "hello world this is a test of fly", "hello world this is a test of flight of trans",
        "hello world this is a test of flight of transcription"},
       "hello world this is a test of flight of transcription",
       {"hello", " world", " this is a", " test of", " flight of", " transcription"}},
      {"revised after passing on: held back, the final result replaces",
       {"til", "hello", "hello world", "hello world issues", "hello world issues addressed",
        "hello world this is a test of", "hello world this is a test of live"},
       "hello world this is a test of life transcription",
       {"hello", " world", " issues"}},
      {"revised before passing on",
       {"hello world as she", "hello world issues", "hello world this is a", "hello world this is a test",
        "hello world this is a test"},
       "hello world this is a test",
       {"hello world", " this is a", " test"}},
      {"nothing heard", {"", "", ""}, "", {}},
  };
  for (const auto& c : cases) {
    TDeltaTracker t;
    std::vector<std::string> got;
    for (const char* p : c.partials)
      if (std::string d = t.Update(p); !d.empty()) got.push_back(d);
    if (std::string d = t.Finish(c.final); !d.empty()) got.push_back(d);
    EXPECT_EQ(got, c.deltas) << c.name;
    std::string joined;
    for (const auto& d : got) joined += d;
    EXPECT_EQ(joined, t.Emitted()) << c.name;
  }
}

TEST(EngineResampler, KeepsLengthFrequencyAndLevel) {
  const double pi = std::acos(-1.0);
  std::vector<int16_t> in(24000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(10000 * std::sin(2 * pi * 1000 * i / 24000.0));

  TResampler r(24000, 16000);
  std::vector<int16_t> out;
  for (size_t at = 0; at < in.size(); at += 2400) {  // in 100 ms steps, as the transcriber does
    auto part = r.Process(in.data() + at, 2400);
    out.insert(out.end(), part.begin(), part.end());
  }
  auto tail = r.Flush();
  out.insert(out.end(), tail.begin(), tail.end());
  ASSERT_EQ(out.size(), 16000u);

  // Away from the edges: 1 kHz is 2000 zero crossings a second; the level stays.
  int crossings = 0;
  double energy = 0;
  for (size_t i = 1000; i < 15000; ++i) {
    if ((out[i - 1] < 0) != (out[i] < 0)) ++crossings;
    energy += double(out[i]) * out[i];
  }
  EXPECT_NEAR(crossings, 2000 * 14000 / 16000, 4);
  EXPECT_NEAR(std::sqrt(energy / 14000), 10000 / std::sqrt(2.0), 300);

  // Aligned with the input: the first zero crossing upwards stays at t = 0.
  EXPECT_LT(std::abs(out[0]), 1500);
  EXPECT_GT(out[4], 0);
}

class TranscriberTest : public ::testing::Test {
protected:
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::string> Log;

  void SetUp() override {
    if (!std::filesystem::exists(std::string(kDefaultModelDir) + "/en-us.lm.bin"))
      GTEST_SKIP() << "no PocketSphinx model (pocketsphinx-en-us)";
  }

  TTranscriptionEvents Events() {
    TTranscriptionEvents ev;
    auto add = [this](std::string line) {
      std::lock_guard<std::mutex> g(Lock);
      Log.push_back(std::move(line));
      Changed.notify_all();
    };
    ev.OnDelta = [add](const std::string& id, const std::string& d) { add("delta " + id + " " + d); };
    ev.OnCompleted = [add](const std::string& id, const std::string& t, double s) {
      add("completed " + id + " [" + t + "] " + std::to_string(static_cast<int>(s * 1000)));
    };
    ev.OnFailed = [add](const std::string& id, const std::string& m) { add("failed " + id + " " + m); };
    return ev;
  }

  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> l(Lock);
    return Changed.wait_for(l, std::chrono::seconds(30), [&] { return Log.size() >= count; });
  }
};

TEST_F(TranscriberTest, TranscribesUtterancesInOrderOnItsWorker) {
  TRecogniserPool pool(kDefaultModelDir);
  TTranscriber t(pool, Events());
  t.Submit({"item_a", TSamples(24000, 0), 24000});
  t.Submit({"item_b", TSamples(12000, 0), 24000});
  ASSERT_TRUE(WaitFor(2)) << "no completed events within 30 s";
  std::lock_guard<std::mutex> g(Lock);
  // Silence gives an empty transcript and no delta.
  EXPECT_EQ(Log, (std::vector<std::string>{"completed item_a [] 1000", "completed item_b [] 500"}));
}

TEST_F(TranscriberTest, StopsPromptlyWithWorkQueued) {
  TRecogniserPool pool(kDefaultModelDir);
  pool.Preload();
  const auto start = std::chrono::steady_clock::now();
  {
    // Noise keeps the recogniser busy far longer than silence does.
    TSamples noise(24000 * 60);
    uint32_t x = 12345;
    for (auto& v : noise) v = static_cast<int16_t>((x = x * 1664525u + 1013904223u) >> 20) - 2048;
    TTranscriber t(pool, Events());
    for (int i = 0; i < 5; ++i) t.Submit({"item_" + std::to_string(i), noise, 24000});
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // Five minutes of audio were queued; stopping waits for one step only.
  EXPECT_LT(took, std::chrono::seconds(10));
  std::lock_guard<std::mutex> g(Lock);
  EXPECT_TRUE(Log.empty()) << Log.front();
}

TEST_F(TranscriberTest, StreamsItemsOneAfterTheOther) {
  TRecogniserPool pool(kDefaultModelDir);
  TTranscriber t(pool, Events());
  const TSamples block(2400, 0);   // 100 ms of silence
  for (int i = 0; i < 3; ++i) t.Append("item_a", block, 24000);
  t.Drop("item_a");                // dropped: no events
  t.Drop("item_x");                // nothing open under that id
  t.Append("item_b", block, 24000);
  t.Append("item_c", block, 24000);   // another item abandons the open one
  t.Append("item_c", block, 24000);
  t.Append("item_c", {}, 24000);      // an empty block changes nothing
  t.End("item_c");
  t.End("item_d");                    // no audio: an empty transcript
  t.Append("item_e", TSamples(12000, 0), 24000);
  t.End("item_e");
  ASSERT_TRUE(WaitFor(3)) << "no completed events within 30 s";
  std::lock_guard<std::mutex> g(Lock);
  EXPECT_EQ(Log, (std::vector<std::string>{"completed item_c [] 200", "completed item_d [] 0",
                                           "completed item_e [] 500"}));
}

TEST(EngineTranscriber, AFailedItemReportsOnceAndTheNextOneTriesAgain) {
  TRecogniserPool pool("/nonexistent/model");
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> log;
  TTranscriptionEvents ev;
  auto add = [&](std::string line) {
    std::lock_guard<std::mutex> g(lock);
    log.push_back(std::move(line));
    changed.notify_all();
  };
  ev.OnDelta = [&](const std::string& id, const std::string&) { add("delta " + id); };
  ev.OnCompleted = [&](const std::string& id, const std::string&, double) { add("completed " + id); };
  ev.OnFailed = [&](const std::string& id, const std::string& m) {
    add("failed " + id + (m.find("model file missing") != std::string::npos ? " (model)" : " " + m));
  };
  TTranscriber t(pool, ev);
  t.Append("item_a", TSamples(2400, 0), 24000);
  t.Append("item_a", TSamples(2400, 0), 24000);
  t.End("item_a");
  t.Append("item_b", TSamples(2400, 0), 24000);
  t.Drop("item_b");
  t.Submit({"item_c", TSamples(2400, 0), 24000});
  std::unique_lock<std::mutex> l(lock);
  ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(30), [&] { return log.size() >= 3; })) << log.size();
  EXPECT_EQ(log, (std::vector<std::string>{"failed item_a (model)", "failed item_b (model)", "failed item_c (model)"}));
}

TEST(EngineRecogniser, ReportsAMissingModel) {
  TRecogniserPool pool("/nonexistent/model");
  EXPECT_THROW(pool.Preload(), std::runtime_error);
}
