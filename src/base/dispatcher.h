// Main-thread dispatcher: a process-wide first-in-first-out queue of calls
// that the main thread runs.  Worker threads use it to deliver events on the
// main thread, either queued (wpkQueueMethod) or waiting (wpkSynchronizeMethod).
//
// The main thread is the thread that ran the program's static initialisation
// (the thread of main()) unless wpkSetMainThread() names another one.
//
// A host with its own event loop installs a wake-up hook that makes its loop
// call wpkProcessPendingCalls() soon, e.g. with Qt:
//   wpkSetMainThreadWakeUp([] { QMetaObject::invokeMethod(qApp,
//       [] { wpkProcessPendingCalls(); }, Qt::QueuedConnection); });
// Programs and tests without an event loop pump with wpkRunUntil().
#pragma once

#include <exception>
#include <functional>

namespace wpk {

using TwpkMethod = std::function<void()>;

// Runs aMethod on the main thread after the calls queued before it and returns
// at once.  Called on the main thread, aMethod runs immediately (an exception
// it raises reaches the caller).  An exception raised by a queued call goes to
// the unhandled-exception handler; the calls after it still run.
void wpkQueueMethod(TwpkMethod aMethod);

// Runs aMethod on the main thread and waits until it has run; an exception it
// raises is raised again in the waiting thread.  On the main thread aMethod
// runs immediately.
void wpkSynchronizeMethod(TwpkMethod aMethod);

// Wake-up batching, for a thread that hands the main thread a stream of
// large items (a connection's reading thread delivering large messages):
// without it each item wakes the main thread, which takes that one item and
// sleeps again, a pair of thread switches per item.  While a
// TwpkWakeUpBatch lives on the calling thread:
//   wpkQueueMethodHeld(aMethod) queues aMethod as wpkQueueMethod does (its
//     place in the queue is the same) but holds the wake-up back;
//   wpkHoldWakeUp() counts one more item behind a held wake-up (an item
//     that a call queued earlier will take);
// the held wake-up is given with the kHeldWakeUpLimit-th item, by any call
// queued or waited for on this thread without holding, by wpkFlushWakeUp()
// (which a thread calls before it waits for anything), and when the
// outermost batch ends.  No wake-up is held outside a batch, nor on the main
// thread.
constexpr int kHeldWakeUpLimit = 16;

class TwpkWakeUpBatch {
public:
  TwpkWakeUpBatch();
  ~TwpkWakeUpBatch();  // the outermost one gives a held wake-up
  TwpkWakeUpBatch(const TwpkWakeUpBatch&) = delete;
  TwpkWakeUpBatch& operator=(const TwpkWakeUpBatch&) = delete;
};

void wpkQueueMethodHeld(TwpkMethod aMethod);
void wpkHoldWakeUp();
void wpkFlushWakeUp();

bool wpkIsMainThread();
// The calling thread becomes the main thread.
void wpkSetMainThread();

// Host hook, called from any thread (outside the dispatcher's lock) whenever a
// call was queued for the main thread.  Empty function: no hook.
void wpkSetMainThreadWakeUp(std::function<void()> aWakeUp);

// Receives exceptions raised by queued calls run by wpkProcessPendingCalls.
// Empty function: the default, which writes the message to stderr.
void wpkSetUnhandledExceptionHandler(std::function<void(std::exception_ptr)> aHandler);

// Main thread: runs the calls pending now, in queue order; returns how many
// ran.  Called on another thread it does nothing and returns 0.
int wpkProcessPendingCalls();

// Built-in loop for programs and tests without a GUI: on the main thread,
// runs pending calls until aDone() is true (returns true) or aTimeoutMs has
// passed (returns false; a negative time-out waits without limit).  Sleeps
// while nothing is pending.  On another thread it only waits for aDone().
bool wpkRunUntil(const std::function<bool()>& aDone, int aTimeoutMs);

// Wakes a main thread sleeping in wpkRunUntil so that it re-checks its
// condition (used when a thread ends; harmless at any time).
void wpkWakeMainThread();

// Number of calls waiting for the main thread (a hint for tests and loops).
int wpkPendingCallCount();

}  // namespace wpk
