#include "transport/io_handler_stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "base/dispatcher.h"
#include "transport/socket_errors.h"

namespace wpk {

namespace {

using TClock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WPK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WPK_SANITIZED 1
#endif
#endif

// recv and send as plain system calls.  The C library's wrappers are
// cancellation points: in a process with more than one thread each call
// switches the thread's cancellation state on and off around the system
// call, which is a measurable share of a small message's cost.  No thread
// of this library is ever cancelled.  Sanitizer builds keep the wrappers,
// which the sanitizers watch (buffer ranges, ordering through the socket).
ssize_t SysRecv(int aFd, void* aBuffer, size_t aLength, int aFlags) {
#ifdef WPK_SANITIZED
  return ::recv(aFd, aBuffer, aLength, aFlags);
#else
  return ::syscall(SYS_recvfrom, aFd, aBuffer, aLength, aFlags, nullptr, nullptr);
#endif
}

ssize_t SysSend(int aFd, const void* aBuffer, size_t aLength, int aFlags) {
#ifdef WPK_SANITIZED
  return ::send(aFd, aBuffer, aLength, aFlags);
#else
  return ::syscall(SYS_sendto, aFd, aBuffer, aLength, aFlags, nullptr, 0);
#endif
}

std::string StripBrackets(const std::string& aHost) {
  if (aHost.size() >= 2 && aHost.front() == '[' && aHost.back() == ']')
    return aHost.substr(1, aHost.size() - 2);
  return aHost;
}

std::string AddressText(const sockaddr_storage& aAddress) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (aAddress.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(aAddress).sin6_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(aAddress).sin_addr, text, sizeof text);
  }
  return text;
}

int AddressPort(const sockaddr_storage& aAddress) {
  if (aAddress.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(aAddress).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(aAddress).sin_port);
}

void SetAddressPort(sockaddr_storage& aAddress, uint16_t aPort) {
  if (aAddress.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6&>(aAddress).sin6_port = htons(aPort);
  else
    reinterpret_cast<sockaddr_in&>(aAddress).sin_port = htons(aPort);
}

socklen_t AddressLength(int aFamily) {
  return aFamily == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// An address literal of the family, used as it is.
bool ParseLiteral(const std::string& aHost, int aFamily, sockaddr_storage& aAddress) {
  std::memset(&aAddress, 0, sizeof aAddress);
  aAddress.ss_family = static_cast<sa_family_t>(aFamily);
  void* target = aFamily == AF_INET6
                     ? static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(aAddress).sin6_addr)
                     : static_cast<void*>(&reinterpret_cast<sockaddr_in&>(aAddress).sin_addr);
  return inet_pton(aFamily, aHost.c_str(), target) == 1;
}

// Looks the name up for the family; the first address returned.
bool Resolve(const std::string& aHost, int aFamily, sockaddr_storage& aAddress) {
  addrinfo hints{};
  hints.ai_family = aFamily;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(aHost.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  std::memset(&aAddress, 0, sizeof aAddress);
  std::memcpy(&aAddress, result->ai_addr, result->ai_addrlen);
  freeaddrinfo(result);
  return true;
}

void SetIntOption(int aHandle, int aLevel, int aOption, int aValue) {
  if (setsockopt(aHandle, aLevel, aOption, &aValue, sizeof aValue) != 0) wpkRaiseSocketErrno(errno);
}

void SetTimeOption(int aHandle, int aOption, int32_t aMs) {
  timeval tv{};
  if (aMs > 0) {
    tv.tv_sec = aMs / 1000;
    tv.tv_usec = (aMs % 1000) * 1000;
  }
  if (setsockopt(aHandle, SOL_SOCKET, aOption, &tv, sizeof tv) != 0) wpkRaiseSocketErrno(errno);
}

std::string Format2(const char* aPrefix, int aMin, int aMax) {
  return std::string(aPrefix) + " (" + std::to_string(aMin) + " - " + std::to_string(aMax) + ")";
}

// An eventfd's signal, and taking all signals back.
void Signal(int aEventFd) {
  if (aEventFd < 0) return;
  const uint64_t one = 1;
  while (::write(aEventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Drain(int aEventFd) {
  uint64_t value;
  if (aEventFd >= 0)
    while (::read(aEventFd, &value, sizeof value) > 0) {
    }
}


// One look-up on its helper thread; the waiting connect may give up on it.
struct TLookupState {
  int DoneFd = -1;  // eventfd, signalled when the result is in
  std::mutex Lock;
  std::string Result;
  ~TLookupState() {
    if (DoneFd >= 0) ::close(DoneFd);
  }
};

}  // namespace

std::string wpkLookupHost(const std::string& aHost, int aFamily) {
  sockaddr_storage address{};
  if (!Resolve(aHost, aFamily, address)) return std::string();
  return AddressText(address);
}

// ---------------------------------------------------------- socket lifetime

TIdIOHandlerStack::TSocketUse::TSocketUse(const TIdIOHandlerStack& aOwner)
    : FOwner(aOwner), FHandle(aOwner.AcquireHandle()) {}

TIdIOHandlerStack::TSocketUse::~TSocketUse() {
  if (FHandle >= 0) FOwner.ReleaseHandle();
}

// The user counts itself before it reads the handle, the closer clears the
// handle before it reads the count (both sequentially consistent): either the
// user sees no handle, or the closer sees the user and leaves the close to it.
int TIdIOHandlerStack::AcquireHandle() const {
  FUsers.fetch_add(1);
  const int handle = FHandle.load();
  if (handle < 0) {
    ReleaseHandle();
    return -1;
  }
  return handle;
}

void TIdIOHandlerStack::ReleaseHandle() const {
  if (FUsers.fetch_sub(1) != 1 || !FHasPendingClose.load()) return;
  std::lock_guard<std::mutex> g(FSocketLock);
  ClosePendingIfUnused();
}

void TIdIOHandlerStack::ClosePendingIfUnused() const {
  if (FUsers.load() != 0) return;
  for (int fd : FPendingClose) ::close(fd);
  FPendingClose.clear();
  FHasPendingClose.store(false);
}

void TIdIOHandlerStack::CloseSocket() {
  std::lock_guard<std::mutex> g(FSocketLock);
  const int fd = FHandle.exchange(-1);
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);  // wakes any thread waiting on it
  // A user that counted itself before the handle was cleared closes it when
  // it is done; if it is done already (or there is none), it is closed here.
  FPendingClose.push_back(fd);
  FHasPendingClose.store(true);
  ClosePendingIfUnused();
}

TIdIOHandlerStack::TIdIOHandlerStack()
    : FWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      FInterruptFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TIdIOHandlerStack::~TIdIOHandlerStack() {
  CloseSocket();
  if (FWakeFd >= 0) ::close(FWakeFd);
  if (FInterruptFd >= 0) ::close(FInterruptFd);
}

int TIdIOHandlerStack::Handle() const { return FHandle.load(); }

bool TIdIOHandlerStack::BindingAllocated() const { return Handle() >= 0; }

// ------------------------------------------------------------------ opening

int TIdIOHandlerStack::CreateSocket(int aFamily) {
  const int fd = ::socket(aFamily, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) wpkRaiseSocketErrno(errno);
  std::lock_guard<std::mutex> g(FSocketLock);
  FHandle.store(fd);
  return fd;
}

void TIdIOHandlerStack::BindSocket(int aHandle, int aFamily) {
  if (FReuseSocket == rsTrue) SetIntOption(aHandle, SOL_SOCKET, SO_REUSEADDR, 1);
  else if (FReuseSocket == rsFalse) SetIntOption(aHandle, SOL_SOCKET, SO_REUSEADDR, 0);

  const bool range = FBoundPort == 0 && FBoundPortMin != 0 && FBoundPortMax != 0;
  if (!range && FBoundIP.empty() && FBoundPort == 0) return;  // any address, any port
  if (range && FBoundPortMax < FBoundPortMin)
    throw EIdInvalidPortRange(Format2("Invalid Port Range", FBoundPortMin, FBoundPortMax));

  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(aFamily);  // zeroes: the "any" address
  if (!FBoundIP.empty()) {
    const std::string ip = StripBrackets(FBoundIP);
    if (!ParseLiteral(ip, aFamily, local) && !Resolve(ip, aFamily, local)) {
      if (range)
        throw EIdCanNotBindPortInRange(
            Format2("Can not bind in port range", FBoundPortMin, FBoundPortMax));
      throw EIdCouldNotBindSocket("Could not bind socket.");
    }
  }
  const socklen_t length = AddressLength(aFamily);
  if (range) {
    for (int port = FBoundPortMax; port >= FBoundPortMin; --port) {
      SetAddressPort(local, static_cast<uint16_t>(port));
      if (::bind(aHandle, reinterpret_cast<sockaddr*>(&local), length) == 0) return;
    }
    throw EIdCanNotBindPortInRange(Format2("Can not bind in port range", FBoundPortMin, FBoundPortMax));
  }
  SetAddressPort(local, FBoundPort);
  if (::bind(aHandle, reinterpret_cast<sockaddr*>(&local), length) != 0)
    throw EIdCouldNotBindSocket("Could not bind socket.");
}

void TIdIOHandlerStack::ConnectSocket(int aHandle, const void* aAddress, unsigned aAddressLength) {
  const int flags = fcntl(aHandle, F_GETFL, 0);
  fcntl(aHandle, F_SETFL, flags | O_NONBLOCK);
  if (::connect(aHandle, static_cast<const sockaddr*>(aAddress), aAddressLength) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) wpkRaiseSocketErrno(errno);
    // What is left of the connect time (no limit of our own without
    // ConnectTimeout: the platform's applies).
    const int r = PollWithWake(aHandle, POLLOUT, FWakeFd, ConnectTimeLeft());
    if (r < 0) throw EIdConnectAborted("Connect cancelled.");
    if (r == 0) throw EIdConnectTimeout("Connect timed out.");
    CheckAborted();
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(aHandle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) wpkRaiseSocketErrno(errno);
    if (error != 0) wpkRaiseSocketErrno(error);
  }
  if (ClosingLocally()) throw EIdClosedSocket("Disconnected.");
  fcntl(aHandle, F_SETFL, flags & ~O_NONBLOCK);
}

void TIdIOHandlerStack::ReadAddresses(int aHandle) {
  sockaddr_storage peer{}, local{};
  socklen_t peerLength = sizeof peer, localLength = sizeof local;
  if (getpeername(aHandle, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    wpkRaiseSocketErrno(errno);
  getsockname(aHandle, reinterpret_cast<sockaddr*>(&local), &localLength);
  SetAddresses(AddressText(peer), AddressPort(peer), AddressText(local), AddressPort(local));
}

bool TIdIOHandlerStack::ResolveName(const std::string& aName, int aFamily, void* aAddress) {
  auto state = std::make_shared<TLookupState>();
  state->DoneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->DoneFd < 0) wpkRaiseSocketErrno(errno);
  TIdLookup lookup = FLookup ? FLookup : TIdLookup(&wpkLookupHost);
  // The helper keeps only the shared state: a connect that gave up (time
  // out, abort) leaves it to finish on its own.
  std::thread([state, lookup = std::move(lookup), aName, aFamily] {
    std::string result;
    try {
      result = lookup(aName, aFamily);
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> g(state->Lock);
      state->Result = result;
    }
    Signal(state->DoneFd);
  }).detach();
  const int r = PollWithWake(state->DoneFd, POLLIN, FWakeFd, ConnectTimeLeft());
  if (r < 0) throw EIdConnectAborted("Connect cancelled.");
  if (r == 0) throw EIdConnectTimeout("Connect timed out.");
  std::string text;
  {
    std::lock_guard<std::mutex> g(state->Lock);
    text = state->Result;
  }
  return !text.empty() && ParseLiteral(text, aFamily, *static_cast<sockaddr_storage*>(aAddress));
}

void TIdIOHandlerStack::CheckAborted() const {
  if (Aborted()) throw EIdConnectAborted("Connect cancelled.");
}

void TIdIOHandlerStack::Abort() {
  TIdIOHandler::Abort();
  Signal(FWakeFd);
  std::lock_guard<std::mutex> g(FSocketLock);
  if (const int fd = FHandle.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes a TLS or read wait as well
}

void TIdIOHandlerStack::ClearAbort() {
  TIdIOHandler::ClearAbort();
  Drain(FWakeFd);
}

void TIdIOHandlerStack::InterruptWait() { Signal(FInterruptFd); }

void TIdIOHandlerStack::ResetState() {
  TIdIOHandler::ResetState();
  FMoreLikely = false;
  Drain(FInterruptFd);
}

void TIdIOHandlerStack::Open() {
  CloseSocket();
  ResetState();
  StartConnectClock();
  OpenSocket();
  try {
    ConnectThroughProxy();
    AfterConnect();
    CheckAborted();
  } catch (...) {
    CloseSocket();
    SetOpened(false);
    if (Aborted()) throw EIdConnectAborted("Connect cancelled.");
    throw;
  }
}

void TIdIOHandlerStack::ReopenSocket() {
  CloseSocket();
  ResetState();
  OpenSocket();
}

void TIdIOHandlerStack::OpenSocket() {
  try {
    CheckAborted();
    // The target: the proxy when a tunnelling proxy is enabled.
    TIdCustomTransparentProxy* proxy =
        FTransparentProxy && FTransparentProxy->Enabled() ? FTransparentProxy : nullptr;
    const std::string host = proxy ? proxy->Host() : Host();
    const uint16_t port = proxy ? proxy->Port() : Port();
    const int family = (proxy ? proxy->IPVersion() : FIPVersion) == Id_IPv6 ? AF_INET6 : AF_INET;

    const int fd = CreateSocket(family);
    TSocketUse use(*this);
    if (!use) throw EIdClosedSocket("Disconnected.");
    BindSocket(fd, family);
    if (!FUseNagle) SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (FLingerState >= 0) {
      linger l{1, FLingerState};
      if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) wpkRaiseSocketErrno(errno);
    }

    sockaddr_storage address{};
    const std::string name = StripBrackets(host);
    if (!ParseLiteral(name, family, address)) {
      DoStatus(hsResolving, "Resolving hostname " + host + ".");
      if (!ResolveName(name, family, &address)) wpkRaiseSocketError(Id_WSAHOST_NOT_FOUND);
    }
    CheckAborted();
    SetAddressPort(address, port);
    DoStatus(hsConnecting, "Connecting to " + AddressText(address) + ".");
    ConnectSocket(fd, &address, AddressLength(family));
    ReadAddresses(fd);
    SetOpened(true);
  } catch (...) {
    CloseSocket();
    if (Aborted()) throw EIdConnectAborted("Connect cancelled.");
    throw;
  }
}

std::string TIdIOHandlerStack::ResolveHost(const std::string& aHost, TIdIPVersion aIPVersion) {
  const int family = aIPVersion == Id_IPv6 ? AF_INET6 : AF_INET;
  sockaddr_storage address{};
  const std::string name = StripBrackets(aHost);
  if (!ParseLiteral(name, family, address)) {
    DoStatus(hsResolving, "Resolving hostname " + aHost + ".");
    if (!ResolveName(name, family, &address)) wpkRaiseSocketError(Id_WSAHOST_NOT_FOUND);
  }
  return AddressText(address);
}

void TIdIOHandlerStack::OpenHandle(int aHandle) {
  CloseSocket();
  ResetState();
  {
    std::lock_guard<std::mutex> g(FSocketLock);
    FHandle.store(aHandle);
  }
  try {
    ReadAddresses(aHandle);
  } catch (...) {
    // a socketpair has no addresses; that is fine
  }
  SetOpened(true);
}

void TIdIOHandlerStack::ConnectThroughProxy() {
  if (FTransparentProxy && FTransparentProxy->Enabled())
    FTransparentProxy->Connect(*this, Host(), Port(), FIPVersion);
}

void TIdIOHandlerStack::Close() {
  MarkClosing();
  {
    TSocketUse use(*this);
    if (use) {
      // Wake a reader first (it then sees the local close); sending stays
      // possible for a closing notice.
      ::shutdown(use.Handle(), SHUT_RD);
      BeforeClose();
    }
  }
  CloseSocket();
  TIdIOHandler::Close();
}

// ------------------------------------------------------------ waiting

int TIdIOHandlerStack::PollWithWake(int aFd, short aEvents, int aWakeFd, int32_t aMs) {
  if (aMs != 0) wpkFlushWakeUp();
  const auto deadline = TClock::now() + std::chrono::milliseconds(aMs > 0 ? aMs : 0);
  int wait = aMs < 0 ? -1 : aMs;
  for (;;) {
    pollfd p[2] = {{aFd, aEvents, 0}, {aWakeFd, POLLIN, 0}};
    const int r = ::poll(p, aWakeFd >= 0 ? 2 : 1, wait);
    if (r > 0) {
      if (aWakeFd >= 0 && p[1].revents != 0) return -1;
      return 1;
    }
    if (r == 0) return 0;
    if (errno != EINTR) wpkRaiseSocketErrno(errno);
    if (aMs > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

// ------------------------------------------------------------ byte pipe

int TIdIOHandlerStack::RawRecv(uint8_t* aBuffer, int aLength) {
  TSocketUse use(*this);
  if (!use) return 0;
  for (;;) {
    const ssize_t n = SysRecv(use.Handle(), aBuffer, static_cast<size_t>(aLength), MSG_DONTWAIT);
    // While data streams in, more has often come by the time the reader
    // asks again: the next wait tries the receive first.
    FMoreLikely = n > 0;
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;  // nothing there after all
    wpkRaiseSocketErrno(errno);
  }
}

int TIdIOHandlerStack::RawSend(const uint8_t* aBuffer, int aLength) {
  TSocketUse use(*this);
  if (!use) throw EIdClosedSocket("Disconnected.");
  for (;;) {
    const ssize_t n = SysSend(use.Handle(), aBuffer, static_cast<size_t>(aLength), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // The send time-out (SO_SNDTIMEO) ran out.
    if (errno == EAGAIN || errno == EWOULDBLOCK) wpkRaiseSocketError(Id_WSAETIMEDOUT);
    wpkRaiseSocketErrno(errno);
  }
}

bool TIdIOHandlerStack::WaitReadable(int32_t aTimeoutMs) {
  TSocketUse use(*this);
  if (!use) return true;  // the receive reports the closed socket
  // After a receive that brought data try the (non-blocking) receive
  // first: saves a readiness call per chunk while data streams in, and
  // costs one empty receive when it does not.
  if (FMoreLikely) {
    FMoreLikely = false;
    return true;
  }
  const int interrupt = WaitInterruptible() && aTimeoutMs != 0 ? FInterruptFd : -1;
  const int r = PollWithWake(use.Handle(), POLLIN, interrupt, aTimeoutMs);
  if (r < 0) Drain(interrupt);  // InterruptWait: over, as if the time ran out
  return r > 0;
}

// ------------------------------------------------------------ options

void TIdIOHandlerStack::SetWriteTimeout(int32_t aMs) {
  TSocketUse use(*this);
  if (use) SetTimeOption(use.Handle(), SO_SNDTIMEO, aMs);
}

void TIdIOHandlerStack::SetRecvTimeout(int32_t aMs) {
  TSocketUse use(*this);
  if (use) SetTimeOption(use.Handle(), SO_RCVTIMEO, aMs);
}

void TIdIOHandlerStack::SetKeepAlive(bool aEnabled, int32_t aTimeMs, int32_t aIntervalMs) {
  TSocketUse use(*this);
  if (!use) return;
  SetIntOption(use.Handle(), SOL_SOCKET, SO_KEEPALIVE, aEnabled ? 1 : 0);
  if (!aEnabled) return;
  auto seconds = [](int32_t aMs) { return aMs <= 1000 ? 1 : static_cast<int>((int64_t(aMs) + 999) / 1000); };
  if (aTimeMs > 0) SetIntOption(use.Handle(), IPPROTO_TCP, TCP_KEEPIDLE, seconds(aTimeMs));
  if (aIntervalMs > 0) SetIntOption(use.Handle(), IPPROTO_TCP, TCP_KEEPINTVL, seconds(aIntervalMs));
}

}  // namespace wpk
