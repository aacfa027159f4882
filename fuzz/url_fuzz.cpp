// libFuzzer target for the URL splitting the client's URL setter uses.
//
// Checks, besides memory errors:
// - the path begins with '/' and holds no '?', '#' or '\';
// - the host holds no '/', '?', '#' or '@', the query no '#';
// - the pieces joined again into a URL split into the same pieces (when
//   the join is unambiguous: no brackets left in host or port, no "://"
//   in a URL without protocol).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/helpers.h"

namespace {

struct TParts {
  std::string Protocol, Host, Port, Path, Query;
  bool operator==(const TParts&) const = default;
  std::string Text() const {
    return "protocol[" + Protocol + "] host[" + Host + "] port[" + Port + "] path[" + Path +
           "] query[" + Query + "]";
  }
};

TParts Split(const std::string& aURL) {
  TParts p;
  wpk::wpkSplitURL(aURL, p.Protocol, p.Host, p.Port, p.Path, p.Query);
  return p;
}

[[noreturn]] void Fail(const char* aWhat, const std::string& aURL, const TParts& aParts) {
  std::fprintf(stderr, "url_fuzz: %s\nurl[%s]\n%s\n", aWhat, aURL.c_str(), aParts.Text().c_str());
  std::abort();
}

std::string Join(const TParts& aParts) {
  std::string url;
  if (!aParts.Protocol.empty()) url += aParts.Protocol + "://";
  url += aParts.Host.find(':') != std::string::npos ? "[" + aParts.Host + "]" : aParts.Host;
  if (!aParts.Port.empty()) url += ":" + aParts.Port;
  url += aParts.Path;
  if (!aParts.Query.empty()) url += "?" + aParts.Query;
  return url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string url(reinterpret_cast<const char*>(aData), aSize);
  const TParts parts = Split(url);

  if (parts.Path.empty() || parts.Path[0] != '/') Fail("path does not begin with '/'", url, parts);
  if (parts.Path.find_first_of("?#\\") != std::string::npos)
    Fail("path holds '?', '#' or '\\'", url, parts);
  if (parts.Host.find_first_of("/?#@") != std::string::npos)
    Fail("host holds '/', '?', '#' or '@'", url, parts);
  if (parts.Query.find('#') != std::string::npos) Fail("query holds '#'", url, parts);

  // A URL joined from the pieces splits into the same pieces.
  const std::string joined = Join(parts);
  const size_t scheme = joined.find("://");
  if (parts.Protocol.empty() && scheme != std::string::npos && scheme < joined.find_first_of("?#"))
    return 0;
  if ((parts.Host + parts.Port).find_first_of("[]") != std::string::npos) return 0;
  const TParts again = Split(joined);
  if (!(again == parts)) Fail("joined pieces split differently", joined, again);
  return 0;
}
