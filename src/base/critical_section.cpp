#include "base/critical_section.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace wpk {

namespace {
std::atomic<int32_t> gCSAcquireTimeout{0};
std::atomic<int32_t> gCSAcquireSleep{1};
}  // namespace

int32_t CSAcquireTimeout() { return gCSAcquireTimeout.load(); }
void SetCSAcquireTimeout(int32_t aValue) { gCSAcquireTimeout.store(aValue); }
int32_t CSAcquireSleep() { return gCSAcquireSleep.load(); }
void SetCSAcquireSleep(int32_t aValue) { gCSAcquireSleep.store(aValue); }

void TwpkCriticalSection::Acquire() {
  const int32_t limit = CSAcquireTimeout();
  if (limit <= 0) {
    Enter();
    return;
  }
  int32_t retries = 0;
  if (TryEnter()) return;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int32_t>(CSAcquireSleep(), 0)));
    if (retries > limit) throw TwpkCriticalSectionException("Critical Section Acquire Timeout!!!");
    ++retries;
    if (TryEnter()) return;
  }
}

void TwpkCriticalSection::Enter() {
  try {
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lk(FMutex);
    if (FCount > 0 && FOwner == self) {
      ++FCount;
      return;
    }
    FFree.wait(lk, [&] { return FCount == 0; });
    FOwner = self;
    FCount = 1;
  } catch (...) {
    // platform failures of the enter call are not passed on
  }
}

bool TwpkCriticalSection::TryEnter() {
  const auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> g(FMutex);
  if (FCount == 0) {
    FOwner = self;
    FCount = 1;
    return true;
  }
  if (FOwner == self) {
    ++FCount;
    return true;
  }
  return false;
}

void TwpkCriticalSection::Release() {
  try {
    bool freed = false;
    {
      std::lock_guard<std::mutex> g(FMutex);
      if (FCount > 0 && FOwner == std::this_thread::get_id()) {
        if (--FCount == 0) {
          FOwner = std::thread::id();
          freed = true;
        }
      }
    }
    if (freed) FFree.notify_one();
  } catch (...) {
    // platform failures of the leave call are not passed on
  }
}

bool TwpkCriticalSection::CanFree() {
  std::lock_guard<std::mutex> g(FMutex);
  return FCount == 0;
}

bool TwpkCriticalSection::HeldByCurrentThread() {
  std::lock_guard<std::mutex> g(FMutex);
  return FCount > 0 && FOwner == std::this_thread::get_id();
}

TwpkThreadSafeBase::TwpkThreadSafeBase() : FCS(std::make_unique<TwpkCriticalSection>()) {}

TwpkThreadSafeBase::~TwpkThreadSafeBase() = default;

void TwpkThreadSafeBase::DoEnterCS() {
  if (FCS) FCS->Acquire();
}

void TwpkThreadSafeBase::DoLeaveCS() {
  if (FCS) FCS->Release();
}

}  // namespace wpk
