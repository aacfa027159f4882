// Send-queue options of a connection and the per-connection queues that
// hold text, binary messages and pings back when their level is not qmNone.
// The owning component sends the queues (DoSendQueues); the connection only
// fills them and drops them when it is marked disconnected.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/streams.h"
#include "base/thread_list.h"
#include "websocket/ws_types.h"

namespace wpk {

class TwpkWSQueue {
public:
  TwsQueueMsgLevels Level() const { return FLevel; }
  void SetLevel(TwsQueueMsgLevels aValue) { FLevel = aValue; }
  void Assign(const TwpkWSQueue& aSource) { FLevel = aSource.FLevel; }

private:
  TwsQueueMsgLevels FLevel = qmNone;
};

class TwpkWSQueueOptions {
public:
  TwpkWSQueueOptions() = default;
  virtual ~TwpkWSQueueOptions() = default;
  TwpkWSQueueOptions(const TwpkWSQueueOptions&) = delete;
  TwpkWSQueueOptions& operator=(const TwpkWSQueueOptions&) = delete;

  virtual void Assign(const TwpkWSQueueOptions& aSource);

  TwpkWSQueue& Binary() { return FBinary; }
  TwpkWSQueue& Ping() { return FPing; }
  TwpkWSQueue& Text() { return FText; }
  const TwpkWSQueue& Binary() const { return FBinary; }
  const TwpkWSQueue& Ping() const { return FPing; }
  const TwpkWSQueue& Text() const { return FText; }

private:
  TwpkWSQueue FBinary;
  TwpkWSQueue FPing;
  TwpkWSQueue FText;
};

// One queued message.
class TwpkQueueObject {
public:
  int32_t Size() const { return FSize; }
  void SetSize(int32_t aValue) { FSize = aValue; }
  TwsStreaming Streaming() const { return FStreaming; }
  void SetStreaming(TwsStreaming aValue) { FStreaming = aValue; }
  const std::string& Text() const { return FText; }
  void SetText(const std::string& aValue) { FText = aValue; }
  TOpcode OpCode() const { return FOpCode; }
  void SetOpCode(TOpcode aValue) { FOpCode = aValue; }
  // nullptr until a stream is set.
  TwpkMemoryStream* Stream() const { return FStream.get(); }
  // Copies the whole of aStream (from position 0) into a new owned stream.
  void SetStream(TwpkStream& aStream);

private:
  int32_t FSize = 0;
  TwsStreaming FStreaming = stmNone;
  std::string FText;
  TOpcode FOpCode = opText;
  std::unique_ptr<TwpkMemoryStream> FStream;
};

// Owning, lock-guarded list of queued messages in arrival order.
class TwpkQueueList : public TwpkThreadList {
public:
  TwpkQueueList() { SetDuplicates(dupAccept); }
  ~TwpkQueueList() override;

  // Appends under the list's lock and takes ownership.
  void AddObject(std::unique_ptr<TwpkQueueObject> aObject);
  // Frees every object, first to last, and empties the list.
  void FreeObjects();
  void Clear() override { FreeObjects(); }
  // Takes every object out in order (the list is empty afterwards).
  std::vector<std::unique_ptr<TwpkQueueObject>> TakeAll();
};

}  // namespace wpk
