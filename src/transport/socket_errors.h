// Socket error codes as reported to the user (Winsock numbering), the
// mapping of Linux errno and resolver failures onto them, and the
// EIdSocketError text "Socket Error # %d\r\n%s".
#pragma once

#include <string>

#include "transport/id_exceptions.h"

namespace wpk {

constexpr int Id_WSAEINTR = 10004;
constexpr int Id_WSAEBADF = 10009;
constexpr int Id_WSAEACCES = 10013;
constexpr int Id_WSAEFAULT = 10014;
constexpr int Id_WSAEINVAL = 10022;
constexpr int Id_WSAEMFILE = 10024;
constexpr int Id_WSAEWOULDBLOCK = 10035;
constexpr int Id_WSAEINPROGRESS = 10036;
constexpr int Id_WSAEALREADY = 10037;
constexpr int Id_WSAENOTSOCK = 10038;
constexpr int Id_WSAEDESTADDRREQ = 10039;
constexpr int Id_WSAEMSGSIZE = 10040;
constexpr int Id_WSAEPROTOTYPE = 10041;
constexpr int Id_WSAENOPROTOOPT = 10042;
constexpr int Id_WSAEPROTONOSUPPORT = 10043;
constexpr int Id_WSAESOCKTNOSUPPORT = 10044;
constexpr int Id_WSAEOPNOTSUPP = 10045;
constexpr int Id_WSAEPFNOSUPPORT = 10046;
constexpr int Id_WSAEAFNOSUPPORT = 10047;
constexpr int Id_WSAEADDRINUSE = 10048;
constexpr int Id_WSAEADDRNOTAVAIL = 10049;
constexpr int Id_WSAENETDOWN = 10050;
constexpr int Id_WSAENETUNREACH = 10051;
constexpr int Id_WSAENETRESET = 10052;
constexpr int Id_WSAECONNABORTED = 10053;
constexpr int Id_WSAECONNRESET = 10054;
constexpr int Id_WSAENOBUFS = 10055;
constexpr int Id_WSAEISCONN = 10056;
constexpr int Id_WSAENOTCONN = 10057;
constexpr int Id_WSAESHUTDOWN = 10058;
constexpr int Id_WSAETOOMANYREFS = 10059;
constexpr int Id_WSAETIMEDOUT = 10060;
constexpr int Id_WSAECONNREFUSED = 10061;
constexpr int Id_WSAELOOP = 10062;
constexpr int Id_WSAENAMETOOLONG = 10063;
constexpr int Id_WSAEHOSTDOWN = 10064;
constexpr int Id_WSAEHOSTUNREACH = 10065;
constexpr int Id_WSAENOTEMPTY = 10066;
constexpr int Id_WSAHOST_NOT_FOUND = 11001;

// The reported code for a Linux errno value; an errno without an
// equivalent is reported as itself.
int wpkSocketErrorCode(int aErrno);
// The description of a reported code ("Connection refused."); empty for
// codes outside the table.
std::string wpkSocketErrorDescription(int aCode);
// "Socket Error # %d\r\n%s".
std::string wpkSocketErrorMessage(int aCode);
// Raises EIdSocketError for a reported code / for an errno value.
[[noreturn]] void wpkRaiseSocketError(int aCode);
[[noreturn]] void wpkRaiseSocketErrno(int aErrno);
// Whether a code means the connection is gone (10053, 10054, 10058).
bool wpkIsDisconnectError(int aCode);

}  // namespace wpk
