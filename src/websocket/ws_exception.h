// Exceptions of the WebSocket engine.
#pragma once

#include "base/exceptions.h"

namespace wpk {

// Protocol and handshake errors; the message is the fixed text of the error.
WPK_DECLARE_EXCEPTION(TwpkWSException, EwpkException);

// A frame or message above the connection's MaxMessageSize.  The reader
// closes with 1009 when it sees one; a decompressor raises it when its
// output would pass the bound.
WPK_DECLARE_EXCEPTION(TwpkWSMessageTooBigException, TwpkWSException);

}  // namespace wpk
