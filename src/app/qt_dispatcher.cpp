#include "app/qt_dispatcher.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>

#include "base/dispatcher.h"

namespace wpk {
namespace {

std::atomic<bool> GInstalled{false};

// Any thread: ask the Qt loop to run what is pending.
void PostProcessPendingCalls() {
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, [] { wpkProcessPendingCalls(); }, Qt::QueuedConnection);
}

}  // namespace

void wpkInstallQtDispatcher() {
  if (GInstalled.exchange(true)) return;
  wpkSetMainThread();
  wpkSetMainThreadWakeUp(&PostProcessPendingCalls);
  PostProcessPendingCalls();
}

void wpkRemoveQtDispatcher() {
  if (!GInstalled.exchange(false)) return;
  wpkSetMainThreadWakeUp({});
}

}  // namespace wpk
