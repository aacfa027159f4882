#include "base/string_list.h"

#include "base/helpers.h"

namespace wpk {

TwpkStringList::~TwpkStringList() = default;

void TwpkStringList::CheckIndex(int Index, bool aAllowCount) const {
  if (Index < 0 || Index > Count() || (Index == Count() && !aAllowCount))
    throw EwpkListError("List index out of bounds (" + std::to_string(Index) + ")");
}

int TwpkStringList::Add(const std::string& S) {
  FItems.push_back(S);
  return Count() - 1;
}

void TwpkStringList::Clear() { FItems.clear(); }

void TwpkStringList::Delete(int Index) {
  CheckIndex(Index);
  FItems.erase(FItems.begin() + Index);
}

int TwpkStringList::IndexOf(const std::string& S) const {
  for (int i = 0; i < Count(); ++i)
    if (wpkSameText(FItems[i], S)) return i;
  return -1;
}

int TwpkStringList::IndexOfName(const std::string& Name) const {
  for (int i = 0; i < Count(); ++i) {
    const size_t sep = FItems[i].find(FNameValueSeparator);
    if (sep != std::string::npos && wpkSameText(FItems[i].substr(0, sep), Name)) return i;
  }
  return -1;
}

void TwpkStringList::Insert(int Index, const std::string& S) {
  CheckIndex(Index, true);
  FItems.insert(FItems.begin() + Index, S);
}

const std::string& TwpkStringList::Strings(int Index) const {
  CheckIndex(Index);
  return FItems[Index];
}

void TwpkStringList::SetStrings(int Index, const std::string& S) {
  CheckIndex(Index);
  FItems[Index] = S;
}

std::string TwpkStringList::Names(int Index) const {
  const std::string& s = Strings(Index);
  const size_t sep = s.find(FNameValueSeparator);
  return sep == std::string::npos ? std::string() : s.substr(0, sep);
}

std::string TwpkStringList::ValueFromIndex(int Index) const {
  const std::string& s = Strings(Index);
  const size_t sep = s.find(FNameValueSeparator);
  return sep == std::string::npos ? std::string() : s.substr(sep + 1);
}

std::string TwpkStringList::Values(const std::string& Name) const {
  const int i = IndexOfName(Name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TwpkStringList::SetValues(const std::string& Name, const std::string& Value) {
  const int i = IndexOfName(Name);
  if (Value.empty()) {
    if (i >= 0) Delete(i);
  } else if (i >= 0) {
    SetStrings(i, Name + FNameValueSeparator + Value);
  } else {
    Add(Name + FNameValueSeparator + Value);
  }
}

int TwpkStringList::AddPair(const std::string& Name, const std::string& Value) {
  return Add(Name + FNameValueSeparator + Value);
}

void TwpkStringList::AddStrings(const TwpkStringList& aSource) {
  const std::vector<std::string> items = aSource.FItems;  // aSource may be this list
  for (const std::string& s : items) Add(s);
}

void TwpkStringList::Assign(const TwpkStringList& aSource) {
  if (&aSource == this) return;
  Clear();
  AddStrings(aSource);
}

std::string TwpkStringList::Text() const {
  std::string result;
  for (int i = 0; i < Count(); ++i) {
    if (i > 0) result += "\r\n";
    result += FItems[i];
  }
  return result;
}

void TwpkStringList::SetText(const std::string& aText) {
  Clear();
  size_t start = 0;
  while (start < aText.size()) {
    size_t end = aText.find('\n', start);
    if (end == std::string::npos) end = aText.size();
    size_t lineEnd = end;
    if (lineEnd > start && aText[lineEnd - 1] == '\r') --lineEnd;
    Add(aText.substr(start, lineEnd - start));
    start = end + 1;
  }
}

std::string TwpkStringList::DelimitedText() const {
  if (Count() == 1 && FItems[0].empty()) return std::string(2, FQuoteChar);
  std::string result;
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = FItems[i];
    bool quote = false;
    for (char c : s)
      if (c == FDelimiter || c == FQuoteChar ||
          (!FStrictDelimiter && static_cast<unsigned char>(c) <= ' '))
        quote = true;
    if (i > 0) result += FDelimiter;
    if (!quote) {
      result += s;
      continue;
    }
    result += FQuoteChar;
    for (char c : s) {
      if (c == FQuoteChar) result += c;
      result += c;
    }
    result += FQuoteChar;
  }
  return result;
}

void TwpkStringList::SetDelimitedText(const std::string& aText) {
  Clear();
  const size_t n = aText.size();
  auto isBlank = [&](size_t p) {
    return !FStrictDelimiter && p < n && static_cast<unsigned char>(aText[p]) <= ' ';
  };
  size_t p = 0;
  while (isBlank(p)) ++p;
  while (p < n) {
    std::string item;
    if (aText[p] == FQuoteChar) {
      ++p;
      while (p < n) {
        if (aText[p] == FQuoteChar) {
          if (p + 1 < n && aText[p + 1] == FQuoteChar) {
            item += FQuoteChar;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += aText[p++];
      }
    }
    // Unquoted text, or text that follows a closing quote, up to the delimiter.
    while (p < n && aText[p] != FDelimiter && !isBlank(p)) item += aText[p++];
    Add(item);
    while (isBlank(p)) ++p;
    if (p < n && aText[p] == FDelimiter) {
      ++p;
      if (p == n) Add(std::string());
      while (isBlank(p)) ++p;
    }
  }
}

std::string TwpkStringList::CommaText() const {
  TwpkStringList copy;
  copy.FItems = FItems;
  copy.FQuoteChar = FQuoteChar;
  return copy.DelimitedText();
}

void TwpkStringList::SetCommaText(const std::string& aText) {
  const char delimiter = FDelimiter;
  const bool strict = FStrictDelimiter;
  FDelimiter = ',';
  FStrictDelimiter = false;
  try {
    SetDelimitedText(aText);
  } catch (...) {
    FDelimiter = delimiter;
    FStrictDelimiter = strict;
    throw;
  }
  FDelimiter = delimiter;
  FStrictDelimiter = strict;
}

}  // namespace wpk
