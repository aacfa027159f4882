#include "transport/tls_options.h"

namespace wpk {

void TwpkSocketOpenSSL_Options::Assign(const TwpkSocketOpenSSL_Options& aSource) {
  if (&aSource == this) return;
  FAPIVersion = aSource.FAPIVersion;
  FLibPath = aSource.FLibPath;
  FLibPathCustom = aSource.FLibPathCustom;
  FUnixSymLinks = aSource.FUnixSymLinks;
  FVersionMin = aSource.FVersionMin;
  FCurveList = aSource.FCurveList;
  FCipherList = aSource.FCipherList;
  FLegacyProvider.Assign(aSource.FLegacyProvider);
}

void TwpkSocketSChannel_Options::Assign(const TwpkSocketSChannel_Options& aSource) {
  if (&aSource == this) return;
  FCertHash = aSource.FCertHash;
  FCertStoreName = aSource.FCertStoreName;
  FCertStorePath = aSource.FCertStorePath;
  FCipherList = aSource.FCipherList;
  FUseLegacyCredentials = aSource.FUseLegacyCredentials;
}

void TwpkSocketTLS_Options_Base::Assign(const TwpkSocketTLS_Options_Base& aSource) {
  if (&aSource == this) return;
  FCertFile = aSource.FCertFile;
  FKeyFile = aSource.FKeyFile;
  FPassword = aSource.FPassword;
  FRootCertFile = aSource.FRootCertFile;
  FVerifyCertificate = aSource.FVerifyCertificate;
  FVerifyDepth = aSource.FVerifyDepth;
  FVersion = aSource.FVersion;
}

void TwpkSocketTLS_Options::Assign(const TwpkSocketTLS_Options_Base& aSource) {
  if (&aSource == this) return;
  TwpkSocketTLS_Options_Base::Assign(aSource);
  if (auto* lSource = dynamic_cast<const TwpkSocketTLS_Options*>(&aSource)) {
    FALPNProtocols.Assign(lSource->FALPNProtocols);
    FIOHandler = lSource->FIOHandler;
    FOpenSSL_Options.Assign(lSource->FOpenSSL_Options);
    FSChannel_Options.Assign(lSource->FSChannel_Options);
  }
}

}  // namespace wpk
