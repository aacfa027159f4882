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

// The framing a connection speaks; the client always uses spRFC6455.
enum TwsSpecification : uint8_t { spRFC6455, spHixie76, spRFC8441 };

// Send-queue level of a kind of message; qmNone writes at once.
enum TwsQueueMsgLevels : uint8_t { qmNone, qmLevel0, qmLevel1, qmLevel2 };

// Length form of the frame being read.
enum TPayload : uint8_t { pa7bits, pa16bits, pa64bits };

// Which side of the protocol an extension object works for.
enum TwsApplicationMode : uint8_t { appNone, appServer, appClient };

// Kind of I/O handler under a connection.
enum TwsIOHandler : uint8_t { iohDefault, iohIOCP };

class TwpkWSConnection;
using TwpkWSConnectionPtr = std::shared_ptr<TwpkWSConnection>;

}  // namespace wpk
