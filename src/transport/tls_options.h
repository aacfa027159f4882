// TLS settings of a client component: certificate files, verification,
// protocol versions, ALPN, and the engine-specific option groups (OpenSSL,
// platform TLS).  Plain value classes; Assign copies everything, nested
// option objects and lists included.
#pragma once

#include <cstdint>
#include <string>

#include "base/string_list.h"

namespace wpk {

enum TwsTLSVersions : uint8_t { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsTLSIOHandler : uint8_t { iohOpenSSL, iohSChannel };

// The OpenSSL generation whose API conventions apply.  This build links the
// system's OpenSSL 3 directly, so the value only selects conventions (how
// versions map to methods and whether minimum/maximum versions are set).
enum TwsOpenSSLAPI : uint8_t { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
// Where the OpenSSL libraries would be looked for.  Kept for settings
// compatibility; ignored here because OpenSSL is linked, not loaded.
enum TwsOpenSSLLibPath : uint8_t { oslpNone, oslpDefaultFolder, oslpCustomPath };
// Symbolic-link loading of the Unix libraries; has no effect.
enum TwsOpenSSLSymLinks : uint8_t {
  oslsSymLinksDefault, oslsSymLinksLoadFirst, oslsSymLinksLoad, oslsSymLinksDontLoad
};

// Platform TLS engine (iohSChannel) certificate store choice; stored only.
enum TwsSChannelCertStoreName : uint8_t { scsnMY, scsnCA, scsnRoot, scsnTrust };
enum TwsSChannelCertStorePath : uint8_t { scspStoreCurrentUser, scspStoreLocalMachine };

// OpenSSL 3 "legacy" provider (old ciphers, e.g. for old PKCS#12 files).
class TwpkSocketOpenSSL_LegacyProvider_Options {
public:
  void Assign(const TwpkSocketOpenSSL_LegacyProvider_Options& aSource) { *this = aSource; }

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  // Ignored (providers are searched in OpenSSL's own module folder).
  TwsOpenSSLLibPath LibPath() const { return FLibPath; }
  void SetLibPath(TwsOpenSSLLibPath aValue) { FLibPath = aValue; }
  const std::string& LibPathCustom() const { return FLibPathCustom; }
  void SetLibPathCustom(const std::string& aValue) { FLibPathCustom = aValue; }

private:
  bool FEnabled = false;
  TwsOpenSSLLibPath FLibPath = oslpNone;
  std::string FLibPathCustom;
};

class TwpkSocketOpenSSL_Options {
public:
  virtual ~TwpkSocketOpenSSL_Options() = default;
  virtual void Assign(const TwpkSocketOpenSSL_Options& aSource);

  TwsOpenSSLAPI APIVersion() const { return FAPIVersion; }
  void SetAPIVersion(TwsOpenSSLAPI aValue) { FAPIVersion = aValue; }
  TwsOpenSSLLibPath LibPath() const { return FLibPath; }
  void SetLibPath(TwsOpenSSLLibPath aValue) { FLibPath = aValue; }
  const std::string& LibPathCustom() const { return FLibPathCustom; }
  void SetLibPathCustom(const std::string& aValue) { FLibPathCustom = aValue; }
  TwsOpenSSLSymLinks UnixSymLinks() const { return FUnixSymLinks; }
  void SetUnixSymLinks(TwsOpenSSLSymLinks aValue) { FUnixSymLinks = aValue; }
  // Lowest protocol version offered (up to Version); tlsUndefined: no floor.
  TwsTLSVersions VersionMin() const { return FVersionMin; }
  void SetVersionMin(TwsTLSVersions aValue) { FVersionMin = aValue; }
  // Elliptic-curve groups in OpenSSL's colon-separated syntax ("X25519:P-256").
  const std::string& CurveList() const { return FCurveList; }
  void SetCurveList(const std::string& aValue) { FCurveList = aValue; }
  // TLS 1.2 cipher list in OpenSSL's syntax; empty keeps the library's default.
  const std::string& CipherList() const { return FCipherList; }
  void SetCipherList(const std::string& aValue) { FCipherList = aValue; }
  TwpkSocketOpenSSL_LegacyProvider_Options& LegacyProvider() { return FLegacyProvider; }
  const TwpkSocketOpenSSL_LegacyProvider_Options& LegacyProvider() const { return FLegacyProvider; }
  void SetLegacyProvider(const TwpkSocketOpenSSL_LegacyProvider_Options& aValue) {
    FLegacyProvider.Assign(aValue);
  }

private:
  TwsOpenSSLAPI FAPIVersion = oslAPI_1_0;
  TwsOpenSSLLibPath FLibPath = oslpNone;
  std::string FLibPathCustom;
  TwsOpenSSLSymLinks FUnixSymLinks = oslsSymLinksDefault;
  TwsTLSVersions FVersionMin = tlsUndefined;
  std::string FCurveList;
  std::string FCipherList;
  TwpkSocketOpenSSL_LegacyProvider_Options FLegacyProvider;
};

class TwpkOpenSSLClient_Options : public TwpkSocketOpenSSL_Options {};

// Settings of the platform TLS engine; this build offers no such engine and
// only keeps the values.
class TwpkSocketSChannel_Options {
public:
  virtual ~TwpkSocketSChannel_Options() = default;
  virtual void Assign(const TwpkSocketSChannel_Options& aSource);

  const std::string& CertHash() const { return FCertHash; }
  void SetCertHash(const std::string& aValue) { FCertHash = aValue; }
  TwsSChannelCertStoreName CertStoreName() const { return FCertStoreName; }
  void SetCertStoreName(TwsSChannelCertStoreName aValue) { FCertStoreName = aValue; }
  TwsSChannelCertStorePath CertStorePath() const { return FCertStorePath; }
  void SetCertStorePath(TwsSChannelCertStorePath aValue) { FCertStorePath = aValue; }
  const std::string& CipherList() const { return FCipherList; }
  void SetCipherList(const std::string& aValue) { FCipherList = aValue; }
  bool UseLegacyCredentials() const { return FUseLegacyCredentials; }
  void SetUseLegacyCredentials(bool aValue) { FUseLegacyCredentials = aValue; }

private:
  std::string FCertHash;
  TwsSChannelCertStoreName FCertStoreName = scsnMY;
  TwsSChannelCertStorePath FCertStorePath = scspStoreCurrentUser;
  std::string FCipherList;
  bool FUseLegacyCredentials = false;
};

class TwpkSChannelClient_Options : public TwpkSocketSChannel_Options {};

class TwpkSocketTLS_Options_Base {
public:
  virtual ~TwpkSocketTLS_Options_Base() = default;
  // Copies the fields of this level; subclasses copy theirs too when the
  // source is of their kind.
  virtual void Assign(const TwpkSocketTLS_Options_Base& aSource);

  // Client certificate: PEM, or PKCS#12 when the name ends in .p12/.pfx.
  const std::string& CertFile() const { return FCertFile; }
  void SetCertFile(const std::string& aValue) { FCertFile = aValue; }
  // Private key of the client certificate (PEM or PKCS#12).
  const std::string& KeyFile() const { return FKeyFile; }
  void SetKeyFile(const std::string& aValue) { FKeyFile = aValue; }
  // Password of the private key / PKCS#12 file.
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& aValue) { FPassword = aValue; }
  // Trusted authorities (PEM); empty: the system's default trust store.
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(const std::string& aValue) { FRootCertFile = aValue; }
  // Verify the server's chain and that it was issued for the host connected to.
  bool VerifyCertificate() const { return FVerifyCertificate; }
  void SetVerifyCertificate(bool aValue) { FVerifyCertificate = aValue; }
  // Deepest chain position still accepted as verified (0 = the server
  // certificate itself; its issuer is at 1, and so on up to the root).
  int32_t VerifyDepth() const { return FVerifyDepth; }
  void SetVerifyDepth(int32_t aValue) { FVerifyDepth = aValue; }
  TwsTLSVersions Version() const { return FVersion; }
  void SetVersion(TwsTLSVersions aValue) { FVersion = aValue; }

private:
  std::string FCertFile;
  std::string FKeyFile;
  std::string FPassword;
  std::string FRootCertFile;
  bool FVerifyCertificate = false;
  int32_t FVerifyDepth = 0;
  TwsTLSVersions FVersion = tlsUndefined;
};

class TwpkSocketTLS_Options : public TwpkSocketTLS_Options_Base {
public:
  void Assign(const TwpkSocketTLS_Options_Base& aSource) override;

  // Application protocols offered in the handshake, in list order.
  TwpkStringList& ALPNProtocols() { return FALPNProtocols; }
  const TwpkStringList& ALPNProtocols() const { return FALPNProtocols; }
  void SetALPNProtocols(const TwpkStringList& aValue) { FALPNProtocols.Assign(aValue); }
  TwsTLSIOHandler IOHandler() const { return FIOHandler; }
  void SetIOHandler(TwsTLSIOHandler aValue) { FIOHandler = aValue; }
  TwpkOpenSSLClient_Options& OpenSSL_Options() { return FOpenSSL_Options; }
  const TwpkOpenSSLClient_Options& OpenSSL_Options() const { return FOpenSSL_Options; }
  void SetOpenSSL_Options(const TwpkOpenSSLClient_Options& aValue) { FOpenSSL_Options.Assign(aValue); }
  TwpkSChannelClient_Options& SChannel_Options() { return FSChannel_Options; }
  const TwpkSChannelClient_Options& SChannel_Options() const { return FSChannel_Options; }
  void SetSChannel_Options(const TwpkSChannelClient_Options& aValue) { FSChannel_Options.Assign(aValue); }

private:
  TwpkStringList FALPNProtocols;
  TwsTLSIOHandler FIOHandler = iohOpenSSL;
  TwpkOpenSSLClient_Options FOpenSSL_Options;
  TwpkSChannelClient_Options FSChannel_Options;
};

class TwpkTCPTLS_Options : public TwpkSocketTLS_Options {};
class TwpkWSTLS_Options : public TwpkTCPTLS_Options {};

}  // namespace wpk
