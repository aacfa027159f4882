/*
 * Opens a loopback TCP listener with a backlog of 4; the zeroed address leaves the port at 0, so
 * bind takes one of the system's choice, which SocketPort reads back with getsockname.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "test_support.h"

namespace wpk::test {

int ListenSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int32_t SocketPort(int aSocket) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(aSocket, reinterpret_cast<sockaddr*>(&address), &length);
  // ntohs turns the network-order port into host order.
  return ntohs(address.sin_port);
}

void CloseSocket(int aSocket) {
  if (aSocket >= 0) ::close(aSocket);
}

}  // namespace wpk::test
