/*
 * Copies the client option objects field by field. The request options copy Parameters through its
 * getter, so the copy holds the slash-prefixed form. The load balancer's server list and the
 * specifications' drafts are copied through those objects' own Assign. Authentication copies its
 * variants' Enabled flags and the token's name and text through setters, and leaves the target's
 * token providers and session values as they were.
 */
#include "client/ws_client_options.h"

namespace wpk {

const std::string& TwpkWSOptionsClient::Parameters() const {
  if (FParameters.empty() || FParameters[0] != '/') FParameters = "/" + FParameters;
  return FParameters;
}

void TwpkWSOptionsClient::Assign(const TwpkWSOptionsClient& aSource) {
  FCleanDisconnect = aSource.FCleanDisconnect;
  // The getter also rewrites aSource's own field, so after the copy both sides hold the corrected
  // text; an empty source becomes "/" on both.
  FParameters = aSource.Parameters();
  FFragmentedMessages = aSource.FFragmentedMessages;
  FOrigin = aSource.FOrigin;
  FRaiseDisconnectExceptions = aSource.FRaiseDisconnectExceptions;
  FValidateUTF8 = aSource.FValidateUTF8;
}

void TwpkWSSpecifications::Assign(const TwpkWSSpecifications& aSource) {
  FDrafts.Assign(aSource.FDrafts);
  FRFC6455 = aSource.FRFC6455;
  FRFC8441 = aSource.FRFC8441;
}

void TwpkWSLoadBalancerClient_Options::Assign(const TwpkWSLoadBalancerClient_Options& aSource) {
  FEnabled = aSource.FEnabled;
  FHost = aSource.FHost;
  FPort = aSource.FPort;
  FServers.Assign(aSource.FServers);
  FTLS = aSource.FTLS;
}

void TwpkWSAuthenticationClient_Options::Assign(const TwpkWSAuthenticationClient_Options& aSource) {
  SetEnabled(aSource.Enabled());
  FUser = aSource.FUser;
  FPassword = aSource.FPassword;
  FURL.SetEnabled(aSource.FURL.Enabled());
  FSession.SetEnabled(aSource.FSession.Enabled());
  FBasic.SetEnabled(aSource.FBasic.Enabled());
  FToken.SetEnabled(aSource.FToken.Enabled());
  FToken.SetAuthName(aSource.FToken.AuthName());
  FToken.SetAuthToken(aSource.FToken.AuthToken());
}

}  // namespace wpk
