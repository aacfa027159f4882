// TLS over OpenSSL: the handler's TLS settings, the certificate view handed
// to verification handlers, and the TLS I/O handler that runs an OpenSSL
// session over the plain socket handler's connection.
//
// OpenSSL (3.x) is linked, not loaded at run time: the library-location
// settings (LibPath, LibPathCustom, UnixSymLinks, the legacy provider's
// folder) have nothing to act on and are ignored, "Could not load SSL
// library." is never raised, and APIVersion selects only the API conventions
// (how protocol versions map to methods and whether the minimum/maximum
// protocol versions are set).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "base/critical_section.h"
#include "base/helpers.h"
#include "base/string_list.h"
#include "transport/id_exceptions.h"
#include "transport/io_handler_stack.h"
#include "transport/tls_options.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace wpk {

// ---- Errors (texts are fixed; OpenSSL details follow after "\r\n") ----
WPK_DECLARE_EXCEPTION(EIdOpenSSLError, EIdException);
WPK_DECLARE_EXCEPTION(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLError);  // "Could not load SSL library."
WPK_DECLARE_EXCEPTION(EIdOSSLModeNotSet, EIdOpenSSLError);              // "Mode has not been set."
WPK_DECLARE_EXCEPTION(EIdOSSLGetMethodError, EIdOpenSSLError);          // "Error getting SSL method."
WPK_DECLARE_EXCEPTION(EIdOSSLCreatingContextError, EIdOpenSSLError);    // "Error creating SSL context."
WPK_DECLARE_EXCEPTION(EIdOSSLLoadingRootCertError, EIdOpenSSLError);    // "Could not load root certificate."
WPK_DECLARE_EXCEPTION(EIdOSSLLoadingCertError, EIdOpenSSLError);        // "Could not load certificate."
WPK_DECLARE_EXCEPTION(EIdOSSLLoadingKeyError, EIdOpenSSLError);         // "Could not load key, check password."
WPK_DECLARE_EXCEPTION(EIdOSSLSettingCipherError, EIdOpenSSLError);      // "SetCipher failed."
WPK_DECLARE_EXCEPTION(EIdOSSLSettingCurveListError, EIdOpenSSLError);   // "Set Curve List failed."
WPK_DECLARE_EXCEPTION(EIdOSSLSettingALPNError, EIdOpenSSLError);        // "Error Updating ALPN Protocols"
WPK_DECLARE_EXCEPTION(EIdOSSLCreatingSessionError, EIdOpenSSLError);    // "Error creating SSL session."
WPK_DECLARE_EXCEPTION(EIdOSSLDataBindingError, EIdOpenSSLError);        // "Error binding data to SSL socket."
WPK_DECLARE_EXCEPTION(EIdOSSLFDSetError, EIdOpenSSLError);              // "Error setting File Descriptor for SSL"
WPK_DECLARE_EXCEPTION(EIdOSSLConnectError, EIdOpenSSLError);            // "Error connecting with SSL."
WPK_DECLARE_EXCEPTION(EIdOSSLReadError, EIdOpenSSLError);               // "Error reading with SSL."
WPK_DECLARE_EXCEPTION(EIdOSSLWriteError, EIdOpenSSLError);              // "Error writing with SSL."

// ---- Handler settings ----

enum TIdSSLVersion : uint8_t {
  sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3
};
enum TIdSSLMode : uint8_t { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
enum TIdSSLVerifyMode : uint8_t {
  sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce, sslvrfVerifyPostHandshake
};

// A small set of enumeration values (bit per value).
template <typename E>
class TIdEnumSet {
public:
  constexpr TIdEnumSet() = default;
  constexpr TIdEnumSet(std::initializer_list<E> aValues) {
    for (E v : aValues) FBits |= Bit(v);
  }
  bool Contains(E aValue) const { return (FBits & Bit(aValue)) != 0; }
  void Include(E aValue) { FBits |= Bit(aValue); }
  void Exclude(E aValue) { FBits &= ~Bit(aValue); }
  bool IsEmpty() const { return FBits == 0; }
  int Count() const { return __builtin_popcount(FBits); }
  bool operator==(const TIdEnumSet&) const = default;

private:
  static constexpr uint32_t Bit(E aValue) { return uint32_t(1) << static_cast<unsigned>(aValue); }
  uint32_t FBits = 0;
};
using TIdSSLVersions = TIdEnumSet<TIdSSLVersion>;
using TIdSSLVerifyModeSet = TIdEnumSet<TIdSSLVerifyMode>;

class TIdSSLOptions {
public:
  void Assign(const TIdSSLOptions& aSource) { *this = aSource; }

  // Setting Method makes SSLVersions that single version (sslvSSLv23: every
  // version); a single-version SSLVersions makes Method that version, several
  // make it sslvSSLv23.
  TIdSSLVersion Method() const { return FMethod; }
  void SetMethod(TIdSSLVersion aValue);
  TIdSSLVersions SSLVersions() const { return FSSLVersions; }
  void SetSSLVersions(TIdSSLVersions aValue);
  TIdSSLMode Mode() const { return FMode; }
  void SetMode(TIdSSLMode aValue) { FMode = aValue; }
  const std::string& RootCertFile() const { return FRootCertFile; }
  void SetRootCertFile(const std::string& aValue) { FRootCertFile = aValue; }
  const std::string& CertFile() const { return FCertFile; }
  void SetCertFile(const std::string& aValue) { FCertFile = aValue; }
  const std::string& KeyFile() const { return FKeyFile; }
  void SetKeyFile(const std::string& aValue) { FKeyFile = aValue; }
  TIdSSLVerifyModeSet VerifyMode() const { return FVerifyMode; }
  void SetVerifyMode(TIdSSLVerifyModeSet aValue) { FVerifyMode = aValue; }
  int32_t VerifyDepth() const { return FVerifyDepth; }
  void SetVerifyDepth(int32_t aValue) { FVerifyDepth = aValue; }
  const std::string& CipherList() const { return FCipherList; }
  void SetCipherList(const std::string& aValue) { FCipherList = aValue; }
  const std::string& CurveList() const { return FCurveList; }
  void SetCurveList(const std::string& aValue) { FCurveList = aValue; }
  bool LegacyProvider() const { return FLegacyProvider; }
  void SetLegacyProvider(bool aValue) { FLegacyProvider = aValue; }

private:
  TIdSSLVersion FMethod = sslvSSLv23;
  TIdSSLVersions FSSLVersions{sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
  TIdSSLMode FMode = sslmUnassigned;
  std::string FRootCertFile;
  std::string FCertFile;
  std::string FKeyFile;
  TIdSSLVerifyModeSet FVerifyMode;
  int32_t FVerifyDepth = 0;
  std::string FCipherList;
  std::string FCurveList;
  bool FLegacyProvider = false;
};

// A certificate as shown to verification handlers.  Holds its own reference
// to the OpenSSL object, so a copy may be kept after the handler returns.
class TIdX509 {
public:
  explicit TIdX509(X509* aCertificate);  // takes an additional reference
  TIdX509(const TIdX509& aOther);
  TIdX509& operator=(const TIdX509& aOther);
  ~TIdX509();

  // Distinguished names in RFC 2253 form ("CN=localhost,O=Test").
  std::string Subject() const;
  std::string Issuer() const;
  std::string CommonName() const;         // CN of the subject, empty when none
  std::string SerialNumber() const;       // upper-case hexadecimal
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  // Digests of the DER encoding, upper-case hexadecimal without separators.
  std::string FingerprintSHA1() const;
  std::string FingerprintSHA256() const;
  X509* Certificate() const { return FCertificate; }

private:
  X509* FCertificate = nullptr;
};

// The TLS wire form of an ALPN list: per name one length byte and the name's
// bytes; empty names are skipped; a name longer than 255 bytes raises
// EIdOSSLSettingALPNError.
TBytes wpkALPNWireList(const TwpkStringList& aProtocols);

// ---- The TLS I/O handler ----

// TLS client over the plain socket handler.  Open() builds the OpenSSL
// context from SSLOptions, connects the socket in the clear (including any
// proxy tunnel) and then runs the handshake.  Every TLS call on the session
// runs under FCS, so the reading thread and writers never use it at the same
// time; the socket is non-blocking while TLS runs and the handler waits for
// readiness without holding the lock.
//
// With sslvrfPeer in VerifyMode the server certificate must also have been
// issued for the host connected to (DNS name, or the address for an address
// literal); a mismatch is a verification failure that OnVerifyPeer may still
// accept.
class TwpkIOHandlerSSLOpenSSL : public TIdIOHandlerStack {
public:
  TwpkIOHandlerSSLOpenSSL();
  ~TwpkIOHandlerSSLOpenSSL() override;

  // Configures the handler from a component's TLS options: PassThrough off,
  // API conventions, legacy provider, protocol versions (Version, and
  // VersionMin up to Version; with Version tlsUndefined, VersionMin is the
  // floor under TLS 1.3), ALPN, curve and cipher lists, client mode, the
  // certificate files, VerifyMode/VerifyDepth from VerifyCertificate, and an
  // OnGetPassword that returns the options' Password.  OnVerifyPeer is left
  // to the caller.
  void ApplyTLSOptions(const TwpkSocketTLS_Options& aOptions);

  TIdSSLOptions& SSLOptions() { return FSSLOptions; }
  const TIdSSLOptions& SSLOptions() const { return FSSLOptions; }
  void SetSSLOptions(const TIdSSLOptions& aValue) { FSSLOptions.Assign(aValue); }
  TwsOpenSSLAPI APIVersion() const { return FAPIVersion; }
  void SetAPIVersion(TwsOpenSSLAPI aValue) { FAPIVersion = aValue; }
  // True: bytes move in the clear (no TLS).  New handlers start in the clear.
  bool PassThrough() const { return FPassThrough.load(); }
  void SetPassThrough(bool aValue) { FPassThrough = aValue; }
  // When set, its host part is the server name sent and checked instead of Host.
  const std::string& URIToCheck() const { return FURIToCheck; }
  void SetURIToCheck(const std::string& aValue) { FURIToCheck = aValue; }
  TwpkStringList& ALPNProtocols() { return FALPNProtocols; }
  const TwpkStringList& ALPNProtocols() const { return FALPNProtocols; }
  void SetALPNProtocols(const TwpkStringList& aValue) { FALPNProtocols.Assign(aValue); }

  // Context set-up from SSLOptions (Open runs it first); releases any previous context.
  void InitContext();
  // The server name of the current/last handshake (empty for address literals).
  std::string ServerName() const;
  // While connected: the protocol the server chose (empty when none), the
  // negotiated protocol version ("TLSv1.3") and cipher.
  std::string SelectedALPNProtocol() const;
  std::string ProtocolVersion() const;
  std::string CipherName() const;
  // Raw OpenSSL objects (valid while connected; use under care).
  SSL_CTX* SSLContext() const { return FContext; }
  SSL* SSLSocket() const { return FSSL; }

  void Open() override;
  void Close() override;

  // Events.  OnGetPassword supplies the private-key / PKCS#12 password.
  // OnVerifyPeer runs for each certificate of the server's chain (deepest
  // first) during the handshake; AOk is OpenSSL's verdict, false as well when
  // ADepth exceeds VerifyDepth; the result accepts (true) or rejects.
  std::function<void(std::string& Password)> OnGetPassword;
  std::function<bool(TIdX509& Certificate, bool AOk, int ADepth, int AError)> OnVerifyPeer;
  std::function<void(TwpkIOHandlerSSLOpenSSL* ASender)> OnBeforeConnect;
  std::function<void(const std::string& AMsg)> OnStatusInfo;

protected:
  void AfterConnect() override;
  void BeforeClose() override;
  int RawRecv(uint8_t* aBuffer, int aLength) override;
  int RawSend(const uint8_t* aBuffer, int aLength) override;
  bool RawPending() override;
  bool WaitReadable(int32_t aTimeoutMs) override;

  TwpkCriticalSection FCS;  // every TLS call on the session

private:
  friend struct TwpkOpenSSLCallbacks;
  enum class TCallResult { Done, TimedOut, NoSession, ConnectTimedOut, Aborted };
  // Runs one TLS call under FCS, waiting (without the lock, at most aWaitMs
  // per wait; -1 no limit) while the session wants to write, and also while
  // it wants to read when aWaitForRead.  aConnecting: the call is part of
  // the connect, so its waits also end with the connect time
  // (ConnectTimedOut) and on Abort (Aborted).
  TCallResult CallSSL(const std::function<int(SSL*)>& aCall, int32_t aWaitMs, bool aWaitForRead,
                      int& aResult, int& aError, int& aErrno, bool aConnecting = false);
  void StartTLS();
  void LoadCertificates();
  void ReleaseSession();
  void ReleaseContext();
  std::string TargetName() const;
  int32_t SendWaitLimit() const;  // the socket's send time-out, -1 none
  std::string Password();
  [[noreturn]] void RaiseSSLError(int aKind, const std::string& aText, int aError,
                                  int aResult, int aErrno);

  TIdSSLOptions FSSLOptions;
  TwsOpenSSLAPI FAPIVersion = oslAPI_1_0;
  std::atomic<bool> FPassThrough{true};
  std::atomic<bool> FSavedPassThrough{false};
  std::atomic<bool> FFatal{false};  // no orderly shutdown after a fatal TLS error
  std::string FURIToCheck;
  std::string FServerName;
  TwpkStringList FALPNProtocols;
  SSL_CTX* FContext = nullptr;
  SSL* FSSL = nullptr;
};

// The handler under its name in the component layer.
using TwpkIdSSLIOHandlerSocketOpenSSL = TwpkIOHandlerSSLOpenSSL;

}  // namespace wpk
