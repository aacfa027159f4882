// Option objects of the WebSocket client component: request options,
// protocol choice, keep-alive, heartbeat, watchdog, authentication, send
// queues, proxy, traffic log, throttle and load balancer.  Value-like
// classes; Assign copies every published field.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/string_list.h"
#include "websocket/ws_queues.h"
#include "websocket/ws_types.h"

namespace wpk {

// hbtAlways is the default type held by TwpkWSHeartBeat_Options.
enum TwpkHeartBeatType : uint8_t { hbtAlways, hbtOnlyIfNoMsgRcvInterval };
enum TwsProxy : uint8_t { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };
enum TwsSSLHandler : uint8_t { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };

// ---- Request options ----

class TwpkWSOptionsClient {
public:
  // Copies all six fields, Parameters already corrected to begin with "/".
  void Assign(const TwpkWSOptionsClient& aSource);

  bool CleanDisconnect() const { return FCleanDisconnect; }
  void SetCleanDisconnect(bool aValue) { FCleanDisconnect = aValue; }
  // Request path and query.  Reading adds a missing leading "/" and keeps
  // the corrected text, so an empty value reads "/".
  const std::string& Parameters() const;
  void SetParameters(const std::string& aValue) { FParameters = aValue; }
  TwsFragmentedMessages FragmentedMessages() const { return FFragmentedMessages; }
  void SetFragmentedMessages(TwsFragmentedMessages aValue) { FFragmentedMessages = aValue; }
  const std::string& Origin() const { return FOrigin; }
  void SetOrigin(const std::string& aValue) { FOrigin = aValue; }
  bool RaiseDisconnectExceptions() const { return FRaiseDisconnectExceptions; }
  void SetRaiseDisconnectExceptions(bool aValue) { FRaiseDisconnectExceptions = aValue; }
  bool ValidateUTF8() const { return FValidateUTF8; }
  void SetValidateUTF8(bool aValue) { FValidateUTF8 = aValue; }

private:
  bool FCleanDisconnect = false;
  // Mutable so that the const Parameters() can store its corrected text; reading the value may
  // therefore write this field.
  mutable std::string FParameters;
  // Default for a new options object: frgOnlyBuffer.
  TwsFragmentedMessages FFragmentedMessages = frgOnlyBuffer;
  std::string FOrigin;
  // True by default, unlike the other flags here.
  bool FRaiseDisconnectExceptions = true;
  bool FValidateUTF8 = false;
};

// ---- Protocol choice ----

class TwpkWSDrafts {
public:
  // Hixie76 is the only field, so Assign copies everything.
  void Assign(const TwpkWSDrafts& aSource) { FHixie76 = aSource.FHixie76; }
  bool Hixie76() const { return FHixie76; }
  void SetHixie76(bool aValue) { FHixie76 = aValue; }

private:
  // True here, but TwpkWSComponent_Client turns it off in its constructor and again on each
  // Specifications() access.
  bool FHixie76 = true;
};

// RFC6455 true: WebSocket handshake and framing; false: plain TCP
// (schemes "tcp" and "tcps").  RFC8441 (WebSocket over HTTP/2) is never set.
class TwpkWSSpecifications {
public:
  void Assign(const TwpkWSSpecifications& aSource);
  TwpkWSDrafts& Drafts() { return FDrafts; }
  const TwpkWSDrafts& Drafts() const { return FDrafts; }
  // Copies into the held object instead of replacing it, so references already obtained through
  // Drafts() stay valid.
  void SetDrafts(const TwpkWSDrafts& aValue) { FDrafts.Assign(aValue); }
  bool RFC6455() const { return FRFC6455; }
  void SetRFC6455(bool aValue) { FRFC6455 = aValue; }
  // There is no setter, so the value changes only through Assign from another object.
  bool RFC8441() const { return FRFC8441; }

private:
  TwpkWSDrafts FDrafts;
  // TwpkWSComponent_WSClient::SetURL sets this from the scheme: false only for "tcp" and "tcps".
  bool FRFC6455 = true;
  bool FRFC8441 = false;
};

// ---- Load balancer ----

class TwpkWSLoadBalancerClient_Options {
public:
  void Assign(const TwpkWSLoadBalancerClient_Options& aSource);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue) { FHost = aValue; }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t aValue) { FPort = aValue; }
  // The non-const overload allows the list to be edited in place; SetServers copies another list
  // through Assign.
  TwpkStringList& Servers() { return FServers; }
  const TwpkStringList& Servers() const { return FServers; }
  void SetServers(const TwpkStringList& aValue) { FServers.Assign(aValue); }
  bool TLS() const { return FTLS; }
  void SetTLS(bool aValue) { FTLS = aValue; }

private:
  bool FEnabled = false;
  std::string FHost;
  int32_t FPort = 0;
  TwpkStringList FServers;
  bool FTLS = false;
};

// ---- TCP keep-alive (milliseconds) ----

class TwpkSocketKeepAlive {
public:
  // Plain copy assignment, so Assign copies all three fields.
  void Assign(const TwpkSocketKeepAlive& aSource) { *this = aSource; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  int32_t Interval() const { return FInterval; }
  void SetInterval(int32_t aValue) { FInterval = aValue; }
  int32_t Time() const { return FTime; }
  void SetTime(int32_t aValue) { FTime = aValue; }

private:
  bool FEnabled = false;
  // 1000 ms is one second.
  int32_t FInterval = 1000;
  // 7200000 ms is two hours.
  int32_t FTime = 7200000;
};

class TwpkTCPKeepAlive : public TwpkSocketKeepAlive {};

// ---- Heartbeat and watchdog (seconds) ----

// Their values are read by the timers' and the reading threads while the
// application may set them (a restart): each one is atomic.

class TwpkWSHeartBeat_Options {
public:
  TwpkWSHeartBeat_Options() = default;
  // std::atomic is neither copyable nor assignable, so copying goes through Assign. Each value is
  // loaded and stored on its own, not as one snapshot.
  TwpkWSHeartBeat_Options(const TwpkWSHeartBeat_Options& aSource) { Assign(aSource); }
  TwpkWSHeartBeat_Options& operator=(const TwpkWSHeartBeat_Options& aSource) {
    Assign(aSource);
    return *this;
  }
  void Assign(const TwpkWSHeartBeat_Options& aSource) {
    SetEnabled(aSource.Enabled());
    SetHearBeatType(aSource.HearBeatType());
    SetInterval(aSource.Interval());
    SetTimeout(aSource.Timeout());
  }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  TwpkHeartBeatType HearBeatType() const { return FHearBeatType; }
  void SetHearBeatType(TwpkHeartBeatType aValue) { FHearBeatType = aValue; }
  int32_t Interval() const { return FInterval; }
  // In seconds; DoStartHeartBeat multiplies by 1000, so the default 300 gives a 300000 ms timer.
  void SetInterval(int32_t aValue) { FInterval = aValue; }
  // 0: no time-out check.
  int32_t Timeout() const { return FTimeout; }
  // DoStartHeartBeatTimeout creates no timer when this is 0 or negative.
  void SetTimeout(int32_t aValue) { FTimeout = aValue; }

private:
  std::atomic<bool> FEnabled{false};
  std::atomic<TwpkHeartBeatType> FHearBeatType{hbtAlways};
  // The default of 300 s is five minutes.
  std::atomic<int32_t> FInterval{300};
  std::atomic<int32_t> FTimeout{0};
};

class TwpkTCPWatchDog_Options {
public:
  TwpkTCPWatchDog_Options() = default;
  TwpkTCPWatchDog_Options(const TwpkTCPWatchDog_Options& aSource) { Assign(aSource); }
  TwpkTCPWatchDog_Options& operator=(const TwpkTCPWatchDog_Options& aSource) {
    Assign(aSource);
    return *this;
  }
  // Same pattern as the heartbeat options: field-by-field atomic copies through the setters.
  void Assign(const TwpkTCPWatchDog_Options& aSource) {
    SetEnabled(aSource.Enabled());
    SetInterval(aSource.Interval());
    SetAttempts(aSource.Attempts());
  }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  int32_t Interval() const { return FInterval; }
  void SetInterval(int32_t aValue) { FInterval = aValue; }
  // 0: unlimited.
  int32_t Attempts() const { return FAttempts; }
  // StartWatchDogNow compares this with the attempts counted since the last connect.
  void SetAttempts(int32_t aValue) { FAttempts = aValue; }

private:
  std::atomic<bool> FEnabled{false};
  // 60 s for the base options; the WebSocket client's subclass lowers it.
  std::atomic<int32_t> FInterval{60};
  std::atomic<int32_t> FAttempts{0};
};

class TwpkWSWatchDogClient_Options : public TwpkTCPWatchDog_Options {
public:
  // The base field is private, so the client default of 10 s is set through the setter instead of
  // the 60 s initialiser.
  TwpkWSWatchDogClient_Options() { SetInterval(10); }
};

// ---- Authentication ----

// A component that obtains access tokens (OAuth2 or JWT client).  The
// client installs OnAuthToken and OnAuthTokenError and starts it.
class TwpkWSAuthTokenProvider {
public:
  virtual ~TwpkWSAuthTokenProvider() = default;
  // Pure virtual: every provider defines how it starts; Stop does nothing unless overridden.
  virtual void Start() = 0;
  virtual void Stop() {}
  // Called with the token type and token text; OnAuthTokenError carries the error and its
  // description instead.
  std::function<void(TwpkWSAuthTokenProvider* Sender, const std::string& TokenType,
                     const std::string& Token, const std::string& Data)>
      OnAuthToken;
  std::function<void(TwpkWSAuthTokenProvider* Sender, const std::string& Error,
                     const std::string& ErrorDescription, const std::string& Data)>
      OnAuthTokenError;
};

class TwpkWSAuthentication_Options {
public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }

private:
  // Master switch for authentication; Assign copies it through SetEnabled.
  bool FEnabled = false;
};

class TwpkWSAuthentication_URL {
public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }

private:
  // The URL variant is the only one enabled by default; session, basic and token start disabled.
  bool FEnabled = true;
};
class TwpkWSAuthenticationClient_URL : public TwpkWSAuthentication_URL {};

class TwpkWSAuthentication_Session {
public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  // Filled from the session answer.
  const std::string& Extensions() const { return FExtensions; }
  // Assign does not copy these three session values.
  void SetExtensions(const std::string& aValue) { FExtensions = aValue; }
  const std::string& Protocols() const { return FProtocols; }
  void SetProtocols(const std::string& aValue) { FProtocols = aValue; }
  const std::string& ID() const { return FID; }
  void SetID(const std::string& aValue) { FID = aValue; }

private:
  bool FEnabled = false;
  std::string FExtensions;
  std::string FProtocols;
  std::string FID;
};
class TwpkWSAuthenticationClient_Session : public TwpkWSAuthentication_Session {};

class TwpkWSAuthentication_Basic {
public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }

private:
  bool FEnabled = false;
};
class TwpkWSAuthenticationClient_Basic : public TwpkWSAuthentication_Basic {};

class TwpkWSAuthentication_Token {
public:
  const std::string& AuthName() const { return FAuthName; }
  void SetAuthName(const std::string& aValue) { FAuthName = aValue; }
  const std::string& AuthToken() const { return FAuthToken; }
  void SetAuthToken(const std::string& aValue) { FAuthToken = aValue; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }

private:
  // The default scheme name is "Bearer"; the token text starts empty.
  std::string FAuthName = "Bearer";
  std::string FAuthToken;
  bool FEnabled = false;
};

class TwpkWSAuthenticationClient_Token : public TwpkWSAuthentication_Token {
public:
  // Token providers (not owned).
  TwpkWSAuthTokenProvider* JWT() const { return FJWT; }
  // Plain pointers that are neither owned nor copied by Assign; each provider must outlive its
  // registration here.
  void SetJWT(TwpkWSAuthTokenProvider* aValue) { FJWT = aValue; }
  TwpkWSAuthTokenProvider* OAuth() const { return FOAuth; }
  void SetOAuth(TwpkWSAuthTokenProvider* aValue) { FOAuth = aValue; }

private:
  TwpkWSAuthTokenProvider* FJWT = nullptr;
  TwpkWSAuthTokenProvider* FOAuth = nullptr;
};

class TwpkWSAuthenticationClient_Options : public TwpkWSAuthentication_Options {
public:
  // Copies Enabled, User, Password, the Enabled flags of the variants and the
  // token's AuthName and AuthToken (not the providers nor session values).
  void Assign(const TwpkWSAuthenticationClient_Options& aSource);

  TwpkWSAuthenticationClient_URL& URL() { return FURL; }
  const TwpkWSAuthenticationClient_URL& URL() const { return FURL; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& aValue) { FPassword = aValue; }
  TwpkWSAuthenticationClient_Session& Session() { return FSession; }
  const TwpkWSAuthenticationClient_Session& Session() const { return FSession; }
  TwpkWSAuthenticationClient_Basic& Basic() { return FBasic; }
  const TwpkWSAuthenticationClient_Basic& Basic() const { return FBasic; }
  TwpkWSAuthenticationClient_Token& Token() { return FToken; }
  const TwpkWSAuthenticationClient_Token& Token() const { return FToken; }
  const std::string& User() const { return FUser; }
  void SetUser(const std::string& aValue) { FUser = aValue; }

private:
  TwpkWSAuthenticationClient_URL FURL;
  std::string FPassword;
  TwpkWSAuthenticationClient_Session FSession;
  TwpkWSAuthenticationClient_Basic FBasic;
  TwpkWSAuthenticationClient_Token FToken;
  // Assign copies User and Password by direct field assignment.
  std::string FUser;
};

// ---- Send queues ----

class TwpkWSQueueClient_Options : public TwpkWSQueueOptions {};

// ---- Proxy ----

class TwpkSocketProxy_Options {
public:
  // Plain copy assignment, so Assign copies every field, the password included.
  void Assign(const TwpkSocketProxy_Options& aSource) { *this = aSource; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue) { FHost = aValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& aValue) { FPassword = aValue; }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t aValue) { FPort = aValue; }
  TwsProxy ProxyType() const { return FProxyType; }
  void SetProxyType(TwsProxy aValue) { FProxyType = aValue; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& aValue) { FUsername = aValue; }

private:
  bool FEnabled = false;
  std::string FHost;
  std::string FPassword;
  int32_t FPort = 0;
  // The HTTP proxy type is the default.
  TwsProxy FProxyType = pxyHTTP;
  std::string FUsername;
};
class TwpkTCPProxy_Options : public TwpkSocketProxy_Options {};
class TwpkWSProxy_Options : public TwpkTCPProxy_Options {};

// ---- Traffic log ----

class TwpkSocketLogFile {
public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& aValue) { FFileName = aValue; }

private:
  bool FEnabled = false;
  std::string FFileName;
};
class TwpkTCPLogFile : public TwpkSocketLogFile {};

class TwpkWSLogFile : public TwpkTCPLogFile {
public:
  // Plain copy assignment, so Assign also copies the inherited Enabled and FileName.
  void Assign(const TwpkWSLogFile& aSource) { *this = aSource; }
  // Also write each transfer as hexadecimal.
  bool Raw() const { return FRaw; }
  void SetRaw(bool aValue) { FRaw = aValue; }
  bool UnMaskFrames() const { return FUnMaskFrames; }
  void SetUnMaskFrames(bool aValue) { FUnMaskFrames = aValue; }

private:
  bool FRaw = false;
  // Frame unmasking is on by default; the raw hex output is off.
  bool FUnMaskFrames = true;
};

// ---- Throttle ----

class TwpkSocketThrottle {
public:
  // Plain copy: BitsPerSec and Enabled together.
  void Assign(const TwpkSocketThrottle& aSource) { *this = aSource; }
  int32_t BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(int32_t aValue) { FBitsPerSec = aValue; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }

private:
  // 0 bits per second by default, with throttling disabled.
  int32_t FBitsPerSec = 0;
  bool FEnabled = false;
};
class TwpkTCPThrottle : public TwpkSocketThrottle {};
class TwpkWSThrottle : public TwpkTCPThrottle {};

}  // namespace wpk
