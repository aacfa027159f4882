/*
 * Defines the socket component base: one whole-component lock, six indexed locks and the
 * event-notification mode, which is chosen at construction from a process-wide library flag.
 */
#include "transport/socket_component.h"

#include <atomic>

#include "transport/socket_connection.h"

namespace wpk {

namespace {
std::atomic<bool> gIsLibrary{false};
}

bool wpkIsLibrary() { return gIsLibrary.load(); }
void wpkSetIsLibrary(bool aValue) { gIsLibrary = aValue; }

// The flag is read only here, so changing it later leaves existing components as they are.
TwpkSocketComponent_Base::TwpkSocketComponent_Base()
    : FNotifyEvents(wpkIsLibrary() ? neNoSync : neAsynchronous) {}

TwpkSocketComponent_Base::~TwpkSocketComponent_Base() = default;

void TwpkSocketComponent_Base::EnterCS() { FCS.Acquire(); }
void TwpkSocketComponent_Base::LeaveCS() { FCS.Release(); }

void TwpkSocketComponent_Base::EnterCS(int aIndex) {
  if (AssignedCS(aIndex)) FCSArray[aIndex].Acquire();
}

void TwpkSocketComponent_Base::LeaveCS(int aIndex) {
  if (AssignedCS(aIndex)) FCSArray[aIndex].Release();
}

void TwpkSocketComponent_Base::FreeConnection(
    const std::shared_ptr<TwpkSocketConnection_Base>& aConnection) {
  if (aConnection) aConnection->Free();
}

}  // namespace wpk
