// Small JSON document model with a forgiving reader and a compact writer.
//
// A document (TwpkJSON) is an ordered list of items (TwpkObjectJSON).  An item
// is a named member or an unnamed array element holding a scalar as text, or a
// nested document.  Values are kept as the text they were read or added with:
// string bodies keep their escape sequences, numbers keep their spelling.
//
// Reader peculiarities callers can meet: "#" starts a comment up to the end of
// the line; true/false/null are matched in any letter case; a member name may
// be the bare word true or false; missing commas and a comma before the
// closing brace are accepted; nothing that follows the top-level value is
// looked at.  Malformed text is not reported: the document keeps the items
// read up to the point where the text stopped making sense.  The only error
// Read raises is EwpkRangeError, when the text ends right after an opening
// brace or bracket or a comma followed by blanks, or when the nesting is
// deeper than kMaxDepth.
//
// Writer: no white space at all; string values are written as stored (no
// escaping), a string value added with a leading "{" or "[" is written raw.
//
// Items and nested documents are reference counted: an item handed out stays
// valid after its document was cleared or destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace wpk {

enum TwpkJSONtype : uint8_t {
  wpkJSONUndefined,
  wpkJSONObject,
  wpkJSONList,
  wpkJSONString,
  wpkJSONNumber,
  wpkJSONBoolean,
  wpkJSONNull
};

class TwpkJSON;
class TwpkObjectJSON;
class TwpkJSONReader;
using IwpkJSON = std::shared_ptr<TwpkJSON>;
using IwpkObjectJSON = std::shared_ptr<TwpkObjectJSON>;

// A document.  May live on the stack or in a shared_ptr.
class TwpkJSON {
public:
  // Deepest nesting of objects and arrays Read accepts.
  static constexpr int kMaxDepth = 512;

  TwpkJSON();
  virtual ~TwpkJSON();
  TwpkJSON(const TwpkJSON&) = delete;
  TwpkJSON& operator=(const TwpkJSON&) = delete;

  virtual int Count() const;
  // First item whose name equals aName exactly, or nullptr.
  virtual IwpkObjectJSON GetNode(const std::string& aName) const;
  // Replaces the first item named aName (a nullptr removes it); no-op if absent.
  virtual void SetNode(const std::string& aName, IwpkObjectJSON aValue);
  // Item at 0-based position i, or nullptr when i is outside the list.
  virtual IwpkObjectJSON GetItem(int i) const;
  // Replaces the item at i (a nullptr removes it); no-op when i is outside.
  virtual void SetItem(int i, IwpkObjectJSON aValue);
  virtual bool IsArray() const;
  virtual void SetIsArray(bool aValue);
  // When true, names and string values are escaped (EscapeJSONText) as they
  // are added.  Values read by Read are never touched.
  bool EscapeStrings() const { return FEscapeStrings; }
  void SetEscapeStrings(bool aValue) { FEscapeStrings = aValue; }

  // Add a member; when a member of that name exists already, only its value
  // is replaced (kind and quoting stay) and that member is returned.
  IwpkObjectJSON AddPair(const std::string& aName, const std::string& aValue);
  IwpkObjectJSON AddPair(const std::string& aName, const char* aValue);
  IwpkObjectJSON AddPair(const std::string& aName, int32_t aValue);
  IwpkObjectJSON AddPair(const std::string& aName, int64_t aValue);
  IwpkObjectJSON AddPair(const std::string& aName, double aValue);
  IwpkObjectJSON AddPair(const std::string& aName, bool aValue);
  IwpkObjectJSON AddPair(const std::string& aName);  // null
  // Any other integer type (long long, size_t, unsigned, ...): a number.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int32_t> &&
             !std::is_same_v<T, int64_t>)
  IwpkObjectJSON AddPair(const std::string& aName, T aValue) {
    return AddJSONItem(aName, std::to_string(aValue), wpkJSONNumber);
  }
  // Member holding a nested document read from aValue (empty: empty document).
  // Further members go to the returned item's JSONObject().
  IwpkObjectJSON AddObject(const std::string& aName, const std::string& aValue = "");
  IwpkObjectJSON AddArray(const std::string& aName, const std::string& aValue = "");

  // Drops the items; items still held elsewhere stay valid.
  void Clear();
  // Replaces the content with the parsed text.  Throws EwpkRangeError only in
  // the cases listed at the top of this file; the items read before stay.
  void Read(const std::string& aText);
  // Compact written form; "{}" or "[]" when empty.
  std::string Text() const;

  // Escape for names and string values: control characters as \b \t \n \f \r
  // or \u00XX, '"', '/' and '\' behind a backslash, every character above
  // U+007F as \uXXXX (UTF-16 units, upper-case hex; a byte that is not valid
  // UTF-8 as \u00XX of its value).
  static std::string EscapeJSONText(const std::string& aText);

protected:
  virtual IwpkObjectJSON AddJSONItem(const std::string& aName, const std::string& aValue,
                                     TwpkJSONtype aType);
  virtual std::string WriteJSONItem(const TwpkObjectJSON& aItem, bool aInArray) const;

private:
  friend class TwpkJSONReader;
  bool FIsArray = false;
  bool FEscapeStrings = false;
  std::vector<IwpkObjectJSON> FData;
};

// One item: a member or array element.
class TwpkObjectJSON {
public:
  TwpkObjectJSON() = default;
  TwpkObjectJSON(const std::string& aName, TwpkJSONtype aType, const std::string& aValue = "");

  // The nested document, created on first use.  Asking for it makes the item
  // an object unless it is an array.
  IwpkJSON JSONObject();
  void SetJSONObject(IwpkJSON aValue) { FJSONObject = std::move(aValue); }
  TwpkJSONtype JSONType() const { return FJSONType; }
  void SetJSONType(TwpkJSONtype aValue) { FJSONType = aValue; }
  // Objects and arrays: the nested document's text; other kinds: the stored
  // text (a string's body without its quotes, escapes as written).
  std::string Value() const;
  void SetValue(const std::string& aValue) { FValue = aValue; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& aValue) { FName = aValue; }
  // Whether a string value is enclosed in double quotes when written.
  bool Quoted() const { return FQuoted; }
  void SetQuoted(bool aValue) { FQuoted = aValue; }

  // Items of the nested document; 0 when there is none yet.
  int Count() const;
  // These work on the nested document, creating it when there is none.
  IwpkObjectJSON GetNode(const std::string& aName);
  void SetNode(const std::string& aName, IwpkObjectJSON aValue);
  IwpkObjectJSON GetItem(int i);
  void SetItem(int i, IwpkObjectJSON aValue);
  // Drops the nested document.
  void Clear() { FJSONObject.reset(); }

private:
  friend class TwpkJSON;
  bool FQuoted = true;
  std::string FValue;
  std::string FName;
  IwpkJSON FJSONObject;
  TwpkJSONtype FJSONType = wpkJSONUndefined;
};

}  // namespace wpk
