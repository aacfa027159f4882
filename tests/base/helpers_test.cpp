#include "base/helpers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <set>

namespace wpk {
namespace {

TBytes B(std::initializer_list<int> aValues) {
  TBytes result;
  for (int v : aValues) result.push_back(static_cast<uint8_t>(v));
  return result;
}

// ---- Base64 ----

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(wpkEncodeBase64(plain), encoded) << plain;
    EXPECT_EQ(wpkEncodeBase64(plain, true), encoded) << plain;
    EXPECT_EQ(wpkDecodeBase64(encoded), plain) << encoded;
  }
}

TEST(Base64, AllByteValuesRoundTripAndUseStandardAlphabet) {
  TBytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  const std::string text = wpkEncodeBase64Bytes(all);
  EXPECT_EQ(text.size(), 344u);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(wpkDecodeBase64Bytes(text), all);
  EXPECT_EQ(wpkEncodeBase64Bytes(B({0xFB, 0xFF, 0xBF})), "+/+/");
}

TEST(Base64, SingleByteVersusUTF8Encoding) {
  // U+00E9 is one byte (E9) in single-byte mode and C3 A9 in UTF-8 mode.
  EXPECT_EQ(wpkEncodeBase64("\xC3\xA9", false), wpkEncodeBase64Bytes(B({0xE9})));
  EXPECT_EQ(wpkEncodeBase64("\xC3\xA9", true), wpkEncodeBase64Bytes(B({0xC3, 0xA9})));
  // Beyond U+00FF there is no single byte: '?'.
  EXPECT_EQ(wpkEncodeBase64("\xE2\x82\xAC", false), wpkEncodeBase64("?"));
  // Basic authorization style text.
  EXPECT_EQ(wpkEncodeBase64("user:pass"), "dXNlcjpwYXNz");
}

TEST(Base64, UrlVariant) {
  EXPECT_EQ(wpkEncodeBase64URL(B({0xFB, 0xFF, 0xBF})), "-_-_");
  EXPECT_EQ(wpkEncodeBase64URL(B({'f'})), "Zg");
  EXPECT_EQ(wpkEncodeBase64URL(B({'f', 'o'})), "Zm8");
  EXPECT_EQ(wpkDecodeBase64URL("-_-_"), B({0xFB, 0xFF, 0xBF}));
  EXPECT_EQ(wpkDecodeBase64URL("Zm8"), B({'f', 'o'}));
}

TEST(Base64, DecodingToleratesLineBreaksAndMissingPadding) {
  EXPECT_EQ(wpkDecodeBase64("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(wpkDecodeBase64("Zm9vYg"), "foob");
}

TEST(Base64, InvalidInputRaisesConvertError) {
  for (const char* bad : {"Zm9v!", "Z", "Zm9vY", "Zg==Zg==", "-_-_"}) {
    EXPECT_THROW(wpkDecodeBase64Bytes(bad), EwpkConvertError) << bad;
    EXPECT_THROW(wpkDecodeBase64(bad), EwpkConvertError) << bad;
  }
}

TEST(Base64, StreamToBase64EncodesWholeStreamFromStart) {
  TwpkStringStream stream("foobar");
  stream.SetPosition(4);
  EXPECT_EQ(wpkStreamToBase64(stream), "Zm9vYmFy");
  EXPECT_EQ(stream.Position(), 6);
}

// ---- Hexadecimal ----

TEST(Hex, BytesToHexIsUpperCaseWithoutSeparators) {
  EXPECT_EQ(wpkBytesToHex(B({0x00, 0x0A, 0xAB, 0xFF})), "000AABFF");
  EXPECT_EQ(wpkBytesToHex(TBytes{}), "");
}

TEST(Hex, HexToBytesReadsPairsAndIgnoresOddTail) {
  const std::pair<const char*, TBytes> cases[] = {
      {"", {}}, {"0", {}}, {"0A1", B({0x0A})}, {"ff00Ab", B({0xFF, 0x00, 0xAB})}};
  for (const auto& [hex, bytes] : cases) EXPECT_EQ(wpkHexToBytes(hex), bytes) << hex;
}

TEST(Hex, InvalidPairRaisesConvertError) {
  for (const char* bad : {"0G", "zz", "00 1", "0x"})
    EXPECT_THROW(wpkHexToBytes(bad), EwpkConvertError) << bad;
  EXPECT_THROW(wpkHexToBase64("4X"), EwpkConvertError);
}

TEST(Hex, HexToStringAndHexToBase64) {
  EXPECT_EQ(wpkHexToString("414243"), "ABC");
  EXPECT_EQ(wpkHexToString("E9"), "\xC3\xA9");  // one character U+00E9
  EXPECT_EQ(wpkEncodeBase64(wpkHexToString("00E9FF"), false), wpkHexToBase64("00E9FF"));
  EXPECT_EQ(wpkHexToBase64("666F6F626172"), "Zm9vYmFy");
}

// ---- UTF-8 ----

TEST(UTF8, ConversionsAndValidation) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_TRUE(wpkIsValidUTF8(text));
  EXPECT_EQ(wpkUTF8StringToBytes(text).size(), text.size());
  EXPECT_EQ(wpkBytesToUTF8String(wpkUTF8StringToBytes(text)), text);
  EXPECT_EQ(wpkUTF8ToUTF16(text), (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(wpkUTF16ToUTF8(wpkUTF8ToUTF16(text)), text);
  EXPECT_EQ(wpkUTF16ToUTF8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(wpkUTF8ToLatin1("a\xC3\xA9\xE2\x82\xAC"), "a\xE9?");
  EXPECT_EQ(wpkLatin1ToUTF8("a\xE9"), "a\xC3\xA9");
}

TEST(UTF8, InvalidSequencesAreRejectedAndReplaced) {
  const char* invalid[] = {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82",
                           "\xFF"};
  for (const char* s : invalid) {
    EXPECT_FALSE(wpkIsValidUTF8(s)) << wpkBytesToHex(s, strlen(s));
    const std::string fixed = wpkBytesToUTF8String(s, strlen(s));
    EXPECT_TRUE(wpkIsValidUTF8(fixed));
    EXPECT_NE(fixed.find("\xEF\xBF\xBD"), std::string::npos);
  }
}

TEST(UTF8, StreamToUTF8StringKeepsPosition) {
  TwpkStringStream stream("h\xC3\xA9llo");
  stream.SetPosition(2);
  EXPECT_EQ(wpkStreamToUTF8String(stream), "h\xC3\xA9llo");
  EXPECT_EQ(stream.Position(), 2);
}

// ---- Bytes and streams ----

TEST(Bytes, AppendBytes) {
  TBytes target = B({1, 2});
  wpkAppendBytes(TBytes{}, target);
  EXPECT_EQ(target, B({1, 2}));
  wpkAppendBytes(B({3, 4}), target);
  EXPECT_EQ(target, B({1, 2, 3, 4}));
  wpkAppendBytes(target, target);
  EXPECT_EQ(target, B({1, 2, 3, 4, 1, 2, 3, 4}));
}

TEST(Bytes, KeepStreamTail) {
  TwpkMemoryStream stream;
  const std::string content = "0123456789";
  stream.Write(content.data(), 10);
  wpkKeepStreamTail(stream, 4);
  EXPECT_EQ(stream.Size(), 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), 4), "6789");
  EXPECT_EQ(stream.Position(), 4);

  wpkKeepStreamTail(stream, 10);  // not larger: unchanged
  EXPECT_EQ(stream.Size(), 4);
  wpkKeepStreamTail(stream, 0);
  EXPECT_EQ(stream.Size(), 0);
}

// ---- Text ----

TEST(Text, ContainsTextIgnoresCase) {
  EXPECT_TRUE(wpkContainsText("Upgrade: WebSocket", "websocket"));
  EXPECT_TRUE(wpkContainsText("Connection: keep-alive, Upgrade", "UPGRADE"));
  EXPECT_TRUE(wpkContainsText("caf\xC3\xA9", "CAF\xC3\x89"));  // é vs É
  EXPECT_TRUE(wpkContainsText("abc", ""));
  EXPECT_FALSE(wpkContainsText("abc", "abd"));
  EXPECT_FALSE(wpkContainsText("", "a"));
}

TEST(Text, CaseMappingAndSameText) {
  EXPECT_EQ(wpkUpperCase("abc\xC3\xA9\xD0\xB4"), "ABC\xC3\x89\xD0\x94");  // é д
  EXPECT_EQ(wpkLowerCase("ABC\xC3\x89\xD0\x94"), "abc\xC3\xA9\xD0\xB4");
  EXPECT_TRUE(wpkSameText("Content-Type", "content-type"));
  EXPECT_FALSE(wpkSameText("Content-Type", "content-typ"));
}

TEST(Text, MatchesMask) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"index.html", "*.html", true},   {"INDEX.HTML", "*.html", true},
      {"index.htm", "*.html", false},   {"a.b.c", "a*c", true},
      {"abc", "a?c", true},             {"ac", "a?c", false},
      {"file1.txt", "file[0-9].txt", true}, {"fileA.txt", "file[0-9].txt", false},
      {"fileA.txt", "file[!0-9].txt", true}, {"", "*", true},
      {"", "?", false},                 {"abc", "abc*", true},
      {"aXbXc", "*b*c", true},          {"abcd", "*b*c", false}};
  for (const auto& [text, mask, expected] : cases)
    EXPECT_EQ(wpkMatchesMask(text, mask), expected) << text << " ~ " << mask;
}

TEST(Text, ReplaceAllIsCaseSensitive) {
  EXPECT_EQ(wpkReplaceAll("a-b-c", "-", "--"), "a--b--c");
  EXPECT_EQ(wpkReplaceAll("aAa", "a", "x"), "xAx");
  EXPECT_EQ(wpkReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(wpkReplaceAll("abc", "", "x"), "abc");
}

// ---- JSON strings ----

TEST(JSONUnescape, DecodesEveryEscape) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain text", "plain text"},
      {"a\\\"b", "a\"b"},
      {"a\\\\b", "a\\b"},
      {"a\\/b", "a/b"},
      {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
      {"\\N\\R\\T", "\n\r\t"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\u00E9t\\u00c9", "\xC3\xA9t\xC3\x89"},
      {"\\u20AC", "\xE2\x82\xAC"},
      {"\\u0041BC", "ABC"},
      {"\\ud83d\\ude00!", "\xF0\x9F\x98\x80!"},                  // surrogate pair
      {"\\uD83D", "\xEF\xBF\xBD"},                               // lone high
      {"\\uDE00x", "\xEF\xBF\xBDx"},                             // lone low
      {"\\uD83D\\u0041", "\xEF\xBF\xBD" "A"},                    // high + non-low
      {"\xC3\xA9\\n", "\xC3\xA9\n"},                             // UTF-8 kept as is
      {"", ""}};
  for (const auto& [escaped, plain] : cases) EXPECT_EQ(wpkJSONUnescape(escaped), plain) << escaped;
}

TEST(JSONUnescape, ErrorsNameTheBackslashPosition) {
  const std::pair<const char*, const char*> cases[] = {
      {"\\", "Unexpected end of string"},
      {"abc\\", "Unexpected end of string"},
      {"\\x", "Invalid code at position 1"},
      {"ab\\U0041", "Invalid code at position 3"},
      {"abcd\\u12", "Invalid code at position 5"},
      {"\\u12G4", "Invalid code at position 1"},
      {"\\n\\q", "Invalid code at position 3"},
      {"\\u00e9\\a", "Invalid code at position 7"},
      {"\xC3\xA9\\a", "Invalid code at position 2"},          // é is one UTF-16 unit
      {"\xF0\x9F\x98\x80\\a", "Invalid code at position 3"},  // 😀 is two
      {"\\uD83D\\u12", "Invalid code at position 7"}};
  for (const auto& [escaped, message] : cases) {
    try {
      wpkJSONUnescape(escaped);
      ADD_FAILURE() << "no exception for " << escaped;
    } catch (const EwpkJSONUnescapeError& e) {
      EXPECT_STREQ(e.what(), message) << escaped;
    }
  }
  EXPECT_THROW(wpkJSONUnescape("\\"), EwpkException);
}

TEST(JSONEscape, EscapesControlsAndNonAscii) {
  const std::pair<const char*, const char*> cases[] = {
      {"\xC3\xA9/", "\\u00E9\\/"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x01\x1F\x7F", "\\u0001\\u001F\\u007F"},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
      {"plain ~", "plain ~"}};
  for (const auto& [plain, escaped] : cases) {
    EXPECT_EQ(wpkJSONEscape(plain), escaped) << escaped;
    EXPECT_EQ(wpkJSONUnescape(escaped), plain) << escaped;
  }
}

// ---- Digests ----

TEST(Digest, Sha1Rfc3174Vectors) {
  std::string million(1000000, 'a');
  const std::pair<std::string, const char*> cases[] = {
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {million, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"}};
  for (const auto& [input, digest] : cases) {
    EXPECT_EQ(wpkSHA1Hex(input), digest);
    EXPECT_EQ(wpkBytesToHex(wpkSHA1(TBytes(input.begin(), input.end()))), digest);
  }
}

// Every length around the padding's edges (55/56 and 63/64 bytes in the last
// block) and across several blocks, against the crypto library's digest.
TEST(Digest, Sha1MatchesTheCryptoLibraryAtEveryLength) {
  std::string input;
  for (size_t length = 0; length <= 300; ++length) {
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), expected, &size, EVP_sha1(), nullptr), 1);
    ASSERT_EQ(wpkSHA1(input), TBytes(expected, expected + size)) << "length " << length;
    input.push_back(static_cast<char>(length * 37 + 11));
  }
}

TEST(Digest, WebSocketAcceptKeyExample) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string hex = wpkSHA1Hex(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  EXPECT_EQ(wpkHexToBase64(hex), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(wpkEncodeBase64Bytes(wpkSHA1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Digest, Sha2AndMd5) {
  const TBytes abc = B({'a', 'b', 'c'});
  EXPECT_EQ(wpkBytesToHex(wpkSHA256(abc)),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(wpkSHA384(abc).size(), 48u);
  EXPECT_EQ(wpkBytesToHex(wpkSHA384(abc)).substr(0, 16), "CB00753F45A35E8B");
  EXPECT_EQ(wpkSHA512(abc).size(), 64u);
  EXPECT_EQ(wpkBytesToHex(wpkSHA512(abc)).substr(0, 16), "DDAF35A193617ABA");
  EXPECT_EQ(wpkMD5Hex("616263"), "900150983CD24FB0D6963F7D28E17F72");
}

// ---- Identifiers, time, files ----

TEST(Guid, ThirtyTwoUpperHexDigitsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string guid = wpkNewGuid();
    ASSERT_EQ(guid.size(), 32u) << guid;
    EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Ticks, DiffIsWrapSafe) {
  EXPECT_EQ(wpkGetTickDiff(4294967000u, 200u), 496u);
  EXPECT_EQ(wpkGetTickDiff(100u, 350u), 250u);
  EXPECT_EQ(wpkGetTickDiff(7u, 7u), 0u);
}

TEST(Ticks, CountAdvancesMonotonically) {
  const uint32_t start = wpkGetTickCount();
  usleep(20 * 1000);
  const uint32_t elapsed = wpkGetTickDiff(start, wpkGetTickCount());
  EXPECT_GE(elapsed, 15u);
  EXPECT_LT(elapsed, 10000u);
}

TEST(Time, UnixSecondsText) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000042));
  EXPECT_EQ(wpkDateTimeToUnix(t), "1700000000");
  EXPECT_EQ(wpkDateTimeToUnix(t, true), "1700000000042");
}

TEST(Files, ApplicationPathIsFolderOfTheExecutable) {
  const std::string path = wpkGetApplicationPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(path.back(), '/');
  EXPECT_EQ(access((path + "base_helpers_test").c_str(), X_OK), 0) << path;
}

// ---- URLs ----

struct UrlCase {
  const char* url;
  const char* protocol;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
};

TEST(SplitURL, Table) {
  const UrlCase cases[] = {
      {"wss://api.example.com/v1/realtime?intent=transcription", "wss", "api.example.com", "",
       "/v1/realtime", "intent=transcription"},
      {"wss://res.example.com/openai/realtime?api-version=2025-04-01&deployment=d1", "wss",
       "res.example.com", "", "/openai/realtime", "api-version=2025-04-01&deployment=d1"},
      {"ws://localhost:8080/chat", "ws", "localhost", "8080", "/chat", ""},
      {"ws://[::1]:8080/x/y.html", "ws", "::1", "8080", "/x/y.html", ""},
      {"wss://[2001:db8::1]/", "wss", "2001:db8::1", "", "/", ""},
      {"http://user:secret@host.example:81/p?q=1", "http", "host.example", "81", "/p", "q=1"},
      {"http://a@b@host/p", "http", "host", "", "/p", ""},
      {"https://host/path?x=1#frag", "https", "host", "", "/path", "x=1"},
      {"https://host/path#frag?notquery", "https", "host", "", "/path", ""},
      {"http://host\\dir\\file.txt?a=\\b", "http", "host", "", "/dir/file.txt", "a=\\b"},
      {"ws://host", "ws", "host", "", "/", ""},
      {"ws://host:9000", "ws", "host", "9000", "/", ""},
      {"ws://host?x=y", "ws", "host", "", "/", "x=y"},
      {"host.example/p", "", "host.example", "", "/p", ""}};
  for (const UrlCase& c : cases) {
    std::string protocol = "junk", host = "junk", port = "junk", path = "junk", query = "junk";
    wpkSplitURL(c.url, protocol, host, port, path, query);
    EXPECT_EQ(protocol, c.protocol) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(query, c.query) << c.url;
  }
}

}  // namespace
}  // namespace wpk
