/*
 * Serves one connection at a time on a background thread: Run accepts, reads the request up to the
 * blank line, answers 101 with the accept key derived from Sec-WebSocket-Key, runs the script and
 * closes the socket when it returns. FStop is polled every 20 ms, so Stop returns only after the
 * current script has finished.
 */
#include "raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/ws_handshake.h"
#include "test_support.h"

namespace wpk::test {

bool TRawServer::Start(TScript aScript) {
  FScript = std::move(aScript);
  FListener = ListenSocket();
  if (FListener < 0) return false;
  FPort = SocketPort(FListener);
  FStop = false;
  FThread = std::thread([this] { Run(); });
  return true;
}

void TRawServer::Stop() {
  FStop = true;
  if (FThread.joinable()) FThread.join();
  CloseSocket(FListener);
  FListener = -1;
}

void TRawServer::SendAll(int aSocket, const TBytes& aBytes) {
  size_t sent = 0;
  while (sent < aBytes.size()) {
    const ssize_t n = ::send(aSocket, aBytes.data() + sent, aBytes.size() - sent, MSG_NOSIGNAL);
    // A failed send or a closed peer ends silently, so the script carries on against a dropped
    // connection.
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

TBytes TRawServer::TextFrame(const std::string& aText) {
  // The length goes in the 7-bit field of the second byte, so only texts up to 125 bytes give a
  // valid frame.
  TBytes frame(aText.size() + 2);  // short texts only
  frame[0] = 0x81;
  frame[1] = static_cast<uint8_t>(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) frame[i + 2] = static_cast<uint8_t>(aText[i]);
  return frame;
}

void TRawServer::Run() {
  while (!FStop) {
    pollfd p{FListener, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int socket = ::accept(FListener, nullptr, nullptr);
    if (socket < 0) continue;
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos && !FStop) {
      pollfd q{socket, POLLIN, 0};
      if (::poll(&q, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(socket, buffer, sizeof(buffer), 0);
      // If the client closes before the blank line, the loop ends and the server still answers,
      // then with an empty key.
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    std::string key;
    const size_t at = request.find("Sec-WebSocket-Key: ");
    // 19 is the length of "Sec-WebSocket-Key: "; the key runs up to the next CRLF.
    if (at != std::string::npos) key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        wpkGetWSAcceptKey(key) + "\r\n\r\n";
    SendAll(socket, TBytes(answer.begin(), answer.end()));
    if (FScript) FScript(socket, request);
    ::close(socket);
  }
}

}  // namespace wpk::test
