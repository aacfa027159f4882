// The I/O handler of a TCP connection: the input buffer (a byte queue of
// received, not yet consumed bytes), the interceptor chain that sees every
// byte sent and received, and the read/write logic with its time-outs.
// Subclasses provide the raw byte pipe (plain socket, TLS).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/streams.h"
#include "transport/id_exceptions.h"

namespace wpk {

enum TIdIPVersion : uint8_t { Id_IPv4, Id_IPv6 };
enum TIdReuseSocket : uint8_t { rsOSDependent, rsTrue, rsFalse };
// What a status notification reports; the text comes with it.
enum TIdStatus : uint8_t { hsResolving, hsConnecting, hsConnected, hsDisconnecting, hsDisconnected };

// Special read-wait values: the handler's ReadTimeout, or no limit.
constexpr int32_t IdTimeoutDefault = -1;
constexpr int32_t IdTimeoutInfinite = -2;

// Byte queue: unread bytes live in one contiguous block [head, tail).  Reads
// advance the head; appends go to the tail, compacting (moving the unread
// bytes to the front) or growing only when the tail has no room.  Not
// synchronised: one reader at a time (the I/O handler serialises its reads);
// Size() may be read from any thread.
class TIdBuffer {
public:
  TIdBuffer() = default;
  TIdBuffer(const TIdBuffer&) = delete;
  TIdBuffer& operator=(const TIdBuffer&) = delete;

  size_t Size() const { return FSize.load(std::memory_order_acquire); }
  bool IsEmpty() const { return Size() == 0; }
  // The unread bytes (Size() of them); valid until the next change.
  const uint8_t* Data() const { return FData.get() + FHead; }
  uint8_t operator[](size_t aIndex) const { return FData[FHead + aIndex]; }

  void Append(const uint8_t* aData, size_t aCount);
  void Append(const TBytes& aData) { Append(aData.data(), aData.size()); }
  // Drops aCount bytes from the front (all of them when aCount >= Size()).
  void Remove(size_t aCount);
  // Moves aCount bytes (at most Size()) from the front to aBuffer, appended
  // or replacing its content.
  void ExtractToBytes(TBytes& aBuffer, size_t aCount, bool aAppend = true);
  std::string ExtractToString(size_t aCount);
  // Position of aPattern at or after aStart, or -1.
  int64_t IndexOf(const uint8_t* aPattern, size_t aLength, size_t aStart = 0) const;
  void Clear();

  // Direct filling: room for at least aCount bytes at the tail, then commit
  // how many were written there (receives land without an extra copy).
  uint8_t* PrepareAppend(size_t aCount);
  void CommitAppend(size_t aCount);

  // Total bytes ever removed (extracted, dropped or cleared): tells whether a
  // consumer made progress.
  uint64_t ConsumedTotal() const { return FConsumed.load(std::memory_order_acquire); }
  size_t Capacity() const { return FCapacity; }

private:
  void SetSize() { FSize.store(FTail - FHead, std::memory_order_release); }
  std::unique_ptr<uint8_t[]> FData;
  size_t FCapacity = 0;
  size_t FHead = 0;
  size_t FTail = 0;
  std::atomic<size_t> FSize{0};
  std::atomic<uint64_t> FConsumed{0};
};

// A part of a buffer being sent that holds credentials (a proxy password):
// logs show it as "****".
struct TIdSecretRange {
  size_t Offset = 0;
  size_t Count = 0;
};

// One element of the interceptor chain.  Own handling comes first for
// Connect and Send and last for Disconnect and Receive: a subclass overriding
// Connect/Send does its work and then calls the inherited operation; one
// overriding Disconnect/Receive calls the inherited operation first.  The
// inherited operations raise the matching event (OnConnect, ...) and pass on
// to the next interceptor.
class TIdConnectionIntercept {
public:
  TIdConnectionIntercept() = default;
  virtual ~TIdConnectionIntercept();
  TIdConnectionIntercept(const TIdConnectionIntercept&) = delete;
  TIdConnectionIntercept& operator=(const TIdConnectionIntercept&) = delete;

  // The next interceptor (not owned).  A link that would close a loop raises
  // EIdInterceptCircularLink "<class name>: Circular links are not allowed".
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TIdConnectionIntercept* aValue);
  // The connection given to Connect (the TCP client), until Disconnect.
  void* Connection() const { return FConnection; }
  // The class name used in messages (demangled, without namespace).
  std::string ClassName() const;

  virtual void Connect(void* aConnection);
  virtual void Disconnect();
  virtual void Send(TBytes& aBuffer);
  virtual void Receive(TBytes& aBuffer);
  // Send, with every interceptor of the chain told for that one call which
  // parts of aBuffer are credentials (SecretRanges).
  void SendSecret(TBytes& aBuffer, const std::vector<TIdSecretRange>& aSecrets);
  // The credentials of the buffer being sent (empty outside SendSecret).
  const std::vector<TIdSecretRange>& SecretRanges() const { return FSecrets; }

  std::function<void(TIdConnectionIntercept* ASender)> OnConnect;
  std::function<void(TIdConnectionIntercept* ASender)> OnDisconnect;
  std::function<void(TIdConnectionIntercept* ASender, TBytes& ABuffer)> OnSend;
  std::function<void(TIdConnectionIntercept* ASender, TBytes& ABuffer)> OnReceive;

private:
  TIdConnectionIntercept* FIntercept = nullptr;
  void* FConnection = nullptr;
  std::vector<TIdSecretRange> FSecrets;
};

// Base I/O handler.  Thread use: one thread reads at a time (reads are
// serialised by a handler lock; the reading thread of the TCP client does
// them), any thread may write (writes are serialised), Close may come from any
// thread and wakes a waiting reader.
class TIdIOHandler {
public:
  TIdIOHandler();
  virtual ~TIdIOHandler();
  TIdIOHandler(const TIdIOHandler&) = delete;
  TIdIOHandler& operator=(const TIdIOHandler&) = delete;

  // ---- connect-time settings (copied by the TCP client) ----
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue) { FHost = aValue; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t aValue) { FPort = aValue; }
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t aValue) { FConnectTimeout = aValue; }
  // Milliseconds each read wait may last; 0 and -1 mean no limit.
  int32_t ReadTimeout() const { return FReadTimeout.load(); }
  void SetReadTimeout(int32_t aValue) { FReadTimeout = aValue; }
  // The most one receive into the input buffer asks for.  Each receive asks
  // for about what the last ones brought (see AdaptReceiveSize), at least
  // kMinReceiveSize (or RecvBufferSize when that is smaller).
  int32_t RecvBufferSize() const { return FRecvBufferSize; }
  void SetRecvBufferSize(int32_t aValue);
  static constexpr int32_t kMinReceiveSize = 256;
  int32_t SendBufferSize() const { return FSendBufferSize; }
  void SetSendBufferSize(int32_t aValue) { FSendBufferSize = aValue; }

  // Head of the interceptor chain (not owned).
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TIdConnectionIntercept* aValue) { FIntercept = aValue; }
  // Tells the chain Connect (the TCP client does, after Open); Close then
  // tells it Disconnect once.
  void InterceptConnect(void* aConnection);

  // ---- connect time and cancelling ----
  // Starts the connect clock: with ConnectTimeout > 0 the whole connect
  // (name look-up, TCP connect, TLS handshake, and whatever the caller still
  // waits for) must be done by now + ConnectTimeout.  Open does this.
  void StartConnectClock();
  bool HasConnectDeadline() const { return FConnectDeadline.load() != 0; }
  std::chrono::steady_clock::time_point ConnectDeadline() const;
  // Milliseconds left of the connect time: -1 no limit, 0 expired.
  int32_t ConnectTimeLeft() const;
  // Ends a running connect from any thread: its waits wake at once and it
  // fails with EIdConnectAborted "Connect cancelled."; a connect started
  // while the request stands fails at once.  On an open connection the
  // socket is shut down (the reader sees the end).  ClearAbort withdraws the
  // request (the TCP client does when its Connect ends).
  virtual void Abort() { FAborted = true; }
  bool Aborted() const { return FAborted.load(); }
  virtual void ClearAbort() { FAborted = false; }

  // ---- state ----
  // Resets the state and marks the handler opened; a subclass connects.
  virtual void Open();
  // Closes: the socket part first (in subclasses), then the interceptor
  // chain's Disconnect (when it was told Connect), not opened, unsent buffered output
  // discarded.  Safe from any thread; wakes a reader waiting for data.
  virtual void Close();
  // Claims the close of the current connection: true for the first caller
  // since Open (Close claims too).  Whoever wins announces the close, so
  // "Disconnected." is reported once even when the reading thread and
  // another thread close at the same time.
  bool CloseClaim() { return !FCloseClaimed.exchange(true); }
  bool Opened() const { return FOpened.load(); }
  // The peer has closed its side (or the connection failed).
  bool ClosedGracefully() const { return FClosedGracefully.load(); }
  // Open and not closed by the peer, or unread bytes remain.  Picks up
  // pending bytes or a pending close without waiting (skipped while another
  // thread is reading).
  virtual bool Connected();
  // True while a socket (or equivalent) is allocated.
  virtual bool BindingAllocated() const { return Opened(); }

  // ---- input ----
  TIdBuffer& InputBuffer() { return FInputBuffer; }
  bool InputBufferIsEmpty() const { return FInputBuffer.IsEmpty(); }
  // Waits until aByteCount bytes are buffered (each wait bounded by
  // ReadTimeout: EIdReadTimeout "Read timed out."), then moves exactly that
  // many to aBuffer.  A negative count takes whatever is there after at most
  // one wait.  A peer close before enough bytes came raises
  // EIdConnClosedGracefully; a local close while waiting EIdClosedSocket.
  void ReadBytes(TBytes& aBuffer, int32_t aByteCount, bool aAppend = true);
  // Reads a line ending in aTerminator (returned without it; with "\n" a
  // preceding "\r" is dropped too).  aMaxLength > 0 bounds the line length
  // (EwpkRangeError beyond it).
  std::string ReadLn(const std::string& aTerminator = "\n", int32_t aTimeout = IdTimeoutDefault,
                     int32_t aMaxLength = -1);
  // As ReadLn, but also ends with EIdReadTimeout "Read timed out." once
  // aDeadline has passed, however the bytes trickle in (each wait is also
  // bounded by ReadTimeout).
  std::string ReadLnBefore(std::chrono::steady_clock::time_point aDeadline,
                           const std::string& aTerminator = "\n", int32_t aMaxLength = -1);
  // Collects input until aMaxCount bytes are buffered, aDone (given the
  // buffered bytes) says enough came, the peer closed, or aDeadline passed,
  // then takes up to aMaxCount bytes.  Read errors end the collecting;
  // nothing is raised.
  std::string ReadAvailableBefore(size_t aMaxCount, std::chrono::steady_clock::time_point aDeadline,
                                  const std::function<bool(const uint8_t*, size_t)>& aDone = nullptr);
  // When connected, waits at most aTimeout ms (0: no wait; the special
  // values as for ReadFromSource) for data and buffers what arrives; true
  // when the buffer grew.
  bool CheckForDataOnSource(int32_t aTimeout = 0);
  // Receives up to aCount bytes straight into aBuffer, past the input
  // buffer, so that a large payload lands in its final place without a copy.
  // Only while nothing is buffered and no interceptor has to see the bytes;
  // waits up to aWaitMs for bytes to come (0: never waits).  Returns the
  // number received, 0 when none were taken this way (an end of the
  // connection is noted as by any receive).
  size_t ReceiveDirect(uint8_t* aBuffer, size_t aCount, int32_t aWaitMs);
  // Ends the wait of a CheckForDataOnSource or ReceiveDirect in progress at
  // once, as if its time had run out; when none is waiting, the next one
  // returns at once.  Any thread.  Reads that raise on time-out (ReadBytes,
  // ReadLn and the like) are not cut short.  For a thread that ends the
  // reading thread: it need not wait out the reader's poll.
  virtual void InterruptWait() {}
  // The next receive into the input buffer asks for at most aCount bytes
  // (never more than RecvBufferSize): a reader that expects another large
  // frame takes its header with little of the payload, and the payload then
  // comes straight into its buffer.
  void LimitNextReceive(size_t aCount) {
    std::lock_guard<std::recursive_mutex> g(FReadLock);
    FNextRecvLimit = aCount;
  }
  // One wait and receive.  aTimeout: ms, 0 = poll, IdTimeoutDefault =
  // ReadTimeout, IdTimeoutInfinite.  Returns bytes buffered (> 0), 0 when the
  // peer has closed, -1 when nothing came.
  int ReadFromSource(bool aRaiseExceptionIfDisconnected = true, int32_t aTimeout = IdTimeoutDefault,
                     bool aRaiseExceptionOnTimeout = true);
  // When the peer has closed (or no socket is allocated): closes the handler
  // (status "Disconnected.") and, if asked and the input buffer is empty (or
  // aIgnoreBuffer), raises EIdConnClosedGracefully.
  void CheckForDisconnect(bool aRaiseExceptionIfDisconnected = true, bool aIgnoreBuffer = false);
  // Drops unread input.  aWait false: only when no other thread is reading
  // right now (returns false then).  While another thread consumes the
  // buffer in place (see TInputConsumer) the bytes unread now are dropped
  // when it is done.
  bool DiscardInput(bool aWait = true);

  // ---- reading the input buffer in place ----
  // A thread that works on InputBuffer().Data() directly across several
  // steps (a frame parser) marks that time with a TInputConsumer.  Meanwhile
  // other threads do not change the buffer: Connected() and
  // CheckForDataOnSource() do not receive, reads from other threads end as
  // having found nothing, and DiscardInput is put off until the consumer is
  // done.  Nestable on one thread; a second thread waits for the first.
  class TInputConsumer {
  public:
    explicit TInputConsumer(TIdIOHandler& aHandler) : FHandler(aHandler) {
      FHandler.BeginInputConsumer();
    }
    ~TInputConsumer() { FHandler.EndInputConsumer(); }
    TInputConsumer(const TInputConsumer&) = delete;
    TInputConsumer& operator=(const TInputConsumer&) = delete;

  private:
    TIdIOHandler& FHandler;
  };
  void BeginInputConsumer();
  void EndInputConsumer();
  // Another thread consumes the input buffer in place right now.
  bool InputConsumedElsewhere() const;

  // ---- output ----
  // Interceptor chain Send, then the whole buffer is sent.  A send time-out
  // raises EIdSocketError 10060 and leaves the connection open; other errors
  // close the handler and raise.  With write buffering open the bytes are
  // only collected.
  void Write(const uint8_t* aData, size_t aCount);
  void Write(const TBytes& aBuffer) { Write(aBuffer.data(), aBuffer.size()); }
  void Write(const std::string& aText) {
    Write(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
  }
  void WriteLn(const std::string& aLine);  // aLine + "\r\n"
  // Writes at once (no write buffering), telling the interceptor chain which
  // parts of the bytes are credentials, so that logs hide them.
  void WriteSecret(const TBytes& aBuffer, const std::vector<TIdSecretRange>& aSecrets);
  // Write buffering: writes are collected until Flush/Close send them in one go.
  void WriteBufferOpen();
  void WriteBufferFlush();
  void WriteBufferClose();   // flush, then stop buffering (also when the flush fails)
  void WriteBufferCancel();  // drop collected bytes, stop buffering
  bool WriteBufferingActive() const;

  // ---- addresses of the current/last connection ----
  std::string PeerIP() const;
  int32_t PeerPort() const;
  std::string LocalIP() const;
  int32_t LocalPort() const;

  // Status notifications ("Resolving hostname %s.", "Connecting to %s.",
  // "Disconnected."); the TCP client forwards them to its own OnStatus.
  std::function<void(TIdStatus AStatus, const std::string& AText)> OnStatus;

protected:
  // The raw byte pipe.
  // RawRecv: > 0 bytes received; 0 the peer closed; -1 nothing available yet
  // (for instance only TLS protocol records came): the caller waits again.
  // Errors raise EIdSocketError (code 10060 counts as a time-out).
  virtual int RawRecv(uint8_t* aBuffer, int aLength) = 0;
  // RawSend: bytes accepted (> 0); 0 the peer closed; -1 retry at once.
  // Errors raise EIdSocketError (10060: send time-out).
  virtual int RawSend(const uint8_t* aBuffer, int aLength) = 0;
  // Bytes waiting below the socket (decrypted TLS data): no wait needed.
  virtual bool RawPending() { return false; }
  // Waits until readable: aTimeoutMs < 0 no limit, 0 no wait, > 0 bounded.
  // True when readable (or the socket is gone / closed: the receive tells).
  virtual bool WaitReadable(int32_t aTimeoutMs) = 0;
  // True while the reader is in CheckForDataOnSource or ReceiveDirect,
  // whose waits InterruptWait may end (reader only, under FReadLock).
  bool WaitInterruptible() const { return FWaitInterruptible; }

  void DoStatus(TIdStatus aStatus, const std::string& aText);
  // Clears flags and buffers for a new connection (not opened yet); a
  // transport that keeps state of its own per connection adds it.
  virtual void ResetState();
  void SetOpened(bool aValue) { FOpened = aValue; }
  void SetClosedGracefully(bool aValue) { FClosedGracefully = aValue; }
  // Set at the start of Close (before the socket is shut down), so that a
  // woken reader tells a local close from a peer close.
  bool ClosingLocally() const { return FClosing.load(); }
  void MarkClosing() { FClosing = true; }
  void SetAddresses(const std::string& aPeerIP, int32_t aPeerPort, const std::string& aLocalIP,
                    int32_t aLocalPort);

private:
  std::string ReadLine(const std::string& aTerminator, int32_t aTimeout, int32_t aMaxLength,
                       const std::chrono::steady_clock::time_point* aDeadline);
  void WriteDirect(const uint8_t* aData, size_t aCount,
                   const std::vector<TIdSecretRange>* aSecrets = nullptr);
  void SendAll(const uint8_t* aData, size_t aCount);
  int ReceiveOnce(bool aRaiseExceptionIfDisconnected);
  void AdaptReceiveSize(int32_t aAsked, int aReceived);
  void ReceiveFailed(const EIdSocketError& E, bool aRaise);

  std::string FHost;
  uint16_t FPort = 0;
  int32_t FConnectTimeout = 0;
  std::atomic<int32_t> FReadTimeout{-1};
  std::atomic<int64_t> FConnectDeadline{0};  // steady clock, nanoseconds; 0: none
  std::atomic<bool> FAborted{false};
  int32_t FRecvBufferSize = 32768;
  size_t FNextRecvLimit = 0;  // 0: RecvBufferSize
  bool FWaitInterruptible = false;
  int32_t FReceiveSize = 0;   // what the next receive asks for; 0: RecvBufferSize
  int32_t FSendBufferSize = 32768;
  TIdConnectionIntercept* FIntercept = nullptr;

  std::atomic<bool> FOpened{false};
  std::atomic<bool> FClosedGracefully{false};
  std::atomic<bool> FClosing{false};
  std::atomic<bool> FInterceptConnected{false};
  std::atomic<bool> FCloseClaimed{false};

  std::recursive_mutex FReadLock;  // one reader at a time
  TIdBuffer FInputBuffer;
  // The thread consuming the buffer in place (changed under FReadLock), its
  // nesting depth, and a discard put off until it is done: the input up to
  // that consumed total is dropped then.
  std::atomic<std::thread::id> FConsumer{};
  int FConsumerDepth = 0;
  std::condition_variable_any FConsumerDone;
  bool FDiscardPending = false;
  uint64_t FDiscardUpTo = 0;
  TBytes FRecvChunk;               // receive copy for the interceptor chain

  std::mutex FSendLock;            // one send (with its interceptors) at a time
  mutable std::mutex FWriteBufferLock;
  // Changed under FWriteBufferLock; read without it by Write's direct path.
  std::atomic<bool> FWriteBuffering{false};
  TBytes FWriteBuffer;

  mutable std::mutex FAddressLock;
  std::string FPeerIP, FLocalIP;
  int32_t FPeerPort = 0, FLocalPort = 0;
};

}  // namespace wpk
