// An engine connection over memory: the test feeds the input bytes and reads
// back what the engine wrote.  Also frame decoding and an event recorder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "websocket/ws_connection_engine.h"
#include "websocket/ws_frame.h"

namespace wpktest {

using wpk::TBytes;

// A decoded frame (payload unmasked).
struct TFrame {
  bool Fin = false;
  uint8_t Rsv = 0;
  uint8_t OpCode = 0;
  bool Masked = false;
  uint8_t Key[4] = {0, 0, 0, 0};
  uint64_t HeaderLength = 0;
  TBytes Payload;
  std::string Text() const { return std::string(Payload.begin(), Payload.end()); }
};

// Splits a byte run into frames; fails the test on trailing partial bytes.
std::vector<TFrame> DecodeFrames(const TBytes& aBytes);
// Close code of a close frame's payload (-1 when it has none).
int CloseCodeOf(const TFrame& aFrame);

TBytes Bytes(const std::string& aText);
// A frame as a server would send it (unmasked unless a key is given).
TBytes ServerFrame(uint8_t aFirstByte, const std::string& aPayload,
                   const uint8_t* aKey = nullptr);
TBytes Join(std::initializer_list<TBytes> aParts);

class TMemoryConnection : public wpk::TwpkWSConnection_Base_Indy {
public:
  TMemoryConnection();

  // A connection as the client component sets it up after the handshake:
  // Enabled, Masked, trpRFC6455, CleanDisconnect on.
  static void MakeClient(TMemoryConnection& aConnection);

  // Appends to the input buffer.
  void Feed(const TBytes& aBytes);
  // Feeds aBytes in pieces of aChunk bytes, running ReadData after each.
  void FeedAndRead(const TBytes& aBytes, size_t aChunk, bool aMaskRequired = false);

  TBytes Written();
  std::vector<TFrame> WrittenFrames() { return DecodeFrames(Written()); }
  void ClearWritten();
  int WriteCalls();
  int64_t PendingInput();

  // Called before every raw write; may throw to simulate a transport failure.
  std::function<void()> OnWrite;

  std::atomic<int> DisconnectCalls{0};
  std::atomic<int> StatusCalls{0};
  std::atomic<bool> Bound{true};
  std::atomic<bool> Opened{true};

  bool Active() const override { return Opened; }
  std::string IP() const override { return "127.0.0.1"; }
  std::string LocalIP() const override { return "127.0.0.1"; }
  int32_t LocalPort() const override { return 50000; }
  int32_t Port() const override { return 80; }
  wpk::TwsIPVersion IPVersion() const override { return wpk::ipV4; }

  // Protected steps the tests drive directly.
  using wpk::TwpkWSConnection_Base_Indy::DoClose;
  using wpk::TwpkWSConnection_Base_Indy::EncodeFirstByte;

protected:
  bool IsBound() const override { return Bound; }
  int64_t InputBufferSize() override;
  const uint8_t* InputBufferData() override;
  void InputBufferRemove(int64_t aCount) override;
  void WriteRaw(const uint8_t* aData, size_t aCount) override;
  void WriteBufferOpen() override;
  void WriteBufferFlush() override;
  void WriteBufferClose() override;
  void WriteBufferCancel() override;
  bool TransportOpened() override { return Opened; }
  void DisconnectTransport() override {
    ++DisconnectCalls;
    Opened = false;
  }
  void DoTransportStatusDisconnected() override { ++StatusCalls; }

private:
  std::mutex FLock;
  TBytes FInput;
  size_t FInputPos = 0;
  TBytes FWritten;
  TBytes FPending;  // collected while the write buffer is open
  bool FBuffering = false;
  int FWriteCalls = 0;
};

// Records the message events of a connection.
struct TRecorder {
  struct TFragment {
    std::string Data;
    wpk::TOpcode OpCode;
    bool Continuation;
  };
  std::vector<std::string> Messages;
  std::vector<TBytes> Binaries;
  std::vector<TFragment> Fragments;
  void Attach(wpk::TwpkWSConnection& aConnection);
};

}  // namespace wpktest
