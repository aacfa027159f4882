// Binds the frame engine to the I/O handler of one transport TCP connection:
// the handler's input buffer is read in place, frames are written through
// its write buffer, and dropping the peer closes the handler.
#pragma once

#include <functional>
#include <string>

#include "transport/io_handler.h"
#include "websocket/ws_connection_engine.h"

namespace wpk {

class TwpkWSConnection_Indy : public TwpkWSConnection_Base_Indy {
public:
  TwpkWSConnection_Indy() = default;
  ~TwpkWSConnection_Indy() override;

  // The handler of the open TCP connection (not owned); nullptr unbinds.
  TIdIOHandler* IOHandler() const { return FIOHandler; }
  void SetIOHandler(TIdIOHandler* aValue) { FIOHandler = aValue; }
  TwsIOHandler IOHandlerType() const { return FIOHandlerType; }
  void SetIOHandlerType(TwsIOHandler aValue) { FIOHandlerType = aValue; }

  // Reads with the handler's input buffer held for this thread: the frame
  // reader works on the buffered bytes in place, so other threads must not
  // receive into the buffer or drop it meanwhile.
  void ReadData(bool aMaskRequired) override;

  bool Active() const override;
  std::string IP() const override;
  std::string LocalIP() const override;
  int32_t LocalPort() const override;
  int32_t Port() const override;
  TwsIPVersion IPVersion() const override { return FIPVersion; }
  void SetIPVersion(TwsIPVersion aValue) { FIPVersion = aValue; }

  // Receives one line per frame written ("[text] Hello"), for a traffic log
  // that records unmasked frames.  Unset: nothing is formatted.
  std::function<void(const std::string& aLine)> OnLogFrame;

protected:
  bool IsBound() const override { return FIOHandler != nullptr; }
  int64_t InputBufferSize() override;
  const uint8_t* InputBufferData() override;
  void InputBufferRemove(int64_t aCount) override;
  void WriteRaw(const uint8_t* aData, size_t aCount) override;
  size_t ReceiveRaw(uint8_t* aBuffer, size_t aCount, int32_t aWaitMs) override;
  void LimitNextReceive(size_t aCount) override;
  void WriteBufferOpen() override;
  void WriteBufferFlush() override;
  void WriteBufferClose() override;
  void WriteBufferCancel() override;
  void ClearInputBuffer() override;
  bool CheckForData(int32_t aTimeout) override;
  bool TransportOpened() override;
  // Closes the handler (safe from any thread; wakes the reading thread).
  void DisconnectTransport() override;
  // The handler's status callback with "Disconnected.".
  void DoTransportStatusDisconnected() override;

  bool LogsFrames() const override { return static_cast<bool>(OnLogFrame); }
  void DoLogWriteText(TOpcode aOpCode, const std::string& aText, bool aFragmented) override;
  void DoLogWriteBinary(TOpcode aOpCode, TwpkStream& aStream, bool aFragmented) override;

private:
  TIdIOHandler* FIOHandler = nullptr;
  TwsIOHandler FIOHandlerType = iohDefault;
  TwsIPVersion FIPVersion = ipV4;
};

}  // namespace wpk
