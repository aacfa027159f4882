#include "transport/io_handler.h"

#include <cxxabi.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "base/dispatcher.h"
#include "transport/socket_errors.h"

namespace wpk {

// ---------------------------------------------------------------- TIdBuffer

namespace {
// Storage kept after the buffer empties; anything larger is given back.
constexpr size_t kKeepCapacity = size_t(1) << 20;
}  // namespace

uint8_t* TIdBuffer::PrepareAppend(size_t aCount) {
  if (FCapacity - FTail >= aCount) return FData.get() + FTail;
  const size_t used = FTail - FHead;
  // Moving the unread bytes to the front pays off when the gap in front is
  // at least as large as what is moved (amortised constant work per byte).
  if (FHead > 0 && used + aCount <= FCapacity && FHead >= used) {
    std::memmove(FData.get(), FData.get() + FHead, used);
  } else {
    const size_t capacity = std::max({FCapacity * 2, used + aCount, size_t(256)});
    std::unique_ptr<uint8_t[]> data(new uint8_t[capacity]);
    if (used) std::memcpy(data.get(), FData.get() + FHead, used);
    FData = std::move(data);
    FCapacity = capacity;
  }
  FHead = 0;
  FTail = used;
  return FData.get() + FTail;
}

void TIdBuffer::CommitAppend(size_t aCount) {
  FTail += std::min(aCount, FCapacity - FTail);
  SetSize();
}

void TIdBuffer::Append(const uint8_t* aData, size_t aCount) {
  if (aCount == 0) return;
  std::memcpy(PrepareAppend(aCount), aData, aCount);
  CommitAppend(aCount);
}

void TIdBuffer::Remove(size_t aCount) {
  const size_t used = FTail - FHead;
  aCount = std::min(aCount, used);
  // One writer (the reader of the moment): no read-modify-write needed.
  FConsumed.store(FConsumed.load(std::memory_order_relaxed) + aCount, std::memory_order_release);
  if (aCount == used) {
    FHead = FTail = 0;
    if (FCapacity > kKeepCapacity) {
      FData.reset();
      FCapacity = 0;
    }
  } else {
    FHead += aCount;
  }
  SetSize();
}

void TIdBuffer::ExtractToBytes(TBytes& aBuffer, size_t aCount, bool aAppend) {
  aCount = std::min(aCount, FTail - FHead);
  if (!aAppend) aBuffer.clear();
  aBuffer.insert(aBuffer.end(), Data(), Data() + aCount);
  Remove(aCount);
}

std::string TIdBuffer::ExtractToString(size_t aCount) {
  aCount = std::min(aCount, FTail - FHead);
  std::string s(reinterpret_cast<const char*>(Data()), aCount);
  Remove(aCount);
  return s;
}

int64_t TIdBuffer::IndexOf(const uint8_t* aPattern, size_t aLength, size_t aStart) const {
  const size_t used = FTail - FHead;
  if (aLength == 0 || aStart >= used || used - aStart < aLength) return -1;
  const uint8_t* begin = Data();
  const uint8_t* end = begin + used;
  const uint8_t* p = std::search(begin + aStart, end, aPattern, aPattern + aLength);
  return p == end ? -1 : p - begin;
}

void TIdBuffer::Clear() { Remove(FTail - FHead); }

// --------------------------------------------------- TIdConnectionIntercept

TIdConnectionIntercept::~TIdConnectionIntercept() = default;

std::string TIdConnectionIntercept::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  const size_t sep = name.rfind("::");
  return sep == std::string::npos ? name : name.substr(sep + 2);
}

void TIdConnectionIntercept::SetIntercept(TIdConnectionIntercept* aValue) {
  for (TIdConnectionIntercept* p = aValue; p; p = p->FIntercept)
    if (p == this) throw EIdInterceptCircularLink(ClassName() + ": Circular links are not allowed");
  FIntercept = aValue;
}

void TIdConnectionIntercept::Connect(void* aConnection) {
  FConnection = aConnection;
  if (OnConnect) OnConnect(this);
  if (FIntercept) FIntercept->Connect(aConnection);
}

void TIdConnectionIntercept::Disconnect() {
  if (FIntercept) FIntercept->Disconnect();
  if (OnDisconnect) OnDisconnect(this);
  FConnection = nullptr;
}

void TIdConnectionIntercept::Send(TBytes& aBuffer) {
  if (OnSend) OnSend(this, aBuffer);
  if (FIntercept) FIntercept->Send(aBuffer);
}

void TIdConnectionIntercept::SendSecret(TBytes& aBuffer, const std::vector<TIdSecretRange>& aSecrets) {
  for (TIdConnectionIntercept* p = this; p; p = p->FIntercept) p->FSecrets = aSecrets;
  struct TClear {
    TIdConnectionIntercept* Head;
    ~TClear() {
      for (TIdConnectionIntercept* p = Head; p; p = p->FIntercept) p->FSecrets.clear();
    }
  } clear{this};
  Send(aBuffer);
}

void TIdConnectionIntercept::Receive(TBytes& aBuffer) {
  if (FIntercept) FIntercept->Receive(aBuffer);
  if (OnReceive) OnReceive(this, aBuffer);
}

// ------------------------------------------------------------- TIdIOHandler

namespace {

using TClock = std::chrono::steady_clock;

// The wait limit of one read: the caller's value, or ReadTimeout for the
// default, where 0 and -1 mean no limit.  Returns -1 for no limit.
int32_t EffectiveTimeout(int32_t aTimeout, int32_t aReadTimeout) {
  if (aTimeout == IdTimeoutDefault) return aReadTimeout <= 0 ? -1 : aReadTimeout;
  if (aTimeout < 0) return -1;
  return aTimeout;
}

// Whole milliseconds left until aDeadline, rounded up (a wait of them does
// not end early), 0 once it has passed.
int32_t MsLeft(TClock::time_point aDeadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(aDeadline - TClock::now()).count();
  return static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

}  // namespace

TIdIOHandler::TIdIOHandler() = default;

TIdIOHandler::~TIdIOHandler() = default;

void TIdIOHandler::StartConnectClock() {
  const int32_t limit = FConnectTimeout;
  if (limit <= 0) {
    FConnectDeadline = 0;
    return;
  }
  const auto deadline = TClock::now() + std::chrono::milliseconds(limit);
  FConnectDeadline = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         deadline.time_since_epoch()).count();
}

std::chrono::steady_clock::time_point TIdIOHandler::ConnectDeadline() const {
  return TClock::time_point(std::chrono::nanoseconds(FConnectDeadline.load()));
}

int32_t TIdIOHandler::ConnectTimeLeft() const {
  if (!HasConnectDeadline()) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(ConnectDeadline() - TClock::now())
          .count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
}

void TIdIOHandler::SetRecvBufferSize(int32_t aValue) { FRecvBufferSize = std::max(aValue, 1); }

void TIdIOHandler::InterceptConnect(void* aConnection) {
  if (!FIntercept) return;
  FIntercept->Connect(aConnection);
  FInterceptConnected = true;
}

void TIdIOHandler::ResetState() {
  {
    std::lock_guard<std::recursive_mutex> g(FReadLock);
    FReceiveSize = 0;  // a new connection starts with RecvBufferSize
  }
  FOpened = false;
  FClosedGracefully = false;
  FClosing = false;
  FInterceptConnected = false;
  FCloseClaimed = false;
  WriteBufferCancel();
  DiscardInput(true);
}

void TIdIOHandler::Open() {
  ResetState();
  FOpened = true;
}

void TIdIOHandler::Close() {
  FClosing = true;
  CloseClaim();
  if (FInterceptConnected.exchange(false) && FIntercept) FIntercept->Disconnect();
  FOpened = false;
  WriteBufferCancel();
}

void TIdIOHandler::DoStatus(TIdStatus aStatus, const std::string& aText) {
  if (OnStatus) OnStatus(aStatus, aText);
}

void TIdIOHandler::SetAddresses(const std::string& aPeerIP, int32_t aPeerPort,
                                const std::string& aLocalIP, int32_t aLocalPort) {
  std::lock_guard<std::mutex> g(FAddressLock);
  FPeerIP = aPeerIP;
  FPeerPort = aPeerPort;
  FLocalIP = aLocalIP;
  FLocalPort = aLocalPort;
}

std::string TIdIOHandler::PeerIP() const {
  std::lock_guard<std::mutex> g(FAddressLock);
  return FPeerIP;
}

int32_t TIdIOHandler::PeerPort() const {
  std::lock_guard<std::mutex> g(FAddressLock);
  return FPeerPort;
}

std::string TIdIOHandler::LocalIP() const {
  std::lock_guard<std::mutex> g(FAddressLock);
  return FLocalIP;
}

int32_t TIdIOHandler::LocalPort() const {
  std::lock_guard<std::mutex> g(FAddressLock);
  return FLocalPort;
}

bool TIdIOHandler::Connected() {
  std::unique_lock<std::recursive_mutex> lk(FReadLock, std::try_to_lock);
  if (lk.owns_lock() && FOpened && !FClosedGracefully && !InputConsumedElsewhere()) {
    try {
      ReadFromSource(false, 0, false);
    } catch (const EIdSocketError& E) {
      if (!wpkIsDisconnectError(E.LastError())) throw;
    }
  }
  return (FOpened && !FClosedGracefully) || !FInputBuffer.IsEmpty();
}

bool TIdIOHandler::DiscardInput(bool aWait) {
  std::unique_lock<std::recursive_mutex> lk(FReadLock, std::defer_lock);
  if (aWait) {
    lk.lock();
  } else if (!lk.try_lock()) {
    return false;
  }
  if (InputConsumedElsewhere()) {
    if (!aWait) return false;
    // The consumer holds pointers into the buffer: what is unread now goes
    // when it is done.
    FDiscardPending = true;
    FDiscardUpTo = FInputBuffer.ConsumedTotal() + FInputBuffer.Size();
    return true;
  }
  FInputBuffer.Clear();
  return true;
}

bool TIdIOHandler::InputConsumedElsewhere() const {
  const std::thread::id consumer = FConsumer.load();
  return consumer != std::thread::id() && consumer != std::this_thread::get_id();
}

void TIdIOHandler::BeginInputConsumer() {
  std::unique_lock<std::recursive_mutex> lk(FReadLock);
  FConsumerDone.wait(lk, [this] { return !InputConsumedElsewhere(); });
  FConsumer = std::this_thread::get_id();
  ++FConsumerDepth;
}

void TIdIOHandler::EndInputConsumer() {
  std::lock_guard<std::recursive_mutex> g(FReadLock);
  if (FConsumer.load() != std::this_thread::get_id() || --FConsumerDepth > 0) return;
  FConsumerDepth = 0;
  if (FDiscardPending) {
    FDiscardPending = false;
    const uint64_t consumed = FInputBuffer.ConsumedTotal();
    if (FDiscardUpTo > consumed) FInputBuffer.Remove(static_cast<size_t>(FDiscardUpTo - consumed));
  }
  FConsumer = std::thread::id();
  FConsumerDone.notify_all();
}

// -------------------------------------------------------------- reading

int TIdIOHandler::ReadFromSource(bool aRaiseExceptionIfDisconnected, int32_t aTimeout,
                                 bool aRaiseExceptionOnTimeout) {
  std::lock_guard<std::recursive_mutex> g(FReadLock);
  if (!FOpened) {
    if (aRaiseExceptionIfDisconnected) throw EIdNotConnected("Not Connected");
    return -1;
  }
  if (FClosedGracefully) return 0;  // nothing more will come
  if (InputConsumedElsewhere()) {
    // Receiving could move the bytes the consumer is working on.
    if (aRaiseExceptionOnTimeout && aTimeout != 0) throw EIdReadTimeout("Read timed out.");
    return -1;
  }

  const int32_t limit = EffectiveTimeout(aTimeout, FReadTimeout.load());
  const auto deadline = TClock::now() + std::chrono::milliseconds(limit < 0 ? 0 : limit);
  for (;;) {
    int32_t wait = limit;
    if (limit > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
      wait = static_cast<int32_t>(std::max<int64_t>(0, left.count()));
    }
    const bool readable = RawPending() || WaitReadable(wait);
    bool expired = false;
    if (readable) {
      if (FClosing || !FOpened) {
        if (aRaiseExceptionIfDisconnected) throw EIdClosedSocket("Disconnected.");
        return -1;
      }
      try {
        const int n = ReceiveOnce(aRaiseExceptionIfDisconnected);
        if (n >= 0) return n;
      } catch (const EIdSocketError& E) {
        if (E.LastError() != Id_WSAETIMEDOUT) {
          ReceiveFailed(E, aRaiseExceptionIfDisconnected);
          return -1;
        }
        expired = true;  // a receive time-out counts as the wait's
      }
    } else {
      expired = true;  // the time ran out, or InterruptWait ended the wait
    }
    if (!expired) {
      // Readable but no application data yet: wait again while time is left.
      if (limit < 0 || (limit > 0 && TClock::now() < deadline)) continue;
    }
    if (aRaiseExceptionOnTimeout) throw EIdReadTimeout("Read timed out.");
    return -1;
  }
}

int TIdIOHandler::ReceiveOnce(bool aRaiseExceptionIfDisconnected) {
  const int32_t adapted =
      FReceiveSize > 0 ? std::min(FReceiveSize, FRecvBufferSize) : FRecvBufferSize;
  int size = adapted;
  const size_t limit = std::exchange(FNextRecvLimit, 0);
  const bool limited = limit > 0 && limit < size_t(size);
  if (limited) size = static_cast<int>(limit);
  uint8_t* tail = FInputBuffer.PrepareAppend(static_cast<size_t>(size));
  const int n = RawRecv(tail, size);
  if (n > 0 && !limited) AdaptReceiveSize(adapted, n);
  if (n < 0) return -1;
  if (n == 0) {
    if (FClosing || !FOpened) {
      if (aRaiseExceptionIfDisconnected) throw EIdClosedSocket("Disconnected.");
      return -1;
    }
    FClosedGracefully = true;
    return 0;
  }
  if (!FIntercept) {
    FInputBuffer.CommitAppend(static_cast<size_t>(n));
    return n;
  }
  FRecvChunk.assign(tail, tail + n);
  FIntercept->Receive(FRecvChunk);
  FInputBuffer.Append(FRecvChunk);
  return FRecvChunk.empty() ? -1 : static_cast<int>(FRecvChunk.size());
}

// Small messages arriving a few at a time are taken a few at a time.  A
// large receive that empties a backed-up socket frees its whole window at
// once, and the kernel sends the peer a window update for it: on a fast
// link tens of thousands per million small messages, each one extra work
// for the sender.  A receive that fills what it asked for doubles the next
// one (up to RecvBufferSize); one that brings a quarter or less halves it
// (down to kMinReceiveSize, or RecvBufferSize when that is smaller).
void TIdIOHandler::AdaptReceiveSize(int32_t aAsked, int aReceived) {
  const int32_t floor = std::min(kMinReceiveSize, FRecvBufferSize);
  if (aReceived >= aAsked)
    FReceiveSize = static_cast<int32_t>(std::min<int64_t>(int64_t(aAsked) * 2, FRecvBufferSize));
  else if (aReceived <= aAsked / 4)
    FReceiveSize = std::max(aAsked / 2, floor);
  else
    FReceiveSize = aAsked;
}

void TIdIOHandler::ReceiveFailed(const EIdSocketError& E, bool aRaise) {
  const bool local = FClosing || !FOpened;
  FClosedGracefully = true;
  Close();
  if (local) {
    if (aRaise) throw EIdClosedSocket("Disconnected.");
    return;
  }
  if (aRaise && FInputBuffer.IsEmpty()) throw E;
}

void TIdIOHandler::CheckForDisconnect(bool aRaiseExceptionIfDisconnected, bool aIgnoreBuffer) {
  bool disconnected;
  if (FClosedGracefully) {
    if (BindingAllocated() && CloseClaim()) {
      Close();
      DoStatus(hsDisconnected, "Disconnected.");
    }
    disconnected = true;
  } else {
    disconnected = !BindingAllocated();
  }
  if (disconnected && aRaiseExceptionIfDisconnected && (aIgnoreBuffer || FInputBuffer.IsEmpty()))
    throw EIdConnClosedGracefully("Connection Closed Gracefully.");
}

namespace {

// Marks the waits in its scope as ones InterruptWait may end (nests).
class TInterruptibleWaits {
public:
  explicit TInterruptibleWaits(bool& aFlag) : FFlag(aFlag), FWas(std::exchange(aFlag, true)) {}
  ~TInterruptibleWaits() { FFlag = FWas; }
  TInterruptibleWaits(const TInterruptibleWaits&) = delete;
  TInterruptibleWaits& operator=(const TInterruptibleWaits&) = delete;

private:
  bool& FFlag;
  bool FWas;
};

}  // namespace

bool TIdIOHandler::CheckForDataOnSource(int32_t aTimeout) {
  std::lock_guard<std::recursive_mutex> g(FReadLock);
  TInterruptibleWaits interruptible(FWaitInterruptible);
  const size_t before = FInputBuffer.Size();
  if (InputConsumedElsewhere()) return false;
  if (!Connected()) return false;
  if (FInputBuffer.Size() > before) return true;  // the connected test brought some
  ReadFromSource(false, aTimeout, false);
  return FInputBuffer.Size() > before;
}

size_t TIdIOHandler::ReceiveDirect(uint8_t* aBuffer, size_t aCount, int32_t aWaitMs) {
  std::unique_lock<std::recursive_mutex> lk(FReadLock, std::try_to_lock);
  if (!lk.owns_lock() || aCount == 0 || !FOpened || FClosing || FClosedGracefully || FIntercept ||
      !FInputBuffer.IsEmpty() || InputConsumedElsewhere())
    return 0;
  TInterruptibleWaits interruptible(FWaitInterruptible);
  TClock::time_point deadline;
  if (aWaitMs > 0) deadline = TClock::now() + std::chrono::milliseconds(aWaitMs);
  try {
    for (;;) {
      const int32_t wait = aWaitMs > 0 ? MsLeft(deadline) : 0;
      if (!RawPending() && !WaitReadable(wait)) return 0;
      if (FClosing || !FOpened) return 0;  // closed meanwhile: the caller's read sees it
      const int n = RawRecv(aBuffer, static_cast<int>(std::min<size_t>(aCount, INT32_MAX)));
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        if (FOpened && !FClosing) FClosedGracefully = true;
        return 0;
      }
      if (wait == 0) return 0;  // readable, but nothing for the application yet
    }
  } catch (const EIdSocketError& E) {
    if (E.LastError() != Id_WSAETIMEDOUT) ReceiveFailed(E, false);
  }
  return 0;
}

void TIdIOHandler::ReadBytes(TBytes& aBuffer, int32_t aByteCount, bool aAppend) {
  std::lock_guard<std::recursive_mutex> g(FReadLock);
  if (aByteCount < 0) {
    if (FInputBuffer.IsEmpty()) {
      ReadFromSource(false, IdTimeoutDefault, false);
      if (FInputBuffer.IsEmpty()) CheckForDisconnect(true, false);
    }
    FInputBuffer.ExtractToBytes(aBuffer, FInputBuffer.Size(), aAppend);
    return;
  }
  const size_t count = static_cast<size_t>(aByteCount);
  while (FInputBuffer.Size() < count) {
    const int n = ReadFromSource(true, IdTimeoutDefault, true);
    if (n == 0 || (n < 0 && FClosedGracefully)) CheckForDisconnect(true, true);
  }
  FInputBuffer.ExtractToBytes(aBuffer, count, aAppend);
}

std::string TIdIOHandler::ReadLn(const std::string& aTerminator, int32_t aTimeout,
                                 int32_t aMaxLength) {
  return ReadLine(aTerminator, aTimeout, aMaxLength, nullptr);
}

std::string TIdIOHandler::ReadLnBefore(std::chrono::steady_clock::time_point aDeadline,
                                       const std::string& aTerminator, int32_t aMaxLength) {
  return ReadLine(aTerminator, IdTimeoutDefault, aMaxLength, &aDeadline);
}

std::string TIdIOHandler::ReadAvailableBefore(
    size_t aMaxCount, std::chrono::steady_clock::time_point aDeadline,
    const std::function<bool(const uint8_t*, size_t)>& aDone) {
  std::lock_guard<std::recursive_mutex> g(FReadLock);
  try {
    while (FInputBuffer.Size() < aMaxCount) {
      if (aDone && aDone(FInputBuffer.Data(), FInputBuffer.Size())) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - TClock::now()).count();
      if (left <= 0) break;
      const int n = ReadFromSource(false, static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX)),
                                   false);
      if (n == 0 || (n < 0 && (FClosedGracefully || !FOpened))) break;  // the peer's close
    }
  } catch (const std::exception&) {
    // what came is taken
  }
  return FInputBuffer.ExtractToString(std::min(aMaxCount, FInputBuffer.Size()));
}

std::string TIdIOHandler::ReadLine(const std::string& aTerminator, int32_t aTimeout,
                                   int32_t aMaxLength,
                                   const std::chrono::steady_clock::time_point* aDeadline) {
  std::lock_guard<std::recursive_mutex> g(FReadLock);
  const std::string term = aTerminator.empty() ? std::string("\n") : aTerminator;
  const auto* pattern = reinterpret_cast<const uint8_t*>(term.data());
  size_t searched = 0;
  for (;;) {
    const int64_t pos = FInputBuffer.IndexOf(pattern, term.size(), searched);
    if (pos >= 0) {
      std::string line = FInputBuffer.ExtractToString(static_cast<size_t>(pos));
      FInputBuffer.Remove(term.size());
      if (term == "\n" && !line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    const size_t size = FInputBuffer.Size();
    if (aMaxLength > 0 && size > static_cast<size_t>(aMaxLength) + term.size())
      throw EwpkRangeError("Max line length exceeded.");
    searched = size >= term.size() ? size - term.size() + 1 : 0;
    int32_t wait = aTimeout;
    if (aDeadline) {
      const int32_t left = MsLeft(*aDeadline);  // rounded up: 0 only once it has passed
      if (left == 0) throw EIdReadTimeout("Read timed out.");
      const int32_t read = FReadTimeout.load();
      wait = read > 0 && read < left ? read : left;
    }
    const int n = ReadFromSource(true, wait, true);
    if (n == 0 || (n < 0 && FClosedGracefully)) CheckForDisconnect(true, true);
  }
}

// -------------------------------------------------------------- writing

void TIdIOHandler::Write(const uint8_t* aData, size_t aCount) {
  if (aCount == 0) return;
  // Unbuffered writes (the usual case) do not take the buffer's lock.
  if (FWriteBuffering.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(FWriteBufferLock);
    if (FWriteBuffering) {
      FWriteBuffer.insert(FWriteBuffer.end(), aData, aData + aCount);
      return;
    }
  }
  WriteDirect(aData, aCount);
}

void TIdIOHandler::WriteLn(const std::string& aLine) { Write(aLine + "\r\n"); }

void TIdIOHandler::WriteSecret(const TBytes& aBuffer, const std::vector<TIdSecretRange>& aSecrets) {
  if (aBuffer.empty()) return;
  WriteDirect(aBuffer.data(), aBuffer.size(), &aSecrets);
}

void TIdIOHandler::WriteDirect(const uint8_t* aData, size_t aCount,
                               const std::vector<TIdSecretRange>* aSecrets) {
  std::lock_guard<std::mutex> g(FSendLock);
  if (!FOpened) throw EIdNotConnected("Not Connected");
  if (!FIntercept) {
    SendAll(aData, aCount);
    return;
  }
  TBytes bytes(aData, aData + aCount);
  if (aSecrets && !aSecrets->empty())
    FIntercept->SendSecret(bytes, *aSecrets);
  else
    FIntercept->Send(bytes);
  SendAll(bytes.data(), bytes.size());
}

void TIdIOHandler::SendAll(const uint8_t* aData, size_t aCount) {
  constexpr size_t kMaxChunk = 0x7FFFFFFF;
  // A send may wait for the peer: what this thread handed the main thread
  // does not wait with it.
  wpkFlushWakeUp();
  while (aCount > 0) {
    int n;
    try {
      n = RawSend(aData, static_cast<int>(std::min(aCount, kMaxChunk)));
    } catch (const EIdSocketError& E) {
      if (E.LastError() == Id_WSAETIMEDOUT) throw;  // the connection stays usable
      const bool local = FClosing || !FOpened;
      FClosedGracefully = true;
      Close();
      if (local) throw EIdClosedSocket("Disconnected.");
      throw;
    }
    if (n < 0) continue;
    if (n == 0) {
      FClosedGracefully = true;
      CheckForDisconnect(true, true);
      return;
    }
    aData += n;
    aCount -= static_cast<size_t>(n);
  }
}

void TIdIOHandler::WriteBufferOpen() {
  std::lock_guard<std::mutex> g(FWriteBufferLock);
  FWriteBuffering = true;
}

void TIdIOHandler::WriteBufferFlush() {
  TBytes pending;
  {
    std::lock_guard<std::mutex> g(FWriteBufferLock);
    if (!FWriteBuffering || FWriteBuffer.empty()) return;
    pending.swap(FWriteBuffer);
  }
  WriteDirect(pending.data(), pending.size());
  // Give the storage back for the next frame.
  pending.clear();
  std::lock_guard<std::mutex> g(FWriteBufferLock);
  if (FWriteBuffering && FWriteBuffer.empty()) FWriteBuffer.swap(pending);
}

void TIdIOHandler::WriteBufferClose() {
  struct TStop {
    TIdIOHandler* H;
    ~TStop() {
      std::lock_guard<std::mutex> g(H->FWriteBufferLock);
      H->FWriteBuffering = false;
      H->FWriteBuffer.clear();
    }
  } stop{this};
  WriteBufferFlush();
}

void TIdIOHandler::WriteBufferCancel() {
  std::lock_guard<std::mutex> g(FWriteBufferLock);
  FWriteBuffering = false;
  FWriteBuffer.clear();
}

bool TIdIOHandler::WriteBufferingActive() const {
  std::lock_guard<std::mutex> g(FWriteBufferLock);
  return FWriteBuffering;
}

}  // namespace wpk
