// The tunnel objects an I/O handler uses to reach its target through a
// proxy (TIdIOHandlerStack::SetTransparentProxy): an HTTP proxy that accepts
// CONNECT, and SOCKS 4, 4A and 5 servers.  The exchanges themselves are in
// proxy_exchange.h; here they run over the handler's connection, so that the
// interceptors (traffic log, throttle) see them.
//
// Time: every read of the exchange waits at most the handler's ReadTimeout,
// and the whole exchange ends by the connect's deadline (ConnectTimeout:
// EIdConnectTimeout "Connect timed out.").  Without either limit
// (ReadTimeout 0 or -1 and no ConnectTimeout) the exchange gets
// IdProxyExchangeTimeout ms in all (EIdReadTimeout "Read timed out."), so a
// proxy that accepts the connection and then stays silent cannot hold the
// connect forever.  A stop of the connect (Abort) ends the exchange at once.
#pragma once

#include <cstdint>
#include <string>

#include "transport/io_handler_stack.h"
#include "transport/proxy_exchange.h"

namespace wpk {

constexpr int32_t IdProxyExchangeTimeout = 10000;

// The HTTP tunnel: "CONNECT host:port HTTP/1.0"; Basic credentials only
// after the proxy answered 407.
class TIdConnectThroughHttpProxy : public TIdCustomTransparentProxy {
public:
  bool Enabled() const override { return FEnabled; }
  void SetEnabled(bool aValue) override { FEnabled = aValue; }
  void OpenTunnel(TIdIOHandlerStack& aIOHandler, const std::string& aHost, uint16_t aPort,
                  TIdIPVersion aIPVersion) override;
  // The exchange itself, with or without the credentials (a 407 answer
  // makes it send them, over a new connection when the proxy closes).
  virtual void SendConnectRequest(TIdIOHandlerStack& aIOHandler, const std::string& aHost,
                                  uint16_t aPort, bool aWithCredentials);

private:
  bool FEnabled = false;
};

// The SOCKS tunnel; enabled for the versions 4, 4A and 5.
class TIdSocksInfo : public TIdCustomTransparentProxy {
public:
  TIdSocksInfo() { SetPort(1080); }
  bool Enabled() const override { return FVersion != svNoSocks; }
  // Switching on without a version chooses SOCKS 5; switching off clears it.
  void SetEnabled(bool aValue) override;
  TSocksAuthentication Authentication() const { return FAuthentication; }
  void SetAuthentication(TSocksAuthentication aValue) { FAuthentication = aValue; }
  TSocksVersion Version() const { return FVersion; }
  void SetVersion(TSocksVersion aValue) { FVersion = aValue; }
  void OpenTunnel(TIdIOHandlerStack& aIOHandler, const std::string& aHost, uint16_t aPort,
                  TIdIPVersion aIPVersion) override;

private:
  TSocksAuthentication FAuthentication = saNoAuthentication;
  TSocksVersion FVersion = svNoSocks;
};

}  // namespace wpk
