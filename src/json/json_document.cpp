// TwpkJSON: the document's item list, the add operations and the writer.
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "json/json.h"

namespace wpk {

TwpkJSON::TwpkJSON() = default;

TwpkJSON::~TwpkJSON() { Clear(); }

int TwpkJSON::Count() const { return static_cast<int>(FData.size()); }

IwpkObjectJSON TwpkJSON::GetNode(const std::string& aName) const {
  for (const auto& item : FData)
    if (item->Name() == aName) return item;
  return nullptr;
}

void TwpkJSON::SetNode(const std::string& aName, IwpkObjectJSON aValue) {
  for (auto it = FData.begin(); it != FData.end(); ++it) {
    if ((*it)->Name() != aName) continue;
    if (aValue)
      *it = std::move(aValue);
    else
      FData.erase(it);
    return;
  }
}

IwpkObjectJSON TwpkJSON::GetItem(int i) const {
  if (i < 0 || i >= Count()) return nullptr;
  return FData[static_cast<size_t>(i)];
}

void TwpkJSON::SetItem(int i, IwpkObjectJSON aValue) {
  if (i < 0 || i >= Count()) return;
  if (aValue)
    FData[static_cast<size_t>(i)] = std::move(aValue);
  else
    FData.erase(FData.begin() + i);
}

bool TwpkJSON::IsArray() const { return FIsArray; }

void TwpkJSON::SetIsArray(bool aValue) { FIsArray = aValue; }

void TwpkJSON::Clear() { FData.clear(); }

// ---------------------------------------------------------------- adding

IwpkObjectJSON TwpkJSON::AddPair(const std::string& aName, const std::string& aValue) {
  return AddJSONItem(aName, aValue, wpkJSONString);
}

IwpkObjectJSON TwpkJSON::AddPair(const std::string& aName, const char* aValue) {
  return AddJSONItem(aName, aValue ? std::string(aValue) : std::string(), wpkJSONString);
}

IwpkObjectJSON TwpkJSON::AddPair(const std::string& aName, int32_t aValue) {
  return AddJSONItem(aName, std::to_string(aValue), wpkJSONNumber);
}

IwpkObjectJSON TwpkJSON::AddPair(const std::string& aName, int64_t aValue) {
  return AddJSONItem(aName, std::to_string(aValue), wpkJSONNumber);
}

IwpkObjectJSON TwpkJSON::AddPair(const std::string& aName, double aValue) {
  // Shortest general form with up to 15 significant digits ("0.1", "1e+20").
  // to_chars never uses the locale's decimal separator.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, aValue, std::chars_format::general, 15);
  return AddJSONItem(aName, std::string(buf, res.ptr), wpkJSONNumber);
}

IwpkObjectJSON TwpkJSON::AddPair(const std::string& aName, bool aValue) {
  return AddJSONItem(aName, aValue ? "true" : "false", wpkJSONBoolean);
}

IwpkObjectJSON TwpkJSON::AddPair(const std::string& aName) {
  return AddJSONItem(aName, std::string(), wpkJSONNull);
}

IwpkObjectJSON TwpkJSON::AddObject(const std::string& aName, const std::string& aValue) {
  return AddJSONItem(aName, aValue, wpkJSONObject);
}

IwpkObjectJSON TwpkJSON::AddArray(const std::string& aName, const std::string& aValue) {
  return AddJSONItem(aName, aValue, wpkJSONList);
}

IwpkObjectJSON TwpkJSON::AddJSONItem(const std::string& aName, const std::string& aValue,
                                     TwpkJSONtype aType) {
  if (IwpkObjectJSON existing = GetNode(aName)) {
    existing->SetValue(aValue);
    return existing;
  }
  auto item = std::make_shared<TwpkObjectJSON>(FEscapeStrings ? EscapeJSONText(aName) : aName, aType);
  switch (aType) {
    case wpkJSONObject:
    case wpkJSONList: {
      IwpkJSON nested = item->JSONObject();
      nested->Read(aValue);
      if (aType == wpkJSONList) nested->SetIsArray(true);
      break;
    }
    case wpkJSONBoolean: {
      std::string v = aValue;
      std::transform(v.begin(), v.end(), v.begin(),
                     [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
      item->SetValue(v);
      break;
    }
    case wpkJSONNull:
      break;
    case wpkJSONString:
      item->SetValue(FEscapeStrings ? EscapeJSONText(aValue) : aValue);
      // Text that looks like nested JSON is written as it stands.
      if (!item->FValue.empty() && (item->FValue[0] == '{' || item->FValue[0] == '['))
        item->SetQuoted(false);
      break;
    default:
      item->SetValue(aValue);
      break;
  }
  FData.push_back(item);
  return item;
}

// ---------------------------------------------------------------- writing

std::string TwpkJSON::Text() const {
  std::string r;
  for (size_t i = 0; i < FData.size(); ++i) {
    if (i == 0) r += FIsArray ? '[' : '{';
    r += WriteJSONItem(*FData[i], FIsArray);
    if (i + 1 == FData.size())
      r += FIsArray ? ']' : '}';
    else if (r.back() != ',')
      r += ',';
  }
  if (r.empty()) r = FIsArray ? "[]" : "{}";
  return r;
}

std::string TwpkJSON::WriteJSONItem(const TwpkObjectJSON& aItem, bool aInArray) const {
  const std::string prefix = "\"" + aItem.FName + "\":";
  const std::string lead = aInArray ? std::string() : prefix;
  switch (aItem.FJSONType) {
    case wpkJSONString:
      if ((aItem.FValue.empty() || aItem.FValue[0] != '"') && aItem.FQuoted)
        return lead + '"' + aItem.FValue + '"';
      return lead + aItem.FValue;
    case wpkJSONNumber: {
      std::string v = aItem.FValue;
      std::replace(v.begin(), v.end(), ',', '.');
      return lead + v;
    }
    case wpkJSONBoolean:
      return lead + aItem.FValue;
    case wpkJSONNull:
      // A parsed null holds "null", an added one nothing.
      return aInArray ? aItem.FValue : prefix + "null";
    case wpkJSONObject:
      return lead + (aItem.FJSONObject ? aItem.FJSONObject->Text() : std::string("{}"));
    case wpkJSONList: {
      std::string r = aItem.FName.empty() ? std::string() : prefix;
      r += '[';
      if (aItem.FJSONObject) {
        const TwpkJSON& nested = *aItem.FJSONObject;
        for (size_t i = 0; i < nested.FData.size(); ++i) {
          if (i > 0) r += ',';
          r += WriteJSONItem(*nested.FData[i], true);
        }
      }
      r += ']';
      return r;
    }
    default:
      return std::string();
  }
}

// ---------------------------------------------------------------- escaping

namespace {

// Length of the well-formed UTF-8 sequence at aText[i] and its code point;
// 0 when the bytes there are not one.
size_t DecodeUTF8(const std::string& aText, size_t i, uint32_t& aCode) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(aText[k]); };
  const unsigned char b0 = byte(i);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    aCode = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    aCode = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    aCode = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (aText.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    aCode = (aCode << 6) | (b & 0x3F);
  }
  return len;
}

void AppendUnit(std::string& r, uint32_t aUnit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(aUnit & 0xFFFF));
  r += buf;
}

}  // namespace

std::string TwpkJSON::EscapeJSONText(const std::string& aText) {
  std::string r;
  r.reserve(aText.size() + aText.size() / 4);
  size_t i = 0;
  while (i < aText.size()) {
    const unsigned char c = static_cast<unsigned char>(aText[i]);
    if (c < 0x80) {
      switch (c) {
        case 8: r += "\\b"; break;
        case 9: r += "\\t"; break;
        case 10: r += "\\n"; break;
        case 12: r += "\\f"; break;
        case 13: r += "\\r"; break;
        case '"':
        case '/':
        case '\\':
          r += '\\';
          r += static_cast<char>(c);
          break;
        default:
          if (c < 32)
            AppendUnit(r, c);
          else
            r += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t code = 0;
    const size_t len = DecodeUTF8(aText, i, code);
    if (len == 0) {
      AppendUnit(r, c);
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      AppendUnit(r, 0xD800 + (code >> 10));
      AppendUnit(r, 0xDC00 + (code & 0x3FF));
    } else {
      AppendUnit(r, code);
    }
    i += len;
  }
  return r;
}

}  // namespace wpk
