/*
 * Writes a connection's traffic log. Each sent buffer first has the ranges its writer marked as
 * credentials replaced (HideSecrets), then goes through a header-masking state machine that
 * persists across buffers (TwpkLogHeaderMask::Step); only after that is it cut to MaxDataSize and
 * formatted as text and, with Raw, as hex. TIdLogBase owns that mask and resets it on activation,
 * connect and disconnect, so each stream is scanned from its first byte; every sent buffer must
 * pass MaskedView once, in order, even when no line is written. TIdLogFile turns lines into append
 * writes on a descriptor holding an exclusive flock, and tracks its size to roll over to
 * "<name>.1". TwpkIdLogFileBase puts open, close, each transfer and each write under one
 * re-entrant lock.
 */
#include "transport/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <system_error>

#include "transport/id_exceptions.h"

namespace wpk {

namespace {

// Caps how far FName can grow: once it reaches 64 characters without a colon, the rest of the line
// is copied as plain text.
constexpr size_t kMaxHeaderName = 64;  // longer names are no credential headers
// A first Authorization word of 33 bytes is masked at once instead of being held in FPending, so
// at most 32 bytes are ever held back.
constexpr size_t kMaxSchemeWord = 32;  // a longer first word is the secret itself

bool IsBlank(uint8_t b) { return b == ' ' || b == '\t'; }
bool IsLineEnd(uint8_t b) { return b == '\r' || b == '\n'; }

// Appends the mask text without its terminator; the header mask and HideSecrets both use it, so
// every hidden part reads the same.
void AppendMask(TBytes& aOut) {
  for (const char* p = TwpkLogHeaderMask::kMaskText; *p; ++p) aOut.push_back(static_cast<uint8_t>(*p));
}

// Built once, on first use, from the environment's locale; if that locale cannot be constructed,
// std::locale throws and the classic locale is used instead.
const std::locale& SystemLocale() {
  static const std::locale locale = [] {
    try {
      return std::locale("");
    } catch (...) {
      return std::locale::classic();
    }
  }();
  return locale;
}

std::string ErrorText(int aError) { return std::error_code(aError, std::generic_category()).message(); }

}  // namespace

// to_time_t drops the fraction of a second, so milliseconds are taken separately to decide on
// midnight: 00:00:00.000 prints only the date with %x, while 00:00:00.001 prints the date and the
// time.
std::string wpkLogTimeStamp(std::chrono::system_clock::time_point aTime) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(aTime);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(aTime.time_since_epoch()).count() % 1000;
  const bool midnight = local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0 && ms == 0;
  std::ostringstream out;
  out.imbue(SystemLocale());
  out << std::put_time(&local, midnight ? "%x" : "%x %X");
  return out.str();
}

// ------------------------------------------------------- TwpkLogHeaderMask

void TwpkLogHeaderMask::Reset() {
  // Back at msStart, the next byte decides again whether a request header block follows; a word
  // still held in FPending is dropped without being written.
  FState = msStart;
  FLineKind = mkNone;
  FName.clear();
  FPending.clear();
}

TwpkLogHeaderMask::TKind TwpkLogHeaderMask::KindOf(const std::string& aName) {
  if (wpkSameText(aName, "Authorization") || wpkSameText(aName, "Proxy-Authorization"))
    return mkScheme;
  if (wpkSameText(aName, "api-key")) return mkWhole;
  return mkNone;
}

// Each call consumes exactly one byte: continue hands the same byte to the new state, and return
// finishes it. Trace for "Authorization: Bearer abc\r\n": the name and ':' are copied, and ':'
// selects msAuthWs. "Bearer" is held in FPending and written at the following space. 'a' writes
// "****", 'b' and 'c' are dropped in msSecret, and '\r' continues into msPlain, which copies it
// and the '\n'.
void TwpkLogHeaderMask::Step(uint8_t b, TBytes& aOut) {
  for (;;) {
    switch (FState) {
      case msStart:
        // A request line starts with its method in capitals; a WebSocket
        // frame or any other data does not get scanned.
        FState = (b >= 'A' && b <= 'Z') ? msLineStart : msBody;
        continue;
      case msBody:
        aOut.push_back(b);
        return;
      case msLineStart:
        // Cleared at each line start, so a name never carries bytes over from the previous line.
        FName.clear();
        if (b == '\r') {
          aOut.push_back(b);
          FState = msEmptyLineCR;
          return;
        }
        if (b == '\n') {  // the empty line: the header block ends
          aOut.push_back(b);
          FState = msBody;
          return;
        }
        if (IsBlank(b)) {  // a folded continuation of the previous header
          aOut.push_back(b);
          // A folded line after Authorization goes to msSecretWs, not msAuthWs, so all of its
          // content is masked and no scheme word is kept.
          FState = FLineKind != mkNone ? msSecretWs : msPlain;
          return;
        }
        // A new header line clears the kind, so a later folded line counts as secret only while it
        // follows a credential header.
        FLineKind = mkNone;
        FState = msName;
        continue;
      case msEmptyLineCR:
        if (b == '\n') {
          aOut.push_back(b);
          FState = msBody;
          return;
        }
        FState = msLineStart;  // a bare CR ended the line
        continue;
      case msName:
        if (b == ':') {
          aOut.push_back(b);
          FLineKind = KindOf(FName);
          FState = FLineKind == mkScheme ? msAuthWs : FLineKind == mkWhole ? msSecretWs : msPlain;
          return;
        }
        if (IsBlank(b)) {
          aOut.push_back(b);
          FState = msNameWs;
          return;
        }
        // A line end or an over-long name before any colon means this is no header line; msPlain
        // then copies this byte and the rest of the line.
        if (IsLineEnd(b) || FName.size() >= kMaxHeaderName) {
          FState = msPlain;
          continue;
        }
        FName += static_cast<char>(b);
        aOut.push_back(b);
        return;
      case msNameWs:
        // The colon re-enters msName with the same byte, which classifies the name collected
        // before the blanks, so "api-key : x" still has x masked.
        if (b == ':') {
          FState = msName;
          continue;
        }
        if (IsBlank(b)) {
          aOut.push_back(b);
          return;
        }
        FState = msPlain;  // a request line ("GET /path ..."), not a header
        continue;
      case msPlain:
        aOut.push_back(b);
        if (b == '\n') FState = msLineStart;
        return;
      case msAuthWs:
        if (IsBlank(b)) {
          aOut.push_back(b);
          return;
        }
        // An empty Authorization value has nothing to hide; the line end is handed to msPlain.
        if (IsLineEnd(b)) {
          FState = msPlain;
          continue;
        }
        // The first byte of the value is held back, not written, until the end of the word shows
        // whether it is a scheme or the credential itself.
        FPending.assign(1, static_cast<char>(b));
        FState = msScheme;
        return;
      case msScheme:
        if (IsBlank(b)) {  // the word was the scheme: keep it
          aOut.insert(aOut.end(), FPending.begin(), FPending.end());
          FPending.clear();
          aOut.push_back(b);
          FState = msSecretWs;
          return;
        }
        if (IsLineEnd(b)) {  // a single word: the credential itself
          FPending.clear();
          AppendMask(aOut);
          FState = msPlain;
          continue;
        }
        FPending += static_cast<char>(b);
        // Reached at the 33rd byte: the held word is discarded and masked, and msSecret drops the
        // rest of it.
        if (FPending.size() > kMaxSchemeWord) {
          FPending.clear();
          AppendMask(aOut);
          FState = msSecret;
        }
        return;
      case msSecretWs:
        if (IsBlank(b)) {
          aOut.push_back(b);
          return;
        }
        if (IsLineEnd(b)) {
          FState = msPlain;
          continue;
        }
        // Only one mask is written per secret; msSecret then drops every byte up to the line end,
        // including blanks inside the value.
        AppendMask(aOut);
        FState = msSecret;
        return;
      case msSecret:
        if (IsLineEnd(b)) {
          FState = msPlain;
          continue;
        }
        return;  // the secret itself is dropped
    }
  }
}

const TBytes& TwpkLogHeaderMask::Apply(const TBytes& aData, TBytes& aScratch) {
  // Once the body is reached, pieces are returned as they are, with no copy.
  if (FState == msBody) return aData;
  aScratch.clear();
  aScratch.reserve(aData.size() + 8);
  size_t i = 0;
  // Bytes are stepped only until the header block ends; the rest of the piece is copied unchanged
  // after the loop. A held-back word can make the output shorter than the input.
  for (; i < aData.size() && FState != msBody; ++i) Step(aData[i], aScratch);
  aScratch.insert(aScratch.end(), aData.begin() + static_cast<std::ptrdiff_t>(i), aData.end());
  return aScratch;
}

TBytes TwpkLogHeaderMask::Apply(const uint8_t* aData, size_t aCount) {
  // Copying into a vector makes the result an owned vector, whichever of data or scratch the other
  // overload returns.
  const TBytes data(aData, aData + aCount);
  TBytes scratch;
  return Apply(data, scratch);
}

std::string TwpkLogHeaderMask::MaskText(const std::string& aText) {
  // A fresh mask per call, so the text is scanned as a whole stream starting at msStart.
  TwpkLogHeaderMask mask;
  const TBytes out = mask.Apply(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
  return std::string(out.begin(), out.end());
}

// -------------------------------------------------------------- TIdLogBase

void TIdLogBase::SetActive(bool aValue) {
  // When switching on, Open runs before FActive is set, so a throwing Open leaves the log
  // inactive. When switching off, FActive is cleared before Close, so transfers that check Active
  // afterwards stop logging before the file goes.
  if (aValue == FActive.load()) return;
  if (aValue) {
    Open();
    ResetMask();
    FActive = true;
  } else {
    FActive = false;
    Close();
  }
}

void TIdLogBase::Connect(void* aConnection) {
  // Reset before passing on, so the first bytes of the new connection are scanned as a possible
  // request line.
  ResetMask();
  TIdConnectionIntercept::Connect(aConnection);
  if (Active()) LogStatus("Connected.");
}

void TIdLogBase::Disconnect() {
  if (Active()) LogStatus("Disconnected.");
  TIdConnectionIntercept::Disconnect();
  ResetMask();
}

void TIdLogBase::Send(TBytes& aBuffer) {
  // Send logs before the base call, and Receive logs after the base call returns.
  if (Active()) DoLogSend(aBuffer);
  TIdConnectionIntercept::Send(aBuffer);
}

void TIdLogBase::Receive(TBytes& aBuffer) {
  TIdConnectionIntercept::Receive(aBuffer);
  if (Active()) DoLogReceive(aBuffer);
}

// Received data is not masked; the whole buffer size is used as the cut mark's N.
void TIdLogBase::DoLogReceive(const TBytes& aBuffer) {
  DoReceiveHook(aBuffer);
  LogReceivedData(TimeStamp(), LoggedText(aBuffer, aBuffer.size()));
}

void TIdLogBase::DoLogSend(const TBytes& aBuffer) {
  // The whole buffer goes through the masking, so that the masking follows
  // the stream (and hides a secret cut by MaxDataSize); only then is the
  // logged part cut off.
  TBytes hidden, scratch;
  // shown may refer to aBuffer, hidden or scratch, all alive until this method returns.
  // aBuffer.size() is passed so the cut mark states the real transfer size even when masking
  // changed the length.
  const TBytes& shown = MaskedView(HideSecrets(aBuffer, hidden), scratch);
  LogSentData(TimeStamp(), LoggedText(shown, aBuffer.size()));
  DoSendHook(shown, aBuffer.size());
}

std::string TIdLogBase::TimeStamp() const {
  // With LogTime off the stamp is empty, so lines read "Sent : data".
  return FLogTime ? wpkLogTimeStamp(std::chrono::system_clock::now()) : std::string();
}

std::string TIdLogBase::DataText(const TBytes& aBuffer) const {
  return DataText(std::string(aBuffer.begin(), aBuffer.end()));
}

std::string TIdLogBase::DataText(const std::string& aText) const {
  if (!FReplaceCRLF) return aText;
  // CR LF pairs are replaced first, so "\r\n" becomes "<EOL>" and not "<CR><LF>"; a lone CR or LF
  // left afterwards gets its own mark.
  std::string text = wpkReplaceAll(aText, "\r\n", "<EOL>");
  text = wpkReplaceAll(text, "\r", "<CR>");
  return wpkReplaceAll(text, "\n", "<LF>");
}

size_t TIdLogBase::ShownSize(size_t aSize) const {
  const size_t limit = FMaxDataSize.load();
  // A limit of 0 disables cutting; for example, 5000 bytes under the default 4096 shows 4096.
  return limit == 0 || aSize <= limit ? aSize : limit;
}

std::string TIdLogBase::CutMark(size_t aWholeSize) {
  return "... (" + std::to_string(aWholeSize) + " bytes)";
}

std::string TIdLogBase::LoggedText(const TBytes& aShown, size_t aWholeSize) const {
  const size_t n = ShownSize(aShown.size());
  if (n == aShown.size()) return DataText(aShown);
  // Only the first n bytes go through DataText, so the replacements can make the text longer than
  // n characters, and a CR LF pair split at the cut shows as "<CR>".
  return DataText(std::string(aShown.begin(), aShown.begin() + static_cast<std::ptrdiff_t>(n))) +
         CutMark(aWholeSize);
}

std::string TIdLogBase::LoggedText(const std::string& aShown) const {
  const size_t n = ShownSize(aShown.size());
  if (n == aShown.size()) return DataText(aShown);
  return DataText(aShown.substr(0, n)) + CutMark(aShown.size());
}

std::string TIdLogBase::LoggedHex(const TBytes& aShown, size_t aWholeSize) const {
  const size_t n = ShownSize(aShown.size());
  if (n == aShown.size()) return wpkBytesToHex(aShown);
  return wpkBytesToHex(aShown.data(), n) + CutMark(aWholeSize);
}

const TBytes& TIdLogBase::MaskedView(const TBytes& aBuffer, TBytes& aScratch) {
  // FMaskLock serialises FMask, whose state carries over from one buffer to the next.
  std::lock_guard<std::mutex> guard(FMaskLock);
  return FMask.Apply(aBuffer, aScratch);
}

const TBytes& TIdLogBase::HideSecrets(const TBytes& aBuffer, TBytes& aScratch) const {
  // Ranges are walked in order, and at marks how much of aBuffer has been copied; each range is
  // clipped to the buffer and to at. Example: 10 bytes with ranges {2,3} and {4,3} give bytes 0-1,
  // "****", then from=max(4,5)=5 and to=7 give another "****" with nothing copied between, then
  // bytes 7-9.
  const std::vector<TIdSecretRange>& secrets = SecretRanges();
  if (secrets.empty()) return aBuffer;
  aScratch.clear();
  size_t at = 0;
  for (const TIdSecretRange& range : secrets) {
    const size_t from = std::min(std::max(range.Offset, at), aBuffer.size());
    const size_t to = std::min(range.Offset + range.Count, aBuffer.size());
    if (to <= from) continue;
    aScratch.insert(aScratch.end(), aBuffer.begin() + static_cast<std::ptrdiff_t>(at),
                    aBuffer.begin() + static_cast<std::ptrdiff_t>(from));
    AppendMask(aScratch);
    at = to;
  }
  aScratch.insert(aScratch.end(), aBuffer.begin() + static_cast<std::ptrdiff_t>(at), aBuffer.end());
  return aScratch;
}

void TIdLogBase::ResetMask() {
  std::lock_guard<std::mutex> guard(FMaskLock);
  FMask.Reset();
}

// -------------------------------------------------------------- TIdLogFile

TIdLogFile::~TIdLogFile() { CloseFile(); }

void TIdLogFile::SetFilename(const std::string& aValue) {
  // Refused while open so that FFilename always names the descriptor's file, which RollOver
  // renames by name.
  if (FileOpen()) throw EIdException("Unable to set Filename while log file is open.");
  FFilename = aValue;
}

void TIdLogFile::Open() {
  if (FileOpen()) return;
  constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY;
  const char* name = FFilename.c_str();
  bool creating = false;
  // The existing file is tried first. Only ENOENT leads to an exclusive create with mode 0600; an
  // EEXIST from that create means another process made the file between the two calls, so it is
  // opened instead. creating only chooses the message wording.
  int fd = ::open(name, kFlags);
  if (fd < 0 && errno == ENOENT) {
    creating = true;
    // Owner only: the log holds everything the connection carried.
    fd = ::open(name, kFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {  // made by someone else meanwhile
      creating = false;
      fd = ::open(name, kFlags);
    }
  }
  if (fd < 0) {
    const int error = errno;
    throw EwpkIOError(std::string(creating ? "Cannot create file \"" : "Cannot open file \"") +
                      FFilename + "\". " + ErrorText(error));
  }
  // Others may read the file while it is open, but not write it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close can change it; EWOULDBLOCK means another descriptor already
    // holds the lock.
    const int error = errno;
    ::close(fd);
    throw EwpkIOError("Cannot open file \"" + FFilename + "\". " +
                      (error == EWOULDBLOCK ? std::string("The file is in use by another log.")
                                            : ErrorText(error)));
  }
  struct stat st {};
  // If fstat fails, the size starts at 0, so the limit then counts only the bytes written from now
  // on.
  FFileSize = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  FFileStream = fd;
}

void TIdLogFile::Close() { CloseFile(); }

void TIdLogFile::CloseFile() {
  // Closing the descriptor also releases the flock held through it.
  if (FFileStream < 0) return;
  ::close(FFileStream);
  FFileStream = -1;
}

// Status lines carry no time stamp.
void TIdLogFile::LogStatus(const std::string& AText) { LogWriteString("Stat " + AText + "\r\n"); }

void TIdLogFile::LogReceivedData(const std::string& AText, const std::string& AData) {
  LogWriteString("Recv " + AText + ": " + AData + "\r\n");
}

void TIdLogFile::LogSentData(const std::string& AText, const std::string& AData) {
  LogWriteString("Sent " + AText + ": " + AData + "\r\n");
}

void TIdLogFile::LogWriteString(const std::string& AText) { WriteToFile(AText); }

void TIdLogFile::WriteToFile(const std::string& AText) {
  if (FFileStream < 0) return;
  const uint64_t limit = FMaxFileSize.load();
  // The FFileSize > 0 test keeps an empty file from being rolled over, so a line larger than the
  // limit goes whole into a fresh file. For example, with a 100-byte limit and 90 bytes written, a
  // 20-byte line rolls over first.
  if (limit != 0 && FFileSize > 0 && FFileSize + AText.size() > limit) RollOver();
  size_t done = 0;
  // Partial writes are continued and EINTR is retried; FFileSize counts only bytes actually
  // written, so after a throw it still matches the file.
  while (done < AText.size()) {
    const ssize_t n = ::write(FFileStream, AText.data() + done, AText.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EwpkIOError("Stream write error: " + ErrorText(errno));
    }
    done += static_cast<size_t>(n);
    FFileSize += static_cast<uint64_t>(n);
  }
}

void TIdLogFile::RollOver() {
  const std::string old = OldFilename();
  auto fail = [this](const std::string& aReason) {
    throw EwpkIOError("Cannot start a new log file \"" + FFilename + "\". " + aReason);
  };
  // The old file keeps the same owner-only access as a new one.
  ::fchmod(FFileStream, 0600);
  if (::rename(FFilename.c_str(), old.c_str()) != 0) fail(ErrorText(errno));
  constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY;
  // O_EXCL ensures a file that appeared under the name meanwhile is never taken over.
  int fd = ::open(FFilename.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0 && ::fchmod(fd, 0600) != 0) error = errno;
  if (fd >= 0 && error == 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) error = errno;
  // On failure the current descriptor and FFileSize stay as they were, so the next line attempts
  // the rollover again.
  if (error != 0) {
    // Go on with the full file under its own name.
    if (fd >= 0) {
      ::unlink(FFilename.c_str());
      ::close(fd);
    }
    ::rename(old.c_str(), FFilename.c_str());
    fail(ErrorText(error));
  }
  ::close(FFileStream);
  FFileStream = fd;
  FFileSize = 0;
}

// ------------------------------------------------------- TwpkIdLogFileBase

void TwpkIdLogFileBase::LogSendString(const std::string& AText) {
  // The lock is re-entrant: LogSentData reaches the overridden WriteToFile, which takes it again.
  std::lock_guard<TwpkCriticalSection> guard(FLock);
  if (Active()) LogSentData(TimeStamp(), LoggedText(AText));
}

void TwpkIdLogFileBase::LogSendDecodedString(const std::string& AText) {
  std::lock_guard<TwpkCriticalSection> guard(FLock);
  if (!Active()) return;
  const size_t n = ShownSize(AText.size());
  // Writes directly, bypassing DataText, so line breaks in AText stay as they are; the cut mark
  // still reports the full length.
  WriteToFile("Sent " + TimeStamp() + ": " + AText.substr(0, n) +
              (n < AText.size() ? CutMark(AText.size()) : std::string()) + "\r\n");
}

void TwpkIdLogFileBase::LogRecvString(const std::string& AText) {
  std::lock_guard<TwpkCriticalSection> guard(FLock);
  if (Active()) LogReceivedData(TimeStamp(), LoggedText(AText));
}

void TwpkIdLogFileBase::LogRecvDecodedString(const std::string& AText) {
  std::lock_guard<TwpkCriticalSection> guard(FLock);
  if (!Active()) return;
  const size_t n = ShownSize(AText.size());
  WriteToFile("Recv " + TimeStamp() + ": " + AText.substr(0, n) +
              (n < AText.size() ? CutMark(AText.size()) : std::string()) + "\r\n");
}

void TwpkIdLogFileBase::Open() {
  // The same lock as for writes, so the descriptor is never swapped while a line is being written.
  std::lock_guard<TwpkCriticalSection> guard(FLock);
  TIdLogFile::Open();
}

void TwpkIdLogFileBase::Close() {
  std::lock_guard<TwpkCriticalSection> guard(FLock);
  TIdLogFile::Close();
}

void TwpkIdLogFileBase::DoLogReceive(const TBytes& aBuffer) {
  std::lock_guard<TwpkCriticalSection> guard(FLock);
  TIdLogFile::DoLogReceive(aBuffer);
}

void TwpkIdLogFileBase::DoLogSend(const TBytes& aBuffer) {
  // Holding the lock across the base DoLogSend keeps a transfer's data line, its hex line and its
  // mask-state change together.
  std::lock_guard<TwpkCriticalSection> guard(FLock);
  TIdLogFile::DoLogSend(aBuffer);
}

void TwpkIdLogFileBase::DoReceiveHook(const TBytes& aShown) {
  // Called before the data line, so the received hex line comes first; the buffer's own size
  // serves as the whole size.
  if (Raw()) LogReceivedData(TimeStamp(), "[wpkHexRCV]" + LoggedHex(aShown, aShown.size()));
}

void TwpkIdLogFileBase::DoSendHook(const TBytes& aShown, size_t aWholeSize) {
  // aShown is the masked view, so the hex line hides the same credentials as the text line.
  if (Raw()) LogSentData(TimeStamp(), "[wpkHexSND]" + LoggedHex(aShown, aWholeSize));
}

void TwpkIdLogFileBase::WriteToFile(const std::string& AText) {
  std::lock_guard<TwpkCriticalSection> guard(FLock);
  TIdLogFile::WriteToFile(AText);
}

// --------------------------------------------------- TwpkWSIdLogFileClient

void TwpkWSIdLogFileClient::DoLogSend(const TBytes& aBuffer) {
  // Only UnMaskFrames on together with SentData off suppresses the sent-data line; every other
  // combination logs as the base class does.
  if (!UnMaskFrames() || SentData()) {
    TwpkIdLogFileBase::DoLogSend(aBuffer);
    return;
  }
  // No line, but the masking must still follow the stream.
  TBytes hidden, scratch;
  // The returned view is discarded; only the advance of the mask state is needed here.
  MaskedView(HideSecrets(aBuffer, hidden), scratch);
}

}  // namespace wpk
