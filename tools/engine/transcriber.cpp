#include "transcriber.h"

#include "resampler.h"

#include <pthread.h>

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

void TTranscriber::Submit(TUtterance utterance) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FStopping) return;
  FQueue.push_back(std::move(utterance));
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
    TUtterance next;
    {
      std::unique_lock<std::mutex> lock(FLock);
      FWake.wait(lock, [this] { return FStopping || !FQueue.empty(); });
      if (FStopping) return;
      next = std::move(FQueue.front());
      FQueue.pop_front();
    }
    try {
      Transcribe(next);
    } catch (const std::exception& e) {
      if (FEvents.OnFailed) FEvents.OnFailed(next.ItemId, e.what());
    }
  }
}

void TTranscriber::Transcribe(const TUtterance& utterance) {
  auto recogniser = FPool.Acquire();
  recogniser->Begin();
  TResampler resampler(utterance.SampleRate, kRecogniserRate);
  TDeltaTracker tracker;
  const size_t step = utterance.SampleRate * kStepMs / 1000;
  const auto& s = utterance.Samples;
  for (size_t at = 0; at < s.size(); at += step) {
    if (Stopping()) {
      FPool.Release(std::move(recogniser));  // its next Begin() drops this utterance
      return;
    }
    const size_t n = std::min(step, s.size() - at);
    auto converted = resampler.Process(s.data() + at, n);
    recogniser->Feed(converted.data(), converted.size());
    std::string delta = tracker.Update(recogniser->Hypothesis());
    if (!delta.empty() && FEvents.OnDelta) FEvents.OnDelta(utterance.ItemId, delta);
  }
  auto tail = resampler.Flush();
  recogniser->Feed(tail.data(), tail.size());
  std::string transcript = recogniser->End();
  FPool.Release(std::move(recogniser));
  std::string delta = tracker.Finish(transcript);
  if (!delta.empty() && FEvents.OnDelta) FEvents.OnDelta(utterance.ItemId, delta);
  if (FEvents.OnCompleted)
    FEvents.OnCompleted(utterance.ItemId, transcript,
                        utterance.SampleRate ? double(s.size()) / utterance.SampleRate : 0.0);
}

}  // namespace wpk::engine
