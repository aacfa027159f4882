/*
 * Runs proxy handshakes over an I/O handler's own connection. THandlerChannel adapts the handler
 * for the exchange code: it builds whole byte counts and lines from the handler's input buffer,
 * and bounds every wait by the read time-out and by one deadline fixed per exchange. Connect walks
 * a chain of proxies link by link. The HTTP and SOCKS tunnels each build a request from their
 * settings and pass it, with a fresh channel, to the shared exchange functions.
 */
#include "transport/transparent_proxy.h"

#include <algorithm>
#include <chrono>

namespace wpk {

namespace {

using TClock = std::chrono::steady_clock;

// The proxy exchange's view of the handler: reads bounded by the read
// time-out and by the exchange's deadline.
class THandlerChannel : public TIdProxyChannel {
public:
  // The deadline is the handler's connect deadline when it has one, so expiry reports
  // EIdConnectTimeout; otherwise it is now plus IdProxyExchangeTimeout ms.
  explicit THandlerChannel(TIdIOHandlerStack& aHandler) : FHandler(aHandler) {
    if (aHandler.HasConnectDeadline()) {
      FDeadline = aHandler.ConnectDeadline();
      FConnectDeadline = true;
    } else {
      FDeadline = TClock::now() + std::chrono::milliseconds(IdProxyExchangeTimeout);
    }
  }

  void Write(const TBytes& aData, const std::vector<TIdSecretRange>& aSecrets) override {
    if (FHandler.ClosedGracefully()) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    FHandler.WriteSecret(aData, aSecrets);
  }

  TBytes ReadBytes(size_t aCount) override {
    TIdBuffer& input = FHandler.InputBuffer();
    while (input.Size() < aCount) Receive();
    TBytes out;
    input.ExtractToBytes(out, aCount, false);
    return out;
  }

  std::string ReadLn(size_t aMaxLength) override {
    TIdBuffer& input = FHandler.InputBuffer();
    const uint8_t lf = '\n';
    size_t searched = 0;
    for (;;) {
      const int64_t pos = input.IndexOf(&lf, 1, searched);
      if (pos >= 0) {
        // The +1 leaves room for a CR before the LF. With aMaxLength 5 and "hello\r\n", pos is 6
        // and passes; the CR is then dropped and "hello" (5) passes the second check.
        if (static_cast<size_t>(pos) > aMaxLength + 1)
          throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
        std::string line = input.ExtractToString(static_cast<size_t>(pos));
        input.Remove(1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > aMaxLength) throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
        return line;
      }
      searched = input.Size();
      // There is no LF yet and the buffer is already longer than a line plus its CR, so more input
      // cannot help.
      if (searched > aMaxLength + 1) throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
      Receive();
    }
  }

  void Reconnect() override { FHandler.ReopenSocket(); }

private:
  // One wait for more input within the limits.
  void Receive() {
    const auto now = TClock::now();
    if (now >= FDeadline) Expired();
    // The extra 1 ms lets the wait end just past the deadline. With 2500 ms left and ReadTimeout
    // 1000, the wait is 1000 and readLimited is set.
    int64_t wait = std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - now).count() + 1;
    const int32_t readTimeout = FHandler.ReadTimeout();
    const bool readLimited = readTimeout > 0 && readTimeout < wait;
    if (readLimited) wait = readTimeout;
    const int n = FHandler.ReadFromSource(true, static_cast<int32_t>(std::min<int64_t>(wait, INT32_MAX)),
                                          false);
    if (n > 0) return;
    if (n == 0 || FHandler.ClosedGracefully())
      throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    if (TClock::now() >= FDeadline) Expired();
    // If the deadline has not passed and the read time-out did not shorten the wait, Receive
    // returns and the caller loops.
    if (readLimited) throw EIdReadTimeout("Read timed out.");
  }

  [[noreturn]] void Expired() const {
    if (FConnectDeadline) throw EIdConnectTimeout("Connect timed out.");
    throw EIdReadTimeout("Read timed out.");
  }

  TIdIOHandlerStack& FHandler;
  TClock::time_point FDeadline;
  bool FConnectDeadline = false;
};

}  // namespace

// ------------------------------------------------- TIdCustomTransparentProxy

void TIdCustomTransparentProxy::Connect(TIdIOHandlerStack& aIOHandler, const std::string& aHost,
                                        uint16_t aPort, TIdIPVersion aIPVersion) {
  // This proxy tunnels to the chained proxy's address. The chained one then runs its own Connect
  // over the same handler toward the real target.
  TIdCustomTransparentProxy* chained = FChainedProxy;
  if (chained && chained->Enabled()) {
    OpenTunnel(aIOHandler, chained->Host(), chained->Port(), chained->IPVersion());
    chained->Connect(aIOHandler, aHost, aPort, aIPVersion);
    return;
  }
  OpenTunnel(aIOHandler, aHost, aPort, aIPVersion);
}

void TIdCustomTransparentProxy::OpenUDP(TIdIOHandlerStack&, const std::string&, uint16_t) {
  throw EIdTransparentProxyUDPNotSupported("UDP Not supported by this proxy.");
}

void TIdCustomTransparentProxy::Bind(TIdIOHandlerStack&, uint16_t) {
  throw EIdTransparentProxyCantBind("Transparent proxy cannot bind.");
}

// ------------------------------------------------ TIdConnectThroughHttpProxy

void TIdConnectThroughHttpProxy::OpenTunnel(TIdIOHandlerStack& aIOHandler, const std::string& aHost,
                                            uint16_t aPort, TIdIPVersion) {
  SendConnectRequest(aIOHandler, aHost, aPort, false);
}

void TIdConnectThroughHttpProxy::SendConnectRequest(TIdIOHandlerStack& aIOHandler,
                                                    const std::string& aHost, uint16_t aPort,
                                                    bool aWithCredentials) {
  THandlerChannel channel(aIOHandler);
  TIdHttpProxyRequest request{aHost, aPort, Username(), Password()};
  wpkHttpProxyExchange(channel, request, aWithCredentials);
}

// -------------------------------------------------------------- TIdSocksInfo

void TIdSocksInfo::SetEnabled(bool aValue) {
  // Re-enabling keeps a version already chosen; only svNoSocks becomes svSocks5.
  if (!aValue)
    FVersion = svNoSocks;
  else if (FVersion == svNoSocks)
    FVersion = svSocks5;
}

void TIdSocksInfo::OpenTunnel(TIdIOHandlerStack& aIOHandler, const std::string& aHost,
                              uint16_t aPort, TIdIPVersion) {
  THandlerChannel channel(aIOHandler);
  TIdSocksRequest request{FVersion, FAuthentication, aHost, aPort, Username(), Password()};
  // The exchange gets a resolver that looks names up as IPv4 through the handler.
  wpkSocksExchange(channel, request, [&aIOHandler](const std::string& aName) {
    return aIOHandler.ResolveHost(aName, Id_IPv4);
  });
}

}  // namespace wpk
