// The frame engine of a connection: the writer (header, masking, streaming
// and fragmentation, one write per frame under the connection lock), the
// reader (a state machine over the bytes the transport has buffered, message
// assembly in three fragment modes, UTF-8 test), and the close and ping
// handling.  The transport is reached only through the protected virtual
// operations at the end of the class, which a binding implements.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/streams.h"
#include "base/string_list.h"
#include "base/thread_list.h"
#include "base/utf8_validator.h"
#include "websocket/ws_connection.h"

namespace wpk {

// Message buffer of the reader: a memory stream whose byte array the engine
// fills and extends directly.
class TwpkWSMessageStream : public TwpkBytesStream {
public:
  TwpkWSMessageStream() = default;
  explicit TwpkWSMessageStream(TBytes&& aBytes) : TwpkBytesStream(std::move(aBytes)) {}
  TBytes& Buffer() { return FData; }
};

// Read state of one kind of message (the data message being assembled, or
// the control frame being read).
struct TwpkWSMsg {
  bool FContinuation = false;  // the frame being read is a continuation frame
  bool FFragmented = false;    // the frame being read has FIN clear
  int32_t FMaskIndex = 0;      // next masking-key octet, 0..3
  TOpcode FOpCode = opNone;    // the message's opcode; opNone: none in progress
  TPayload FPayLoad = pa7bits;
  uint64_t FPayLoadLength = 0; // length so far (header) / bytes still missing (payload)
  int32_t FPLState = 0;        // extended-length octet being read
  TBytes FReadBuffer;          // payload pieces of the current frame, then room
  size_t FReadCount = 0;       // bytes of FReadBuffer that hold payload
  bool FReadMasked = false;
  int32_t FState = 0;          // 0..4, see DoReadFrame
  std::unique_ptr<TwpkWSMessageStream> FStream;  // the message buffer
  uint8_t Mask[4] = {0, 0, 0, 0};
  // UTF-8 test of the text received so far (text messages, close reasons),
  // fed as the payload arrives; FUTF8Bytes counts the bytes it has seen.
  TwpkUTF8Validator FUTF8;
  uint64_t FUTF8Bytes = 0;
  size_t FUnmasked = 0;  // bytes at the front of FReadBuffer already unmasked

  void Clear();
  void ClearStream() { FStream.reset(); }
  void ClearReadBuffer() {
    TBytes().swap(FReadBuffer);
    FReadCount = 0;
  }
};

// One sent ping.
class TwpkPing {
public:
  TwpkPing(TwpkDateTime aDate, const std::string& aText) : FDate(aDate), FText(aText) {}
  TwpkDateTime Date() const { return FDate; }
  const std::string& Text() const { return FText; }

private:
  TwpkDateTime FDate;
  std::string FText;
};

// The pings sent and not yet answered, in sending order (owned).
class TwpkThreadListQueuePings : public TwpkThreadList {
public:
  TwpkThreadListQueuePings() { SetDuplicates(dupAccept); }
  ~TwpkThreadListQueuePings() override;
  void AddPing(TwpkDateTime aDate, const std::string& aText);
  // Removes the oldest entry with exactly this text; false when none.
  bool RemovePing(const std::string& aText);
  std::vector<std::string> Texts();
  void Clear() override;
};

class TwpkWSConnection_Base_Indy : public TwpkWSConnection_Abstract {
public:
  TwpkWSConnection_Base_Indy();
  ~TwpkWSConnection_Base_Indy() override;

  // Bytes of payload taken from the transport in one reader step (16384).
  int32_t ReadBufferSize() const { return FReadBufferSize; }
  void SetReadBufferSize(int32_t aValue) { FReadBufferSize = aValue > 0 ? aValue : 1; }
  // How long ReadData waits for more bytes once the input buffer ran dry (10 ms).
  int32_t ReadTimeOut() const { return FReadTimeOut; }
  void SetReadTimeOut(int32_t aValue) { FReadTimeOut = aValue; }

  // The client receives the lines of the server's handshake response here.
  TwpkStringList& HeadersRequest();
  TwpkThreadListQueuePings& QueuePingList() { return *FQueuePingList; }
  // The close sequence has begun.
  bool DoDisconnect() const { return FDoDisconnect.load(); }
  // A close frame has been written (at most one is).
  bool CloseSent() const { return FCloseSent.load(); }

  void ReadData(bool aMaskRequired) override;
  void DoDisconnectOnError() override;
  void DoWriteData(const std::string& aText, int32_t aSize, TwsStreaming aStreaming) override;
  void DoWriteData(TwpkStream& aStream, int32_t aSize, TwsStreaming aStreaming) override;
  void DoPing(const std::string& aText) override;
  void DoCloseAndDisconnect(const std::string& aMsg, int32_t aCloseCode) override;
  // Drops the TCP connection (see the close sequence).
  virtual void DisconnectPeer(bool aCallOnDisconnectIfClosed);

  // Frame writers.  aFragmented: FIN clear (more frames follow); aCompress
  // allows the extension to compress a complete data message.
  virtual void DoWriteFrame(const std::string& aText, TOpcode aOpCode, bool aFragmented);
  virtual void DoWriteFrame(TwpkStream& aStream, TOpcode aOpCode, bool aFragmented,
                            bool aCompress);
  // A payload as a run of frames of at most aSize bytes; aContinue: the run
  // continues a message already started.
  virtual void DoWriteFragmented(const std::string& aText, TOpcode aOpCode, int32_t aSize,
                                 bool aContinue);
  virtual void DoWriteFragmented(TwpkStream& aStream, TOpcode aOpCode, int32_t aSize,
                                 bool aContinue);

protected:
  void DoClose(int32_t aCloseCode) override;

  // ---- reader ----
  // One step of the frame reader over the buffered input.
  virtual void DoReadFrame(bool aMaskRequired);
  virtual void DoFrameComplete();
  virtual void DoMessageComplete();
  virtual void DoFragmentNotify();
  // The bytes as text, after the UTF-8 test (1007 on failure).
  virtual std::string DoReadText(TwpkMemoryStream& aStream);
  virtual bool IsValidUTF8(TwpkMemoryStream& aStream);
  // Reads the opening handshake's response while not Enabled (client).
  virtual void ReadHandshake() {}

  // The current message (the one that received the latest header).
  TwpkWSMsg& CurrentMsg();
  TwpkWSMsg& Message();
  TwpkWSMsg& ControlCode();

  // ---- writer helpers ----
  uint8_t EncodeFirstByte(TOpcode aOpCode, bool aFragmented);
  // Writes one frame with the payload aData[0..aCount) (the bytes are not changed).
  void WriteFrameBytes(const uint8_t* aData, size_t aCount, TOpcode aOpCode, bool aFragmented);

  // ---- traffic-log hooks ----
  // LogsFrames() true makes the writer and reader call the hooks.
  virtual bool LogsFrames() const { return false; }
  virtual void DoLogRead(TOpcode /*aOpCode*/, TwpkMemoryStream& /*aStream*/) {}
  virtual void DoLogWriteText(TOpcode /*aOpCode*/, const std::string& /*aText*/,
                              bool /*aFragmented*/) {}
  virtual void DoLogWriteBinary(TOpcode /*aOpCode*/, TwpkStream& /*aStream*/,
                                bool /*aFragmented*/) {}

  // ---- transport operations ----
  // A TCP connection with an I/O handler is bound.
  virtual bool IsBound() const = 0;
  // The unread bytes of the transport's input buffer.
  virtual int64_t InputBufferSize() = 0;
  virtual const uint8_t* InputBufferData() = 0;
  // Drops aCount bytes from the front of the input buffer (not counted).
  virtual void InputBufferRemove(int64_t aCount) = 0;
  // Writes the bytes (not counted).
  virtual void WriteRaw(const uint8_t* aData, size_t aCount) = 0;
  // Receives up to aCount bytes straight into aBuffer while the input
  // buffer is empty, waiting up to aWaitMs for them (not counted); 0 when
  // none came this way.
  virtual size_t ReceiveRaw(uint8_t* /*aBuffer*/, size_t /*aCount*/, int32_t /*aWaitMs*/) {
    return 0;
  }
  // The next receive into the input buffer takes at most aCount bytes.
  virtual void LimitNextReceive(size_t /*aCount*/) {}
  // Appends up to aCount bytes that are already buffered (never waits) and
  // counts them in RecBytes.
  virtual void ReadBytes(TBytes& aBytes, int32_t aCount);
  // Writes all bytes and counts them in SendBytes.
  virtual void WriteBytes(const TBytes& aBytes);
  virtual void WriteBytes(const uint8_t* aData, size_t aCount);
  // aLine followed by CR LF.
  virtual void WriteLine(const std::string& aLine);
  virtual void WriteBufferOpen() {}
  virtual void WriteBufferFlush() {}
  virtual void WriteBufferClose() {}
  // Discards unsent bytes of the write buffer.
  virtual void WriteBufferCancel() {}
  // Discards the unread input.
  virtual void ClearInputBuffer();
  // Waits up to aTimeout ms for bytes from the socket; true when some are buffered.
  virtual bool CheckForData(int32_t /*aTimeout*/) { return InputBufferSize() > 0; }
  // The I/O handler is still open.
  virtual bool TransportOpened() { return IsBound(); }
  // Drops the TCP connection without notifying the peer.
  virtual void DisconnectTransport() {}
  // Tells the owner that the transport is gone (status "disconnected").
  virtual void DoTransportStatusDisconnected() {}

  // Discards the unread input when called on the thread inside ReadData.
  // Other threads leave the buffer to its reader, which consumes nothing
  // more once the connection is marked disconnected.
  void DiscardUnreadInput();

  int32_t FState = 0;  // legacy reader state, not used by RFC 6455 framing

private:
  // Reader internals.
  bool HeaderByte(TwpkWSMsg& aMsg, uint8_t aByte, bool aMaskRequired);
  bool ReportError(const std::string& aText, int32_t aCode);
  bool CheckFrameSize(TwpkWSMsg& aMsg);
  bool CompleteFromHeader(TwpkWSMsg& aMsg);
  void CommitHeaderBytes();
  void ReadPayload(TwpkWSMsg& aMsg);
  // aCount bytes of the frame's payload arrived at aOffset of its read
  // buffer; false when the connection was closed (invalid UTF-8).
  bool PieceArrived(TwpkWSMsg& aMsg, size_t aOffset, size_t aCount);
  // Room in a frame's read buffer (see FrameRoomFor in the source).
  void FrameRoom(TwpkWSMsg& aMsg, uint64_t aNeeded, uint64_t aFrame);
  // Copies aCount bytes behind the frame's payload held so far (a frame of
  // aFrame bytes in all).
  void AppendToFrame(TwpkWSMsg& aMsg, const uint8_t* aData, size_t aCount, uint64_t aFrame);
  static TBytes TakeFramePayload(TwpkWSMsg& aMsg);
  // The rest of a large frame received straight into its read buffer.
  void ReceiveRestOfFrame(TwpkWSMsg& aMsg);
  // The whole payload of the frame has arrived.
  void CompleteFrame(TwpkWSMsg& aMsg, TBytes& aPayload);
  // Whether the payload of the current frame is tested for UTF-8 as it
  // arrives, and the test of the aCount bytes just received at aData
  // (unmasked, at aFrameOffset in the frame's payload); false when the
  // connection was closed with 1007 instead.
  bool ChecksTextAsItArrives(const TwpkWSMsg& aMsg);
  bool CheckArrivingText(TwpkWSMsg& aMsg, const uint8_t* aData, size_t aCount,
                         size_t aFrameOffset);
  void HandleClosePayload(TwpkWSMsg& aMsg, TBytes& aPayload);
  void HandlePong(TwpkMemoryStream& aStream);
  // Decompresses the complete message in place; false when the connection
  // was closed instead (1009: too big, 1007: corrupt data).
  bool InflateMessage(TwpkWSMsg& aMsg);
  // Writer internals.
  // The whole stream compressed by the active extension (under the lock).
  void CompressMessage(TwpkStream& aStream, TBytes& aOut);
  void WriteRun(const uint8_t* aData, size_t aCount, TOpcode aOpCode, int32_t aSize,
                bool aContinue, bool aMore);

  std::unique_ptr<TwpkWSMsg> FWSMessage, FWSControlCode;
  TwpkWSMsg* FWSMSG = nullptr;
  int32_t FReadBufferSize = 16384;
  int32_t FReadTimeOut = 10;
  std::atomic<bool> FDoDisconnect{false};
  std::atomic<bool> FCloseSent{false};  // a close frame has been written
  std::unique_ptr<TwpkThreadListQueuePings> FQueuePingList;
  std::unique_ptr<TwpkStringList> FHeadersRequest;
  TBytes FWriteBuffer;     // frame assembly, used under the connection lock
  size_t FHeaderUsed = 0;  // header bytes processed but not yet removed from the input
  bool FTextRejected = false;  // DoReadText reported invalid UTF-8
  std::atomic<std::thread::id> FReaderThread{};  // the thread inside ReadData, if any
};

}  // namespace wpk
