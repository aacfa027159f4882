// Byte streams: an abstract seekable stream, memory-backed streams (plain,
// built on a byte array, or holding text) and a file stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/exceptions.h"

namespace wpk {

using TBytes = std::vector<uint8_t>;

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// Readable, writable, seekable byte stream.
class TwpkStream {
public:
  TwpkStream() = default;
  virtual ~TwpkStream();
  TwpkStream(const TwpkStream&) = delete;
  TwpkStream& operator=(const TwpkStream&) = delete;

  virtual int64_t Read(void* aBuffer, int64_t aCount) = 0;        // returns bytes read
  virtual int64_t Write(const void* aBuffer, int64_t aCount) = 0; // returns bytes written
  virtual int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) = 0; // returns new position
  virtual int64_t Size() const = 0;
  virtual void SetSize(int64_t aSize) = 0;

  int64_t Position() const;
  void SetPosition(int64_t aPos);

  // Read or write exactly aCount bytes; EwpkIOError when the stream falls short.
  void ReadBuffer(void* aBuffer, int64_t aCount);
  void WriteBuffer(const void* aBuffer, int64_t aCount);
  void WriteBytes(const TBytes& aBytes);
  // Up to aCount bytes from the current position.
  TBytes ReadBytes(int64_t aCount);
  // Copies aCount bytes from aSource's position; aCount 0 copies the whole
  // of aSource from its start.  Returns the number of bytes copied.
  int64_t CopyFrom(TwpkStream& aSource, int64_t aCount = 0);
};

// Stream over a growable byte array.  The position may be placed beyond the
// end; a write there fills the gap with zeros.
class TwpkMemoryStream : public TwpkStream {
public:
  TwpkMemoryStream() = default;

  int64_t Read(void* aBuffer, int64_t aCount) override;
  int64_t Write(const void* aBuffer, int64_t aCount) override;
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override;
  int64_t Size() const override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t aSize) override;  // position is clamped to the new size

  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  void Clear();  // size and position 0
  // Hands the bytes over without copying them; the stream is left empty at
  // position 0.
  TBytes TakeBytes();
  TBytes Bytes() const { return FData; }

  void LoadFromStream(TwpkStream& aStream);  // replaces the content, position 0
  void SaveToStream(TwpkStream& aStream) const;
  void LoadFromFile(const std::string& aFileName);
  void SaveToFile(const std::string& aFileName) const;

protected:
  TBytes FData;
  int64_t FPosition = 0;
};

// Memory stream built on a byte array, positioned at 0.  The rvalue form
// takes the bytes over without copying.
class TwpkBytesStream : public TwpkMemoryStream {
public:
  TwpkBytesStream() = default;
  explicit TwpkBytesStream(const TBytes& ABytes);
  explicit TwpkBytesStream(TBytes&& ABytes);
};

// Memory stream holding text (UTF-8 bytes).
class TwpkStringStream : public TwpkMemoryStream {
public:
  TwpkStringStream() = default;
  explicit TwpkStringStream(const std::string& aString);  // position 0

  std::string DataString() const;              // the whole content
  void WriteString(const std::string& aString); // at the position
  std::string ReadString(int64_t aCount);      // up to aCount bytes from the position
  void BeginUpdate() {}
  void EndUpdate() {}
};

enum TwpkFileMode : uint8_t {
  fmOpenRead,       // existing file, read only
  fmOpenWrite,      // existing file, write only
  fmOpenReadWrite,  // existing file
  fmCreate          // created or truncated, read and write
};

// Stream over an open file.  Errors raise EwpkIOError naming the file.
class TwpkFileStream : public TwpkStream {
public:
  TwpkFileStream(const std::string& aFileName, TwpkFileMode aMode);
  ~TwpkFileStream() override;

  int64_t Read(void* aBuffer, int64_t aCount) override;
  int64_t Write(const void* aBuffer, int64_t aCount) override;
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override;
  int64_t Size() const override;
  void SetSize(int64_t aSize) override;

  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

private:
  [[noreturn]] void RaiseError(const char* aWhat) const;
  std::string FFileName;
  int FHandle = -1;
};

}  // namespace wpk
