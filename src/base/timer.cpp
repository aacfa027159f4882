#include "base/timer.h"

#include "base/dispatcher.h"
#include "base/exceptions.h"

namespace wpk {

namespace {
const EwpkException kUnknownError("Unknown exception");
}

TwpkTimer::TwpkTimer()
    : TwpkIdThread(true, true, ""), FAlive(std::make_shared<TAlive>()) {
  FAlive->Timer = this;
}

TwpkTimer::~TwpkTimer() {
  {
    std::lock_guard<std::mutex> g(FAlive->Mutex);
    FAlive->Timer = nullptr;  // ticks still queued are dropped from now on
  }
  TerminateAndWaitFor();
  WaitDeliveriesDone();
}

void TwpkTimer::SetEnabled(bool aValue) {
  FEnabled.store(aValue);
  if (aValue)
    Start();
  else
    Terminate();
}

void TwpkTimer::Run() {
  TwpkIdThread::Run();
  try {
    if (!FSetThreadName) {
      FSetThreadName = true;
      const std::string name = "TwpkTimer-" + DebugName();
      SetName(name);
      wpkSetCurrentThreadName(name);
    }
    for (int32_t countdown = Interval(); countdown > 0;) {
      WaitTerminated(100);
      countdown -= 100;
      if (Terminated()) return;
    }
    switch (NotifyEvents()) {
      case neNoSync:
        DoOnTimer();
        break;
      case neAsynchronous: {
        std::shared_ptr<TAlive> alive = FAlive;
        wpkQueueMethod([alive] {
          TwpkTimer* timer;
          {
            std::lock_guard<std::mutex> g(alive->Mutex);
            timer = alive->Timer;
            if (!timer || timer->Terminated()) return;
            timer->BeginExecuting();  // keeps the object alive until we are done
          }
          struct TEnd {
            TwpkTimer* T;
            ~TEnd() { T->EndExecuting(); }
          } end{timer};
          timer->DoOnTimer();
        });
        break;
      }
      case neSynchronous:
        // The worker waits for this call, so the object outlives it.
        wpkSynchronizeMethod([this] {
          if (!Terminated()) DoOnTimer();
        });
        break;
    }
  } catch (const std::exception& e) {
    try {
      DoOnException(e);
    } catch (...) {
    }
  } catch (...) {
    try {
      DoOnException(kUnknownError);
    } catch (...) {
    }
  }
}

void TwpkTimer::DoOnTimer() {
  if (!OnTimer) return;
  TExecutingScope executing(this);
  if (!OnException) {
    OnTimer(this);
    return;
  }
  try {
    OnTimer(this);
  } catch (const std::exception& e) {
    DoOnException(e);
  } catch (...) {
    DoOnException(kUnknownError);
  }
}

void TwpkTimer::DoOnException(const std::exception& E) {
  if (!OnException) return;
  TExecutingScope executing(this);
  OnException(this, E);
}

}  // namespace wpk
