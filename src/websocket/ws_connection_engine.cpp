#include "websocket/ws_connection_engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/helpers.h"
#include "transport/id_exceptions.h"
#include "websocket/ws_frame.h"

namespace wpk {

namespace {

// Runs a callable when the scope ends, also on an exception.
template <class F>
class TScopeExit {
public:
  explicit TScopeExit(F aFn) : FFn(std::move(aFn)) {}
  ~TScopeExit() { FFn(); }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

private:
  F FFn;
};

// Reserve at most this much for a frame announced but not yet received, so
// that a peer cannot make us allocate a whole MaxMessageSize with one header.
constexpr uint64_t kMaxReadReserve = 1024 * 1024;
// The frame assembly buffer is given back when it grew beyond this.
constexpr size_t kMaxKeptWriteBuffer = 4 * 1024 * 1024;
// A frame's rest of at least this much is received straight into its read
// buffer (when the transport can), in steps of at most kDirectReceiveChunk.
constexpr uint64_t kDirectReceiveMin = 16 * 1024;
constexpr uint64_t kDirectReceiveChunk = 256 * 1024;
// After a frame whose payload came straight into its buffer the next
// receive asks for little more than a header: when another large frame
// follows, its payload then comes straight into its buffer too instead of
// being copied out of the input buffer.  Small messages lose nothing, since
// only one receive is shortened.
constexpr size_t kFrameStartReceive = 2048;

// Room for aNeeded bytes of a frame of aFrame bytes in its read buffer.  The
// room grows fourfold (from kMaxReadReserve) up to the frame's length, so a
// large frame is moved at most a few times and its last move holds little
// beside it; an announced length alone never reserves more than four times
// what has arrived.
uint64_t FrameRoomFor(uint64_t aCapacity, uint64_t aNeeded, uint64_t aFrame) {
  const uint64_t room = std::max<uint64_t>({kMaxReadReserve, 4 * aCapacity, aNeeded});
  return std::min(room, std::max(aFrame, aNeeded));
}

TwpkDateTime Now() { return std::chrono::system_clock::now(); }

bool IsDataOpCode(TOpcode aOpCode) { return aOpCode == opText || aOpCode == opBinary; }

std::string TooBigText(uint64_t aSize, int64_t aLimit) {
  return "Message too big: " + std::to_string(aSize) + " bytes exceed the limit of " +
         std::to_string(aLimit) + " bytes";
}

// The bytes of a stream without copying when it is a memory stream.
const uint8_t* StreamBytes(TwpkStream& aStream, TBytes& aScratch, size_t& aCount) {
  if (auto* memory = dynamic_cast<TwpkMemoryStream*>(&aStream)) {
    aCount = static_cast<size_t>(memory->Size());
    return memory->Memory();
  }
  aStream.SetPosition(0);
  aScratch = aStream.ReadBytes(aStream.Size());
  aCount = aScratch.size();
  return aScratch.data();
}

}  // namespace

// ---- TwpkWSMsg, pings ----

void TwpkWSMsg::Clear() {
  // A message buffer whose bytes were handed over is kept for the next
  // message (one allocation less per message); one holding bytes goes.
  if (FStream && FStream->Buffer().capacity() == 0) FStream->SetPosition(0);
  else FStream.reset();
  FContinuation = false;
  FFragmented = false;
  FReadMasked = false;
  FMaskIndex = 0;
  FPayLoadLength = 0;
  FPLState = 0;
  FState = 0;
  FPayLoad = pa7bits;
  FOpCode = opNone;
  FUnmasked = 0;
  FUTF8.Reset();
  FUTF8Bytes = 0;
  ClearReadBuffer();
}

TwpkThreadListQueuePings::~TwpkThreadListQueuePings() { Clear(); }

void TwpkThreadListQueuePings::AddPing(TwpkDateTime aDate, const std::string& aText) {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  FList.push_back(new TwpkPing(aDate, aText));
}

bool TwpkThreadListQueuePings::RemovePing(const std::string& aText) {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  for (auto it = FList.begin(); it != FList.end(); ++it) {
    auto* ping = static_cast<TwpkPing*>(*it);
    if (ping->Text() == aText) {
      delete ping;
      FList.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> TwpkThreadListQueuePings::Texts() {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  std::vector<std::string> texts;
  for (void* item : FList) texts.push_back(static_cast<TwpkPing*>(item)->Text());
  return texts;
}

void TwpkThreadListQueuePings::Clear() {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  for (void* item : FList) delete static_cast<TwpkPing*>(item);
  FList.clear();
}

// ---- connection ----

TwpkWSConnection_Base_Indy::TwpkWSConnection_Base_Indy()
    : FQueuePingList(std::make_unique<TwpkThreadListQueuePings>()) {}

TwpkWSConnection_Base_Indy::~TwpkWSConnection_Base_Indy() {
  FQueuePingList.reset();
  FWSMSG = nullptr;
  FWSMessage.reset();
  FWSControlCode.reset();
}

TwpkStringList& TwpkWSConnection_Base_Indy::HeadersRequest() {
  if (!FHeadersRequest) {
    FHeadersRequest = std::make_unique<TwpkStringList>();
    FHeadersRequest->SetNameValueSeparator(':');
  }
  return *FHeadersRequest;
}

TwpkWSMsg& TwpkWSConnection_Base_Indy::Message() {
  if (!FWSMessage) FWSMessage = std::make_unique<TwpkWSMsg>();
  return *FWSMessage;
}

TwpkWSMsg& TwpkWSConnection_Base_Indy::ControlCode() {
  if (!FWSControlCode) FWSControlCode = std::make_unique<TwpkWSMsg>();
  return *FWSControlCode;
}

TwpkWSMsg& TwpkWSConnection_Base_Indy::CurrentMsg() {
  if (!FWSMSG) FWSMSG = &Message();
  return *FWSMSG;
}

// ---- transport defaults ----

void TwpkWSConnection_Base_Indy::ReadBytes(TBytes& aBytes, int32_t aCount) {
  if (!IsBound() || aCount <= 0) return;
  const int64_t count = std::min<int64_t>(aCount, InputBufferSize());
  if (count <= 0) return;
  const uint8_t* data = InputBufferData();
  aBytes.insert(aBytes.end(), data, data + count);
  InputBufferRemove(count);
  AddRecBytes(count);
}

void TwpkWSConnection_Base_Indy::WriteBytes(const TBytes& aBytes) {
  WriteBytes(aBytes.data(), aBytes.size());
}

void TwpkWSConnection_Base_Indy::WriteBytes(const uint8_t* aData, size_t aCount) {
  if (aCount == 0 || !IsBound()) return;
  WriteRaw(aData, aCount);
  AddSendBytes(static_cast<int64_t>(aCount));
}

void TwpkWSConnection_Base_Indy::WriteLine(const std::string& aLine) {
  const std::string line = aLine + "\r\n";
  WriteBytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
}

void TwpkWSConnection_Base_Indy::ClearInputBuffer() {
  const int64_t count = InputBufferSize();
  if (count > 0) InputBufferRemove(count);
}

// ---- read routine ----

void TwpkWSConnection_Base_Indy::DiscardUnreadInput() {
  if (FReaderThread.load() == std::this_thread::get_id()) ClearInputBuffer();
}

void TwpkWSConnection_Base_Indy::ReadData(bool aMaskRequired) {
  SetLastMsgRcv(Now());
  FReaderThread = std::this_thread::get_id();
  TScopeExit leave([this] { FReaderThread = std::thread::id(); });
  if (!Enabled()) {
    ReadHandshake();
    FState = 0;
    // Frames that came in right behind the handshake response are read now.
    if (!Enabled()) return;
  }
  while (IsBound() && InputBufferSize() > 0 && !Disconnected() && !MustDisconnect()) {
    if (Specification() != spRFC6455) break;  // no other framing is read
    DoReadFrame(aMaskRequired);
    if (InputBufferSize() == 0 && IsBound() && !Disconnected() && !MustDisconnect())
      CheckForData(FReadTimeOut);
  }
}

// ---- frame reader ----

void TwpkWSConnection_Base_Indy::CommitHeaderBytes() {
  if (FHeaderUsed == 0) return;
  const size_t used = FHeaderUsed;
  FHeaderUsed = 0;
  InputBufferRemove(static_cast<int64_t>(used));
  AddRecBytes(static_cast<int64_t>(used));
}

bool TwpkWSConnection_Base_Indy::ReportError(const std::string& aText, int32_t aCode) {
  CommitHeaderBytes();
  DoCloseAndDisconnect(aText, aCode);
  return false;
}

bool TwpkWSConnection_Base_Indy::CompleteFromHeader(TwpkWSMsg& aMsg) {
  CommitHeaderBytes();
  aMsg.FPayLoadLength = 0;
  DoFrameComplete();
  return false;
}

bool TwpkWSConnection_Base_Indy::CheckFrameSize(TwpkWSMsg& aMsg) {
  if (wpkIsControlOpCode(aMsg.FOpCode)) return true;
  const int64_t limit = MaxMessageSize();
  const uint64_t held = aMsg.FStream ? static_cast<uint64_t>(aMsg.FStream->Size()) : 0;
  const uint64_t length = aMsg.FPayLoadLength;
  if (length > static_cast<uint64_t>(limit) || held + length > static_cast<uint64_t>(limit))
    return ReportError(TooBigText(length > static_cast<uint64_t>(limit) ? length : held + length,
                                  limit),
                       1009);
  return true;
}

// One header octet in the current message's state (0..3).  Returns false
// when the step has to end (an error was reported or the frame completed).
bool TwpkWSConnection_Base_Indy::HeaderByte(TwpkWSMsg& aPrevious, uint8_t b,
                                            bool aMaskRequired) {
  switch (aPrevious.FState) {
    case 0: {
      ClearCloseState();
      aPrevious.FContinuation = false;
      TwpkWSMsg& data = Message();
      switch (b & kwsOpCodeMask) {
        case 0:
          FWSMSG = &data;
          data.FContinuation = true;
          // No message in progress: none started, or its final frame was read.
          if (data.FOpCode == opNone || !data.FFragmented)
            return ReportError("Unfragmented message after continuation frame with FIN", 1002);
          break;
        case 1:
          if (data.FFragmented)
            return ReportError("OpCode error, received opText after Continuation not finished",
                               1002);
          data.FOpCode = opText;
          FWSMSG = &data;
          break;
        case 2:
          if (data.FFragmented)
            return ReportError("OpCode error, received opBinary after Continuation not finished",
                               1002);
          data.FOpCode = opBinary;
          FWSMSG = &data;
          break;
        case 8: case 9: case 10: {
          TwpkWSMsg& control = ControlCode();
          control.FOpCode = wpkWireToOpCode(b & kwsOpCodeMask);
          FWSMSG = &control;
          break;
        }
        default:
          return ReportError("Invalid Control OptCode", 1002);
      }
      TwpkWSMsg& msg = *FWSMSG;
      msg.FFragmented = (b & kwsFin) == 0;
      const bool control = wpkIsControlOpCode(msg.FOpCode);
      if (const uint8_t rsv = b & kwsRsvMask; rsv != 0) {
        // Only RSV1 has a meaning (a compressed message), and only on the
        // first frame of a data message.
        if (!Extensions().ExtensionNegotiated())
          return ReportError("Invalid value of RSV while no Extension Negotiated", 1002);
        if (rsv != kwsRsv1)
          return ReportError("Invalid value of RSV: RSV2 and RSV3 must be 0", 1002);
        if (control)
          return ReportError("Invalid value of RSV: a control frame is never compressed", 1002);
        if (msg.FContinuation)
          return ReportError("Invalid value of RSV: RSV1 set on a continuation frame", 1002);
      }
      if (!control && !msg.FContinuation) Extensions().DecodeHeader(b);
      if (control && msg.FFragmented)
        return ReportError("Control Message must not be fragmented", 1002);
      msg.FPLState = 0;
      msg.FPayLoadLength = 0;
      msg.FState = 1;
      return true;
    }
    case 1: {
      TwpkWSMsg& msg = aPrevious;
      msg.FReadMasked = true;
      if ((b & kwsMaskBit) == 0) {
        if (aMaskRequired) return ReportError("Message is not masked", 1002);
        msg.FReadMasked = false;
      } else if (!aMaskRequired && Masked()) {
        // We are the masking (client) side: a peer must never mask its frames.
        return ReportError("Message must not be masked", 1002);
      }
      msg.FMaskIndex = 0;
      const uint8_t code = b & 0x7F;
      msg.FPayLoadLength = code;
      if (code < 126) {
        msg.FPayLoad = pa7bits;
        if (!CheckFrameSize(msg)) return false;
        msg.FState = msg.FReadMasked ? 3 : 4;
        if (!msg.FReadMasked && code == 0) return CompleteFromHeader(msg);
      } else {
        msg.FPayLoad = code == 126 ? pa16bits : pa64bits;
        msg.FPayLoadLength = 0;
        msg.FState = 2;
      }
      if (wpkIsControlOpCode(msg.FOpCode) && msg.FPayLoad != pa7bits)
        return ReportError(
            "Control frames are only allowed to have payload up to and including 125 octets",
            1002);
      return true;
    }
    case 2: {
      TwpkWSMsg& msg = aPrevious;
      msg.FPayLoadLength = msg.FPLState == 0 ? b : (msg.FPayLoadLength << 8) | b;
      const bool last = (msg.FPayLoad == pa16bits && msg.FPLState == 1) ||
                        (msg.FPayLoad == pa64bits && msg.FPLState == 7);
      if (!last) {
        ++msg.FPLState;
        return true;
      }
      if (!CheckFrameSize(msg)) return false;
      msg.FState = msg.FReadMasked ? 3 : 4;
      if (!msg.FReadMasked && msg.FPayLoadLength == 0) return CompleteFromHeader(msg);
      return true;
    }
    case 3: {
      TwpkWSMsg& msg = aPrevious;
      msg.Mask[msg.FMaskIndex] = b;
      if (msg.FMaskIndex < 3) {
        ++msg.FMaskIndex;
        return true;
      }
      if (msg.FPayLoadLength > 0) {
        msg.FState = 4;
        return true;
      }
      if (msg.FOpCode == opClose) {
        CommitHeaderBytes();
        msg.Clear();
        DoCloseAndDisconnect(std::string(), 1000);
        return false;
      }
      return CompleteFromHeader(msg);
    }
    default:
      return false;
  }
}

void TwpkWSConnection_Base_Indy::DoReadFrame(bool aMaskRequired) {
  TwpkWSMsg* msg = &CurrentMsg();
  if (msg->FState > 4) {
    SetDisconnected(true);
    return;
  }
  if (msg->FState < 4) {
    // Header octets are taken from the buffered input in place and removed
    // in one go; the states advance exactly as if read one by one.
    FHeaderUsed = 0;
    const int64_t available = InputBufferSize();
    const uint8_t* data = InputBufferData();
    while (static_cast<int64_t>(FHeaderUsed) < available) {
      const uint8_t b = data[FHeaderUsed++];
      if (!HeaderByte(*FWSMSG, b, aMaskRequired)) {
        CommitHeaderBytes();
        return;
      }
      if (FWSMSG->FState == 4) break;
    }
    CommitHeaderBytes();
    msg = FWSMSG;
    if (msg->FState != 4 || InputBufferSize() == 0) return;
  }
  ReadPayload(*msg);
}

void TwpkWSConnection_Base_Indy::ReadPayload(TwpkWSMsg& aMsg) {
  const uint64_t want = std::min<uint64_t>(aMsg.FPayLoadLength, static_cast<uint64_t>(FReadBufferSize));
  const int64_t available = InputBufferSize();
  const size_t take = static_cast<size_t>(std::min<uint64_t>(want, available > 0 ? available : 0));
  if (take == 0) {
    SetDisconnected(true);
    return;
  }
  const uint8_t* data = InputBufferData();
  const size_t offset = aMsg.FReadCount;  // bytes of this frame held before
  if (take < aMsg.FPayLoadLength) {
    AppendToFrame(aMsg, data, take, offset + aMsg.FPayLoadLength);
    InputBufferRemove(static_cast<int64_t>(take));
    AddRecBytes(static_cast<int64_t>(take));
    aMsg.FPayLoadLength -= take;
    if (!PieceArrived(aMsg, offset, take)) return;
    ReceiveRestOfFrame(aMsg);
    if (aMsg.FPayLoadLength > 0 || Disconnected()) return;
    TBytes payload = TakeFramePayload(aMsg);
    CompleteFrame(aMsg, payload);
    return;
  }
  TBytes payload;
  if (offset == 0) {
    if (take >= TwpkBufferPool::kMinCapacity) payload = BufferPool().Take(take);
    payload.assign(data, data + take);
  } else {
    AppendToFrame(aMsg, data, take, offset + take);
    payload = TakeFramePayload(aMsg);
  }
  InputBufferRemove(static_cast<int64_t>(take));
  AddRecBytes(static_cast<int64_t>(take));
  CompleteFrame(aMsg, payload);
}

void TwpkWSConnection_Base_Indy::AppendToFrame(TwpkWSMsg& aMsg, const uint8_t* aData,
                                               size_t aCount, uint64_t aFrame) {
  FrameRoom(aMsg, aMsg.FReadCount + aCount, aFrame);
  std::memcpy(aMsg.FReadBuffer.data() + aMsg.FReadCount, aData, aCount);
  aMsg.FReadCount += aCount;
}

TBytes TwpkWSConnection_Base_Indy::TakeFramePayload(TwpkWSMsg& aMsg) {
  TBytes payload;
  payload.swap(aMsg.FReadBuffer);
  payload.resize(std::exchange(aMsg.FReadCount, 0));  // drops the room left over
  return payload;
}

void TwpkWSConnection_Base_Indy::FrameRoom(TwpkWSMsg& aMsg, uint64_t aNeeded, uint64_t aFrame) {
  // The buffer's size is its room: what a receive writes into needs no
  // zeroing first.  A new frame's buffer is storage of an earlier message
  // when one is kept, bytes and all.
  TBytes& buffer = aMsg.FReadBuffer;
  if (aNeeded <= buffer.size()) return;
  const auto room = static_cast<size_t>(FrameRoomFor(buffer.capacity(), aNeeded, aFrame));
  if (buffer.capacity() == 0 && aFrame >= TwpkBufferPool::kMinCapacity) {
    buffer = BufferPool().TakeSized(room);
    return;
  }
  if (room > buffer.capacity()) {
    // Grown: only the payload held so far moves to the new storage.
    TBytes grown;
    grown.reserve(room);
    grown.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(aMsg.FReadCount));
    grown.resize(room);
    buffer.swap(grown);
    return;
  }
  buffer.resize(room);
}

// Text is unmasked and tested piece by piece, so that invalid UTF-8 is
// refused at once; other payloads are unmasked when the frame is complete.
bool TwpkWSConnection_Base_Indy::PieceArrived(TwpkWSMsg& aMsg, size_t aOffset, size_t aCount) {
  if (!ChecksTextAsItArrives(aMsg) || aMsg.FUnmasked != aOffset) return true;
  uint8_t* piece = aMsg.FReadBuffer.data() + aOffset;
  if (aMsg.FReadMasked) wpkMaskBytes(piece, aCount, aMsg.Mask, aOffset);
  aMsg.FUnmasked = aOffset + aCount;
  return CheckArrivingText(aMsg, piece, aCount, aOffset);
}

void TwpkWSConnection_Base_Indy::ReceiveRestOfFrame(TwpkWSMsg& aMsg) {
  // Only for a large rest: a small one comes with the next receive anyway.
  if (aMsg.FPayLoadLength < kDirectReceiveMin) return;
  while (aMsg.FPayLoadLength > 0 && InputBufferSize() == 0 && IsBound() && !Disconnected() &&
         !MustDisconnect()) {
    const size_t offset = aMsg.FReadCount;
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(aMsg.FPayLoadLength, kDirectReceiveChunk));
    FrameRoom(aMsg, offset + want, offset + aMsg.FPayLoadLength);
    // A reader that has caught up with the sender waits here as long as
    // ReadData would wait for more bytes, so that the rest still lands in
    // place instead of passing through the input buffer.
    const size_t got = ReceiveRaw(aMsg.FReadBuffer.data() + offset, want, FReadTimeOut);
    if (got == 0) return;
    aMsg.FReadCount += got;
    AddRecBytes(static_cast<int64_t>(got));
    aMsg.FPayLoadLength -= got;
    if (!PieceArrived(aMsg, offset, got)) return;
    if (aMsg.FPayLoadLength == 0) LimitNextReceive(kFrameStartReceive);
  }
}

void TwpkWSConnection_Base_Indy::CompleteFrame(TwpkWSMsg& aMsg, TBytes& aPayload) {
  TBytes& payload = aPayload;
  const size_t unmasked = std::exchange(aMsg.FUnmasked, 0);
  if (aMsg.FReadMasked)
    wpkMaskBytes(payload.data() + unmasked, payload.size() - unmasked, aMsg.Mask, unmasked);
  if (ChecksTextAsItArrives(aMsg) &&
      !CheckArrivingText(aMsg, payload.data() + unmasked, payload.size() - unmasked, unmasked))
    return;

  if (aMsg.FOpCode == opClose) {
    HandleClosePayload(aMsg, payload);
  } else if (!aMsg.FStream || aMsg.FStream->Size() == 0) {
    // The first payload becomes the message buffer without a copy.
    if (aMsg.FStream) aMsg.FStream->Buffer().swap(payload);
    else aMsg.FStream = std::make_unique<TwpkWSMessageStream>(std::move(payload));
    const bool atEnd = Extensions().ExtensionNegotiated() || aMsg.FFragmented;
    aMsg.FStream->SetPosition(atEnd ? aMsg.FStream->Size() : 0);
  } else {
    TBytes& buffer = aMsg.FStream->Buffer();
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    aMsg.FStream->SetPosition(static_cast<int64_t>(buffer.size()));
  }
  aMsg.FPayLoadLength = 0;
  if (IsBound()) DoFrameComplete();
}

bool TwpkWSConnection_Base_Indy::ChecksTextAsItArrives(const TwpkWSMsg& aMsg) {
  if (!ValidateUTF8()) return false;
  if (aMsg.FOpCode == opClose) return true;  // the reason after the code
  // Fragments delivered one by one are not tested; compressed text is
  // tested once it has been decompressed.
  return aMsg.FOpCode == opText && FragmentedMessages() != frgOnlyFragmented &&
         !Extensions().MessageCompressed();
}

bool TwpkWSConnection_Base_Indy::CheckArrivingText(TwpkWSMsg& aMsg, const uint8_t* aData,
                                                   size_t aCount, size_t aFrameOffset) {
  if (aMsg.FOpCode == opClose) {
    const size_t code = aFrameOffset < 2 ? std::min<size_t>(2 - aFrameOffset, aCount) : 0;
    aData += code;
    aCount -= code;
  } else {
    // Only a test that has seen every byte of the message so far goes on.
    const uint64_t held = aMsg.FStream ? static_cast<uint64_t>(aMsg.FStream->Size()) : 0;
    if (aMsg.FUTF8Bytes != held + aFrameOffset) return true;
  }
  if (aMsg.FUTF8.Feed(aData, aCount)) {
    aMsg.FUTF8Bytes += aCount;
    return true;
  }
  aMsg.Clear();
  ReportError("Invalid UTF8 message", 1007);
  return false;
}

void TwpkWSConnection_Base_Indy::HandleClosePayload(TwpkWSMsg& aMsg, TBytes& aPayload) {
  const size_t size = aPayload.size();
  if (size == 0) return;  // handled when the frame completes
  if (size == 1) {
    DoCloseAndDisconnect("Invalid Payload length for close code", 1002);
    return;
  }
  const int32_t code = aPayload[0] * 256 + aPayload[1];
  SetCloseCode(code);
  if (size == 2) {
    if (wpkIsAcceptedCloseCode(code)) DoCloseAndDisconnect(std::string(), 1000);
    else DoCloseAndDisconnect("Invalid close code", 1002);
    return;
  }
  aPayload.erase(aPayload.begin(), aPayload.begin() + 2);
  aMsg.FStream = std::make_unique<TwpkWSMessageStream>(std::move(aPayload));
  SetCloseReason(DoReadText(*aMsg.FStream));
}

bool TwpkWSConnection_Base_Indy::InflateMessage(TwpkWSMsg& aMsg) {
  if (!aMsg.FStream) aMsg.FStream = std::make_unique<TwpkWSMessageStream>();
  std::string failure;
  int32_t code = 0;
  {
    TwpkConnectionLock lock(*this);
    try {
      Extensions().ReadBytes(aMsg.FStream->Buffer());
    } catch (const TwpkWSMessageTooBigException& e) {
      failure = e.what();
      code = 1009;
    } catch (const std::exception& e) {
      failure = std::string("Error decompressing message: ") + e.what();
      code = 1007;
    }
  }
  aMsg.FStream->SetPosition(0);
  if (code == 0) return true;
  aMsg.Clear();
  DoCloseAndDisconnect(failure, code);
  return false;
}

void TwpkWSConnection_Base_Indy::DoFrameComplete() {
  TwpkWSMsg& msg = CurrentMsg();
  const bool final = !msg.FFragmented;
  const TwsFragmentedMessages mode = FragmentedMessages();
  if (IsDataOpCode(msg.FOpCode) && Extensions().MessageCompressed()) {
    // A compressed message is buffered whole and decompressed once; in the
    // fragment modes its decompressed content is reported as one fragment.
    if (!final) {
      msg.FState = 0;
      msg.FPLState = 0;
      return;
    }
    if (!InflateMessage(msg)) return;
    if (mode != frgOnlyBuffer) DoFragmentNotify();
    if (mode != frgOnlyFragmented) DoMessageComplete();
    else msg.Clear();
    return;
  }
  switch (msg.FOpCode) {
    case opText:
    case opBinary:
      if (mode == frgOnlyBuffer) {
        if (final) {
          DoMessageComplete();
        } else if (msg.FOpCode == opBinary) {
          DoFragmentNotify();
        } else {
          msg.FState = 0;
          msg.FPLState = 0;
        }
      } else {
        DoFragmentNotify();
        if (mode == frgAll && final) DoMessageComplete();
      }
      break;
    default:
      DoMessageComplete();
      break;
  }
}

void TwpkWSConnection_Base_Indy::DoFragmentNotify() {
  TwpkWSMsg& msg = CurrentMsg();
  msg.FState = 0;
  msg.FPLState = 0;
  const TwsFragmentedMessages mode = FragmentedMessages();
  if (mode == frgOnlyBuffer) return;
  if (!msg.FStream) msg.FStream = std::make_unique<TwpkWSMessageStream>();
  // With frgOnlyFragmented every fragment starts a buffer of its own.
  TScopeExit release([&] {
    if (mode == frgOnlyFragmented) msg.ClearStream();
  });
  msg.FStream->SetPosition(0);
  DoNotifyFragmented(*msg.FStream, msg.FOpCode, msg.FFragmented);
}

void TwpkWSConnection_Base_Indy::DoMessageComplete() {
  TwpkWSMsg& msg = CurrentMsg();
  TScopeExit clear([&] { msg.Clear(); });
  const TOpcode opCode = msg.FOpCode;
  if (!msg.FStream) msg.FStream = std::make_unique<TwpkWSMessageStream>();
  TwpkWSMessageStream& stream = *msg.FStream;

  stream.SetPosition(0);
  if (LogsFrames()) DoLogRead(opCode, stream);

  switch (opCode) {
    case opText: {
      FTextRejected = false;
      std::string text = DoReadText(stream);
      if (!FTextRejected) DoNotifyMessage(text);
      break;
    }
    case opBinary:
      DoNotifyBinary(stream);
      break;
    case opClose:
      DoCloseAndDisconnect(std::string(), 1000);
      break;
    case opPing:
      // Answered at once with the same payload (not once we have closed).
      if (!Disconnected()) DoWriteFrame(stream, opPong, false, true);
      break;
    case opPong:
      HandlePong(stream);
      break;
    default:
      break;
  }
}

void TwpkWSConnection_Base_Indy::HandlePong(TwpkMemoryStream& aStream) {
  SetLastPong(Now());
  TwpkThreadListQueuePings& pings = QueuePingList();
  if (pings.IsEmpty()) return;  // nothing pending: accepted
  FTextRejected = false;
  const std::string text = DoReadText(aStream);
  if (FTextRejected) return;
  if (pings.RemovePing(text)) SetPong(text);
  else DoCloseAndDisconnect("Received Pong is different from Sent Ping", 1000);
}

bool TwpkWSConnection_Base_Indy::IsValidUTF8(TwpkMemoryStream& aStream) {
  if (!ValidateUTF8() || aStream.Size() == 0) return true;
  // A message tested as it arrived needs only its end checked.
  if (FWSMessage && FWSMessage->FStream.get() == &aStream &&
      FWSMessage->FUTF8Bytes == static_cast<uint64_t>(aStream.Size()))
    return FWSMessage->FUTF8.Finish(true);
  return wpkIsValidUTF8Bytes(aStream.Memory(), static_cast<size_t>(aStream.Size()), true);
}

std::string TwpkWSConnection_Base_Indy::DoReadText(TwpkMemoryStream& aStream) {
  const uint8_t* data = aStream.Memory();
  const size_t count = static_cast<size_t>(aStream.Size());
  if (!IsValidUTF8(aStream)) {
    FTextRejected = true;
    DoCloseAndDisconnect("Invalid UTF8 message", 1007);
    return std::string();
  }
  if (count == 0) return std::string();
  const bool wellFormed = ValidateUTF8() ? data[count - 1] != 0xF4
                                         : wpkIsValidUTF8Bytes(data, count, false);
  if (wellFormed) return std::string(reinterpret_cast<const char*>(data), count);
  // Not decodable: refused, unless it ends in a lone 0xF4 (accepted; the
  // bytes that do not decode become U+FFFD).
  if (data[count - 1] != 0xF4) {
    FTextRejected = true;
    DoCloseAndDisconnect("Invalid UTF8 message", 1007);
    return std::string();
  }
  return wpkBytesToUTF8String(data, count);
}

// ---- frame writer ----

uint8_t TwpkWSConnection_Base_Indy::EncodeFirstByte(TOpcode aOpCode, bool aFragmented) {
  uint8_t b = wpkOpCodeToWire(aOpCode);
  if (!aFragmented) b |= kwsFin;
  if (IsDataOpCode(aOpCode)) Extensions().EncodeHeader(b);
  return b;
}

void TwpkWSConnection_Base_Indy::WriteFrameBytes(const uint8_t* aData, size_t aCount,
                                                 TOpcode aOpCode, bool aFragmented) {
  if (aOpCode == opNone) throw TwpkWSException("No opcode given for the frame");
  if (wpkIsControlOpCode(aOpCode) && aCount > kwsMaxControlPayload)
    throw TwpkWSException("Control frame payload of " + std::to_string(aCount) +
                          " bytes exceeds the limit of 125 bytes");
  const uint8_t first = EncodeFirstByte(aOpCode, aFragmented);

  // The frame is assembled in one buffer (header, then the masked payload)
  // and goes to the transport in one write, under the connection lock: no
  // other frame can come between its bytes, and no write buffer is needed.
  TwpkConnectionLock lock(*this);
  auto failure = [](const std::string& aMessage) {
    return TwpkWSException("Error writing message " + aMessage + ".");
  };
  try {
    uint8_t key[4];
    const bool masked = Masked();
    if (masked) wpkNewMaskKey(key);
    if (FWriteBuffer.size() < kwsMaxHeaderSize + aCount) FWriteBuffer.resize(kwsMaxHeaderSize + aCount);
    uint8_t* frame = FWriteBuffer.data();
    const size_t header = wpkEncodeFrameHeader(frame, first, aCount, masked ? key : nullptr);
    if (aCount > 0) {
      if (masked) wpkMaskCopy(frame + header, aData, aCount, key);
      else std::memcpy(frame + header, aData, aCount);
    }
    WriteBytes(frame, header + aCount);
    if (FWriteBuffer.size() > kMaxKeptWriteBuffer) TBytes().swap(FWriteBuffer);
  } catch (const EIdSocketError& e) {
    const int code = e.LastError();
    if (code == 10052 || code == 10053 || code == 10054) SetDisconnected(true);
    throw failure(e.Message());
  } catch (const EIdSilentException& e) {
    if (RaiseDisconnectExceptions()) throw failure(e.Message());
  } catch (const std::exception& e) {
    throw failure(e.what());
  }
}

void TwpkWSConnection_Base_Indy::DoWriteFrame(const std::string& aText, TOpcode aOpCode,
                                              bool aFragmented) {
  if (Extensions().Compression()) {
    TwpkStringStream stream(aText);
    DoWriteFrame(stream, aOpCode, aFragmented, true);
    return;
  }
  WriteFrameBytes(reinterpret_cast<const uint8_t*>(aText.data()), aText.size(), aOpCode,
                  aFragmented);
  if (LogsFrames()) DoLogWriteText(aOpCode, aText, false);
}

void TwpkWSConnection_Base_Indy::DoWriteFrame(TwpkStream& aStream, TOpcode aOpCode,
                                              bool aFragmented, bool aCompress) {
  aStream.SetPosition(0);
  if (IsDataOpCode(aOpCode) && !aFragmented && aCompress && Extensions().Compression()) {
    // Compressed and written under one hold of the lock: with context
    // takeover the peer must receive the messages in the order they were
    // compressed.
    TwpkConnectionLock lock(*this);
    TBytes compressed;
    CompressMessage(aStream, compressed);
    WriteFrameBytes(compressed.data(), compressed.size(), aOpCode, aFragmented);
  } else {
    TBytes scratch;
    size_t count = 0;
    const uint8_t* data = StreamBytes(aStream, scratch, count);
    WriteFrameBytes(data, count, aOpCode, aFragmented);
  }
  if (LogsFrames()) DoLogWriteBinary(aOpCode, aStream, false);
}

// The caller holds the connection lock until the compressed bytes are written.
void TwpkWSConnection_Base_Indy::CompressMessage(TwpkStream& aStream, TBytes& aOut) {
  TBytes scratch;
  size_t count = 0;
  const uint8_t* data = StreamBytes(aStream, scratch, count);
  TwpkConnectionLock lock(*this);
  try {
    Extensions().CompressBytes(data, count, aOut);
  } catch (const std::exception& e) {
    throw TwpkWSException(std::string("Error compressing message: ") + e.what());
  }
}

void TwpkWSConnection_Base_Indy::WriteRun(const uint8_t* aData, size_t aCount, TOpcode aOpCode,
                                          int32_t aSize, bool aContinue, bool aMore) {
  const size_t piece = aSize > 0 ? static_cast<size_t>(aSize) : std::max<size_t>(aCount, 1);
  size_t sent = 0;
  for (int i = 0; sent < aCount; ++i) {
    const size_t n = std::min(piece, aCount - sent);
    const uint8_t* part = aData + sent;
    sent += n;
    TOpcode opCode;
    bool fragmented;
    if (i == 0 && !aContinue) {
      opCode = aOpCode;
      fragmented = aMore;
    } else if (sent < aCount) {
      opCode = opContinuation;
      fragmented = aMore;
    } else {
      opCode = opContinuation;
      fragmented = false;
    }
    WriteFrameBytes(part, n, opCode, fragmented);
    if (LogsFrames()) {
      TwpkBytesStream logged(TBytes(part, part + n));
      DoLogWriteBinary(opCode, logged, false);
    }
  }
}

void TwpkWSConnection_Base_Indy::DoWriteFragmented(const std::string& aText, TOpcode aOpCode,
                                                   int32_t aSize, bool aContinue) {
  if (Extensions().Compression()) {
    TwpkStringStream stream(aText);
    DoWriteFragmented(stream, aOpCode, aSize, aContinue);
    return;
  }
  WriteRun(reinterpret_cast<const uint8_t*>(aText.data()), aText.size(), aOpCode, aSize,
           aContinue, true);
}

void TwpkWSConnection_Base_Indy::DoWriteFragmented(TwpkStream& aStream, TOpcode aOpCode,
                                                   int32_t aSize, bool aContinue) {
  aStream.SetPosition(0);
  if (Extensions().Compression()) {
    // The whole message is compressed once; its compressed bytes are cut
    // into frames (RSV1 on the first only).
    TwpkConnectionLock lock(*this);  // see DoWriteFrame
    TBytes compressed;
    CompressMessage(aStream, compressed);
    const bool more = aSize < static_cast<int64_t>(compressed.size());
    WriteRun(compressed.data(), compressed.size(), aOpCode, aSize, aContinue, more);
    return;
  }
  TBytes scratch;
  size_t count = 0;
  const uint8_t* data = StreamBytes(aStream, scratch, count);
  WriteRun(data, count, aOpCode, aSize, aContinue, true);
}

void TwpkWSConnection_Base_Indy::DoWriteData(const std::string& aText, int32_t aSize,
                                             TwsStreaming aStreaming) {
  if (!Enabled()) return;
  if (Specification() != spRFC6455) return;
  if (aSize < 0) throw EwpkRangeError("The fragment size must not be negative");
  if (aStreaming != stmNone && Extensions().Compression())
    throw TwpkWSException("Streamed messages cannot be written while compression is active");
  const bool whole = aSize == 0 || aSize >= wpkUTF16Length(aText);
  switch (aStreaming) {
    case stmNone:
      if (whole) DoWriteFrame(aText, opText, false);
      else DoWriteFragmented(aText, opText, aSize, false);
      break;
    case stmFirst: DoWriteFrame(aText, opText, true); break;
    case stmContinue: DoWriteFrame(aText, opContinuation, true); break;
    case stmLast: DoWriteFrame(aText, opContinuation, false); break;
    case stmContinueAndLast:
      if (whole) DoWriteFrame(aText, opContinuation, false);
      else DoWriteFragmented(aText, opText, aSize, true);
      break;
  }
}

void TwpkWSConnection_Base_Indy::DoWriteData(TwpkStream& aStream, int32_t aSize,
                                             TwsStreaming aStreaming) {
  if (!Enabled()) return;
  if (Specification() != spRFC6455) return;
  if (aSize < 0) throw EwpkRangeError("The fragment size must not be negative");
  if (aStreaming != stmNone && Extensions().Compression())
    throw TwpkWSException("Streamed messages cannot be written while compression is active");
  const bool whole = aSize == 0 || aSize >= aStream.Size();
  switch (aStreaming) {
    case stmNone:
      if (whole) DoWriteFrame(aStream, opBinary, false, true);
      else DoWriteFragmented(aStream, opBinary, aSize, false);
      break;
    case stmFirst: DoWriteFrame(aStream, opBinary, true, true); break;
    case stmContinue: DoWriteFrame(aStream, opContinuation, true, true); break;
    case stmLast: DoWriteFrame(aStream, opContinuation, false, true); break;
    case stmContinueAndLast:
      if (whole) DoWriteFrame(aStream, opContinuation, false, true);
      else DoWriteFragmented(aStream, opBinary, aSize, true);
      break;
  }
}

// ---- pings and closing ----

void TwpkWSConnection_Base_Indy::DoPing(const std::string& aText) {
  if (aText.size() > kwsMaxControlPayload)
    throw TwpkWSException("Ping payload of " + std::to_string(aText.size()) +
                          " bytes exceeds the limit of 125 bytes");
  const TwpkDateTime now = Now();
  if (FirstPing() == TwpkDateTime{}) SetFirstPing(now);
  SetLastPing(now);
  if (!IsFramedTransport()) return;
  QueuePingList().AddPing(now, aText);
  DoWriteFrame(aText, opPing, false);
}

void TwpkWSConnection_Base_Indy::DoClose(int32_t aCloseCode) {
  SetDisconnected(true);
  DiscardUnreadInput();
  if (!IsFramedTransport()) return;
  // One close frame per connection, whoever asks and however often.
  if (FCloseSent.exchange(true)) return;
  TwpkBytesStream payload(wpkEncodeClosePayload(aCloseCode));
  DoWriteFrame(payload, opClose, false, true);
}

void TwpkWSConnection_Base_Indy::DoCloseAndDisconnect(const std::string& aMsg,
                                                      int32_t aCloseCode) {
  if (FDoDisconnect.load()) return;
  if (!Disconnected() && !IsBound()) return;
  // Only the first caller, on whatever thread, runs the sequence.
  if (FDoDisconnect.exchange(true)) return;
  SetDisconnected(true);
  if (CleanDisconnect()) {
    try {
      DoClose(aCloseCode);
    } catch (...) {
    }
  }
  try {
    DisconnectPeer(false);
  } catch (const EIdSilentException&) {
    if (RaiseDisconnectExceptions()) throw;
  }
  if (!aMsg.empty() && RaiseDisconnectExceptions()) throw TwpkWSException(aMsg);
}

void TwpkWSConnection_Base_Indy::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  if (!IsBound()) return;
  try {
    SetDisconnected(true);
    FreeQueues();
    {
      TwpkConnectionLock lock(*this);  // no frame is being written meanwhile
      WriteBufferCancel();
    }
    DiscardUnreadInput();
    if (aCallOnDisconnectIfClosed && !TransportOpened()) DoTransportStatusDisconnected();
    else DisconnectTransport();
  } catch (const EIdSilentException&) {
    if (RaiseDisconnectExceptions()) throw;
  }
}

void TwpkWSConnection_Base_Indy::DoDisconnectOnError() {
  if (FDoDisconnect.load() || Disconnected() || FDoDisconnect.exchange(true)) {
    SetDisconnected(true);
    return;
  }
  SetDisconnected(true);
  DisconnectPeer(true);
}

}  // namespace wpk
