// Small synchronisation helpers for the thread tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace wpktest {

// A manual-reset event with a bounded wait.
class TEvent {
public:
  void Set() {
    std::lock_guard<std::mutex> g(FMutex);
    FSet = true;
    FCond.notify_all();
  }
  bool IsSet() {
    std::lock_guard<std::mutex> g(FMutex);
    return FSet;
  }
  bool WaitFor(int aMs) {
    std::unique_lock<std::mutex> lk(FMutex);
    return FCond.wait_for(lk, std::chrono::milliseconds(aMs), [this] { return FSet; });
  }

private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FSet = false;
};

// Aborts the test process with a message when a step that could deadlock
// does not finish in time (a hang would otherwise only end at the ctest limit).
class TDeadlockGuard {
public:
  TDeadlockGuard(const char* aWhat, int aSeconds)
      : FThread([this, aWhat, aSeconds] {
          if (!FDone.WaitFor(aSeconds * 1000)) {
            std::fprintf(stderr, "DEADLOCK: %s did not finish within %d s\n", aWhat, aSeconds);
            std::abort();
          }
        }) {}
  ~TDeadlockGuard() {
    FDone.Set();
    FThread.join();
  }

private:
  TEvent FDone;
  std::thread FThread;
};

inline double SecondsSince(std::chrono::steady_clock::time_point aStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
}

}  // namespace wpktest
