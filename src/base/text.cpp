// Letter case, text search, wildcard masks and replacement.
#include <vector>

#include "base/helpers.h"
#include "base/utf8_internal.h"

namespace wpk {

namespace {

char32_t UpperChar(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  if (c == 0xFF) return 0x178;
  // In these ranges the upper and lower forms sit in even/odd pairs, so clearing the low bit gives
  // the upper form: 0x101 becomes 0x100.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c & ~char32_t(1);
  // Here the pairs are odd/even instead, so only even codes move down by one: 0x13A becomes 0x139,
  // while 0x139 stays.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3B1 && c <= 0x3C9) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

char32_t LowerChar(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c == 0x178) return 0xFF;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// Invalid UTF-8 bytes are kept as they are.
template <class F>
std::string MapChars(const std::string& S, F aMap) {
  std::string result;
  result.reserve(S.size());
  size_t i = 0;
  char32_t cp;
  while (i < S.size()) {
    const size_t start = i;
    if (detail::DecodeUTF8(S, i, cp)) wpkAppendUTF8(result, aMap(cp));
    else result += S[start];
  }
  return result;
}

std::u32string UpperCodePoints(const std::string& S) {
  std::u32string result;
  size_t i = 0;
  char32_t cp;
  while (i < S.size()) {
    const size_t start = i;
    // An undecodable byte becomes 0xDC00 plus its value, e.g. 0xFF gives 0xDCFF, which UpperChar
    // leaves alone, so such bytes still take part in comparison and search.
    if (!detail::DecodeUTF8(S, i, cp)) cp = 0xDC00 + static_cast<unsigned char>(S[start]);
    result += UpperChar(cp);
  }
  return result;
}

// Matches the set starting at aMask[m] ('[') against c; m moves past the ']'.
// Returns false in aIsSet when there is no closing bracket.
bool MatchSet(const std::u32string& aMask, size_t& m, char32_t c, bool& aIsSet) {
  size_t k = m + 1;
  bool negate = false;
  if (k < aMask.size() && aMask[k] == '!') {
    negate = true;
    ++k;
  }
  bool found = false;
  bool first = true;
  // The first character after '[' or '[!' is always a member, even ']', so "[]]" matches a ']'.
  while (k < aMask.size() && (aMask[k] != ']' || first)) {
    first = false;
    // A range needs a third character that is not ']': in "[A-]" the '-' is a plain member.
    if (k + 2 < aMask.size() && aMask[k + 1] == '-' && aMask[k + 2] != ']') {
      if (c >= aMask[k] && c <= aMask[k + 2]) found = true;
      k += 3;
    } else {
      if (c == aMask[k]) found = true;
      ++k;
    }
  }
  aIsSet = k < aMask.size();
  if (!aIsSet) return false;
  m = k + 1;
  return found != negate;
}

}  // namespace

std::string wpkUpperCase(const std::string& S) { return MapChars(S, UpperChar); }

std::string wpkLowerCase(const std::string& S) { return MapChars(S, LowerChar); }

bool wpkSameText(const std::string& A, const std::string& B) {
  // Equal bytes need no decoding; otherwise both sides are compared after upper-casing, so "abc"
  // and "ABC" count as the same text.
  if (A.size() == B.size() && A == B) return true;
  return UpperCodePoints(A) == UpperCodePoints(B);
}

bool wpkContainsText(const std::string& S, const std::string& aSubText) {
  // The search runs on whole code points, so a match never starts inside a multi-byte sequence; an
  // empty aSubText is always found.
  return UpperCodePoints(S).find(UpperCodePoints(aSubText)) != std::u32string::npos;
}

// On a mismatch after a '*', the text resumes one character past where that star began and the
// mask resumes just after it: "A*C" against "abbc" retries at each b until 'c' meets 'C'.
bool wpkMatchesMask(const std::string& S, const std::string& aMask) {
  const std::u32string s = UpperCodePoints(S);
  const std::u32string mask = UpperCodePoints(aMask);
  size_t i = 0, m = 0;
  size_t starMask = std::u32string::npos, starText = 0;
  while (i < s.size()) {
    bool matched = false;
    size_t next = m;
    if (m < mask.size()) {
      if (mask[m] == '*') {
        starMask = m++;
        starText = i;
        continue;
      }
      if (mask[m] == '?') {
        matched = true;
        next = m + 1;
      } else if (mask[m] == '[') {
        bool isSet = false;
        matched = MatchSet(mask, next, s[i], isSet);
        if (!isSet) {
          // An unclosed '[' is matched as a literal bracket.
          matched = s[i] == '[';
          next = m + 1;
        }
      } else {
        matched = s[i] == mask[m];
        next = m + 1;
      }
    }
    if (matched) {
      ++i;
      m = next;
    } else if (starMask != std::u32string::npos) {
      m = starMask + 1;
      i = ++starText;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Trailing '*'s match nothing, so "ab*" accepts "ab"; any other mask left over is a failure.
  return m == mask.size();
}

std::string wpkReplaceAll(const std::string& S, const std::string& aOld, const std::string& aNew) {
  if (aOld.empty()) return S;
  std::string result;
  result.reserve(S.size());
  size_t start = 0;
  // The search restarts after the replaced piece, so matches never overlap and aNew is never
  // searched: "aaa" with "aa" replaced by "b" gives "ba".
  for (size_t pos; (pos = S.find(aOld, start)) != std::string::npos; start = pos + aOld.size()) {
    result.append(S, start, pos - start);
    result += aNew;
  }
  result.append(S, start, std::string::npos);
  return result;
}

}  // namespace wpk
