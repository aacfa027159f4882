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

// Only the owner ever stores its own id in FOwner, so a thread that reads
// its id there owns the section (its own store), and one that reads another
// value does not: relaxed loads are enough for that test.

void TwpkCriticalSection::Enter() {
  try {
    const auto self = std::this_thread::get_id();
    if (FOwner.load(std::memory_order_relaxed) == self) {
      ++FCount;
      return;
    }
    FMutex.lock();
    FOwner.store(self, std::memory_order_relaxed);
    FCount = 1;
  } catch (...) {
    // platform failures of the enter call are not passed on
  }
}

bool TwpkCriticalSection::TryEnter() {
  const auto self = std::this_thread::get_id();
  if (FOwner.load(std::memory_order_relaxed) == self) {
    ++FCount;
    return true;
  }
  if (!FMutex.try_lock()) return false;
  FOwner.store(self, std::memory_order_relaxed);
  FCount = 1;
  return true;
}

void TwpkCriticalSection::Release() {
  if (FOwner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  if (--FCount > 0) return;
  FOwner.store(std::thread::id(), std::memory_order_relaxed);
  FMutex.unlock();
}

bool TwpkCriticalSection::CanFree() {
  return FOwner.load(std::memory_order_acquire) == std::thread::id();
}

bool TwpkCriticalSection::HeldByCurrentThread() {
  return FOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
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
