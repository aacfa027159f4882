/*
 * Runs a client TLS session with OpenSSL over a socket that the base stack handler connects.
 * ApplyTLSOptions turns socket options into TIdSSLOptions. Open connects the socket in the clear,
 * and AfterConnect then calls StartTLS, which builds the SSL_CTX through InitContext if there is
 * none, creates the session, BIO and host checks, and runs the handshake. The handshake, RawRecv
 * and RawSend all go through CallSSL, which holds FCS only around each OpenSSL call and polls the
 * socket without it. The static callbacks find their handler through an ex-data slot on the SSL,
 * and FFatal, set on hard failures, keeps BeforeClose from sending a close notification.
 */
#include "transport/tls_openssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "transport/socket_errors.h"
#include "transport/tls_default_authorities.h"

namespace wpk {

namespace {

// Used by StartTLS as the handshake and I/O timeout when ReadTimeout() is below 1 millisecond.
constexpr int32_t kDefaultTLSTimeout = 30000;

// Serialises the verification callbacks of all sessions of the process, and
// separately the private-key password callbacks.
std::recursive_mutex& VerifyLock() {
  static std::recursive_mutex lLock;
  return lLock;
}
std::mutex& PasswordLock() {
  static std::mutex lLock;
  return lLock;
}

int HandlerExIndex() {
  // Allocated once per process, on first use. The slot links each SSL to its handler: StartTLS
  // stores this there, and HandlerOf reads it in every callback.
  static const int lIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return lIndex;
}

// The text of the first queued OpenSSL error (at most 160 characters), or
// empty; the queue is cleared.
std::string FirstQueuedError() {
  const unsigned long lCode = ERR_get_error();
  std::string lText;
  if (lCode != 0) {
    char lBuf[161] = {};
    // The size passed is one less than the buffer, and the buffer is zero-initialised, so the text
    // stays terminated whatever the library writes.
    ERR_error_string_n(lCode, lBuf, sizeof(lBuf) - 1);
    lText = lBuf;
  }
  ERR_clear_error();
  return lText;
}

// aText, followed by "\r\n" and the first queued OpenSSL error when there is one.
std::string WithDetails(const char* aText) {
  const std::string lDetail = FirstQueuedError();
  // For example, WithDetails("SetCipher failed.") gives just that text when the queue is empty,
  // and "SetCipher failed.\r\n" plus the library's error line otherwise. Either way the queue ends
  // up empty.
  return lDetail.empty() ? std::string(aText) : std::string(aText) + "\r\n" + lDetail;
}

std::string SSLErrorCodeText(int aError) {
  switch (aError) {
    case SSL_ERROR_NONE: return "SSL_ERROR_NONE";
    case SSL_ERROR_ZERO_RETURN: return "SSL_ERROR_ZERO_RETURN: the TLS connection has been closed";
    case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_CONNECT: return "SSL_ERROR_WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT: return "SSL_ERROR_WANT_ACCEPT";
    case SSL_ERROR_WANT_X509_LOOKUP: return "SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL: return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_SSL: return "SSL_ERROR_SSL";
    // Any code not listed is shown by its number, e.g. "SSL error 11".
    default: return "SSL error " + std::to_string(aError);
  }
}

// Socket writes without SIGPIPE: the library's socket method with its write
// replaced by send(MSG_NOSIGNAL), so a peer that has gone away gives EPIPE
// instead of ending the process.
int SocketWriteNoSignal(BIO* aBio, const char* aData, int aLength) {
  int lFd = -1;
  // The descriptor is the one StartTLS set with BIO_set_fd. errno is cleared so that
  // BIO_sock_should_retry judges only this send.
  BIO_get_fd(aBio, &lFd);
  errno = 0;
  const int lResult = static_cast<int>(::send(lFd, aData, static_cast<size_t>(aLength), MSG_NOSIGNAL));
  BIO_clear_retry_flags(aBio);
  // EAGAIN from the non-blocking socket marks the BIO as retryable, so SSL_write reports
  // SSL_ERROR_WANT_WRITE and CallSSL polls for POLLOUT. Other failures leave the flags clear and
  // surface as SSL_ERROR_SYSCALL.
  if (lResult <= 0 && BIO_sock_should_retry(lResult)) BIO_set_retry_write(aBio);
  return lResult;
}

BIO_METHOD* SocketBIOMethod() {
  // Built once per process. Read, ctrl, create and destroy are taken from the library's socket
  // method, so BIO_set_fd, BIO_get_fd and the read path behave as on a plain socket BIO.
  static BIO_METHOD* const lMethod = [] {
    const BIO_METHOD* lSocket = BIO_s_socket();
    BIO_METHOD* lNew = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                    "wpk socket");
    if (lNew) {
      BIO_meth_set_write(lNew, SocketWriteNoSignal);
      BIO_meth_set_read(lNew, BIO_meth_get_read(lSocket));
      BIO_meth_set_puts(lNew, BIO_meth_get_puts(lSocket));
      BIO_meth_set_ctrl(lNew, BIO_meth_get_ctrl(lSocket));
      BIO_meth_set_create(lNew, BIO_meth_get_create(lSocket));
      BIO_meth_set_destroy(lNew, BIO_meth_get_destroy(lSocket));
    }
    // May be null if BIO_meth_new fails. StartTLS then throws EIdOSSLFDSetError, because it never
    // gets a BIO.
    return lNew;
  }();
  return lMethod;
}

bool IsAddressLiteral(const std::string& aHost) {
  unsigned char lAddr[16];
  return inet_pton(AF_INET, aHost.c_str(), lAddr) == 1 ||
         inet_pton(AF_INET6, aHost.c_str(), lAddr) == 1;
}

bool HasPKCS12Extension(const std::string& aFileName) {
  // Only the text after the last dot counts, compared without regard to case. "client.PFX"
  // matches, while "cert" (no dot) and "a.p12.pem" do not.
  const auto lDot = aFileName.find_last_of('.');
  if (lDot == std::string::npos) return false;
  std::string lExt = aFileName.substr(lDot);
  std::transform(lExt.begin(), lExt.end(), lExt.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lExt == ".p12" || lExt == ".pfx";
}

int ProtocolNumber(TIdSSLVersion aVersion) {
  // SSL 2, SSL 3 and the flexible method have no single protocol number here and give 0.
  // InitContext treats a 0 for a pinned method as failure.
  switch (aVersion) {
    case sslvTLSv1: return TLS1_VERSION;
    case sslvTLSv1_1: return TLS1_1_VERSION;
    case sslvTLSv1_2: return TLS1_2_VERSION;
    case sslvTLSv1_3: return TLS1_3_VERSION;
    default: return 0;
  }
}

TIdSSLVersion SSLVersionOf(TwsTLSVersions aVersion) {
  switch (aVersion) {
    case tls1_0: return sslvTLSv1;
    case tls1_1: return sslvTLSv1_1;
    case tls1_2: return sslvTLSv1_2;
    // tlsUndefined and any version above 1.2 map to TLS 1.3.
    default: return sslvTLSv1_3;
  }
}

// The legacy and default providers, loaded once for the process and kept.
void LoadLegacyProviders() {
  static std::once_flag lOnce;
  // Once any provider is loaded explicitly, OpenSSL 3 no longer loads the default provider on its
  // own. So "default" is loaded next to "legacy" to keep the ordinary algorithms.
  std::call_once(lOnce, [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    ERR_clear_error();  // a missing legacy module is not an error of ours
  });
}

std::string BioText(BIO* aBio) {
  char* lData = nullptr;
  // BIO_get_mem_data returns the byte count. The data is not terminated, hence the explicit
  // length.
  const long lLength = BIO_get_mem_data(aBio, &lData);
  return lLength > 0 ? std::string(lData, static_cast<size_t>(lLength)) : std::string();
}

std::string NameText(const X509_NAME* aName) {
  if (!aName) return {};
  BIO* lBio = BIO_new(BIO_s_mem());
  if (!lBio) return {};
  // The RFC 2253 form without escaping bytes above 0x7F, so non-ASCII name parts stay as UTF-8
  // text instead of \XX escapes.
  X509_NAME_print_ex(lBio, aName, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  std::string lText = BioText(lBio);
  BIO_free(lBio);
  return lText;
}

std::chrono::system_clock::time_point TimeOf(const ASN1_TIME* aTime) {
  std::tm lTm{};
  // A missing or unparsable time gives the default time_point (the clock's epoch). timegm reads
  // the broken-down time as UTC.
  if (!aTime || ASN1_TIME_to_tm(aTime, &lTm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&lTm));
}

std::string DigestOf(X509* aCertificate, const EVP_MD* aDigest) {
  if (!aCertificate) return {};
  unsigned char lMD[EVP_MAX_MD_SIZE];
  unsigned int lLength = 0;
  // lLength receives the digest size, which is 20 bytes for SHA-1 and 32 for SHA-256, and only
  // that many bytes become hex.
  if (X509_digest(aCertificate, aDigest, lMD, &lLength) != 1) return {};
  return wpkBytesToHex(lMD, lLength);
}

int32_t SocketTimeoutOption(int aFd, int aOption) {
  timeval lTv{};
  socklen_t lLen = sizeof(lTv);
  // Gives -1 when there is no descriptor or the option cannot be read.
  if (aFd < 0 || getsockopt(aFd, SOL_SOCKET, aOption, &lTv, &lLen) != 0) return -1;
  const int64_t lMs = int64_t(lTv.tv_sec) * 1000 + lTv.tv_usec / 1000;
  // For example, tv_sec 2 with tv_usec 500000 gives 2500 ms. Zero (no timeout set) gives -1, which
  // the callers pass on as the wait limit. Very large values are capped at INT32_MAX.
  return lMs <= 0 ? -1 : static_cast<int32_t>(std::min<int64_t>(lMs, INT32_MAX));
}

}  // namespace

// ------------------------------------------------------------ callbacks

struct TwpkOpenSSLCallbacks {
  static TwpkIOHandlerSSLOpenSSL* HandlerOf(const SSL* aSSL) {
    // Null for a session that StartTLS has not yet bound to a handler, or when there is no SSL at
    // all.
    return aSSL ? static_cast<TwpkIOHandlerSSLOpenSSL*>(SSL_get_ex_data(aSSL, HandlerExIndex()))
                : nullptr;
  }

  static int Verify(int aOk, X509_STORE_CTX* aStore) {
    std::lock_guard<std::recursive_mutex> lGuard(VerifyLock());
    auto* lSSL = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(aStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TwpkIOHandlerSSLOpenSSL* lHandler = HandlerOf(lSSL);
    // Without a handler the library's own verdict stands.
    if (!lHandler) return aOk;
    const int lDepth = X509_STORE_CTX_get_error_depth(aStore);
    // The store keeps its last error; it belongs to this certificate only
    // when the library's verdict is negative.
    const int lError = aOk == 1 ? X509_V_OK : X509_STORE_CTX_get_error(aStore);
    // The depth limit is applied here as well as in the library. With VerifyDepth 2, a certificate
    // at depth 3 gets lOk false even when the library accepted it, and with no OnVerifyPeer it is
    // refused.
    const bool lOk = aOk == 1 && lDepth <= lHandler->FSSLOptions.VerifyDepth();
    bool lAccept = lOk;
    if (lHandler->OnVerifyPeer) {
      try {
        X509* lCert = X509_STORE_CTX_get_current_cert(aStore);
        // During some checks the current certificate is unset; the leaf certificate under
        // verification is shown instead.
        if (!lCert) lCert = X509_STORE_CTX_get0_cert(aStore);
        TIdX509 lCertificate(lCert);
        lAccept = lHandler->OnVerifyPeer(lCertificate, lOk, lDepth, lError);
      } catch (...) {
        // An exception in the handler counts as a refusal; it never crosses into OpenSSL.
        lAccept = false;
      }
    }
    // A refusal needs a reason in the store, or the session reports "ok".
    if (!lAccept && X509_STORE_CTX_get_error(aStore) == X509_V_OK)
      X509_STORE_CTX_set_error(aStore, lOk ? X509_V_ERR_APPLICATION_VERIFICATION
                                           : X509_V_ERR_CERT_CHAIN_TOO_LONG);
    // Returning 0 stops the handshake because SSL_VERIFY_PEER is set in InitContext. RaiseSSLError
    // later reads the reason through SSL_get_verify_result.
    return lAccept ? 1 : 0;
  }

  static int Password(char* aBuffer, int aSize, int /*aRWFlag*/, void* aUserData) {
    // OpenSSL takes the return value as the password length. 0 means no password.
    if (!aBuffer || aSize <= 0) return 0;
    std::lock_guard<std::mutex> lGuard(PasswordLock());
    auto* lHandler = static_cast<TwpkIOHandlerSSLOpenSSL*>(aUserData);
    std::string lPassword = lHandler ? lHandler->Password() : std::string();
    // One byte is kept for the terminator. With aSize 10, a 15-character password is cut to 9
    // characters.
    const size_t lCount = std::min(lPassword.size(), static_cast<size_t>(aSize - 1));
    std::memcpy(aBuffer, lPassword.data(), lCount);
    aBuffer[lCount] = '\0';
    // The local copy is overwritten before it is released, so the password does not linger in
    // freed memory.
    std::fill(lPassword.begin(), lPassword.end(), '\0');
    return static_cast<int>(lCount);
  }

  static void Info(const SSL* aSSL, int aWhere, int aRet) {
    TwpkIOHandlerSSLOpenSSL* lHandler = HandlerOf(aSSL);
    // Nothing is built when there is no listener.
    if (!lHandler || !lHandler->OnStatusInfo) return;
    std::string lText;
    if (aWhere & SSL_CB_ALERT) {
      lText = std::string("SSL alert: ") + SSL_alert_type_string_long(aRet) + ": " +
              SSL_alert_desc_string_long(aRet);
    } else if (aWhere & (SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE | SSL_CB_LOOP)) {
      lText = std::string("SSL status: \"") + SSL_state_string_long(aSSL) + "\"";
    } else {
      // Other events, e.g. read or write progress and exits, produce no text.
      return;
    }
    try {
      // Listener exceptions are swallowed, since this runs inside OpenSSL's handshake code.
      lHandler->OnStatusInfo(lText);
    } catch (...) {
    }
  }
};

// ------------------------------------------------------------ TIdSSLOptions

void TIdSSLOptions::SetMethod(TIdSSLVersion aValue) {
  // The flexible method stands for every version, including SSL 2 and 3. InitContext later leaves
  // those two to the library.
  FMethod = aValue;
  if (aValue == sslvSSLv23)
    FSSLVersions = {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
  else
    FSSLVersions = {aValue};
}

void TIdSSLOptions::SetSSLVersions(TIdSSLVersions aValue) {
  FSSLVersions = aValue;
  // An empty set leaves FMethod unchanged.
  if (aValue.Count() == 1) {
    for (TIdSSLVersion v : {sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2,
                            sslvTLSv1_3})
      if (aValue.Contains(v)) FMethod = v;
  } else if (aValue.Count() > 1) {
    // Several versions mean the flexible method, which InitContext narrows with protocol options.
    FMethod = sslvSSLv23;
  }
}

// ------------------------------------------------------------ TIdX509

TIdX509::TIdX509(X509* aCertificate) : FCertificate(aCertificate) {
  // Each TIdX509 holds its own reference, released in the destructor, so it may outlive the
  // verification callback's certificate.
  if (FCertificate) X509_up_ref(FCertificate);
}

TIdX509::TIdX509(const TIdX509& aOther) : TIdX509(aOther.FCertificate) {}

TIdX509& TIdX509::operator=(const TIdX509& aOther) {
  if (this != &aOther) {
    // The new reference is taken before the old one is dropped, so assigning a copy of the same
    // certificate never frees it in between.
    if (aOther.FCertificate) X509_up_ref(aOther.FCertificate);
    X509_free(FCertificate);
    FCertificate = aOther.FCertificate;
  }
  return *this;
}

TIdX509::~TIdX509() { X509_free(FCertificate); }

std::string TIdX509::Subject() const {
  return FCertificate ? NameText(X509_get_subject_name(FCertificate)) : std::string();
}

std::string TIdX509::Issuer() const {
  return FCertificate ? NameText(X509_get_issuer_name(FCertificate)) : std::string();
}

std::string TIdX509::CommonName() const {
  if (!FCertificate) return {};
  const X509_NAME* lName = X509_get_subject_name(FCertificate);
  // Starting from -1 finds the first common-name entry; any later ones are ignored.
  const int lIndex = X509_NAME_get_index_by_NID(lName, NID_commonName, -1);
  if (lIndex < 0) return {};
  const ASN1_STRING* lData = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(lName, lIndex));
  unsigned char* lUtf8 = nullptr;
  const int lLength = ASN1_STRING_to_UTF8(&lUtf8, lData);
  // A negative length means the conversion failed; lUtf8 then holds nothing to free.
  if (lLength < 0) return {};
  std::string lText(reinterpret_cast<char*>(lUtf8), static_cast<size_t>(lLength));
  OPENSSL_free(lUtf8);
  return lText;
}

std::string TIdX509::SerialNumber() const {
  if (!FCertificate) return {};
  BIGNUM* lBn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(FCertificate), nullptr);
  if (!lBn) return {};
  // BN_bn2hex gives upper-case hex digits, with a leading '-' for a negative serial.
  char* lHex = BN_bn2hex(lBn);
  std::string lText = lHex ? lHex : "";
  OPENSSL_free(lHex);
  BN_free(lBn);
  return lText;
}

std::chrono::system_clock::time_point TIdX509::NotBefore() const {
  return FCertificate ? TimeOf(X509_get0_notBefore(FCertificate))
                      : std::chrono::system_clock::time_point();
}

std::chrono::system_clock::time_point TIdX509::NotAfter() const {
  return FCertificate ? TimeOf(X509_get0_notAfter(FCertificate))
                      : std::chrono::system_clock::time_point();
}

std::string TIdX509::FingerprintSHA1() const { return DigestOf(FCertificate, EVP_sha1()); }
std::string TIdX509::FingerprintSHA256() const { return DigestOf(FCertificate, EVP_sha256()); }

// ------------------------------------------------------------ ALPN

TBytes wpkALPNWireList(const TwpkStringList& aProtocols) {
  TBytes lWire;
  // Builds the ALPN wire format: each name is prefixed by its one-byte length. {"h2","http/1.1"}
  // gives 2,'h','2',8,'h','t','t','p','/','1','.','1', 12 bytes in all.
  for (const std::string& lName : aProtocols.Items()) {
    // Empty names are skipped. A name over 255 bytes cannot be encoded in one length byte and
    // throws instead.
    if (lName.empty()) continue;
    if (lName.size() > 255) throw EIdOSSLSettingALPNError("Error Updating ALPN Protocols");
    lWire.push_back(static_cast<uint8_t>(lName.size()));
    lWire.insert(lWire.end(), lName.begin(), lName.end());
  }
  return lWire;
}

// ------------------------------------------------------------ handler

TwpkIOHandlerSSLOpenSSL::TwpkIOHandlerSSLOpenSSL() = default;

TwpkIOHandlerSSLOpenSSL::~TwpkIOHandlerSSLOpenSSL() {
  // Like the plain handler, destruction only lets go of the connection (the
  // interceptors may be gone already): close notification, session, context;
  // the socket is closed by the base.
  BeforeClose();
  // BeforeClose has already freed the session, so only the context is left.
  ReleaseContext();
}

void TwpkIOHandlerSSLOpenSSL::ApplyTLSOptions(const TwpkSocketTLS_Options& aOptions) {
  const TwpkOpenSSLClient_Options& lOpenSSL = aOptions.OpenSSL_Options();
  SetPassThrough(false);
  FAPIVersion = lOpenSSL.APIVersion();
  FSSLOptions.SetLegacyProvider(lOpenSSL.LegacyProvider().Enabled());

  const TwsTLSVersions lVersion = aOptions.Version();
  const TwsTLSVersions lMin = lOpenSSL.VersionMin();
  // With no version given, all four TLS versions are allowed and the flexible method is chosen.
  if (lVersion == tlsUndefined)
    FSSLOptions.SetSSLVersions({sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3});
  else
    FSSLOptions.SetMethod(SSLVersionOf(lVersion));
  if (lMin != tlsUndefined) {
    // Widens the pinned version down to the minimum. With Version tls1_2 and VersionMin tls1_0,
    // the set becomes {1.0, 1.1, 1.2}, so the method turns flexible. The loop steps through the
    // enum by its integer values. A Version below VersionMin leaves the single version as it is.
    if (lVersion != tlsUndefined && lVersion >= lMin) {
      TIdSSLVersions lSet = FSSLOptions.SSLVersions();
      for (int v = lMin; v <= lVersion; ++v) lSet.Include(SSLVersionOf(static_cast<TwsTLSVersions>(v)));
      FSSLOptions.SetSSLVersions(lSet);
    } else if (lVersion == tlsUndefined) {
      // No upper version given: VersionMin is the floor under TLS 1.3.
      TIdSSLVersions lSet;
      // For example, VersionMin tls1_2 gives {1.2, 1.3}.
      for (int v = lMin; v <= tls1_3; ++v) lSet.Include(SSLVersionOf(static_cast<TwsTLSVersions>(v)));
      FSSLOptions.SetSSLVersions(lSet);
    }
  }

  FALPNProtocols.Assign(aOptions.ALPNProtocols());
  FSSLOptions.SetCurveList(lOpenSSL.CurveList());
  FSSLOptions.SetCipherList(lOpenSSL.CipherList());
  FSSLOptions.SetMode(sslmClient);
  FSSLOptions.SetRootCertFile(aOptions.RootCertFile());
  FSSLOptions.SetCertFile(aOptions.CertFile());
  FSSLOptions.SetKeyFile(aOptions.KeyFile());
  if (aOptions.VerifyCertificate()) {
    FSSLOptions.SetVerifyMode({sslvrfPeer});
    // A negative depth leaves the option's own depth in place.
    if (aOptions.VerifyDepth() >= 0) FSSLOptions.SetVerifyDepth(aOptions.VerifyDepth());
  } else {
    FSSLOptions.SetVerifyMode({});
  }
  const std::string lPassword = aOptions.Password();
  // The password is captured by value, so later option changes do not reach this handler.
  // Password() and the PKCS#12 loader read it through this callback.
  OnGetPassword = [lPassword](std::string& aPassword) { aPassword = lPassword; };
}

std::string TwpkIOHandlerSSLOpenSSL::Password() {
  std::string lPassword;
  if (OnGetPassword) OnGetPassword(lPassword);
  return lPassword;
}

void TwpkIOHandlerSSLOpenSSL::InitContext() {
  // Any earlier context is dropped first, so each call starts from a fresh SSL_CTX.
  ReleaseContext();
  const TIdSSLOptions& O = FSSLOptions;
  if (O.Mode() == sslmUnassigned) throw EIdOSSLModeNotSet("Mode has not been set.");

  // Version-flexible method, or one pinned version (the single-version
  // methods are the flexible one with equal minimum and maximum here).
  const bool lNewAPI = FAPIVersion != oslAPI_1_0;
  TIdSSLVersion lMethod = O.Method();
  // Under the newer API the SSL 2/3 and flexible choices all become the TLS 1.3 flexible method.
  // Under oslAPI_1_0 only sslvSSLv23 is flexible.
  if (lNewAPI && (lMethod == sslvSSLv2 || lMethod == sslvSSLv23 || lMethod == sslvSSLv3))
    lMethod = sslvTLSv1_3;
  const bool lFlexible = lMethod == sslvSSLv23 || (lNewAPI && lMethod == sslvTLSv1_3);
  // A pinned method, e.g. sslvTLSv1_2, becomes TLS1_2_VERSION and is later set as both minimum and
  // maximum protocol.
  const int lPinned = lFlexible ? 0 : ProtocolNumber(lMethod);
  if (!lFlexible && lPinned == 0) throw EIdOSSLGetMethodError("Error getting SSL method.");

  const SSL_METHOD* lSSLMethod = O.Mode() == sslmClient   ? TLS_client_method()
                                 : O.Mode() == sslmServer ? TLS_server_method()
                                                          : TLS_method();
  if (!lSSLMethod) throw EIdOSSLGetMethodError(WithDetails("Error getting SSL method."));
  // Clears stale entries so that a failure of SSL_CTX_new reports its own error.
  ERR_clear_error();
  FContext = SSL_CTX_new(lSSLMethod);
  if (!FContext) throw EIdOSSLCreatingContextError(WithDetails("Error creating SSL context."));

  try {
    if (lPinned != 0) {
      SSL_CTX_set_min_proto_version(FContext, lPinned);
      SSL_CTX_set_max_proto_version(FContext, lPinned);
    } else {
      // SSL 2 and 3 are not offered by the library; the TLS versions outside
      // the set are switched off.
      struct {
        TIdSSLVersion Version;
        uint64_t Option;
      } const lExclusions[] = {{sslvTLSv1, SSL_OP_NO_TLSv1},
                               {sslvTLSv1_1, SSL_OP_NO_TLSv1_1},
                               {sslvTLSv1_2, SSL_OP_NO_TLSv1_2},
                               {sslvTLSv1_3, SSL_OP_NO_TLSv1_3}};
      for (const auto& e : lExclusions) {
        // A version outside the set is switched off. Under the flexible method a version inside
        // the set has its option cleared, so that it is explicitly on.
        if (!O.SSLVersions().Contains(e.Version))
          SSL_CTX_set_options(FContext, e.Option);
        else if (O.Method() == sslvSSLv23)
          SSL_CTX_clear_options(FContext, e.Option);
      }
      if (lNewAPI) {
        const TIdSSLVersions V = O.SSLVersions();
        const int lMinVersion = V.Contains(sslvTLSv1_1)   ? TLS1_1_VERSION
                                : V.Contains(sslvTLSv1_2) ? TLS1_2_VERSION
                                : V.Contains(sslvTLSv1_3) ? TLS1_3_VERSION
                                                          : TLS1_VERSION;
        // The maximum is TLS 1.3 in every case; versions outside the set stay off through the
        // options above.
        SSL_CTX_set_min_proto_version(FContext, lMinVersion);
        SSL_CTX_set_max_proto_version(FContext, TLS1_3_VERSION);
      }
    }

    // Partial writes let SSL_write return less than asked, and RawSend passes that count back. A
    // moving buffer is accepted because a retried write may come from a different address.
    SSL_CTX_set_mode(FContext, SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                   SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_passwd_cb(FContext, &TwpkOpenSSLCallbacks::Password);
    SSL_CTX_set_default_passwd_cb_userdata(FContext, this);
    // The default trust store is added before RootCertFile, so an explicit root file adds to the
    // default authorities rather than replacing them.
    wpkSetDefaultVerifyPaths(FContext);
    if (O.LegacyProvider() && FAPIVersion == oslAPI_3_0) LoadLegacyProviders();
    // Failures of the default paths or the provider load do not fail the context; their queued
    // errors are discarded.
    ERR_clear_error();

    if (!O.RootCertFile().empty() &&
        SSL_CTX_load_verify_locations(FContext, O.RootCertFile().c_str(), nullptr) != 1)
      throw EIdOSSLLoadingRootCertError(WithDetails("Could not load root certificate."));
    // Must run after the password callback and its user data are set, since encrypted PEM keys and
    // PKCS#12 files need the password.
    LoadCertificates();

    if (!O.CipherList().empty() && SSL_CTX_set_cipher_list(FContext, O.CipherList().c_str()) != 1)
      throw EIdOSSLSettingCipherError(WithDetails("SetCipher failed."));

    if (!O.VerifyMode().IsEmpty()) {
      int lFlags = 0;
      if (O.VerifyMode().Contains(sslvrfPeer)) lFlags |= SSL_VERIFY_PEER;
      if (O.VerifyMode().Contains(sslvrfFailIfNoPeerCert)) lFlags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      if (O.VerifyMode().Contains(sslvrfClientOnce)) lFlags |= SSL_VERIFY_CLIENT_ONCE;
      if (O.VerifyMode().Contains(sslvrfVerifyPostHandshake)) lFlags |= SSL_VERIFY_POST_HANDSHAKE;
      // The callback is always installed so that VerifyDepth means the same
      // with and without an OnVerifyPeer handler.
      SSL_CTX_set_verify(FContext, lFlags, &TwpkOpenSSLCallbacks::Verify);
      if (O.VerifyDepth() >= 0) SSL_CTX_set_verify_depth(FContext, O.VerifyDepth());
    }

    if (!O.RootCertFile().empty()) {
      // The root file also names the acceptable client authorities. A failure here is not fatal,
      // and its errors are cleared.
      if (STACK_OF(X509_NAME)* lNames = SSL_load_client_CA_file(O.RootCertFile().c_str()))
        SSL_CTX_set_client_CA_list(FContext, lNames);
      ERR_clear_error();
    }

    if (!O.CurveList().empty() && SSL_CTX_set1_curves_list(FContext, O.CurveList().c_str()) != 1)
      throw EIdOSSLSettingCurveListError(WithDetails("Set Curve List failed."));

    // Throws for a name over 255 bytes. An empty list leaves ALPN off.
    const TBytes lWire = wpkALPNWireList(FALPNProtocols);
    if (!lWire.empty() &&
        SSL_CTX_set_alpn_protos(FContext, lWire.data(), static_cast<unsigned>(lWire.size())) != 0)
      throw EIdOSSLSettingALPNError(WithDetails("Error Updating ALPN Protocols"));

    SSL_CTX_set_info_callback(FContext, &TwpkOpenSSLCallbacks::Info);
  } catch (...) {
    // Any failure after SSL_CTX_new frees the half-built context, so FContext is null after a
    // throw.
    ReleaseContext();
    throw;
  }
}

void TwpkIOHandlerSSLOpenSSL::LoadCertificates() {
  const std::string& lCertFile = FSSLOptions.CertFile();
  const std::string& lKeyFile = FSSLOptions.KeyFile();

  // PKCS#12: certificate, key and further chain certificates in one file.
  auto lLoadPKCS12 = [this](const std::string& aFile, bool aForKey, X509** aCert, EVP_PKEY** aKey,
                            STACK_OF(X509)** aChain) {
    BIO* lBio = BIO_new_file(aFile.c_str(), "rb");
    PKCS12* lP12 = lBio ? d2i_PKCS12_bio(lBio, nullptr) : nullptr;
    // The file is closed before the password is fetched. A file that cannot be opened and one that
    // is not PKCS#12 give the same error.
    BIO_free(lBio);
    if (!lP12) {
      if (aForKey) throw EIdOSSLLoadingKeyError(WithDetails("Could not load key, check password."));
      throw EIdOSSLLoadingCertError(WithDetails("Could not load certificate."));
    }
    std::string lPassword = Password();
    const int lOk = PKCS12_parse(lP12, lPassword.c_str(), aKey, aCert, aChain);
    std::fill(lPassword.begin(), lPassword.end(), '\0');
    PKCS12_free(lP12);
    // A wrong password makes PKCS12_parse fail, reported as a key error.
    if (lOk != 1) throw EIdOSSLLoadingKeyError(WithDetails("Could not load key, check password."));
  };

  bool lHaveCert = false, lHaveKey = false;
  if (!lCertFile.empty()) {
    if (HasPKCS12Extension(lCertFile)) {
      X509* lCert = nullptr;
      EVP_PKEY* lKey = nullptr;
      STACK_OF(X509)* lChain = nullptr;
      lLoadPKCS12(lCertFile, false, &lCert, &lKey, &lChain);
      const bool lCertOk = lCert && SSL_CTX_use_certificate(FContext, lCert) == 1;
      bool lChainOk = true;
      // Each extra certificate from the file is added to the context's chain; the loop stops as
      // soon as one fails.
      for (int i = 0; lCertOk && lChain && i < sk_X509_num(lChain); ++i)
        lChainOk = lChainOk && SSL_CTX_add1_chain_cert(FContext, sk_X509_value(lChain, i)) == 1;
      // Without a separate key file the key comes from the same file.
      const bool lKeyOk = !lKeyFile.empty() || (lKey && SSL_CTX_use_PrivateKey(FContext, lKey) == 1);
      X509_free(lCert);
      EVP_PKEY_free(lKey);
      // SSL_CTX_use_certificate, SSL_CTX_use_PrivateKey and add1 keep their own references, so the
      // parsed objects are freed here in every case before any throw.
      sk_X509_pop_free(lChain, X509_free);
      if (!lCertOk || !lChainOk) throw EIdOSSLLoadingCertError(WithDetails("Could not load certificate."));
      if (!lKeyOk) throw EIdOSSLLoadingKeyError(WithDetails("Could not load key, check password."));
      // The key counts as loaded only when it came from this same file; a separate key file is
      // handled next.
      lHaveKey = lKeyFile.empty();
    } else if (SSL_CTX_use_certificate_chain_file(FContext, lCertFile.c_str()) != 1) {
      throw EIdOSSLLoadingCertError(WithDetails("Could not load certificate."));
    }
    lHaveCert = true;
  }
  if (!lKeyFile.empty()) {
    if (HasPKCS12Extension(lKeyFile)) {
      X509* lCert = nullptr;
      EVP_PKEY* lKey = nullptr;
      // Only the key is used; the certificate in the key file is parsed and freed.
      lLoadPKCS12(lKeyFile, true, &lCert, &lKey, nullptr);
      const bool lKeyOk = lKey && SSL_CTX_use_PrivateKey(FContext, lKey) == 1;
      X509_free(lCert);
      EVP_PKEY_free(lKey);
      if (!lKeyOk) throw EIdOSSLLoadingKeyError(WithDetails("Could not load key, check password."));
    } else if (SSL_CTX_use_PrivateKey_file(FContext, lKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw EIdOSSLLoadingKeyError(WithDetails("Could not load key, check password."));
    }
    lHaveKey = true;
  }
  // Checks that the key matches the certificate, and only when both were loaded.
  if (lHaveCert && lHaveKey && SSL_CTX_check_private_key(FContext) != 1)
    throw EIdOSSLLoadingKeyError(WithDetails("Could not load key, check password."));
}

void TwpkIOHandlerSSLOpenSSL::ReleaseSession() {
  // FCS makes the free and the null store atomic against CallSSL and the query methods.
  std::lock_guard<TwpkCriticalSection> lGuard(FCS);
  if (FSSL) {
    SSL_free(FSSL);
    FSSL = nullptr;
  }
}

void TwpkIOHandlerSSLOpenSSL::ReleaseContext() {
  std::lock_guard<TwpkCriticalSection> lGuard(FCS);
  if (FContext) {
    SSL_CTX_free(FContext);
    FContext = nullptr;
  }
}

std::string TwpkIOHandlerSSLOpenSSL::TargetName() const {
  // Without a URI to check, the connected host name is used as it stands.
  if (FURIToCheck.empty()) return Host();
  std::string lHost = FURIToCheck;
  if (const auto p = lHost.find("://"); p != std::string::npos) lHost.erase(0, p + 3);
  lHost = lHost.substr(0, lHost.find_first_of("/?#"));
  if (const auto p = lHost.rfind('@'); p != std::string::npos) lHost.erase(0, p + 1);
  if (!lHost.empty() && lHost.front() == '[') {
    const auto lEnd = lHost.find(']');
    // "[::1]:443" gives "::1".
    return lHost.substr(1, lEnd == std::string::npos ? std::string::npos : lEnd - 1);
  }
  // Only one colon marks a port. A bare IPv6 address such as "::1" has several and is kept whole.
  if (std::count(lHost.begin(), lHost.end(), ':') == 1) lHost.erase(lHost.find(':'));
  return lHost;
}

std::string TwpkIOHandlerSSLOpenSSL::ServerName() const {
  // const_cast because locking changes the section, while the method leaves the handler's visible
  // state unchanged.
  std::lock_guard<TwpkCriticalSection> lGuard(const_cast<TwpkCriticalSection&>(FCS));
  return FServerName;
}

std::string TwpkIOHandlerSSLOpenSSL::SelectedALPNProtocol() const {
  std::lock_guard<TwpkCriticalSection> lGuard(const_cast<TwpkCriticalSection&>(FCS));
  if (!FSSL) return {};
  const unsigned char* lData = nullptr;
  unsigned int lLength = 0;
  SSL_get0_alpn_selected(FSSL, &lData, &lLength);
  // Null data means no protocol was agreed, giving an empty string.
  return lData ? std::string(reinterpret_cast<const char*>(lData), lLength) : std::string();
}

std::string TwpkIOHandlerSSLOpenSSL::ProtocolVersion() const {
  std::lock_guard<TwpkCriticalSection> lGuard(const_cast<TwpkCriticalSection&>(FCS));
  return FSSL ? SSL_get_version(FSSL) : "";
}

std::string TwpkIOHandlerSSLOpenSSL::CipherName() const {
  std::lock_guard<TwpkCriticalSection> lGuard(const_cast<TwpkCriticalSection&>(FCS));
  const char* lName = FSSL ? SSL_get_cipher_name(FSSL) : nullptr;
  return lName ? lName : "";
}

void TwpkIOHandlerSSLOpenSSL::Open() {
  // A new connection starts with a cleared fatal flag, so its eventual close may send a close
  // notification.
  FFatal = false;
  ReleaseSession();
  // The context is built before the socket connects, so bad certificate or key options fail
  // without a network round trip.
  if (!FPassThrough) InitContext();
  // The socket (and any proxy tunnel) is connected in the clear; AfterConnect
  // restores the mode and starts TLS.
  FSavedPassThrough = FPassThrough.load();
  // Forced on so the base handler's connect and proxy exchange use plain socket reads and writes.
  FPassThrough = true;
  try {
    TIdIOHandlerStack::Open();
  } catch (...) {
    // On failure the flag is restored and the TLS objects created above are freed.
    FPassThrough = FSavedPassThrough.load();
    ReleaseSession();
    ReleaseContext();
    throw;
  }
  FPassThrough = FSavedPassThrough.load();
}

void TwpkIOHandlerSSLOpenSSL::AfterConnect() {
  FPassThrough = FSavedPassThrough.load();
  // The hook runs before the handshake and may change the handler; FPassThrough is then checked
  // again.
  if (OnBeforeConnect) OnBeforeConnect(this);
  if (!FPassThrough) StartTLS();
}

void TwpkIOHandlerSSLOpenSSL::StartTLS() {
  // Also covers StartTLS called directly on a handler that was opened in pass-through mode.
  if (!FContext) InitContext();
  const int32_t lTimeout = ReadTimeout() < 1 ? kDefaultTLSTimeout : ReadTimeout();
  SetRecvTimeout(lTimeout);
  SetWriteTimeout(lTimeout);

  const std::string lName = TargetName();
  const bool lLiteral = IsAddressLiteral(lName);
  {
    std::lock_guard<TwpkCriticalSection> lGuard(FCS);
    // Address literals are not valid server names (RFC 6066).
    FServerName = lLiteral ? std::string() : lName;
    ERR_clear_error();
    FSSL = SSL_new(FContext);
    if (!FSSL) throw EIdOSSLCreatingSessionError(WithDetails("Error creating SSL session."));
    // Binds the session to this handler, so the verification and info callbacks can reach it.
    if (SSL_set_ex_data(FSSL, HandlerExIndex(), this) != 1)
      throw EIdOSSLDataBindingError(WithDetails("Error binding data to SSL socket."));

    TSocketUse lSocket(*this);
    BIO* lBio = lSocket && SocketBIOMethod() ? BIO_new(SocketBIOMethod()) : nullptr;
    if (!lBio) throw EIdOSSLFDSetError(WithDetails("Error setting File Descriptor for SSL"));
    // BIO_NOCLOSE: the base handler owns the descriptor and closes it, not SSL_free. The same BIO
    // serves reads and writes.
    BIO_set_fd(lBio, lSocket.Handle(), BIO_NOCLOSE);
    SSL_set_bio(FSSL, lBio, lBio);
    // TLS runs on a non-blocking socket: the session lock is never held
    // while waiting for the network.
    const int lFlags = fcntl(lSocket.Handle(), F_GETFL, 0);
    if (lFlags < 0 || fcntl(lSocket.Handle(), F_SETFL, lFlags | O_NONBLOCK) != 0)
      throw EIdOSSLFDSetError("Error setting File Descriptor for SSL");

    if (!FServerName.empty()) SSL_set_tlsext_host_name(FSSL, FServerName.c_str());
    // A verified certificate must also belong to the host connected to.
    if (FSSLOptions.VerifyMode().Contains(sslvrfPeer) && !lName.empty()) {
      X509_VERIFY_PARAM* lParam = SSL_get0_param(FSSL);
      // A wildcard must be the whole left-most label, so "*.h" can match "a.h" while "a*.h"
      // matches nothing.
      X509_VERIFY_PARAM_set_hostflags(lParam, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const int lSet = lLiteral ? X509_VERIFY_PARAM_set1_ip_asc(lParam, lName.c_str())
                                : X509_VERIFY_PARAM_set1_host(lParam, lName.c_str(), lName.size());
      // A failure to set the name means the expected identity cannot be enforced, so the
      // connection is refused.
      if (lSet != 1)
        throw EIdOSSLConnectError(WithDetails("Error connecting with SSL."));
    }
  }

  int lResult = 0, lError = 0, lErrno = 0;
  // Waits for read too, so the handshake goes on until complete, timed out or aborted. The last
  // argument applies the connect deadline and the wake handle.
  const TCallResult lCall = CallSSL([](SSL* s) { return SSL_connect(s); }, lTimeout, true, lResult,
                                    lError, lErrno, true);
  if (lCall == TCallResult::Aborted) {
    FFatal = true;
    throw EIdConnectAborted("Connect cancelled.");
  }
  if (lCall == TCallResult::ConnectTimedOut) {
    FFatal = true;
    throw EIdConnectTimeout("Connect timed out.");
  }
  if (lCall == TCallResult::TimedOut) {
    FFatal = true;
    wpkRaiseSocketError(Id_WSAETIMEDOUT);
  }
  // A session released by a close during the handshake throws without setting FFatal.
  if (lCall == TCallResult::NoSession) throw EIdOSSLConnectError("Error connecting with SSL.");
  if (lResult < 1) {
    FFatal = true;
    // Passes the result and errno so that RaiseSSLError can report a socket error for
    // SSL_ERROR_SYSCALL.
    RaiseSSLError(0, "Error connecting with SSL.", lError, lResult, lErrno);
  }
}

TwpkIOHandlerSSLOpenSSL::TCallResult TwpkIOHandlerSSLOpenSSL::CallSSL(
    const std::function<int(SSL*)>& aCall, int32_t aWaitMs, bool aWaitForRead, int& aResult,
    int& aError, int& aErrno, bool aConnecting) {
  for (;;) {
    // Checked before every attempt, so an abort between polls stops the handshake.
    if (aConnecting && Aborted()) return TCallResult::Aborted;
    {
      std::lock_guard<TwpkCriticalSection> lGuard(FCS);
      if (!FSSL) return TCallResult::NoSession;
      // Both the queue and errno are cleared, so that SSL_get_error and the errno read belong only
      // to this call.
      ERR_clear_error();
      errno = 0;
      aResult = aCall(FSSL);
      aErrno = errno;
      aError = aResult > 0 ? SSL_ERROR_NONE : SSL_get_error(FSSL, aResult);
    }
    // WANT_WRITE always waits; WANT_READ waits only when aWaitForRead. Every other outcome,
    // success or failure, goes back to the caller.
    if (aError != SSL_ERROR_WANT_WRITE && (aError != SSL_ERROR_WANT_READ || !aWaitForRead))
      return TCallResult::Done;
    // Wait (without the lock) until the socket can go on.
    TSocketUse lSocket(*this);
    if (!lSocket) return TCallResult::NoSession;
    int32_t lWait = aWaitMs;
    bool lConnectLimit = false;
    if (aConnecting) {
      const int32_t lLeft = ConnectTimeLeft();
      // The handshake deadline wins when it is shorter. With aWaitMs 30000 and 5000 ms left, the
      // poll waits 5000 ms, and a timeout is reported as ConnectTimedOut. A negative time left
      // leaves the wait unchanged.
      if (lLeft >= 0 && (lWait < 0 || lLeft <= lWait)) {
        lWait = lLeft;
        lConnectLimit = true;
      }
    }
    const int lReady =
        PollWithWake(lSocket.Handle(), aError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                     aConnecting ? WakeHandle() : -1, lWait);
    if (aConnecting && (Aborted() || lReady < 0)) return TCallResult::Aborted;
    if (lReady == 0) return lConnectLimit ? TCallResult::ConnectTimedOut : TCallResult::TimedOut;
    // A local close during the wait ends the call as if there were no session.
    if (ClosingLocally()) return TCallResult::NoSession;
  }
}

void TwpkIOHandlerSSLOpenSSL::RaiseSSLError(int aKind, const std::string& aText, int aError,
                                            int aResult, int aErrno) {
  std::string lDetail = FirstQueuedError();
  // Without a queued library error the SSL error code itself is the detail.
  if (lDetail.empty()) {
    if (aError == SSL_ERROR_SYSCALL) {
      // A -1 result with errno set is a socket error and is raised as one, not as a TLS error.
      if (aResult == -1 && aErrno != 0) wpkRaiseSocketErrno(aErrno);
      lDetail = "EOF was observed that violates the protocol";
    } else {
      lDetail = SSLErrorCodeText(aError);
    }
  }
  // Why a certificate was refused, when it was.
  {
    std::lock_guard<TwpkCriticalSection> lGuard(FCS);
    if (FSSL) {
      // Adds the certificate refusal reason, which may come from Verify's
      // X509_STORE_CTX_set_error.
      const long lVerify = SSL_get_verify_result(FSSL);
      if (lVerify != X509_V_OK)
        lDetail += std::string("\r\n") + X509_verify_cert_error_string(lVerify);
    }
  }
  const std::string lMessage = aText + "\r\n" + lDetail;
  // 1 selects a read error and 2 a write error; any other value, such as StartTLS's 0, selects a
  // connect error.
  switch (aKind) {
    case 1: throw EIdOSSLReadError(lMessage);
    case 2: throw EIdOSSLWriteError(lMessage);
    default: throw EIdOSSLConnectError(lMessage);
  }
}

int TwpkIOHandlerSSLOpenSSL::RawRecv(uint8_t* aBuffer, int aLength) {
  // During Open's plain connect, and for a pass-through handler, the socket is read directly.
  if (FPassThrough) return TIdIOHandlerStack::RawRecv(aBuffer, aLength);
  int lResult = 0, lError = 0, lErrno = 0;
  // Waiting for more input is the caller's (WaitReadable); only a write the
  // session needs (a key-update answer) is waited for here.
  const TCallResult lCall =
      CallSSL([aBuffer, aLength](SSL* s) { return SSL_read(s, aBuffer, aLength); },
              SendWaitLimit(), false, lResult, lError, lErrno);
  // Without a session nothing more can come: report the end (the caller
  // tells a local close from the peer's).
  if (lCall == TCallResult::NoSession) return 0;
  // Raised only when the session needed to write and the socket stayed unwritable for the send
  // timeout.
  if (lCall == TCallResult::TimedOut) wpkRaiseSocketError(Id_WSAETIMEDOUT);
  if (lResult > 0) return lResult;
  switch (lError) {
    case SSL_ERROR_WANT_READ:
      // -1 tells the caller that no application data is ready yet, so it waits with WaitReadable
      // and tries again.
      return -1;  // a partial record or only protocol records (tickets)
    case SSL_ERROR_ZERO_RETURN:
      return 0;  // close notification
    case SSL_ERROR_SYSCALL:
      // An empty error queue means the socket itself ended or failed.
      if (ERR_peek_error() == 0) {
        // A zero result or no errno is a plain end of stream; a real errno is raised as a socket
        // error.
        if (lResult == 0 || lErrno == 0) return 0;  // plain end of stream
        FFatal = true;
        wpkRaiseSocketErrno(lErrno);
      }
      break;
    case SSL_ERROR_SSL:
      // The peer closed the TCP connection without a close notification:
      // treated as its close (the protocol above notices a missing close).
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The queued error is dropped so it does not show up in a later call.
        ERR_clear_error();
        FFatal = true;
        return 0;
      }
      break;
    default:
      break;
  }
  // Every remaining case is fatal and throws; RaiseSSLError never returns.
  FFatal = true;
  RaiseSSLError(1, "Error reading with SSL.", lError, lResult, lErrno);
}

int TwpkIOHandlerSSLOpenSSL::RawSend(const uint8_t* aBuffer, int aLength) {
  // Same pass-through rule as RawRecv.
  if (FPassThrough) return TIdIOHandlerStack::RawSend(aBuffer, aLength);
  int lResult = 0, lError = 0, lErrno = 0;
  const TCallResult lCall =
      CallSSL([aBuffer, aLength](SSL* s) { return SSL_write(s, aBuffer, aLength); },
              SendWaitLimit(), true, lResult, lError, lErrno);
  if (lCall == TCallResult::NoSession) return 0;
  if (lCall == TCallResult::TimedOut) wpkRaiseSocketError(Id_WSAETIMEDOUT);
  // With partial writes enabled this may be fewer bytes than aLength, and the caller sends the
  // rest.
  if (lResult > 0) return lResult;
  if (lError == SSL_ERROR_ZERO_RETURN) return 0;
  if (lError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    // The peer's end during a write gives 0, as in RawRecv; only a real errno throws.
    if (lResult == 0 || lErrno == 0) return 0;
    FFatal = true;
    wpkRaiseSocketErrno(lErrno);
  }
  FFatal = true;
  RaiseSSLError(2, "Error writing with SSL.", lError, lResult, lErrno);
}

bool TwpkIOHandlerSSLOpenSSL::RawPending() {
  if (FPassThrough) return TIdIOHandlerStack::RawPending();
  std::lock_guard<TwpkCriticalSection> lGuard(FCS);
  // Counts only bytes already decrypted and buffered in the session, not unread bytes on the
  // socket.
  return FSSL && SSL_pending(FSSL) > 0;
}

bool TwpkIOHandlerSSLOpenSSL::WaitReadable(int32_t aTimeoutMs) {
  if (FPassThrough) return TIdIOHandlerStack::WaitReadable(aTimeoutMs);
  {
    std::lock_guard<TwpkCriticalSection> lGuard(FCS);
    // Without a session the receive reports the end at once.
    if (!FSSL || SSL_pending(FSSL) > 0) return true;
  }
  // Otherwise the base handler waits on the socket, and RawRecv's -1 covers records that yield no
  // data.
  return TIdIOHandlerStack::WaitReadable(aTimeoutMs);
}

int32_t TwpkIOHandlerSSLOpenSSL::SendWaitLimit() const {
  TSocketUse lSocket(*this);
  // -1 when the socket is gone or has no send timeout, and CallSSL passes it on as the poll wait.
  return lSocket ? SocketTimeoutOption(lSocket.Handle(), SO_SNDTIMEO) : -1;
}

void TwpkIOHandlerSSLOpenSSL::BeforeClose() {
  std::lock_guard<TwpkCriticalSection> lGuard(FCS);
  if (!FSSL) return;
  // Orderly end: send the close notification (not waiting for the peer's).
  if (!FFatal && SSL_is_init_finished(FSSL)) {
    ERR_clear_error();
    SSL_shutdown(FSSL);
    // Whatever SSL_shutdown queued, e.g. for a peer that has already gone, is dropped so later
    // calls start clean.
    ERR_clear_error();
  }
  SSL_free(FSSL);
  FSSL = nullptr;
}

void TwpkIOHandlerSSLOpenSSL::Close() {
  // The base Close is expected to call BeforeClose first, while the socket still exists.
  TIdIOHandlerStack::Close();
  ReleaseSession();  // when the socket was already gone, BeforeClose did not run
  // The context goes too, so the next Open builds a new one from the current options.
  ReleaseContext();
}

}  // namespace wpk
