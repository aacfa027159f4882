#include "websocket/ws_queues.h"

#include <mutex>

namespace wpk {

void TwpkWSQueueOptions::Assign(const TwpkWSQueueOptions& aSource) {
  if (&aSource == this) return;
  FBinary.Assign(aSource.FBinary);
  FPing.Assign(aSource.FPing);
  FText.Assign(aSource.FText);
}

void TwpkQueueObject::SetStream(TwpkStream& aStream) {
  auto copy = std::make_unique<TwpkMemoryStream>();
  aStream.SetPosition(0);
  copy->CopyFrom(aStream, 0);
  copy->SetPosition(0);
  FStream = std::move(copy);
}

TwpkQueueList::~TwpkQueueList() { FreeObjects(); }

void TwpkQueueList::AddObject(std::unique_ptr<TwpkQueueObject> aObject) {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  FList.push_back(aObject.release());
}

void TwpkQueueList::FreeObjects() {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  for (void* item : FList) delete static_cast<TwpkQueueObject*>(item);
  FList.clear();
}

std::vector<std::unique_ptr<TwpkQueueObject>> TwpkQueueList::TakeAll() {
  std::lock_guard<TwpkCriticalSection> g(FLock);
  std::vector<std::unique_ptr<TwpkQueueObject>> items;
  items.reserve(FList.size());
  for (void* item : FList) items.emplace_back(static_cast<TwpkQueueObject*>(item));
  FList.clear();
  return items;
}

}  // namespace wpk
