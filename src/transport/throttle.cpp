#include "transport/throttle.h"

#include <algorithm>

#include "base/dispatcher.h"

namespace wpk {

TwpkThrottleDelay ThrottleDelay(uint64_t aBytes, int32_t aBitsPerSec, int64_t aCarry) {
  TwpkThrottleDelay result;
  if (aBitsPerSec <= 0) return result;
  const uint64_t rate = static_cast<uint64_t>(aBitsPerSec);
  constexpr uint64_t kUnit = 8u * 1000000u;  // bits per byte times microseconds per second
  const uint64_t carry = aCarry > 0 ? static_cast<uint64_t>(aCarry) : 0;
  // (bytes * kUnit + carry) / rate without overflow: split bytes into whole
  // multiples of the rate and the rest (rest * kUnit < 2^31 * 2^23 fits).
  const uint64_t wholes = aBytes / rate;
  const uint64_t rest = aBytes % rate;
  const uint64_t restNum = rest * kUnit + carry % rate;
  const uint64_t carryWhole = carry / rate;  // a carry beyond one rate's worth
  const uint64_t max = static_cast<uint64_t>(kThrottleMaxDelayUs);
  uint64_t us;
  if (wholes > max / kUnit)
    us = max;
  else
    us = std::min(max, wholes * kUnit + restNum / rate + std::min(carryWhole, max));
  result.Microseconds = static_cast<int64_t>(us);
  result.Carry = static_cast<int64_t>(restNum % rate);
  return result;
}

TIdInterceptThrottler::~TIdInterceptThrottler() {
  // A wait still running (it should not be) ends before the lock goes.
  std::unique_lock<std::mutex> lock(FLock);
  FInterrupted = true;
  FWake.notify_all();
  FWake.wait(lock, [this] { return FWaiting == 0; });
}

void TIdInterceptThrottler::SetBitsPerSec(int32_t aValue) {
  FBitsPerSec = aValue;
  FRecvBitsPerSec = aValue;
  FSendBitsPerSec = aValue;
}

void TIdInterceptThrottler::Connect(void* aConnection) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FInterrupted = false;
    FRecv = TDirection{};
    FSend = TDirection{};
  }
  TIdConnectionIntercept::Connect(aConnection);
}

void TIdInterceptThrottler::Disconnect() {
  TIdConnectionIntercept::Disconnect();
  Interrupt();
}

void TIdInterceptThrottler::Interrupt() {
  std::lock_guard<std::mutex> g(FLock);
  FInterrupted = true;
  FWake.notify_all();
}

bool TIdInterceptThrottler::Interrupted() const {
  std::lock_guard<std::mutex> g(FLock);
  return FInterrupted;
}

void TIdInterceptThrottler::Send(TBytes& aBuffer) {
  TIdConnectionIntercept::Send(aBuffer);
  Pause(FSend, aBuffer.size(), FSendBitsPerSec.load());
}

void TIdInterceptThrottler::Receive(TBytes& aBuffer) {
  TIdConnectionIntercept::Receive(aBuffer);
  Pause(FRecv, aBuffer.size(), FRecvBitsPerSec.load());
}

void TIdInterceptThrottler::Pause(TDirection& aDirection, size_t aBytes, int32_t aBitsPerSec) {
  if (aBitsPerSec <= 0 || aBytes == 0) return;
  wpkFlushWakeUp();  // what this thread handed the main thread does not wait out the pause
  std::unique_lock<std::mutex> lock(FLock);
  if (FInterrupted) return;
  const TwpkThrottleDelay delay = ThrottleDelay(aBytes, aBitsPerSec, aDirection.Carry);
  aDirection.Carry = delay.Carry;
  const TClock::time_point now = TClock::now();
  // The schedule starts at the first transfer; after that a late transfer
  // (the caller took time between transfers) catches up by at most
  // kThrottleCatchUp, so work between transfers does not lower the rate but
  // idle time cannot be saved up for a long burst.
  const TClock::time_point base = aDirection.Due == TClock::time_point{}
                                      ? now
                                      : std::max(aDirection.Due, now - kThrottleCatchUp);
  const TClock::time_point due = base + std::chrono::microseconds(delay.Microseconds);
  aDirection.Due = due;
  ++FWaiting;
  FWake.wait_until(lock, due, [this] { return FInterrupted; });
  if (--FWaiting == 0 && FInterrupted) FWake.notify_all();
}

}  // namespace wpk
