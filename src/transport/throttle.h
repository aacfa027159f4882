// Bandwidth throttling as an interceptor: after each transfer the thread
// that made it waits for as long as the bytes would take at the configured
// bit rate, so the connection does not go faster than that rate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "transport/io_handler.h"

namespace wpk {

// The wait for one transfer: how long, and the fraction left over that the
// next transfer at the same rate carries on (so that many small transfers
// add up to the same wait as one large one).
struct TwpkThrottleDelay {
  int64_t Microseconds = 0;
  // Remainder of the division, in bit-microsecond-per-second units; always
  // in [0, rate) for a rate > 0.  Pass it back in for the next transfer.
  int64_t Carry = 0;
};

// The longest single wait (ten years); longer results are cut to this.
inline constexpr int64_t kThrottleMaxDelayUs = int64_t(10) * 365 * 24 * 3600 * 1000000;

// How far a transfer that comes late may catch up with the schedule.
inline constexpr std::chrono::milliseconds kThrottleCatchUp{20};

// The wait for aBytes at aBitsPerSec plus the carried remainder aCarry:
// (aBytes * 8 * 1000000 + aCarry) / aBitsPerSec microseconds, the remainder
// carried on.  A rate of 0 or below never waits (and carries nothing); a
// negative carry counts as 0.  Pure: no clock, no state.
TwpkThrottleDelay ThrottleDelay(uint64_t aBytes, int32_t aBitsPerSec, int64_t aCarry = 0);

// The throttling interceptor.  Send passes the bytes down the chain first
// and then waits, so the caller's socket write happens only after the wait;
// Receive passes down first and then waits on the reading thread.  The bytes
// are never changed.
//
// Waits are paced against a running schedule per direction that starts at
// the first transfer after Connect: each transfer's wait ends at the end of
// the previous wait plus the transfer's own time, so the oversleeping of one
// wait and the caller's work between transfers are taken from the next wait
// instead of adding up.  A transfer that comes later than that catches up by
// at most kThrottleCatchUp, so idle time cannot be saved up.  N bytes since
// the first transfer therefore never finish before N * 8 / rate seconds.
//
// Disconnect (and Interrupt) wake every running wait at once and make later
// transfers pass without waiting until the next Connect, so that throttling
// never holds up the closing of a connection.
class TIdInterceptThrottler : public TIdConnectionIntercept {
public:
  TIdInterceptThrottler() = default;
  ~TIdInterceptThrottler() override;

  // Writing BitsPerSec sets the receive and send rates as well.
  int32_t BitsPerSec() const { return FBitsPerSec.load(); }
  void SetBitsPerSec(int32_t aValue);
  // Bits per second for received data; 0 or less: no wait.
  int32_t RecvBitsPerSec() const { return FRecvBitsPerSec.load(); }
  void SetRecvBitsPerSec(int32_t aValue) { FRecvBitsPerSec = aValue; }
  // Bits per second for sent data; 0 or less: no wait.
  int32_t SendBitsPerSec() const { return FSendBitsPerSec.load(); }
  void SetSendBitsPerSec(int32_t aValue) { FSendBitsPerSec = aValue; }

  void Connect(void* aConnection) override;
  void Disconnect() override;
  void Send(TBytes& aBuffer) override;
  void Receive(TBytes& aBuffer) override;

  // Wakes the running waits and lets transfers pass unthrottled until the
  // next Connect (the owner calls this when it starts closing).  Any thread.
  void Interrupt();
  bool Interrupted() const;

private:
  using TClock = std::chrono::steady_clock;
  struct TDirection {
    TClock::time_point Due{};  // end of the last scheduled wait
    int64_t Carry = 0;
  };
  void Pause(TDirection& aDirection, size_t aBytes, int32_t aBitsPerSec);

  std::atomic<int32_t> FBitsPerSec{0};
  std::atomic<int32_t> FRecvBitsPerSec{0};
  std::atomic<int32_t> FSendBitsPerSec{0};

  mutable std::mutex FLock;
  std::condition_variable FWake;
  bool FInterrupted = false;
  int FWaiting = 0;
  TDirection FRecv;
  TDirection FSend;
};

}  // namespace wpk
