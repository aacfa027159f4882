// Ordered list of strings with name=value access, line text and delimited
// text forms.  Look-ups ignore letter case.
#pragma once

#include <string>
#include <vector>

#include "base/exceptions.h"

namespace wpk {

class TwpkStringList {
public:
  TwpkStringList() = default;
  TwpkStringList(const TwpkStringList&) = default;
  TwpkStringList& operator=(const TwpkStringList&) = default;
  virtual ~TwpkStringList();

  virtual int Add(const std::string& S);  // returns the new index
  virtual void Clear();
  virtual void Delete(int Index);         // EwpkListError when out of range
  virtual int IndexOf(const std::string& S) const;          // -1 when absent
  virtual int IndexOfName(const std::string& Name) const;   // -1 when absent
  virtual void Insert(int Index, const std::string& S);     // 0..Count

  int Count() const { return static_cast<int>(FItems.size()); }
  const std::string& Strings(int Index) const;
  void SetStrings(int Index, const std::string& S);
  const std::vector<std::string>& Items() const { return FItems; }

  // name=value items.  Names(i) is empty for an item without the separator.
  std::string Names(int Index) const;
  std::string ValueFromIndex(int Index) const;
  std::string Values(const std::string& Name) const;  // empty when absent
  // Replaces the value of the named item or adds "Name=Value"; an empty
  // Value deletes the item.
  void SetValues(const std::string& Name, const std::string& Value);
  int AddPair(const std::string& Name, const std::string& Value);
  char NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(char C) { FNameValueSeparator = C; }

  void AddStrings(const TwpkStringList& aSource);
  void Assign(const TwpkStringList& aSource);  // items only, not the settings

  // Lines joined by "\r\n" (no break after the last one).  SetText splits at
  // CRLF or LF; a final line break does not add an empty item.
  std::string Text() const;
  void SetText(const std::string& aText);

  // Items joined by Delimiter.  An item is quoted with QuoteChar (inner
  // quotes doubled) when it contains the delimiter, the quote character or,
  // unless StrictDelimiter, a blank or control character.  Without
  // StrictDelimiter, blanks also separate items on reading.
  char Delimiter() const { return FDelimiter; }
  void SetDelimiter(char C) { FDelimiter = C; }
  char QuoteChar() const { return FQuoteChar; }
  void SetQuoteChar(char C) { FQuoteChar = C; }
  bool StrictDelimiter() const { return FStrictDelimiter; }
  void SetStrictDelimiter(bool B) { FStrictDelimiter = B; }
  std::string DelimitedText() const;
  void SetDelimitedText(const std::string& aText);
  std::string CommaText() const;  // DelimitedText with ',' and not strict
  void SetCommaText(const std::string& aText);

protected:
  void CheckIndex(int Index, bool aAllowCount = false) const;
  std::vector<std::string> FItems;
  char FDelimiter = ',';
  char FQuoteChar = '"';
  char FNameValueSeparator = '=';
  bool FStrictDelimiter = false;
};

// Delimited with ',' and strict: only the delimiter separates items, blanks
// belong to them.  The delimiter may be changed afterwards (e.g. ':').
class TwpkDelimitedStringList : public TwpkStringList {
public:
  TwpkDelimitedStringList() {
    FDelimiter = ',';
    FStrictDelimiter = true;
  }
};

}  // namespace wpk
