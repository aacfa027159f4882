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

TwpkPoolOfThreads::TwpkPoolOfThreads() = default;

TwpkPoolOfThreads::~TwpkPoolOfThreads() {
  Stop();
  Clear();
}

TwpkPoolOfThreadsItem* TwpkPoolOfThreads::AddThread(std::unique_ptr<TwpkPoolOfThreadsItem> aThread) {
  if (!aThread) return nullptr;
  aThread->OnException = [this](TwpkThread* Sender, TwpkThread* aT, const std::exception& E) {
    DoException(Sender, aT, E);
  };
  TwpkPoolOfThreadsItem* item = aThread.get();
  Add(item);
  aThread.release();  // owned by the list now
  return item;
}

bool TwpkPoolOfThreads::RemoveThread(TwpkPoolOfThreadsItem* aThread) {
  if (!aThread) return false;
  TwpkPoolOfThreadsItem* found = nullptr;
  {
    TwpkThreadListLock lock(*this);
    TwpkList& list = lock.Items();
    auto it = std::find(list.begin(), list.end(), static_cast<void*>(aThread));
    if (it == list.end()) {
      const std::string id = aThread->ID();
      it = std::find_if(list.begin(), list.end(), [&](void* p) {
        return static_cast<TwpkPoolOfThreadsItem*>(p)->ID() == id;
      });
    }
    if (it == list.end()) return false;
    found = static_cast<TwpkPoolOfThreadsItem*>(*it);
    list.erase(it);
  }
  delete found;  // stops its thread
  return true;
}

void TwpkPoolOfThreads::Start() {
  TwpkThreadListLock lock(*this);
  for (void* p : lock.Items()) static_cast<TwpkPoolOfThreadsItem*>(p)->Start();
}

void TwpkPoolOfThreads::Stop() {
  TwpkThreadListLock lock(*this);
  TwpkList& list = lock.Items();
  while (!list.empty()) {
    auto* item = static_cast<TwpkPoolOfThreadsItem*>(list.back());
    try {
      item->Stop();
    } catch (...) {
    }
    list.pop_back();
    delete item;
  }
}

void TwpkPoolOfThreads::Clear() {
  TwpkThreadListLock lock(*this);
  TwpkList& list = lock.Items();
  while (!list.empty()) {
    auto* item = static_cast<TwpkPoolOfThreadsItem*>(list.back());
    list.pop_back();
    try {
      delete item;
    } catch (...) {
    }
  }
}

TwpkPoolOfThreadsItem* TwpkPoolOfThreads::Items(int Index) {
  TwpkThreadListLock lock(*this);
  if (Index < 0 || Index >= static_cast<int>(lock.Items().size())) return nullptr;
  return static_cast<TwpkPoolOfThreadsItem*>(lock.Items()[Index]);
}

void TwpkPoolOfThreads::DoException(TwpkThread* Sender, TwpkThread* aThread, const std::exception& E) {
  if (OnException) OnException(Sender, aThread, E);
}

}  // namespace wpk
