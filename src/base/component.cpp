#include "base/component.h"

#include <algorithm>

namespace wpk {

TwpkComponent_Base::~TwpkComponent_Base() {
  FDestroying = true;
  // Tell everyone who watches us; each forgets us in return.
  auto watchers = std::move(FFreeNotifies);
  for (auto* c : watchers) {
    auto& theirs = c->FFreeNotifies;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
    c->Notification(this, TOperation::opRemove);
  }
}

void TwpkComponent_Base::FreeNotification(TwpkComponent_Base* aComponent) {
  if (!aComponent || aComponent == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), aComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(aComponent);
  auto& theirs = aComponent->FFreeNotifies;
  if (std::find(theirs.begin(), theirs.end(), this) == theirs.end()) theirs.push_back(this);
}

void TwpkComponent_Base::RemoveFreeNotification(TwpkComponent_Base* aComponent) {
  if (!aComponent) return;
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), aComponent),
                      FFreeNotifies.end());
  auto& theirs = aComponent->FFreeNotifies;
  theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
}

}  // namespace wpk
