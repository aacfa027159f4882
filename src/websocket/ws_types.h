// Shared enumerations of the WebSocket engine and the connection handle that
// every client notification carries.
#pragma once

#include <cstdint>
#include <memory>

namespace wpk {

// Message opcodes.  opNone marks that no message is in progress; the wire
// codes (0, 1, 2, 8, 9, 10) are mapped by the frame writer and reader.
enum TOpcode : uint8_t { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };

// How one write takes part in a fragmented message.
enum TwsStreaming : uint8_t { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };

// Which form of a fragmented message is handed to the application.
enum TwsFragmentedMessages : uint8_t { frgOnlyBuffer, frgOnlyFragmented, frgAll };

class TwpkWSConnection;
using TwpkWSConnectionPtr = std::shared_ptr<TwpkWSConnection>;

}  // namespace wpk
