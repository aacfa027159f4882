// URL splitting.
#include "base/helpers.h"

namespace wpk {

void wpkSplitURL(const std::string& aURL, std::string& aProtocol, std::string& aHost,
                 std::string& aPort, std::string& aPath, std::string& aQuery) {
  aProtocol.clear();
  aHost.clear();
  aPort.clear();
  aPath.clear();
  aQuery.clear();

  std::string rest = aURL;
  const size_t scheme = rest.find("://");
  const size_t queryOrFragment = rest.find_first_of("?#");
  if (scheme != std::string::npos && scheme < queryOrFragment) {
    aProtocol = rest.substr(0, scheme);
    rest.erase(0, scheme + 3);
  }

  // Query (text after '?', without a '#' part); a fragment is dropped.
  const size_t fragment = rest.find('#');
  const size_t question = rest.find('?');
  if (question != std::string::npos && question < fragment) {
    aQuery = rest.substr(question + 1, fragment == std::string::npos ? std::string::npos
                                                                     : fragment - question - 1);
    rest.erase(question);
  } else if (fragment != std::string::npos) {
    rest.erase(fragment);
  }
  for (char& c : rest)
    if (c == '\\') c = '/';

  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  aPath = slash == std::string::npos ? "/" : rest.substr(slash);

  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);

  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close != std::string::npos) {
      aHost = authority.substr(1, close - 1);
      if (close + 1 < authority.size() && authority[close + 1] == ':')
        aPort = authority.substr(close + 2);
      return;
    }
  }
  const size_t colon = authority.find(':');
  aHost = authority.substr(0, colon);
  if (colon != std::string::npos) aPort = authority.substr(colon + 1);
}

}  // namespace wpk
