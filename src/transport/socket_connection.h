// Connection bases: identity, addresses, byte counters and locks of one
// connection, shared by every transport and WebSocket connection object.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/buffer_pool.h"
#include "base/critical_section.h"
#include "base/exceptions.h"
#include "base/helpers.h"
#include "base/streams.h"

namespace wpk {

using TwpkDateTime = std::chrono::system_clock::time_point;

enum TwsIPVersion : uint8_t { ipV4, ipV6 };

// Transports a connection can speak.  A new connection has trpUndefined.
enum TwsTransport : uint8_t {
  trpUndefined, trpRFC6455, trpHixie76, trpFlash, trpSSE, trpTCP, trpHTTP,
  trpRFC8441, trpHTTP2, trpUDP, trpQUIC, trpHTTP3
};

enum TtcpEOFScanBuffer : uint8_t { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

class TwpkSocketConnection_Base {
public:
  static constexpr int kLockCount = 6;

  TwpkSocketConnection_Base();
  virtual ~TwpkSocketConnection_Base();
  TwpkSocketConnection_Base(const TwpkSocketConnection_Base&) = delete;
  TwpkSocketConnection_Base& operator=(const TwpkSocketConnection_Base&) = delete;

  // The connection as a whole, and six further locks (0..5) for activities
  // chosen by subclasses.  An index outside 0..5 raises EwpkRangeError.
  virtual void EnterCS();
  virtual void EnterCS(int aIndex);
  virtual void LeaveCS();
  virtual void LeaveCS(int aIndex);

  virtual bool Active() const = 0;
  // 32 upper-case hexadecimal digits, made on first read and then kept.
  virtual std::string Guid();
  virtual std::string IP() const = 0;
  virtual std::string LocalIP() const = 0;
  virtual int32_t LocalPort() const = 0;
  virtual int32_t Port() const = 0;
  virtual TwsIPVersion IPVersion() const = 0;
  // True when no thread holds the connection's lock.
  virtual bool CanFree() const;

  int64_t RecBytes() const { return FRecBytes.load(); }
  int64_t SendBytes() const { return FSendBytes.load(); }
  void AddRecBytes(int64_t aCount) { FRecBytes += aCount; }
  void AddSendBytes(int64_t aCount) { FSendBytes += aCount; }

  TwsTransport Transport() const { return FTransport; }
  void SetTransport(TwsTransport aValue) { FTransport = aValue; }
  bool IsInternal() const { return FIsInternal; }
  void SetIsInternal(bool aValue) { FIsInternal = aValue; }

  TwpkDateTime CreatedAt() const { return FCreatedAt; }
  TwpkDateTime LastMsgRcv() const;
  void SetLastMsgRcv(TwpkDateTime aValue);

  // The transport-level closed mark (the WebSocket layer keeps its own).
  bool TransportDisconnected() const { return FDisconnected.load(); }
  void SetTransportDisconnected(bool aValue) { FDisconnected = aValue; }

  // Free user data, not owned.
  void* Data() const { return FData; }
  void SetData(void* aValue) { FData = aValue; }

  // Set just before the owning component lets go of the connection.
  bool Freed() const { return FFreed.load(); }
  void Free() { FFreed = true; }

protected:
  mutable TwpkCriticalSection FCS;
  std::array<TwpkCriticalSection, kLockCount> FCSArray;

private:
  bool FIsInternal = false;
  std::mutex FGuidLock;
  std::string FGuid;
  std::atomic<int64_t> FRecBytes{0};
  std::atomic<int64_t> FSendBytes{0};
  TwsTransport FTransport = trpUndefined;
  TwpkDateTime FCreatedAt;
  mutable std::mutex FTimeLock;
  TwpkDateTime FLastMsgRcv{};
  std::atomic<bool> FDisconnected{false};
  void* FData = nullptr;
  std::atomic<bool> FFreed{false};
};

class TwpkSocketConnection : public TwpkSocketConnection_Base {};

// Adds the last received messages (read by write-and-wait) and the plain-TCP
// end-of-frame delimiter.
class TwpkTCPConnection_Base : public TwpkSocketConnection {
public:
  std::string MsgReceived() const;
  void SetMsgReceived(const std::string& aValue);
  void SetMsgReceived(std::string&& aValue);
  // The last text message itself (empty before the first), shared and never
  // changed once stored: what delivers it to the events, without a copy.
  std::shared_ptr<const std::string> MsgReceivedText() const;
  // The last binary message received, or nullptr.  Every message is stored
  // in a stream of its own that nobody changes once it is stored (the next
  // message replaces the stream, it is not written into it), so a holder of
  // the pointer may read the bytes on any thread.  Use Memory()/Size():
  // the position is not meant to be moved on a shared stream.
  std::shared_ptr<TwpkMemoryStream> MsgBinaryReceived() const;
  // Stores the bytes of aData as the last binary message without copying
  // them: aData is left empty (the reader hands its message buffer over).
  // Once the message is freed its storage goes back to BufferPool().
  void TakeMsgBinaryReceived(TwpkMemoryStream& aData);
  // Storage of received messages kept for the reader's next frames.
  TwpkBufferPool& BufferPool() { return *FBufferPool; }
  // Stores a copy of the whole of aData (its position is not moved when it
  // is a memory stream) as the last binary message.
  void SetMsgBinaryReceived(TwpkStream& aData);
  void SetMsgBinaryReceived(const TBytes& aData);
  void FreeMsgBinaryReceived();
  // The answer handed to the caller of a binary write-and-wait: a private
  // copy of the message, kept until the next one is taken.
  TwpkMemoryStream* TakeMsgBinaryAnswer(const TwpkMemoryStream& aMessage);

  std::string MsgException() const;
  void SetMsgException(const std::string& aValue);

  bool MustDisconnect() const { return FMustDisconnect.load(); }
  void SetMustDisconnect(bool aValue) { FMustDisconnect = aValue; }

  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const { return FTCPEndOfFrameScanBuffer; }
  void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer aValue) { FTCPEndOfFrameScanBuffer = aValue; }
  const TBytes& TCPEndOfFrame() const { return FTCPEndOfFrame; }
  void AddTCPEndOfFrame(uint8_t aByte) { FTCPEndOfFrame.push_back(aByte); }
  void ClearTCPEndOfFrame() { FTCPEndOfFrame.clear(); }

private:
  mutable std::mutex FMsgLock;
  std::shared_ptr<const std::string> FMsgReceived = std::make_shared<const std::string>();
  std::shared_ptr<TwpkMemoryStream> FMsgBinaryReceived;
  // Shared with the messages handed out, which may outlive the connection.
  std::shared_ptr<TwpkBufferPool> FBufferPool = std::make_shared<TwpkBufferPool>();
  std::unique_ptr<TwpkMemoryStream> FMsgBinaryAnswer;
  std::string FMsgException;
  std::atomic<bool> FMustDisconnect{false};
  TtcpEOFScanBuffer FTCPEndOfFrameScanBuffer = eofScanNone;
  TBytes FTCPEndOfFrame;
};

class TwpkTCPConnection : public TwpkTCPConnection_Base {};

}  // namespace wpk
