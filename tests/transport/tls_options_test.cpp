// TLS option classes, the handler's version/verification mapping from them,
// the ALPN wire list and the OpenSSL context set-up (no network).
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <string>

#include "transport/tls_openssl.h"
#include "transport/tls_options.h"

using namespace wpk;

namespace {

// Sets each field that ExpectSameOptions compares, mostly to values other than the defaults tested
// in DefaultsOfANewObject, so a copy that skips or swaps a field fails. Both the OpenSSL and the
// SChannel groups are filled, whichever handler is chosen.
TwpkWSTLS_Options FilledOptions() {
  TwpkWSTLS_Options O;
  O.SetCertFile("client.pem");
  O.SetKeyFile("client.key");
  O.SetPassword("test-pass-123");
  O.SetRootCertFile("roots.pem");
  O.SetVerifyCertificate(true);
  O.SetVerifyDepth(7);
  O.SetVersion(tls1_3);
  O.ALPNProtocols().Add("h2");
  O.ALPNProtocols().Add("http/1.1");
  O.SetIOHandler(iohSChannel);
  auto& S = O.OpenSSL_Options();
  S.SetAPIVersion(oslAPI_3_0);
  S.SetLibPath(oslpCustomPath);
  S.SetLibPathCustom("/opt/ssl");
  S.SetUnixSymLinks(oslsSymLinksLoad);
  S.SetVersionMin(tls1_2);
  S.SetCurveList("X25519:P-256");
  S.SetCipherList("ECDHE+AESGCM");
  S.LegacyProvider().SetEnabled(true);
  S.LegacyProvider().SetLibPath(oslpDefaultFolder);
  S.LegacyProvider().SetLibPathCustom("/opt/legacy");
  auto& C = O.SChannel_Options();
  C.SetCertHash("ABCD");
  C.SetCertStoreName(scsnRoot);
  C.SetCertStorePath(scspStoreLocalMachine);
  C.SetCipherList("AES");
  C.SetUseLegacyCredentials(true);
  return O;
}

// Compares every option through its getters, including both nested groups and the legacy provider.
// EXPECT is used rather than ASSERT, so one run reports all the fields that differ.
void ExpectSameOptions(const TwpkWSTLS_Options& A, const TwpkWSTLS_Options& B) {
  EXPECT_EQ(A.CertFile(), B.CertFile());
  EXPECT_EQ(A.KeyFile(), B.KeyFile());
  EXPECT_EQ(A.Password(), B.Password());
  EXPECT_EQ(A.RootCertFile(), B.RootCertFile());
  EXPECT_EQ(A.VerifyCertificate(), B.VerifyCertificate());
  EXPECT_EQ(A.VerifyDepth(), B.VerifyDepth());
  EXPECT_EQ(A.Version(), B.Version());
  // Whole item lists are compared, so order counts: "h2" must stay ahead of "http/1.1".
  EXPECT_EQ(A.ALPNProtocols().Items(), B.ALPNProtocols().Items());
  EXPECT_EQ(A.IOHandler(), B.IOHandler());
  const auto &SA = A.OpenSSL_Options(), &SB = B.OpenSSL_Options();
  EXPECT_EQ(SA.APIVersion(), SB.APIVersion());
  EXPECT_EQ(SA.LibPath(), SB.LibPath());
  EXPECT_EQ(SA.LibPathCustom(), SB.LibPathCustom());
  EXPECT_EQ(SA.UnixSymLinks(), SB.UnixSymLinks());
  EXPECT_EQ(SA.VersionMin(), SB.VersionMin());
  EXPECT_EQ(SA.CurveList(), SB.CurveList());
  EXPECT_EQ(SA.CipherList(), SB.CipherList());
  EXPECT_EQ(SA.LegacyProvider().Enabled(), SB.LegacyProvider().Enabled());
  EXPECT_EQ(SA.LegacyProvider().LibPath(), SB.LegacyProvider().LibPath());
  EXPECT_EQ(SA.LegacyProvider().LibPathCustom(), SB.LegacyProvider().LibPathCustom());
  const auto &CA = A.SChannel_Options(), &CB = B.SChannel_Options();
  EXPECT_EQ(CA.CertHash(), CB.CertHash());
  EXPECT_EQ(CA.CertStoreName(), CB.CertStoreName());
  EXPECT_EQ(CA.CertStorePath(), CB.CertStorePath());
  EXPECT_EQ(CA.CipherList(), CB.CipherList());
  EXPECT_EQ(CA.UseLegacyCredentials(), CB.UseLegacyCredentials());
}

}  // namespace

// A new object's defaults are listed here; FilledOptions moves most of them, so the copy tests
// below can detect a field that was skipped.
TEST(TLSOptions, DefaultsOfANewObject) {
  const TwpkWSTLS_Options O;
  EXPECT_EQ(O.IOHandler(), iohOpenSSL);
  EXPECT_FALSE(O.VerifyCertificate());
  EXPECT_EQ(O.VerifyDepth(), 0);
  EXPECT_EQ(O.Version(), tlsUndefined);
  EXPECT_TRUE(O.CertFile().empty() && O.KeyFile().empty() && O.Password().empty() &&
              O.RootCertFile().empty());
  EXPECT_EQ(O.ALPNProtocols().Count(), 0);
  EXPECT_EQ(O.OpenSSL_Options().APIVersion(), oslAPI_1_0);
  EXPECT_EQ(O.OpenSSL_Options().LibPath(), oslpNone);
  EXPECT_EQ(O.OpenSSL_Options().UnixSymLinks(), oslsSymLinksDefault);
  EXPECT_EQ(O.OpenSSL_Options().VersionMin(), tlsUndefined);
  EXPECT_FALSE(O.OpenSSL_Options().LegacyProvider().Enabled());
  EXPECT_EQ(O.OpenSSL_Options().LegacyProvider().LibPath(), oslpNone);
  EXPECT_EQ(O.SChannel_Options().CertStoreName(), scsnMY);
  EXPECT_EQ(O.SChannel_Options().CertStorePath(), scspStoreCurrentUser);
  EXPECT_FALSE(O.SChannel_Options().UseLegacyCredentials());
}

TEST(TLSOptions, AssignCopiesEveryFieldByValue) {
  TwpkWSTLS_Options Source = FilledOptions();
  TwpkWSTLS_Options Target;
  // Through the base reference, as a component's setter may hold it.
  static_cast<TwpkSocketTLS_Options_Base&>(Target).Assign(Source);
  // Assign is called through the base type, yet the SChannel and OpenSSL groups of the derived
  // class arrive too, so Assign must act on the real types of both objects.
  ExpectSameOptions(Target, Source);

  // Deep copy: later changes of the source leave the target alone.
  Source.ALPNProtocols().Add("spdy/1");
  Source.OpenSSL_Options().LegacyProvider().SetEnabled(false);
  Source.SChannel_Options().SetCertHash("FFFF");
  // The target still holds the values from FilledOptions (2 ALPN entries, provider enabled, hash
  // "ABCD"), so the nested objects and the list were copied, not shared.
  EXPECT_EQ(Target.ALPNProtocols().Count(), 2);
  EXPECT_TRUE(Target.OpenSSL_Options().LegacyProvider().Enabled());
  EXPECT_EQ(Target.SChannel_Options().CertHash(), "ABCD");

  // A base-level source copies only the base fields.
  TwpkSocketTLS_Options_Base Base;
  Base.SetVerifyDepth(3);
  // The plain base object sets the depth to 3, but the target's ALPN list keeps its 2 entries,
  // because the base type has no list to copy.
  Target.Assign(Base);
  EXPECT_EQ(Target.VerifyDepth(), 3);
  EXPECT_EQ(Target.ALPNProtocols().Count(), 2);
}

// Method and version set track each other: one version gives that method, several versions give
// the flexible sslvSSLv23, and setting sslvSSLv23 gives a set spanning TLS 1.0 to 1.3.
TEST(TLSOptions, SSLOptionsMethodAndVersionSetFollowEachOther) {
  TIdSSLOptions S;
  S.SetMethod(sslvTLSv1_2);
  EXPECT_EQ(S.SSLVersions(), TIdSSLVersions({sslvTLSv1_2}));
  S.SetSSLVersions({sslvTLSv1_1});
  EXPECT_EQ(S.Method(), sslvTLSv1_1);
  S.SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3});
  EXPECT_EQ(S.Method(), sslvSSLv23);
  S.SetMethod(sslvSSLv23);
  // Only the two ends of the range are checked: 1.0 and 1.3.
  EXPECT_TRUE(S.SSLVersions().Contains(sslvTLSv1) && S.SSLVersions().Contains(sslvTLSv1_3));
}

// One row of the table: the options' Version and VersionMin going in, and the handler's Method and
// version set expected to come out.
struct VersionCase {
  TwsTLSVersions Version, VersionMin;
  TIdSSLVersion Method;
  TIdSSLVersions Versions;
};

TEST(TLSOptions, ApplyMapsVersionAndVersionMin) {
  // Rows, in order: nothing set gives the flexible method with all four versions; a Version alone
  // is pinned; a minimum at or below Version gives the flexible method over min..Version
  // inclusive; a minimum above Version is ignored; a minimum alone runs up to 1.3.
  const VersionCase Cases[] = {
      {tlsUndefined, tlsUndefined, sslvSSLv23, {sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3}},
      {tls1_2, tlsUndefined, sslvTLSv1_2, {sslvTLSv1_2}},
      {tls1_3, tls1_2, sslvSSLv23, {sslvTLSv1_2, sslvTLSv1_3}},
      {tls1_2, tls1_0, sslvSSLv23, {sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2}},
      {tls1_2, tls1_3, sslvTLSv1_2, {sslvTLSv1_2}},  // Version below the minimum: Version alone
      {tlsUndefined, tls1_2, sslvSSLv23, {sslvTLSv1_2, sslvTLSv1_3}},  // a floor under 1.3
  };
  for (const auto& C : Cases) {
    TwpkWSTLS_Options O;
    O.SetVersion(C.Version);
    O.OpenSSL_Options().SetVersionMin(C.VersionMin);
    TwpkIOHandlerSSLOpenSSL H;
    H.ApplyTLSOptions(O);
    // The enums print as numbers, so a failing row shows which Version/min pair it came from.
    SCOPED_TRACE("Version " + std::to_string(C.Version) + " min " + std::to_string(C.VersionMin));
    EXPECT_EQ(H.SSLOptions().Method(), C.Method);
    EXPECT_EQ(H.SSLOptions().SSLVersions(), C.Versions);
  }
}

TEST(TLSOptions, ApplyMapsVerificationFilesAndPassword) {
  TwpkWSTLS_Options O = FilledOptions();
  TwpkIOHandlerSSLOpenSSL H;
  EXPECT_TRUE(H.PassThrough());  // a new handler starts in the clear
  H.ApplyTLSOptions(O);
  // Applying options turns pass-through off, so the handler will do TLS instead of sending in the
  // clear.
  EXPECT_FALSE(H.PassThrough());
  EXPECT_EQ(H.APIVersion(), oslAPI_3_0);
  EXPECT_EQ(H.SSLOptions().Mode(), sslmClient);
  // VerifyCertificate true maps to peer verification only.
  EXPECT_EQ(H.SSLOptions().VerifyMode(), TIdSSLVerifyModeSet({sslvrfPeer}));
  EXPECT_EQ(H.SSLOptions().VerifyDepth(), 7);
  EXPECT_EQ(H.SSLOptions().RootCertFile(), "roots.pem");
  EXPECT_EQ(H.SSLOptions().CertFile(), "client.pem");
  EXPECT_EQ(H.SSLOptions().KeyFile(), "client.key");
  EXPECT_EQ(H.SSLOptions().CurveList(), "X25519:P-256");
  EXPECT_EQ(H.SSLOptions().CipherList(), "ECDHE+AESGCM");
  EXPECT_TRUE(H.SSLOptions().LegacyProvider());
  EXPECT_EQ(H.ALPNProtocols().Items(), O.ALPNProtocols().Items());
  // ASSERT stops the test here, so the hook is never called while it is unset.
  ASSERT_TRUE(H.OnGetPassword);
  std::string Password;
  // The hook writes the options' Password into its argument.
  H.OnGetPassword(Password);
  EXPECT_EQ(Password, "test-pass-123");

  O.SetVerifyCertificate(false);
  H.ApplyTLSOptions(O);
  // Reapplying with verification off leaves an empty mode, so Apply overwrites the verify mode
  // rather than adding to it.
  EXPECT_TRUE(H.SSLOptions().VerifyMode().IsEmpty());

  // A negative depth is not copied.
  O.SetVerifyCertificate(true);
  O.SetVerifyDepth(-1);
  H.ApplyTLSOptions(O);
  // The depth of 7 from the first apply is kept.
  EXPECT_EQ(H.SSLOptions().VerifyDepth(), 7);
}

TEST(TLSOptions, ALPNWireList) {
  TwpkStringList L;
  L.Add("h2");
  // Each protocol is written as one length byte followed by its characters: "h2" gives 2, 'h',
  // '2'.
  EXPECT_EQ(wpkALPNWireList(L), (TBytes{0x02, 0x68, 0x32}));
  L.Add("");
  L.Add("http/1.1");
  const TBytes Wire = wpkALPNWireList(L);
  // The empty entry adds nothing. The total is 3 for "h2" plus 1 + 8 for "http/1.1", which is 12.
  ASSERT_EQ(Wire.size(), 3u + 9u);
  EXPECT_EQ(Wire[3], 8);
  EXPECT_EQ(std::string(Wire.begin() + 4, Wire.end()), "http/1.1");
  // An empty list gives no bytes at all, not a lone length byte.
  EXPECT_TRUE(wpkALPNWireList(TwpkStringList()).empty());

  // 256 characters do not fit in a single length byte (at most 255), so building the list throws.
  L.Add(std::string(256, 'x'));
  EXPECT_THROW(wpkALPNWireList(L), EIdOSSLSettingALPNError);
}

// ---- context set-up ----

namespace {

// Protocol limits read back from the built context.
struct ContextVersions {
  long Min, Max;
};

// Builds the context, then reads its limits. OpenSSL reports 0 for a limit that was never set.
ContextVersions VersionsOf(TwpkIOHandlerSSLOpenSSL& H) {
  H.InitContext();
  return {SSL_CTX_get_min_proto_version(H.SSLContext()),
          SSL_CTX_get_max_proto_version(H.SSLContext())};
}

// Returns the set-up exception's text. A failure must also leave no context behind. "(no error)"
// never matches an expected text, so a set-up that wrongly succeeds fails the comparison.
std::string ErrorOf(TwpkIOHandlerSSLOpenSSL& H) {
  try {
    H.InitContext();
  } catch (const EIdOpenSSLError& E) {
    EXPECT_EQ(H.SSLContext(), nullptr) << "a failed set-up keeps no context";
    return E.what();
  }
  return "(no error)";
}

}  // namespace

// With API 1.1 or 3.0 and nothing set, the range is 1.1 to 1.3. With API 1.0 and the flexible
// method, no limits are set. A single Version pins both ends under any API. A minimum with a
// Version bounds the range at both ends.
TEST(TLSContext, ProtocolLimitsFollowOptionsAndApiConventions) {
  struct Case {
    TwsOpenSSLAPI Api;
    TwsTLSVersions Version, VersionMin;
    long Min, Max;
  } const Cases[] = {
      // Newer conventions: TLS 1.1 to 1.3 by default (1.0 not negotiated).
      {oslAPI_3_0, tlsUndefined, tlsUndefined, TLS1_1_VERSION, TLS1_3_VERSION},
      {oslAPI_1_1, tlsUndefined, tlsUndefined, TLS1_1_VERSION, TLS1_3_VERSION},
      {oslAPI_3_0, tls1_3, tls1_2, TLS1_2_VERSION, TLS1_3_VERSION},
      {oslAPI_3_0, tls1_3, tlsUndefined, TLS1_3_VERSION, TLS1_3_VERSION},
      // 1.0 conventions: no limits set for the flexible method ...
      {oslAPI_1_0, tlsUndefined, tlsUndefined, 0, 0},
      // ... and a single version is pinned.
      {oslAPI_1_0, tls1_2, tlsUndefined, TLS1_2_VERSION, TLS1_2_VERSION},
      {oslAPI_1_0, tls1_3, tlsUndefined, TLS1_3_VERSION, TLS1_3_VERSION},
      {oslAPI_3_0, tls1_2, tlsUndefined, TLS1_2_VERSION, TLS1_2_VERSION},
  };
  for (const auto& C : Cases) {
    TwpkWSTLS_Options O;
    O.OpenSSL_Options().SetAPIVersion(C.Api);
    O.SetVersion(C.Version);
    O.OpenSSL_Options().SetVersionMin(C.VersionMin);
    TwpkIOHandlerSSLOpenSSL H;
    // Apply before InitContext: the context is built from the handler's settings, not from the
    // options directly.
    H.ApplyTLSOptions(O);
    SCOPED_TRACE("api " + std::to_string(C.Api) + " version " + std::to_string(C.Version) +
                 " min " + std::to_string(C.VersionMin));
    const ContextVersions V = VersionsOf(H);
    EXPECT_EQ(V.Min, C.Min);
    EXPECT_EQ(V.Max, C.Max);
  }
}

// Besides the min/max limits, the flexible set {1.2, 1.3} switches the lower versions off with the
// per-version NO_ option bits and leaves 1.2 and 1.3 on.
TEST(TLSContext, VersionsOutsideTheSetAreSwitchedOff) {
  TwpkWSTLS_Options O;
  O.SetVersion(tls1_3);
  O.OpenSSL_Options().SetVersionMin(tls1_2);  // flexible method with {1.2, 1.3}
  TwpkIOHandlerSSLOpenSSL H;
  H.ApplyTLSOptions(O);
  H.InitContext();
  const uint64_t Options = SSL_CTX_get_options(H.SSLContext());
  EXPECT_TRUE(Options & SSL_OP_NO_TLSv1);
  EXPECT_TRUE(Options & SSL_OP_NO_TLSv1_1);
  EXPECT_FALSE(Options & SSL_OP_NO_TLSv1_2);
  EXPECT_FALSE(Options & SSL_OP_NO_TLSv1_3);
}

TEST(TLSContext, SetUpErrorsCarryTheirTexts) {
  {
    // Without ApplyTLSOptions the handler has no client mode, and InitContext fails with that
    // text.
    TwpkIOHandlerSSLOpenSSL H;  // never configured: no mode
    EXPECT_EQ(ErrorOf(H), "Mode has not been set.");
  }
  // Name for the trace, the single bad setting to apply, and the fixed text the error must start
  // with.
  struct Case {
    const char* Name;
    void (*Configure)(TwpkWSTLS_Options&);
    const char* Text;
  } const Cases[] = {
      {"root file", [](TwpkWSTLS_Options& O) { O.SetRootCertFile("/nonexistent/roots.pem"); },
       "Could not load root certificate."},
      {"cert file", [](TwpkWSTLS_Options& O) { O.SetCertFile("/nonexistent/client.pem"); },
       "Could not load certificate."},
      {"pkcs12 file", [](TwpkWSTLS_Options& O) { O.SetCertFile("/nonexistent/client.PFX"); },
       "Could not load certificate."},
      {"key file", [](TwpkWSTLS_Options& O) { O.SetKeyFile("/nonexistent/client.key"); },
       "Could not load key, check password."},
      {"cipher list", [](TwpkWSTLS_Options& O) { O.OpenSSL_Options().SetCipherList("NO-SUCH-CIPHER"); },
       "SetCipher failed."},
      {"curve list", [](TwpkWSTLS_Options& O) { O.OpenSSL_Options().SetCurveList("no-such-curve"); },
       "Set Curve List failed."},
      {"alpn", [](TwpkWSTLS_Options& O) { O.ALPNProtocols().Add(std::string(300, 'p')); },
       "Error Updating ALPN Protocols"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TwpkWSTLS_Options O;
    C.Configure(O);
    TwpkIOHandlerSSLOpenSSL H;
    // Apply does not throw for any row, not even the 300-byte ALPN entry. Each failure surfaces
    // only in InitContext.
    H.ApplyTLSOptions(O);
    const std::string Message = ErrorOf(H);
    // The fixed text, then OpenSSL's details after a line break when it queued any.
    EXPECT_EQ(Message.substr(0, std::string(C.Text).size()), C.Text) << Message;
    // When more text follows, it must be separated from the fixed text by CRLF.
    if (Message.size() > std::string(C.Text).size()) {
      EXPECT_EQ(Message.substr(std::string(C.Text).size(), 2), "\r\n") << Message;
    }
  }
  // The cipher-list failure reports what OpenSSL said.
  TwpkWSTLS_Options O;
  O.OpenSSL_Options().SetCipherList("NO-SUCH-CIPHER");
  TwpkIOHandlerSSLOpenSSL H;
  H.ApplyTLSOptions(O);
  // An unknown cipher list makes OpenSSL queue an error, so the message must hold a CRLF followed
  // by an OpenSSL "error:" line.
  EXPECT_NE(ErrorOf(H).find("\r\nerror:"), std::string::npos);
}

TEST(TLSContext, GoodSettingsBuildAContext) {
  TwpkWSTLS_Options O;
  O.OpenSSL_Options().SetCipherList("ECDHE+AESGCM");
  O.OpenSSL_Options().SetCurveList("X25519:P-256");
  O.ALPNProtocols().Add("h2");
  O.SetVerifyCertificate(true);
  TwpkIOHandlerSSLOpenSSL H;
  H.ApplyTLSOptions(O);
  ASSERT_NO_THROW(H.InitContext());
  ASSERT_NE(H.SSLContext(), nullptr);
  // Verification on maps to SSL_VERIFY_PEER alone, with no further verify flags.
  EXPECT_EQ(SSL_CTX_get_verify_mode(H.SSLContext()), SSL_VERIFY_PEER);
  // The options' default depth of 0 reaches the context unchanged.
  EXPECT_EQ(SSL_CTX_get_verify_depth(H.SSLContext()), 0);
}
