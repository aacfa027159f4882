#include "transport/socket_errors.h"

#include <cerrno>
#include <cstdio>

namespace wpk {

int wpkSocketErrorCode(int aErrno) {
  switch (aErrno) {
    case EINTR: return Id_WSAEINTR;
    case EBADF: return Id_WSAEBADF;
    case EACCES: case EPERM: return Id_WSAEACCES;
    case EFAULT: return Id_WSAEFAULT;
    case EINVAL: return Id_WSAEINVAL;
    case EMFILE: case ENFILE: return Id_WSAEMFILE;
    case EWOULDBLOCK: return Id_WSAEWOULDBLOCK;  // == EAGAIN
    case EINPROGRESS: return Id_WSAEINPROGRESS;
    case EALREADY: return Id_WSAEALREADY;
    case ENOTSOCK: return Id_WSAENOTSOCK;
    case EDESTADDRREQ: return Id_WSAEDESTADDRREQ;
    case EMSGSIZE: return Id_WSAEMSGSIZE;
    case EPROTOTYPE: return Id_WSAEPROTOTYPE;
    case ENOPROTOOPT: return Id_WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return Id_WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return Id_WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return Id_WSAEOPNOTSUPP;  // == ENOTSUP
    case EPFNOSUPPORT: return Id_WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return Id_WSAEAFNOSUPPORT;
    case EADDRINUSE: return Id_WSAEADDRINUSE;
    case EADDRNOTAVAIL: return Id_WSAEADDRNOTAVAIL;
    case ENETDOWN: return Id_WSAENETDOWN;
    case ENETUNREACH: return Id_WSAENETUNREACH;
    case ENETRESET: return Id_WSAENETRESET;
    case ECONNABORTED: return Id_WSAECONNABORTED;
    case ECONNRESET: return Id_WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return Id_WSAENOBUFS;
    case EISCONN: return Id_WSAEISCONN;
    case ENOTCONN: return Id_WSAENOTCONN;
    case ESHUTDOWN: case EPIPE: return Id_WSAESHUTDOWN;
    case ETOOMANYREFS: return Id_WSAETOOMANYREFS;
    case ETIMEDOUT: return Id_WSAETIMEDOUT;
    case ECONNREFUSED: return Id_WSAECONNREFUSED;
    case ELOOP: return Id_WSAELOOP;
    case ENAMETOOLONG: return Id_WSAENAMETOOLONG;
    case EHOSTDOWN: return Id_WSAEHOSTDOWN;
    case EHOSTUNREACH: return Id_WSAEHOSTUNREACH;
    case ENOTEMPTY: return Id_WSAENOTEMPTY;
    default: return aErrno;
  }
}

std::string wpkSocketErrorDescription(int aCode) {
  switch (aCode) {
    case Id_WSAEINTR: return "Interrupted system call.";
    case Id_WSAEBADF: return "Bad file number.";
    case Id_WSAEACCES: return "Access denied.";
    case Id_WSAEFAULT: return "Buffer fault.";
    case Id_WSAEINVAL: return "Invalid argument.";
    case Id_WSAEMFILE: return "Too many open files.";
    case Id_WSAEWOULDBLOCK: return "Operation would block.";
    case Id_WSAEINPROGRESS: return "Operation now in progress.";
    case Id_WSAEALREADY: return "Operation already in progress.";
    case Id_WSAENOTSOCK: return "Socket operation on non-socket.";
    case Id_WSAEDESTADDRREQ: return "Destination address required.";
    case Id_WSAEMSGSIZE: return "Message too long.";
    case Id_WSAEPROTOTYPE: return "Protocol wrong type for socket.";
    case Id_WSAENOPROTOOPT: return "Bad protocol option.";
    case Id_WSAEPROTONOSUPPORT: return "Protocol not supported.";
    case Id_WSAESOCKTNOSUPPORT: return "Socket type not supported.";
    case Id_WSAEOPNOTSUPP: return "Operation not supported on socket.";
    case Id_WSAEPFNOSUPPORT: return "Protocol family not supported.";
    case Id_WSAEAFNOSUPPORT: return "Address family not supported by protocol family.";
    case Id_WSAEADDRINUSE: return "Address already in use.";
    case Id_WSAEADDRNOTAVAIL: return "Cannot assign requested address.";
    case Id_WSAENETDOWN: return "Network is down.";
    case Id_WSAENETUNREACH: return "Network is unreachable.";
    case Id_WSAENETRESET: return "Net dropped connection or reset.";
    case Id_WSAECONNABORTED: return "Software caused connection abort.";
    case Id_WSAECONNRESET: return "Connection reset by peer.";
    case Id_WSAENOBUFS: return "No buffer space available.";
    case Id_WSAEISCONN: return "Socket is already connected.";
    case Id_WSAENOTCONN: return "Socket is not connected.";
    case Id_WSAESHUTDOWN: return "Cannot send or receive after socket is closed.";
    case Id_WSAETOOMANYREFS: return "Too many references, cannot splice.";
    case Id_WSAETIMEDOUT: return "Connection timed out.";
    case Id_WSAECONNREFUSED: return "Connection refused.";
    case Id_WSAELOOP: return "Too many levels of symbolic links.";
    case Id_WSAENAMETOOLONG: return "File name too long.";
    case Id_WSAEHOSTDOWN: return "Host is down.";
    case Id_WSAEHOSTUNREACH: return "No route to host.";
    case Id_WSAENOTEMPTY: return "Directory not empty";
    case Id_WSAHOST_NOT_FOUND: return "Host not found.";
    default: return "";
  }
}

std::string wpkSocketErrorMessage(int aCode) {
  return "Socket Error # " + std::to_string(aCode) + "\r\n" + wpkSocketErrorDescription(aCode);
}

void wpkRaiseSocketError(int aCode) { throw EIdSocketError(aCode, wpkSocketErrorMessage(aCode)); }

void wpkRaiseSocketErrno(int aErrno) { wpkRaiseSocketError(wpkSocketErrorCode(aErrno)); }

bool wpkIsDisconnectError(int aCode) {
  return aCode == Id_WSAECONNABORTED || aCode == Id_WSAECONNRESET || aCode == Id_WSAESHUTDOWN;
}

}  // namespace wpk
