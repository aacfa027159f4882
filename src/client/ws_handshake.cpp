/*
 * Builds the client's WebSocket opening request and checks the server's answer to it.
 * wpkBuildHandshakeRequest fills a line list, and wpkHandshakeRequestText turns it into the bytes
 * that go out. TwpkWSHandShakeClient parses the answer's lines in its constructor, and Check then
 * either yields a redirect target or validates the accept key and sub-protocol. A second group
 * reads a refused answer: its status code, Content-Length, chunked body, and a service message
 * taken from a JSON body by a small strict parser.
 */
#include "client/ws_handshake.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "base/helpers.h"
#include "client/ws_client_auth.h"
#include "client/ws_client_options.h"
#include "websocket/ws_exception.h"
#include "websocket/ws_extensions.h"

namespace wpk {

namespace {

// Messages raised while parsing the answer; ParseStatus rewraps the status one with the offending
// status line appended.
const char* const kStatusError = "Error Decoding Header: Switching Protocols";
const char* const kUpgradeError = "Error Decoding Header: Upgrade";

// Returns the text after a fixed-length header prefix, whose length is the character count of the
// matched mask text, e.g. 10 for "Location: "; a line no longer than the prefix gives empty.
std::string After(const std::string& aLine, size_t aPrefixLength) {
  return aLine.size() > aPrefixLength ? aLine.substr(aPrefixLength) : std::string();
}

// Strips only blanks and tabs; text made only of them gives empty.
std::string Trim(const std::string& S) {
  const size_t first = S.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = S.find_last_not_of(" \t");
  return S.substr(first, last - first + 1);
}

// An IPv6 literal needs brackets in a Host header.
std::string HostText(const std::string& aHost) {
  // A name with a colon that already starts with '[' is left as is, so a bracketed literal is not
  // wrapped twice.
  if (aHost.find(':') != std::string::npos && (aHost.empty() || aHost[0] != '['))
    return "[" + aHost + "]";
  return aHost;
}

// The name is the text before the first colon, trimmed and compared with wpkSameText; a line
// without a colon never counts.
bool IsCredentialLine(const std::string& aLine) {
  const size_t colon = aLine.find(':');
  if (colon == std::string::npos) return false;
  const std::string name = Trim(aLine.substr(0, colon));
  return wpkSameText(name, "Authorization") || wpkSameText(name, "Cookie");
}

}  // namespace

// The key with the GUID appended is hashed to a hex SHA-1 digest, which the helper turns into
// Base64; Check compares this exactly with the server's Sec-WebSocket-Accept value.
std::string wpkGetWSAcceptKey(const std::string& aKey) {
  return wpkHexToBase64(wpkSHA1Hex(aKey + kwsAcceptGUID));
}

void wpkBuildHandshakeRequest(const TwpkWSHandshakeRequest& aRequest, TwpkStringList& aLines) {
  aLines.Clear();
  std::string path = aRequest.Parameters;
  // Empty Parameters give "/", and "chat?x=1" gives "/chat?x=1".
  if (path.empty() || path[0] != '/') path = "/" + path;
  aLines.Add("GET " + path + " HTTP/1.1");
  // The port is left out only for 80 and 443, whatever the scheme; host "::1" on port 8080 gives
  // "Host: [::1]:8080".
  if (aRequest.Port == 80 || aRequest.Port == 443)
    aLines.Add("Host: " + HostText(aRequest.Host));
  else
    aLines.Add("Host: " + HostText(aRequest.Host) + ":" + std::to_string(aRequest.Port));
  aLines.Add("Upgrade: websocket");
  aLines.Add("Connection: Upgrade");
  aLines.Add("Sec-WebSocket-Key: " + aRequest.Key);
  // The fallback is the bare host name, with no scheme or port.
  aLines.Add("Origin: " + (aRequest.Origin.empty() ? aRequest.Host : aRequest.Origin));
  if (!aRequest.Protocol.empty()) aLines.Add("Sec-WebSocket-Protocol: " + aRequest.Protocol);
  // Only an options object that is present and enabled adds lines; Basic and Token each add their
  // own Authorization line, so both can appear.
  if (const auto* auth = aRequest.Authentication; auth && auth->Enabled()) {
    wpkCheckAuthenticationHeaders(*auth);  // nothing that could split the request
    // The Basic value is the Base64 of "user:password".
    if (auth->Basic().Enabled())
      aLines.Add("Authorization: Basic " +
                 wpkEncodeBase64(auth->User() + ":" + auth->Password(), false));
    if (auth->Token().Enabled())
      aLines.Add("Authorization: " + auth->Token().AuthName() + " " + auth->Token().AuthToken());
  }
  // Extension offers come after the credentials and before the version line, which stays last.
  if (aRequest.Extensions) aRequest.Extensions->WriteHeader(aLines);
  aLines.Add("Sec-WebSocket-Version: 13");
}

std::string wpkHandshakeRequestText(const TwpkStringList& aLines) {
  std::string text;
  auto append = [&text](const std::string& aLine) {
    // One '?' per character outside ASCII: skip UTF-8 continuation bytes.
    for (size_t i = 0; i < aLine.size(); ++i) {
      const auto c = static_cast<unsigned char>(aLine[i]);
      if (c < 0x80) {
        text += static_cast<char>(c);
      } else if ((c & 0xC0) != 0x80) {
        text += '?';
      } else if (i == 0 || (static_cast<unsigned char>(aLine[i - 1]) < 0x80)) {
        text += '?';  // a stray continuation byte
      }
    }
    text += "\r\n";
  };
  for (const auto& line : aLines.Items()) append(line);
  // The empty line ends the header block; an empty list gives just "\r\n".
  text += "\r\n";
  return text;
}

int wpkRemoveCredentialHeaders(TwpkStringList& aLines) {
  int removed = 0;
  // Walking backwards lets Delete(i) shift only entries already checked.
  for (int i = aLines.Count() - 1; i >= 0; --i) {
    const std::string& entry = aLines.Strings(i);
    bool credential = false;
    size_t start = 0;
    // An entry may hold several lines joined by CR or LF; each piece is checked, and "<=" makes
    // sure an empty entry or a trailing empty piece is still tested (empty pieces never match).
    while (!credential && start <= entry.size()) {
      const size_t end = entry.find_first_of("\r\n", start);
      credential = IsCredentialLine(
          entry.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (credential) {
      aLines.Delete(i);
      ++removed;
    }
  }
  return removed;
}

bool wpkLeavesOrigin(const std::string& aOriginHost, int32_t aOriginPort, bool aOriginTLS,
                     const std::string& aHost, int32_t aPort, bool aTLS) {
  // Same host and port with a plain origin and a TLS target gives false, since only dropping TLS
  // counts; a TLS origin with a plain target gives true.
  return !wpkSameText(aOriginHost, aHost) || aOriginPort != aPort || (aOriginTLS && !aTLS);
}

// ---- TwpkWSHandShakeClient ----

TwpkWSHandShakeClient::TwpkWSHandShakeClient(const TwpkStringList& aHeaders) {
  // Once a 3xx status sets FRedirect, only Location lines are looked at, and the first one ends
  // the parse, so headers after it are never read.
  for (const auto& line : aHeaders.Items()) {
    if (wpkMatchesMask(line, "HTTP/*")) {
      ParseStatus(line);
    } else if (FRedirect) {
      if (wpkMatchesMask(line, "Location: *")) {
        FLocation = After(line, 10);
        break;
      }
    } else if (wpkMatchesMask(line, "Upgrade: *")) {
      // The whole line must match the mask, so the value must end in " websocket" after the name.
      if (!wpkMatchesMask(line, "* websocket")) throw TwpkWSException(kUpgradeError);
    } else if (wpkMatchesMask(line, "Connection: *")) {
      // Upgrade may appear anywhere in the value, so "keep-alive, Upgrade" passes.
      if (!wpkMatchesMask(line, "*Upgrade*")) throw TwpkWSException(kUpgradeError);
    } else if (wpkMatchesMask(line, "Sec-WebSocket-Accept: *")) {
      // 22 is the length of "Sec-WebSocket-Accept: ".
      FAccept = After(line, 22);
    } else if (wpkMatchesMask(line, "Sec-WebSocket-Protocol: *")) {
      // 24 is the length of "Sec-WebSocket-Protocol: "; a later protocol line replaces an earlier
      // one.
      FProtocols = After(line, 24);
    } else if (wpkMatchesMask(line, "Sec-WebSocket-Extensions:*")) {
      // Several lines form one list.
      if (!FExtensions.empty()) FExtensions += ", ";
      // This mask has no blank after the colon, so the value is taken after the first colon and
      // trimmed; lines "a" and "b; x" give "a, b; x".
      FExtensions += Trim(line.substr(line.find(':') + 1));
    }
  }
}

// Skips the 9 characters of "HTTP/1.1 "; a status starting "30" is a redirect, otherwise "101"
// must appear somewhere in the rest. Each status line resets FRedirect, so the last one decides.
void TwpkWSHandShakeClient::ParseStatus(const std::string& aLine) {
  try {
    const std::string status = After(aLine, 9);
    FRedirect = false;
    if (status.compare(0, 2, "30") == 0)
      FRedirect = true;
    else if (!wpkMatchesMask(status, "*101*"))
      throw TwpkWSException(kStatusError);
  } catch (const std::exception& E) {
    // Any failure, including the TwpkWSException just raised, is rethrown as EwpkException with
    // the status line in brackets.
    throw EwpkException(std::string(E.what()) + " [" + aLine + "]");
  }
}

std::string TwpkWSHandShakeClient::Check(const std::string& aKey, const std::string& aOffered,
                                         bool aCanRedirect) const {
  // A 3xx without a Location header is not handled here: it reaches the accept-key test and fails
  // it, because FAccept stayed empty.
  if (FRedirect && !FLocation.empty()) {
    if (aCanRedirect) return FLocation;
    throw TwpkWSException("Redirect to: " + FLocation);
  }
  if (wpkGetWSAcceptKey(aKey) != FAccept)
    throw TwpkWSException("Handshake Error: Invalid Accept Key");
  // The protocol check runs only after the key has matched.
  wpkCheckWSProtocol(aOffered, FProtocols);
  return std::string();
}

void wpkCheckWSProtocol(const std::string& aOffered, const std::string& aChosen) {
  // Nothing offered and nothing chosen passes. Otherwise the chosen name must equal one of the
  // parsed offered names, ignoring case, so a server naming a protocol fails when nothing was
  // offered.
  if (aOffered.empty() && aChosen.empty()) return;
  TwpkDelimitedStringList offered;
  offered.SetDelimitedText(aOffered);
  for (const auto& name : offered.Items())
    if (wpkSameText(name, aChosen)) return;
  throw TwpkWSException("Protocol not supported " + aChosen + ".");
}

}  // namespace wpk

// ---- A refused handshake ----

namespace wpk {

namespace {

// The value of the first header line named aName (ignoring case), trimmed;
// aFound tells whether there was one.
std::string HeaderValue(const TwpkStringList& aHeaders, const char* aName, bool& aFound) {
  // Lines without a colon are skipped and the first matching name wins; later lines with the same
  // name are ignored.
  aFound = false;
  for (const auto& line : aHeaders.Items()) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!wpkSameText(Trim(line.substr(0, colon)), aName)) continue;
    aFound = true;
    return Trim(line.substr(colon + 1));
  }
  return std::string();
}

// A strict JSON reader, just enough to find an error message: values are
// kept as a small tree; anything malformed fails the whole text.
struct TJSONMember;

// (Members holds a type that is complete only after this one: a std::pair
// of TJSONValue here is not accepted by every compiler.)
struct TJSONValue {
  enum TKind { jNull, jBool, jNumber, jString, jArray, jObject } Kind = jNull;
  // Numbers are kept as their source text and never converted; true, false and null keep their
  // spelling.
  std::string Text;  // string value (unescaped), number or literal spelling
  // Members keep document order, and duplicate names are all kept.
  std::vector<TJSONMember> Members;
  std::vector<TJSONValue> Items;

  const TJSONValue* Member(const char* aName) const;
};

struct TJSONMember {
  std::string Name;
  TJSONValue Value;
};

// Returns the first member with exactly this name (case matters); nullptr when there is none,
// which includes any non-object value, since its Members is empty.
const TJSONValue* TJSONValue::Member(const char* aName) const {
  for (const auto& m : Members)
    if (m.Name == aName) return &m.Value;
  return nullptr;
}

// Recursive-descent parser over S with a single position P. Every method advances P and returns
// false at the first mismatch, leaving the value partly filled. S is a reference, so the text must
// outlive the parser.
class TJSONText {
public:
  explicit TJSONText(const std::string& aText) : S(aText) {}

  // The whole text must be one value followed only by whitespace; "{} x" fails.
  bool Parse(TJSONValue& aValue) {
    if (S.compare(0, 3, "\xEF\xBB\xBF") == 0) P = 3;  // a byte order mark
    if (!Value(aValue, 0)) return false;
    Blanks();
    return P == S.size();
  }

private:
  // Value refuses anything nested deeper than 64 levels, which bounds the recursion on input like
  // thousands of '['.
  static constexpr int kMaxDepth = 64;

  void Blanks() {
    while (P < S.size() && (S[P] == ' ' || S[P] == '\t' || S[P] == '\r' || S[P] == '\n')) ++P;
  }
  // Skips whitespace before looking, so callers need not.
  bool Take(char aChar) {
    Blanks();
    if (P < S.size() && S[P] == aChar) {
      ++P;
      return true;
    }
    return false;
  }
  // No whitespace skip and no word-boundary check: "truex" matches "true" and then fails where the
  // x would have to be a comma, a bracket or the end.
  bool Word(const char* aWord) {
    const size_t n = std::char_traits<char>::length(aWord);
    if (S.compare(P, n, aWord) != 0) return false;
    P += n;
    return true;
  }

  // Dispatches on the first non-blank character; anything that is not an object, array, string or
  // literal is tried as a number.
  bool Value(TJSONValue& V, int aDepth) {
    if (aDepth > kMaxDepth) return false;
    Blanks();
    if (P >= S.size()) return false;
    const char c = S[P];
    if (c == '{') return Object(V, aDepth);
    if (c == '[') return Array(V, aDepth);
    if (c == '"') {
      V.Kind = TJSONValue::jString;
      return String(V.Text);
    }
    for (const char* word : {"true", "false", "null"}) {
      if (Word(word)) {
        V.Kind = word[0] == 'n' ? TJSONValue::jNull : TJSONValue::jBool;
        V.Text = word;
        return true;
      }
    }
    return Number(V);
  }

  // Entered with P on '{'. Each member needs a string key, then ':' and a value, then either ','
  // and another member or the closing '}'. A trailing comma fails, because the next character must
  // then be '"'.
  bool Object(TJSONValue& V, int aDepth) {
    V.Kind = TJSONValue::jObject;
    ++P;  // '{'
    if (Take('}')) return true;
    for (;;) {
      Blanks();
      std::string name;
      if (P >= S.size() || S[P] != '"' || !String(name) || !Take(':')) return false;
      TJSONValue member;
      if (!Value(member, aDepth + 1)) return false;
      V.Members.push_back({std::move(name), std::move(member)});
      if (Take(',')) continue;
      return Take('}');
    }
  }

  // Entered with P on '['; same comma rules as objects, so "[1,]" fails inside Value.
  bool Array(TJSONValue& V, int aDepth) {
    V.Kind = TJSONValue::jArray;
    ++P;  // '['
    if (Take(']')) return true;
    for (;;) {
      TJSONValue item;
      if (!Value(item, aDepth + 1)) return false;
      V.Items.push_back(std::move(item));
      if (Take(',')) continue;
      return Take(']');
    }
  }

  // Accepts an optional '-', digits, an optional fraction and an optional exponent; "-", "1.",
  // "1e" and a leading '+' fail.
  bool Number(TJSONValue& V) {
    const size_t start = P;
    auto digits = [this] {
      const size_t from = P;
      while (P < S.size() && S[P] >= '0' && S[P] <= '9') ++P;
      return P > from;
    };
    if (P < S.size() && S[P] == '-') ++P;
    if (!digits()) return false;
    if (P < S.size() && S[P] == '.') {
      ++P;
      if (!digits()) return false;
    }
    if (P < S.size() && (S[P] == 'e' || S[P] == 'E')) {
      ++P;
      if (P < S.size() && (S[P] == '+' || S[P] == '-')) ++P;
      if (!digits()) return false;
    }
    V.Kind = TJSONValue::jNumber;
    V.Text = S.substr(start, P - start);
    return true;
  }

  bool Hex4(unsigned& aValue) {
    // Checking the bounds first keeps every S[P++] inside the text. "00e9" gives 0xE9, and a
    // non-hex digit fails.
    if (P + 4 > S.size()) return false;
    aValue = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = S[P++];
      aValue <<= 4;
      if (c >= '0' && c <= '9') aValue |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') aValue |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') aValue |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Encodes in 1 to 4 bytes by range; 0xE9 gives C3 A9. The four-byte branch is reached only from
  // a combined surrogate pair, since Hex4 yields at most 0xFFFF.
  static void AppendUTF8(std::string& aOut, unsigned aCode) {
    if (aCode < 0x80) {
      aOut += static_cast<char>(aCode);
    } else if (aCode < 0x800) {
      aOut += static_cast<char>(0xC0 | (aCode >> 6));
      aOut += static_cast<char>(0x80 | (aCode & 0x3F));
    } else if (aCode < 0x10000) {
      aOut += static_cast<char>(0xE0 | (aCode >> 12));
      aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
      aOut += static_cast<char>(0x80 | (aCode & 0x3F));
    } else {
      aOut += static_cast<char>(0xF0 | (aCode >> 18));
      aOut += static_cast<char>(0x80 | ((aCode >> 12) & 0x3F));
      aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
      aOut += static_cast<char>(0x80 | (aCode & 0x3F));
    }
  }

  // Entered with P on the opening quote. Raw control bytes below 0x20 fail, other bytes are copied
  // unchecked, and text that ends before the closing quote fails.
  bool String(std::string& aOut) {
    ++P;  // '"'
    while (P < S.size()) {
      const auto c = static_cast<unsigned char>(S[P++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        aOut += static_cast<char>(c);
        continue;
      }
      if (P >= S.size()) return false;
      switch (S[P++]) {
        case '"': aOut += '"'; break;
        case '\\': aOut += '\\'; break;
        case '/': aOut += '/'; break;
        case 'b': aOut += '\b'; break;
        case 'f': aOut += '\f'; break;
        case 'n': aOut += '\n'; break;
        case 'r': aOut += '\r'; break;
        case 't': aOut += '\t'; break;
        case 'u': {
          unsigned code;
          if (!Hex4(code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (S.compare(P, 2, "\\u") == 0) {
              P += 2;
              if (!Hex4(low)) return false;
            }
            code = (low >= 0xDC00 && low <= 0xDFFF)
                       ? 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00)
                       : 0xFFFD;
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            // A low surrogate on its own also becomes U+FFFD.
            code = 0xFFFD;
          }
          AppendUTF8(aOut, code);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  const std::string& S;
  size_t P = 0;
};

// One line of readable text: control characters become blanks, blanks at
// both ends go, at most 1024 bytes (not cutting a UTF-8 sequence).
std::string CleanMessage(const std::string& aText) {
  std::string out;
  out.reserve(aText.size());
  for (const char ch : aText) {
    const auto c = static_cast<unsigned char>(ch);
    out += (c < 0x20 || c == 0x7F) ? ' ' : ch;
  }
  out = Trim(out);
  constexpr size_t kMax = 1024;
  if (out.size() > kMax) {
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out = Trim(out);
  }
  return out;
}

}  // namespace

// Only the first line starting "HTTP/" is read, taking three characters after its first blank;
// "HTTP/1.1 40 x" or a line with no blank gives 0.
int wpkHandshakeStatusCode(const TwpkStringList& aHeaders) {
  for (const auto& line : aHeaders.Items()) {
    if (!wpkMatchesMask(line, "HTTP/*")) continue;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return 0;
    int code = 0, digits = 0;
    for (size_t i = blank + 1; i < line.size() && digits < 3; ++i, ++digits) {
      if (line[i] < '0' || line[i] > '9') return 0;
      code = code * 10 + (line[i] - '0');
    }
    return digits == 3 ? code : 0;
  }
  return 0;
}

int64_t wpkHandshakeContentLength(const TwpkStringList& aHeaders) {
  bool found;
  const std::string value = HeaderValue(aHeaders, "Content-Length", found);
  // At most 18 digits, so the sum cannot overflow int64; "+5", "1e3" or an empty value gives -1.
  if (!found || value.empty() || value.size() > 18) return -1;
  int64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return -1;
    length = length * 10 + (c - '0');
  }
  return length;
}

bool wpkHandshakeChunked(const TwpkStringList& aHeaders) {
  bool found;
  // The value is lowercased and searched, so "gzip, Chunked" counts.
  const std::string value = wpkLowerCase(HeaderValue(aHeaders, "Transfer-Encoding", found));
  return found && value.find("chunked") != std::string::npos;
}

// Reads chunk after chunk: a hex size line, that many bytes, then CR LF. Any deviation stops and
// returns what was decoded so far; "5\r\nhello\r\n0\r\n\r\n" gives "hello" with aComplete true.
std::string wpkDecodeChunkedBody(const std::string& aBody, bool* aComplete) {
  std::string out;
  if (aComplete) *aComplete = false;
  size_t p = 0;
  for (;;) {
    const size_t end = aBody.find("\r\n", p);
    if (end == std::string::npos) return out;
    // The size in hexadecimal, possibly followed by extensions after ";".
    size_t size = 0;
    size_t i = p;
    // Only the leading hex digits count; anything after them on the size line, such as ";ext", is
    // ignored.
    for (; i < end && std::isxdigit(static_cast<unsigned char>(aBody[i])); ++i) {
      // The test runs before each digit is added, so a size past 16 times the refusal limit stops
      // decoding before the sum can overflow.
      if (size > (kwsMaxRefusalBody << 4)) return out;  // absurd: stop
      const char c = aBody[i];
      size = size * 16 + static_cast<size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (i == p) return out;
    // The zero chunk ends the body; trailers are not examined.
    if (size == 0) {
      if (aComplete) *aComplete = true;
      return out;
    }
    p = end + 2;
    // A truncated chunk keeps the bytes that arrived and reports the body as incomplete.
    if (aBody.size() - p < size) {
      out.append(aBody, p, std::string::npos);
      return out;
    }
    out.append(aBody, p, size);
    p += size;
    if (aBody.compare(p, 2, "\r\n") != 0) return out;
    p += 2;
  }
}

std::string wpkHandshakeErrorMessage(const std::string& aBody) {
  TJSONValue root;
  // The preference order is the string "error", then "error.message", then "message"; an "error"
  // text that cleans to empty falls through to the root "message".
  if (!TJSONText(aBody).Parse(root) || root.Kind != TJSONValue::jObject) return std::string();
  if (const TJSONValue* error = root.Member("error")) {
    if (error->Kind == TJSONValue::jString) {
      const std::string text = CleanMessage(error->Text);
      if (!text.empty()) return text;
    } else if (error->Kind == TJSONValue::jObject) {
      if (const TJSONValue* message = error->Member("message");
          message && message->Kind == TJSONValue::jString) {
        const std::string text = CleanMessage(message->Text);
        if (!text.empty()) return text;
      }
    }
  }
  if (const TJSONValue* message = root.Member("message");
      message && message->Kind == TJSONValue::jString)
    return CleanMessage(message->Text);
  return std::string();
}

}  // namespace wpk
