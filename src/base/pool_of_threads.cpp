#include "base/pool_of_threads.h"

#include <algorithm>
#include <chrono>

namespace wpk {

// ---------------------------------------------------- TwpkPoolOfThreadsItem

TwpkPoolOfThreadsItem::TwpkPoolOfThreadsItem() : FThread(std::make_unique<TwpkThread>()) {
  FThread->OnExecute = [this](TwpkThread*) { DoExecute(); };
  FThread->OnException = [this](TwpkThread* Sender, TwpkThread* aThread, const std::exception& E) {
    DoThreadException(Sender, aThread, E);
  };
}

TwpkPoolOfThreadsItem::~TwpkPoolOfThreadsItem() {
  try {
    Stop();
  } catch (...) {
  }
}

std::string TwpkPoolOfThreadsItem::ThreadName() const {
  std::lock_guard<std::mutex> g(FMutex);
  return FThreadName;
}

void TwpkPoolOfThreadsItem::SetThreadName(const std::string& aValue) {
  {
    std::lock_guard<std::mutex> g(FMutex);
    FThreadName = aValue;
  }
  FThread->SetThreadName(aValue);
}

void TwpkPoolOfThreadsItem::Start() { FThread->Start(); }

void TwpkPoolOfThreadsItem::Stop() {
  FTerminated = true;
  FThread->TerminateAndWaitFor();
}

void TwpkPoolOfThreadsItem::DoExecute() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TwpkPoolOfThreadsItem::DoThreadException(TwpkThread* Sender, TwpkThread* aThread,
                                              const std::exception& E) {
  DoException(Sender, aThread, E);
}

void TwpkPoolOfThreadsItem::DoException(TwpkThread* Sender, TwpkThread* aThread,
                                        const std::exception& E) {
  if (OnException) OnException(Sender, aThread, E);
}

// -------------------------------------------------------- TwpkPoolOfThreads

namespace {

// The list holds TwpkQueueItemBase pointers.
TwpkPoolOfThreadsItem* AsPoolItem(void* p) {
  return static_cast<TwpkPoolOfThreadsItem*>(static_cast<TwpkQueueItemBase*>(p));
}

}  // namespace

TwpkPoolOfThreads::TwpkPoolOfThreads() { SetOwnObjects(true); }

TwpkPoolOfThreads::~TwpkPoolOfThreads() { Stop(); }

TwpkPoolOfThreadsItem* TwpkPoolOfThreads::AddThread(std::unique_ptr<TwpkPoolOfThreadsItem> aThread) {
  if (!aThread) return nullptr;
  aThread->OnException = [this](TwpkThread* Sender, TwpkThread* aT, const std::exception& E) {
    DoException(Sender, aT, E);
  };
  return AddOwned(std::move(aThread));
}

bool TwpkPoolOfThreads::RemoveThread(TwpkPoolOfThreadsItem* aThread) {
  if (!aThread) return false;
  TwpkQueueItemBase* found;
  {
    TwpkThreadListLock lock(*this);
    TwpkList& list = lock.Items();
    // The item itself, or else the first one with its ID.
    auto it = std::find(list.begin(), list.end(), static_cast<TwpkQueueItemBase*>(aThread));
    const int index = it != list.end() ? static_cast<int>(it - list.begin()) : IndexOfID(aThread->ID());
    if (index < 0) return false;
    found = TakeAt(index);
  }
  FreeItem(found);  // stops its thread, outside the lock
  return true;
}

void TwpkPoolOfThreads::Start() {
  TwpkThreadListLock lock(*this);
  for (void* p : lock.Items()) AsPoolItem(p)->Start();
}

void TwpkPoolOfThreads::Stop() {
  TwpkThreadListLock lock(*this);
  TwpkList& list = lock.Items();
  while (!list.empty()) {
    auto* item = AsPoolItem(list.back());
    try {
      item->Stop();
    } catch (...) {
    }
    list.pop_back();
    FreeItem(item);
  }
}

TwpkPoolOfThreadsItem* TwpkPoolOfThreads::Items(int Index) {
  return static_cast<TwpkPoolOfThreadsItem*>(GetItemByIndex(Index));
}

void TwpkPoolOfThreads::DoException(TwpkThread* Sender, TwpkThread* aThread, const std::exception& E) {
  if (OnException) OnException(Sender, aThread, E);
}

}  // namespace wpk
