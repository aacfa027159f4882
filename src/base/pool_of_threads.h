// A small pool of looping threads.  Each item owns one TwpkThread (created
// suspended) whose passes run the item's per-pass work; the pool owns its
// items and forwards their exceptions to its own OnException.
// A subclass that overrides DoExecute calls Stop() in its own destructor, so
// the thread never runs a pass on a half-destroyed item.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/keyed_queue.h"
#include "base/threads.h"

namespace wpk {

class TwpkPoolOfThreadsItem : public TwpkQueueItemBase {
public:
  TwpkPoolOfThreadsItem();
  ~TwpkPoolOfThreadsItem() override;  // stops the thread
  TwpkPoolOfThreadsItem(const TwpkPoolOfThreadsItem&) = delete;
  TwpkPoolOfThreadsItem& operator=(const TwpkPoolOfThreadsItem&) = delete;

  bool Terminated() const { return FTerminated.load(); }
  std::string ThreadName() const;
  void SetThreadName(const std::string& aValue);  // also names the thread
  TwpkThread* Thread() const { return FThread.get(); }

  TwpkThreadExceptionEvent OnException;

  virtual void Start();  // starts the thread
  virtual void Stop();   // terminates the thread and waits for it

protected:
  // Per-pass work of the thread; the default idles 1 ms.
  virtual void DoExecute();
  // Forwarder given to the thread as its OnException.
  virtual void DoThreadException(TwpkThread* Sender, TwpkThread* aThread, const std::exception& E);
  virtual void DoException(TwpkThread* Sender, TwpkThread* aThread, const std::exception& E);

  std::atomic<bool> FTerminated{false};

private:
  mutable std::mutex FMutex;
  std::string FThreadName;
  std::unique_ptr<TwpkThread> FThread;
};

// An owning queue of pool items.
class TwpkPoolOfThreads : public TwpkQueue {
public:
  TwpkPoolOfThreads();
  ~TwpkPoolOfThreads() override;  // Stop, then frees what is left

  // The pool takes the item, wires its OnException to the pool and appends it.
  TwpkPoolOfThreadsItem* AddThread(std::unique_ptr<TwpkPoolOfThreadsItem> aThread);
  // Removes and frees that item (or else the first one with the same ID);
  // false when none was found.
  bool RemoveThread(TwpkPoolOfThreadsItem* aThread);
  // Under the list lock, starts every item in list order.
  void Start();
  // Under the list lock, from the last item to the first: stops it, then
  // frees and removes it (also when stopping raises).
  void Stop();
  TwpkPoolOfThreadsItem* Items(int Index);

  TwpkThreadExceptionEvent OnException;

protected:
  virtual void DoException(TwpkThread* Sender, TwpkThread* aThread, const std::exception& E);
};

}  // namespace wpk
