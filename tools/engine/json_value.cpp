#include "json_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace wpk::engine {

namespace {

constexpr int kMaxDepth = 64;

class TParser {
public:
  explicit TParser(std::string_view text) : FText(text) {}

  TJson Document() {
    TJson v = Value(0);
    SkipSpace();
    if (FPos != FText.size()) Fail("unexpected text after the value");
    return v;
  }

private:
  std::string_view FText;
  size_t FPos = 0;

  [[noreturn]] void Fail(const std::string& what) const {
    throw EJsonError(what + " at offset " + std::to_string(FPos));
  }

  void SkipSpace() {
    while (FPos < FText.size()) {
      char c = FText[FPos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++FPos;
    }
  }

  bool Consume(std::string_view word) {
    if (FText.substr(FPos, word.size()) != word) return false;
    FPos += word.size();
    return true;
  }

  TJson Value(int depth) {
    if (depth > kMaxDepth) Fail("nesting too deep");
    SkipSpace();
    if (FPos >= FText.size()) Fail("unexpected end of text");
    char c = FText[FPos];
    if (c == '{') return ObjectValue(depth);
    if (c == '[') return ArrayValue(depth);
    if (c == '"') return TJson(StringValue());
    if (Consume("true")) return TJson(true);
    if (Consume("false")) return TJson(false);
    if (Consume("null")) return TJson();
    if (c == '-' || (c >= '0' && c <= '9')) return NumberValue();
    Fail(std::string("unexpected character '") + c + "'");
  }

  TJson ObjectValue(int depth) {
    ++FPos;  // '{'
    TJson obj = TJson::Object();
    SkipSpace();
    if (FPos < FText.size() && FText[FPos] == '}') {
      ++FPos;
      return obj;
    }
    for (;;) {
      SkipSpace();
      if (FPos >= FText.size() || FText[FPos] != '"') Fail("expected a member name");
      std::string key = StringValue();
      SkipSpace();
      if (FPos >= FText.size() || FText[FPos] != ':') Fail("expected ':'");
      ++FPos;
      obj.Set(key, Value(depth + 1));
      SkipSpace();
      if (FPos >= FText.size()) Fail("unexpected end of text");
      if (FText[FPos] == ',') { ++FPos; continue; }
      if (FText[FPos] == '}') { ++FPos; return obj; }
      Fail("expected ',' or '}'");
    }
  }

  TJson ArrayValue(int depth) {
    ++FPos;  // '['
    TJson arr = TJson::Array();
    SkipSpace();
    if (FPos < FText.size() && FText[FPos] == ']') {
      ++FPos;
      return arr;
    }
    for (;;) {
      arr.Push(Value(depth + 1));
      SkipSpace();
      if (FPos >= FText.size()) Fail("unexpected end of text");
      if (FText[FPos] == ',') { ++FPos; continue; }
      if (FText[FPos] == ']') { ++FPos; return arr; }
      Fail("expected ',' or ']'");
    }
  }

  TJson NumberValue() {
    size_t start = FPos;
    auto digits = [&] {
      size_t from = FPos;
      while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9') ++FPos;
      return FPos - from;
    };
    if (FText[FPos] == '-') ++FPos;
    if (FPos < FText.size() && FText[FPos] == '0') ++FPos;
    else if (digits() == 0) Fail("invalid number");
    if (FPos < FText.size() && FText[FPos] == '.') {
      ++FPos;
      if (digits() == 0) Fail("invalid number");
    }
    if (FPos < FText.size() && (FText[FPos] == 'e' || FText[FPos] == 'E')) {
      ++FPos;
      if (FPos < FText.size() && (FText[FPos] == '+' || FText[FPos] == '-')) ++FPos;
      if (digits() == 0) Fail("invalid number");
    }
    double v = 0;
    auto [p, ec] = std::from_chars(FText.data() + start, FText.data() + FPos, v);
    if (ec == std::errc::result_out_of_range) Fail("number out of range");
    if (ec != std::errc() || p != FText.data() + FPos) Fail("invalid number");
    return TJson(v);
  }

  unsigned Hex4() {
    if (FPos + 4 > FText.size()) Fail("truncated \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = FText[FPos++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else Fail("invalid \\u escape");
    }
    return v;
  }

  static void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string StringValue() {
    ++FPos;  // opening quote
    std::string out;
    for (;;) {
      if (FPos >= FText.size()) Fail("unterminated string");
      char c = FText[FPos++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) Fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (FPos >= FText.size()) Fail("unterminated string");
      char e = FText[FPos++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = Hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!Consume("\\u")) Fail("lone surrogate");
            unsigned low = Hex4();
            if (low < 0xDC00 || low > 0xDFFF) Fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            Fail("lone surrogate");
          }
          AppendUtf8(out, cp);
          break;
        }
        default: Fail("invalid escape");
      }
    }
  }
};

}  // namespace

TJson TJson::Object(std::initializer_list<TMember> members) {
  TJson v;
  v.FKind = jkObject;
  for (const auto& m : members) v.Set(m.first, m.second);
  return v;
}

TJson TJson::Array() {
  TJson v;
  v.FKind = jkArray;
  return v;
}

TJson TJson::Parse(std::string_view text) { return TParser(text).Document(); }

const TJson* TJson::Find(std::string_view key) const {
  for (auto it = FMembers.rbegin(); it != FMembers.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

TJson& TJson::Set(std::string_view key, TJson value) {
  if (FKind != jkObject) throw EJsonError("Set on a value that is not an object");
  for (auto& m : FMembers)
    if (m.first == key) {
      m.second = std::move(value);
      return m.second;
    }
  FMembers.emplace_back(std::string(key), std::move(value));
  return FMembers.back().second;
}

TJson& TJson::Push(TJson value) {
  if (FKind != jkArray) throw EJsonError("Push on a value that is not an array");
  FItems.push_back(std::move(value));
  return FItems.back();
}

const char* TJson::KindName(TKind kind) {
  switch (kind) {
    case jkNull: return "null";
    case jkBool: return "boolean";
    case jkNumber: return "number";
    case jkString: return "string";
    case jkArray: return "array";
    case jkObject: return "object";
  }
  return "?";
}

void JsonQuote(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string TJson::Dump() const {
  std::string out;
  DumpTo(out);
  return out;
}

void TJson::DumpTo(std::string& out) const {
  switch (FKind) {
    case jkNull: out += "null"; break;
    case jkBool: out += FBool ? "true" : "false"; break;
    case jkNumber: {
      if (!std::isfinite(FNumber)) {
        out += "null";
      } else if (FNumber == std::trunc(FNumber) && std::fabs(FNumber) < 9.0e15) {
        out += std::to_string(static_cast<int64_t>(FNumber));
      } else {
        char buf[32];
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, FNumber);
        out.append(buf, ec == std::errc() ? p : buf);
      }
      break;
    }
    case jkString: JsonQuote(out, FString); break;
    case jkArray: {
      out += '[';
      for (size_t i = 0; i < FItems.size(); ++i) {
        if (i) out += ',';
        FItems[i].DumpTo(out);
      }
      out += ']';
      break;
    }
    case jkObject: {
      out += '{';
      for (size_t i = 0; i < FMembers.size(); ++i) {
        if (i) out += ',';
        JsonQuote(out, FMembers[i].first);
        out += ':';
        FMembers[i].second.DumpTo(out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace wpk::engine
