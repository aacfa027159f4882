// The traffic log: an interceptor that writes every transfer of a TCP
// connection to a text file, one line per chunk received and per write,
// with a time stamp, plus status lines for connect and disconnect.
//
//   Stat Connected.
//   Sent <time stamp>: <bytes as written>
//   Recv <time stamp>: <bytes as read>
//   Sent <time stamp>: [wpkHexSND]<upper-case hexadecimal>   (Raw on)
//
// Each line ends in CR LF; the data is written byte for byte, so a payload
// holding line breaks spreads over several physical lines (readers split
// entries at the "Stat ", "Sent " and "Recv " prefixes).  The log never
// changes the bytes that pass through it.
//
// Credentials never reach the file: in the HTTP header block at the start of
// a connection (the handshake request, a proxy request) the values of
// Authorization and Proxy-Authorization after their scheme word, and of
// api-key, are written as "****", in the text and the hexadecimal lines
// alike (TwpkLogHeaderMask); so are the parts of a write that the writer
// marks as credentials (the SOCKS 5 user name and password).  A new log
// file is created readable and writable by its owner only.
//
// The log stays small: of a transfer over MaxDataSize bytes (4 KiB) only the
// first MaxDataSize bytes are written, followed by "... (N bytes)" with N
// the size of the whole transfer, in the text and the hexadecimal line
// alike (credentials are masked before the cut, so a secret that straddles
// it is hidden all the same).  A file that would grow past MaxFileSize
// (64 MiB) is renamed to "<name>.1", replacing an older one, and a new file
// is started; both are readable and writable by their owner only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/critical_section.h"
#include "base/helpers.h"
#include "transport/io_handler.h"

namespace wpk {

// The time stamp of a log line: the local date in the locale's short form, a
// space and the time of day (only the date when the time is exactly
// midnight).
std::string wpkLogTimeStamp(std::chrono::system_clock::time_point aTime);

// Hides credentials in the request headers of a byte stream written in any
// number of pieces.  The stream starts a header block when its first byte is
// an upper-case letter (a request line such as "GET " or "CONNECT "); the
// block ends at the first empty line, and everything after it (WebSocket
// frames) passes unchanged, as does a stream that does not start like a
// request.  Inside the block, header names are matched ignoring case:
//   Authorization: Bearer <secret>        -> Authorization: Bearer ****
//   Proxy-Authorization: Basic <secret>   -> Proxy-Authorization: Basic ****
//   api-key: <secret>                     -> api-key: ****
// A value made of one word only is taken as the secret itself.  A secret
// split between pieces still gives one "****"; the first word of an
// Authorization value is held back until its end is seen, so it may appear
// in the output of the next piece.  Not synchronised.
class TwpkLogHeaderMask {
public:
  // A new stream (a new connection): the next byte may start a request.
  void Reset();
  // The loggable form of the next piece of the stream.  Returns aData itself
  // when nothing needs to change, otherwise aScratch filled with the masked
  // bytes.
  const TBytes& Apply(const TBytes& aData, TBytes& aScratch);
  // Masked bytes of the next piece (always a copy).
  TBytes Apply(const uint8_t* aData, size_t aCount);
  // True while the header block of the stream has not ended.
  bool InHeader() const { return FState != msStart && FState != msBody; }

  // One whole stream masked at once.
  static std::string MaskText(const std::string& aText);

  static constexpr const char* kMaskText = "****";

private:
  enum TState : uint8_t {
    msStart, msBody, msLineStart, msEmptyLineCR, msName, msNameWs, msPlain,
    msAuthWs, msScheme, msSecretWs, msSecret
  };
  // What the value of the current header line holds.
  enum TKind : uint8_t { mkNone, mkScheme, mkWhole };

  void Step(uint8_t aByte, TBytes& aOut);
  static TKind KindOf(const std::string& aName);

  TState FState = msStart;
  TKind FLineKind = mkNone;
  std::string FName;     // the header name read so far
  std::string FPending;  // the held-back first word of an Authorization value
};

// ---- Interceptor classes ----

// A log interceptor: status, received-data and sent-data lines, switched on
// and off by Active.  Subclasses write the lines somewhere.
class TIdLogBase : public TIdConnectionIntercept {
public:
  TIdLogBase() = default;
  ~TIdLogBase() override = default;

  bool Active() const { return FActive.load(); }
  // Opens the log when switched on, closes it when switched off (only when
  // the value changes).  A failing Open leaves it inactive and raises.
  virtual void SetActive(bool aValue);
  // Time stamps on the data lines (default on).
  bool LogTime() const { return FLogTime; }
  void SetLogTime(bool aValue) { FLogTime = aValue; }
  // Writes CR LF as "<EOL>", other CR as "<CR>", LF as "<LF>" (default on).
  bool ReplaceCRLF() const { return FReplaceCRLF; }
  void SetReplaceCRLF(bool aValue) { FReplaceCRLF = aValue; }
  // At most this many bytes of one transfer are written, followed by
  // "... (N bytes)" (default 4096; 0 writes every transfer whole).
  size_t MaxDataSize() const { return FMaxDataSize.load(); }
  void SetMaxDataSize(size_t aValue) { FMaxDataSize = aValue; }

  static constexpr size_t kDefaultMaxDataSize = 4096;

  // Passes on, then "Connected.".
  void Connect(void* aConnection) override;
  // "Disconnected.", then passes on.
  void Disconnect() override;
  // The sent-data line (credentials masked), then passes on.  The bytes are
  // never changed.
  void Send(TBytes& aBuffer) override;
  // Passes on, then the received-data line.
  void Receive(TBytes& aBuffer) override;

protected:
  virtual void LogStatus(const std::string& AText) = 0;
  // AText: the time stamp; AData: the data text.
  virtual void LogReceivedData(const std::string& AText, const std::string& AData) = 0;
  virtual void LogSentData(const std::string& AText, const std::string& AData) = 0;
  virtual void Open() {}
  virtual void Close() {}

  // Writing one transfer (called while active).  The defaults write the
  // data line (a sent buffer with its credentials masked) and call the
  // hooks; subclasses take a lock around them.
  virtual void DoLogReceive(const TBytes& aBuffer);
  virtual void DoLogSend(const TBytes& aBuffer);
  // Called with the bytes of each transfer before (received) or after
  // (sent) its data line; nothing here.  aShown is what may be logged (the
  // received bytes, the sent bytes with credentials masked), aWholeSize the
  // size of the transfer.
  virtual void DoReceiveHook(const TBytes& /*aShown*/) {}
  virtual void DoSendHook(const TBytes& /*aShown*/, size_t /*aWholeSize*/) {}

  // The current time stamp, empty without LogTime.
  std::string TimeStamp() const;
  // The bytes as data text (one character per byte), with the CR/LF
  // replacement when ReplaceCRLF is on.
  std::string DataText(const TBytes& aBuffer) const;
  std::string DataText(const std::string& aText) const;
  // How many of aSize bytes are written (MaxDataSize).
  size_t ShownSize(size_t aSize) const;
  // What follows the written part of a cut transfer: "... (N bytes)".
  static std::string CutMark(size_t aWholeSize);
  // The data text of a transfer: at most MaxDataSize bytes of aShown, then
  // the cut mark with aWholeSize.
  std::string LoggedText(const TBytes& aShown, size_t aWholeSize) const;
  std::string LoggedText(const std::string& aShown) const;
  // The hexadecimal form of the same part, then the cut mark.
  std::string LoggedHex(const TBytes& aShown, size_t aWholeSize) const;
  // What may be logged of the next sent buffer (aBuffer itself or aScratch);
  // every sent buffer must pass here once, in order.
  const TBytes& MaskedView(const TBytes& aBuffer, TBytes& aScratch);
  // aBuffer with the parts the writer marked as credentials (SendSecret)
  // replaced by "****" (aBuffer itself when there are none).
  const TBytes& HideSecrets(const TBytes& aBuffer, TBytes& aScratch) const;
  // Starts a new sent stream for the credential masking.
  void ResetMask();

private:
  std::atomic<bool> FActive{false};
  bool FLogTime = true;
  bool FReplaceCRLF = true;
  std::atomic<size_t> FMaxDataSize{kDefaultMaxDataSize};
  std::mutex FMaskLock;
  TwpkLogHeaderMask FMask;
};

// A log written to a file, appended to when it exists.  While open, other
// writers are kept out (an exclusive advisory lock on the file).  A line
// that would make the file larger than MaxFileSize starts a new file: the
// old one becomes "<name>.1" (mode 0600, replacing an older "<name>.1").
class TIdLogFile : public TIdLogBase {
public:
  TIdLogFile() = default;
  ~TIdLogFile() override;

  const std::string& Filename() const { return FFilename; }
  // Raises EIdException "Unable to set Filename while log file is open."
  // while the file is open.
  void SetFilename(const std::string& aValue);
  // The size a file may reach before the log moves on to a new one (default
  // 64 MiB; 0: no limit).  A single line larger than that is still written
  // whole, into a file of its own.
  uint64_t MaxFileSize() const { return FMaxFileSize.load(); }
  void SetMaxFileSize(uint64_t aValue) { FMaxFileSize = aValue; }
  // The name of the previous file: Filename() + ".1".
  std::string OldFilename() const { return FFilename + ".1"; }

  static constexpr uint64_t kDefaultMaxFileSize = 64ull * 1024 * 1024;

protected:
  // Opens or creates the file (a new file with mode 0600; an existing
  // file's mode is left as it is) positioned at its end.  Raises EwpkIOError
  // "Cannot open file "<name>". <reason>" or "Cannot create file ...".
  void Open() override;
  void Close() override;
  void LogStatus(const std::string& AText) override;
  void LogReceivedData(const std::string& AText, const std::string& AData) override;
  void LogSentData(const std::string& AText, const std::string& AData) override;
  // Writes AText as it is (the formatted-line writer).
  virtual void LogWriteString(const std::string& AText);
  // One write to the file (nothing when it is not open), after starting a
  // new file when the line would pass MaxFileSize; a failed write or a
  // failed change of files raises EwpkIOError (the current file is kept).
  virtual void WriteToFile(const std::string& AText);

  bool FileOpen() const { return FFileStream >= 0; }

private:
  void CloseFile();
  // Moves the full file aside and opens a new one under the same name.
  void RollOver();

  std::string FFilename;
  int FFileStream = -1;    // the open file's descriptor
  uint64_t FFileSize = 0;  // the open file's size
  std::atomic<uint64_t> FMaxFileSize{kDefaultMaxFileSize};
};

// The library's log file: a re-entrant lock that makes every line (and a
// transfer's pair of lines) one uninterrupted write, and the Raw option.
class TwpkIdLogFileBase : public TIdLogFile {
public:
  TwpkIdLogFileBase() = default;
  ~TwpkIdLogFileBase() override = default;

  void EnterCS() { FLock.Acquire(); }
  void LeaveCS() { FLock.Release(); }
  // Also write each transfer as upper-case hexadecimal ("[wpkHexRCV]" before
  // the received-data line, "[wpkHexSND]" after the sent-data line).
  bool Raw() const { return FRaw.load(); }
  void SetRaw(bool aValue) { FRaw = aValue; }

  // A sent-data / received-data line with AText as data (nothing while
  // inactive).  Like a transfer, a text over MaxDataSize is cut.
  virtual void LogSendString(const std::string& AText);
  // "Sent " + time stamp + ": " + AText + CR LF, without CR/LF replacement
  // (cut after MaxDataSize bytes all the same).
  virtual void LogSendDecodedString(const std::string& AText);
  virtual void LogRecvString(const std::string& AText);
  virtual void LogRecvDecodedString(const std::string& AText);

protected:
  void Open() override;
  void Close() override;
  void DoLogReceive(const TBytes& aBuffer) override;
  void DoLogSend(const TBytes& aBuffer) override;
  void DoReceiveHook(const TBytes& aShown) override;
  void DoSendHook(const TBytes& aShown, size_t aWholeSize) override;
  void WriteToFile(const std::string& AText) override;

private:
  TwpkCriticalSection FLock;
  std::atomic<bool> FRaw{false};
};

// The WebSocket client's traffic log.  UnMaskFrames asks the connection to
// add a line with each frame's unmasked payload ("[text] hello");
// SentData is the sent-data mark: with UnMaskFrames on, sent-data lines are
// written only while it is set.  The client sets it at creation and never
// clears it, so every write is logged.
class TwpkWSIdLogFileClient : public TwpkIdLogFileBase {
public:
  TwpkWSIdLogFileClient() = default;
  ~TwpkWSIdLogFileClient() override = default;

  bool UnMaskFrames() const { return FUnMaskFrames.load(); }
  void SetUnMaskFrames(bool aValue) { FUnMaskFrames = aValue; }
  bool SentData() const { return FSentData.load(); }
  void SetSentData(bool aValue) { FSentData = aValue; }

protected:
  void DoLogSend(const TBytes& aBuffer) override;

private:
  std::atomic<bool> FSentData{true};
  std::atomic<bool> FUnMaskFrames{false};
};

}  // namespace wpk
