// Plugs the library's main-thread dispatcher into the Qt event loop: calls
// that worker threads queue for the main thread run from Qt's loop.
#pragma once

namespace wpk {

// Call on the GUI thread once a QCoreApplication exists; later calls do
// nothing.  The GUI thread becomes the dispatcher's main thread, and calls
// queued before this point are run from the event loop too.
void wpkInstallQtDispatcher();

// Removes the hook (at program end, after the event loop has finished).
void wpkRemoveQtDispatcher();

}  // namespace wpk
