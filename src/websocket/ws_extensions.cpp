#include "websocket/ws_extensions.h"

namespace wpk {

void TwpkWSExtensions::Assign(const TwpkWSExtensions& aSource) {
  if (&aSource == this) return;
  SetMode(aSource.Mode());
}

}  // namespace wpk
