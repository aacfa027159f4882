// A small JSON value for the offline engine: strict parsing (RFC 8259) into a
// tree and compact writing.  Objects keep their members in insertion order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wpk::engine {

class EJsonError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TJson {
public:
  enum TKind : uint8_t { jkNull, jkBool, jkNumber, jkString, jkArray, jkObject };
  using TMember = std::pair<std::string, TJson>;

  TJson() = default;                         // null
  TJson(std::nullptr_t) {}
  TJson(bool v) : FKind(jkBool), FBool(v) {}
  TJson(int v) : FKind(jkNumber), FNumber(v) {}
  TJson(int64_t v) : FKind(jkNumber), FNumber(static_cast<double>(v)) {}
  TJson(double v) : FKind(jkNumber), FNumber(v) {}
  TJson(const char* v) : FKind(jkString), FString(v) {}
  TJson(std::string v) : FKind(jkString), FString(std::move(v)) {}
  TJson(std::string_view v) : FKind(jkString), FString(v) {}

  static TJson Object(std::initializer_list<TMember> members = {});
  static TJson Array();

  // Parses one JSON text; throws EJsonError with the offset of the fault.
  static TJson Parse(std::string_view text);
  // Compact text; strings escape only what JSON requires (no "\/").
  std::string Dump() const;

  TKind Kind() const { return FKind; }
  bool IsNull() const { return FKind == jkNull; }
  bool IsBool() const { return FKind == jkBool; }
  bool IsNumber() const { return FKind == jkNumber; }
  bool IsString() const { return FKind == jkString; }
  bool IsArray() const { return FKind == jkArray; }
  bool IsObject() const { return FKind == jkObject; }

  bool AsBool() const { return FBool; }
  double AsNumber() const { return FNumber; }
  const std::string& AsString() const { return FString; }
  const std::vector<TJson>& Items() const { return FItems; }
  const std::vector<TMember>& Members() const { return FMembers; }

  // Object access: the last member of that name, or nullptr.
  const TJson* Find(std::string_view key) const;
  // Sets (replaces or appends) a member; the value must be an object.
  TJson& Set(std::string_view key, TJson value);
  TJson& Push(TJson value);

  // The kind's name as error messages use it ("string", "object", ...).
  static const char* KindName(TKind kind);

private:
  TKind FKind = jkNull;
  bool FBool = false;
  double FNumber = 0;
  std::string FString;
  std::vector<TJson> FItems;
  std::vector<TMember> FMembers;

  void DumpTo(std::string& out) const;
};

// Appends `s` as a quoted JSON string.
void JsonQuote(std::string& out, std::string_view s);

}  // namespace wpk::engine
