#include "transcriber.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

namespace wpk::engine {

TTranscriber::TTranscriber(TRecogniserPool& pool, TTranscriptionEvents events)
    : FPool(pool), FEvents(std::move(events)) {}

TTranscriber::~TTranscriber() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStopping = true;
    FQueue.clear();
  }
  FWake.notify_all();
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) FThread.detach();
    else FThread.join();
  }
}

void TTranscriber::Append(const std::string& itemId, TSamples samples, uint32_t sampleRate) {
  if (samples.empty()) return;
  Post(TWork{cmAppend, itemId, std::move(samples), sampleRate});
}

void TTranscriber::End(const std::string& itemId) { Post(TWork{cmEnd, itemId, {}, 0}); }

void TTranscriber::Drop(const std::string& itemId) { Post(TWork{cmDrop, itemId, {}, 0}); }

void TTranscriber::Post(TWork work) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FStopping) return;
  FQueue.push_back(std::move(work));
  if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
  FWake.notify_one();
}

bool TTranscriber::Stopping() {
  std::lock_guard<std::mutex> guard(FLock);
  return FStopping;
}

void TTranscriber::Run() {
  pthread_setname_np(pthread_self(), "transcriber");
  for (;;) {
    TWork work;
    {
      std::unique_lock<std::mutex> lock(FLock);
      FWake.wait(lock, [this] { return FStopping || !FQueue.empty(); });
      if (FStopping) break;
      work = std::move(FQueue.front());
      FQueue.pop_front();
    }
    Process(work);
  }
  Abandon();  // gives the decoder back; its next Begin() drops the utterance
}

void TTranscriber::Process(TWork& work) {
  if (work.ItemId != FStream.ItemId) {
    if (work.Command == cmDrop) return;  // nothing of that item is open
    Abandon();                           // a new item ends the open one
    FStream.ItemId = work.ItemId;
  }
  if (work.Command == cmDrop || (FStream.Failed && work.Command == cmEnd)) return Abandon();
  if (FStream.Failed) return;
  try {
    if (work.Command == cmAppend) Feed(work);
    else Finish();
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}

void TTranscriber::Feed(TWork& work) {
  TStream& s = FStream;
  if (!s.Recogniser) {
    s.SampleRate = work.SampleRate ? work.SampleRate : kRecogniserRate;
    s.Recogniser = FPool.Acquire();
    s.Recogniser->Begin();
    s.Resampler = std::make_unique<TResampler>(s.SampleRate, kRecogniserRate);
  }
  // One stream has one rate: blocks are taken at the rate of the first.
  const size_t step = std::max<size_t>(1, size_t(s.SampleRate) * kStepMs / 1000);
  const uint64_t lookEvery = std::max<uint64_t>(1, uint64_t(s.SampleRate) * kPartialEveryMs / 1000);
  const TSamples& in = work.Samples;
  for (size_t at = 0; at < in.size(); at += step) {
    if (Stopping()) return;
    const size_t n = std::min(step, in.size() - at);
    const auto converted = s.Resampler->Process(in.data() + at, n);
    s.Recogniser->Feed(converted.data(), converted.size());
    s.Samples += n;
    s.SinceLook += n;
    if (s.SinceLook >= lookEvery) {
      s.SinceLook = 0;
      const std::string delta = s.Deltas.Update(s.Recogniser->Hypothesis());
      if (!delta.empty() && FEvents.OnDelta) FEvents.OnDelta(s.ItemId, delta);
    }
  }
}

void TTranscriber::Finish() {
  TStream& s = FStream;
  std::string transcript;
  if (s.Recogniser) {
    const auto tail = s.Resampler->Flush();
    s.Recogniser->Feed(tail.data(), tail.size());
    transcript = s.Recogniser->End();
  }
  const std::string itemId = s.ItemId;
  const double seconds = s.SampleRate ? double(s.Samples) / s.SampleRate : 0.0;
  const std::string delta = s.Deltas.Finish(transcript);
  Abandon();
  if (!delta.empty() && FEvents.OnDelta) FEvents.OnDelta(itemId, delta);
  if (FEvents.OnCompleted) FEvents.OnCompleted(itemId, transcript, seconds);
}

void TTranscriber::Abandon() {
  if (FStream.Recogniser) FPool.Release(std::move(FStream.Recogniser));
  FStream = TStream{};
}

void TTranscriber::Fail(const std::string& message) {
  // The decoder may be in any state after a fault: it is not given back.
  const std::string itemId = FStream.ItemId;
  FStream = TStream{};
  FStream.ItemId = itemId;
  FStream.Failed = true;
  if (FEvents.OnFailed) FEvents.OnFailed(itemId, message);
}

}  // namespace wpk::engine
