#include "base/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wpk {

// ---- TwpkStream ----

TwpkStream::~TwpkStream() = default;

int64_t TwpkStream::Position() const {
  return const_cast<TwpkStream*>(this)->Seek(0, soCurrent);
}

void TwpkStream::SetPosition(int64_t aPos) { Seek(aPos, soBeginning); }

void TwpkStream::ReadBuffer(void* aBuffer, int64_t aCount) {
  if (aCount > 0 && Read(aBuffer, aCount) != aCount) throw EwpkIOError("Stream read error");
}

void TwpkStream::WriteBuffer(const void* aBuffer, int64_t aCount) {
  if (aCount > 0 && Write(aBuffer, aCount) != aCount) throw EwpkIOError("Stream write error");
}

void TwpkStream::WriteBytes(const TBytes& aBytes) {
  WriteBuffer(aBytes.data(), static_cast<int64_t>(aBytes.size()));
}

TBytes TwpkStream::ReadBytes(int64_t aCount) {
  TBytes result;
  if (aCount <= 0) return result;
  result.resize(static_cast<size_t>(std::min(aCount, std::max<int64_t>(Size() - Position(), 0))));
  result.resize(static_cast<size_t>(Read(result.data(), static_cast<int64_t>(result.size()))));
  return result;
}

int64_t TwpkStream::CopyFrom(TwpkStream& aSource, int64_t aCount) {
  if (aCount <= 0) {
    aSource.SetPosition(0);
    aCount = aSource.Size();
  }
  constexpr int64_t kChunk = 64 * 1024;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(aCount, kChunk)));
  int64_t done = 0;
  while (done < aCount) {
    const int64_t n = std::min(aCount - done, kChunk);
    aSource.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    done += n;
  }
  return done;
}

// ---- TwpkMemoryStream ----

int64_t TwpkMemoryStream::Read(void* aBuffer, int64_t aCount) {
  const int64_t available = Size() - FPosition;
  if (aCount <= 0 || available <= 0) return 0;
  const int64_t n = std::min(aCount, available);
  std::memcpy(aBuffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TwpkMemoryStream::Write(const void* aBuffer, int64_t aCount) {
  if (aCount <= 0) return 0;
  const int64_t end = FPosition + aCount;
  if (end > Size()) FData.resize(static_cast<size_t>(end));
  std::memmove(FData.data() + FPosition, aBuffer, static_cast<size_t>(aCount));
  FPosition = end;
  return aCount;
}

int64_t TwpkMemoryStream::Seek(int64_t aOffset, TSeekOrigin aOrigin) {
  int64_t target = aOffset;
  if (aOrigin == soCurrent) target += FPosition;
  else if (aOrigin == soEnd) target += Size();
  if (target < 0) throw EwpkRangeError("Invalid stream position");
  FPosition = target;
  return FPosition;
}

void TwpkMemoryStream::SetSize(int64_t aSize) {
  if (aSize < 0) throw EwpkRangeError("Invalid stream size");
  FData.resize(static_cast<size_t>(aSize));
  FPosition = std::min(FPosition, aSize);
}

void TwpkMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}

TBytes TwpkMemoryStream::TakeBytes() {
  TBytes bytes;
  bytes.swap(FData);
  FPosition = 0;
  return bytes;
}

void TwpkMemoryStream::LoadFromStream(TwpkStream& aStream) {
  aStream.SetPosition(0);
  const int64_t size = aStream.Size();
  TBytes data(static_cast<size_t>(size));
  aStream.ReadBuffer(data.data(), size);
  FData = std::move(data);
  FPosition = 0;
}

void TwpkMemoryStream::SaveToStream(TwpkStream& aStream) const {
  aStream.WriteBuffer(FData.data(), Size());
}

void TwpkMemoryStream::LoadFromFile(const std::string& aFileName) {
  TwpkFileStream file(aFileName, fmOpenRead);
  LoadFromStream(file);
}

void TwpkMemoryStream::SaveToFile(const std::string& aFileName) const {
  TwpkFileStream file(aFileName, fmCreate);
  SaveToStream(file);
}

// ---- TwpkBytesStream / TwpkStringStream ----

TwpkBytesStream::TwpkBytesStream(const TBytes& ABytes) { FData = ABytes; }

TwpkBytesStream::TwpkBytesStream(TBytes&& ABytes) { FData = std::move(ABytes); }

TwpkStringStream::TwpkStringStream(const std::string& aString) {
  FData.assign(aString.begin(), aString.end());
}

std::string TwpkStringStream::DataString() const {
  return std::string(FData.begin(), FData.end());
}

void TwpkStringStream::WriteString(const std::string& aString) {
  Write(aString.data(), static_cast<int64_t>(aString.size()));
}

std::string TwpkStringStream::ReadString(int64_t aCount) {
  const TBytes bytes = ReadBytes(aCount);
  return std::string(bytes.begin(), bytes.end());
}

// ---- TwpkFileStream ----

TwpkFileStream::TwpkFileStream(const std::string& aFileName, TwpkFileMode aMode)
    : FFileName(aFileName) {
  int flags = O_CLOEXEC;
  switch (aMode) {
    case fmOpenRead: flags |= O_RDONLY; break;
    case fmOpenWrite: flags |= O_WRONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    case fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  do {
    FHandle = ::open(aFileName.c_str(), flags, 0644);
  } while (FHandle < 0 && errno == EINTR);
  if (FHandle < 0) RaiseError(aMode == fmCreate ? "Cannot create file" : "Cannot open file");
}

TwpkFileStream::~TwpkFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

void TwpkFileStream::RaiseError(const char* aWhat) const {
  const int err = errno;
  throw EwpkIOError(std::string(aWhat) + " \"" + FFileName + "\". " + std::strerror(err));
}

int64_t TwpkFileStream::Read(void* aBuffer, int64_t aCount) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(aBuffer);
  while (done < aCount) {
    const ssize_t n = ::read(FHandle, p + done, static_cast<size_t>(aCount - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseError("Error reading file");
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t TwpkFileStream::Write(const void* aBuffer, int64_t aCount) {
  int64_t done = 0;
  const auto* p = static_cast<const uint8_t*>(aBuffer);
  while (done < aCount) {
    const ssize_t n = ::write(FHandle, p + done, static_cast<size_t>(aCount - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseError("Error writing file");
    }
    done += n;
  }
  return done;
}

int64_t TwpkFileStream::Seek(int64_t aOffset, TSeekOrigin aOrigin) {
  const int whence = aOrigin == soBeginning ? SEEK_SET : aOrigin == soCurrent ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(FHandle, static_cast<off_t>(aOffset), whence);
  if (pos < 0) RaiseError("Error seeking file");
  return pos;
}

int64_t TwpkFileStream::Size() const {
  struct stat st{};
  if (::fstat(FHandle, &st) != 0) RaiseError("Error reading size of file");
  return st.st_size;
}

void TwpkFileStream::SetSize(int64_t aSize) {
  if (::ftruncate(FHandle, static_cast<off_t>(aSize)) != 0) RaiseError("Error resizing file");
  if (Position() > aSize) SetPosition(aSize);
}

}  // namespace wpk
