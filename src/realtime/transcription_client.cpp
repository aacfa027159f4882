#include "realtime/transcription_client.h"

#include "client/ws_client.h"

namespace wpk {

void wpkApplyTranscriptionClientSettings(TwpkWebSocketClient& aClient) {
  aClient.SetPort(443);
  aClient.SetTLS(true);
  aClient.SetConnectTimeout(0);
  aClient.SetReadTimeout(-1);
  aClient.SetWriteTimeout(0);
  aClient.SetIPVersion(Id_IPv4);
  TwpkWSOptionsClient& request = aClient.Options();
  request.SetParameters("/v1/realtime?model=gpt-4o-mini-realtime-preview");
  request.SetCleanDisconnect(false);
  request.SetFragmentedMessages(frgOnlyBuffer);
  request.SetRaiseDisconnectExceptions(true);
  request.SetValidateUTF8(false);
  aClient.Specifications().SetRFC6455(true);
  aClient.Specifications().Drafts().SetHixie76(false);
  aClient.SetNotifyEvents(neAsynchronous);
  aClient.LogFile().SetEnabled(false);
  aClient.HeartBeat().SetEnabled(false);
  aClient.HeartBeat().SetHearBeatType(hbtAlways);
  aClient.HeartBeat().SetInterval(300);
  aClient.HeartBeat().SetTimeout(0);
  aClient.WatchDog().SetEnabled(false);
  aClient.WatchDog().SetAttempts(0);
  aClient.WatchDog().SetInterval(10);
  aClient.Proxy().SetEnabled(false);
  aClient.Proxy().SetPort(8080);
  aClient.Proxy().SetProxyType(pxyHTTP);
  aClient.Throttle().SetEnabled(false);
  aClient.Throttle().SetBitsPerSec(0);
  aClient.LoadBalancer().SetEnabled(false);
  aClient.LoadBalancer().SetPort(0);
  aClient.LoadBalancer().SetTLS(false);
  TwpkWSAuthenticationClient_Options& authentication = aClient.Authentication();
  authentication.SetEnabled(false);
  authentication.URL().SetEnabled(true);
  authentication.Session().SetEnabled(false);
  authentication.Basic().SetEnabled(false);
  authentication.Token().SetEnabled(false);
  authentication.Token().SetAuthName("Bearer");
  aClient.QueueOptions().Text().SetLevel(qmNone);
  aClient.QueueOptions().Binary().SetLevel(qmNone);
  aClient.QueueOptions().Ping().SetLevel(qmNone);
  TwpkWSTLS_Options& tls = aClient.TLSOptions();
  tls.SetIOHandler(iohOpenSSL);
  // The handshake carries the API key: the service's certificate must chain
  // to a trusted authority (the system's, or a configured root file) and name the
  // host connected to.
  tls.SetVerifyCertificate(true);
  tls.SetVerifyDepth(9);
  tls.SetVersion(tlsUndefined);
  tls.OpenSSL_Options().SetAPIVersion(oslAPI_1_0);
  tls.OpenSSL_Options().SetLibPath(oslpNone);
  tls.OpenSSL_Options().SetUnixSymLinks(oslsSymLinksDefault);
  tls.OpenSSL_Options().SetVersionMin(tlsUndefined);
  tls.OpenSSL_Options().LegacyProvider().SetEnabled(false);
  tls.OpenSSL_Options().LegacyProvider().SetLibPath(oslpNone);
  tls.SChannel_Options().SetCertStoreName(scsnMY);
  tls.SChannel_Options().SetCertStorePath(scspStoreCurrentUser);
  tls.SChannel_Options().SetUseLegacyCredentials(false);
}

}  // namespace wpk
