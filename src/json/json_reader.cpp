// The forgiving JSON reader behind TwpkJSON::Read.
//
// Works on the UTF-8 bytes with a 0-based position shared by all routines;
// every structural character is ASCII, so multi-byte characters only ever
// pass through string bodies.  Every access checks the position against the
// end of the text.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/exceptions.h"
#include "json/json.h"

namespace wpk {

class TwpkJSONReader {
public:
  explicit TwpkJSONReader(const std::string& aText) : FText(aText) {}

  void ReadDocument(TwpkJSON& aDoc) {
    // No blank is skipped before the "[" that marks an array document.
    if (!FText.empty() && FText[0] == '[') {
      aDoc.FIsArray = true;
      ParseContainer(aDoc, true);
    } else {
      ParseContainer(aDoc, false);
    }
  }

private:
  const std::string& FText;
  size_t FPos = 0;
  int FDepth = 0;

  bool AtEnd() const { return FPos >= FText.size(); }
  char Current() const { return FText[FPos]; }
  void Advance(size_t aCount) { FPos = std::min(FPos + aCount, FText.size()); }

  [[noreturn]] void EndOfText() const {
    throw EwpkRangeError("JSON text ends unexpectedly at position " + std::to_string(FPos + 1));
  }

  // aWord (lower case) stands at the position, in any letter case.
  bool LooksAt(const char* aWord) const {
    const std::string_view word(aWord);
    if (FText.size() - FPos < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      char c = FText[FPos + k];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != word[k]) return false;
    }
    return true;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Blanks are tab, line feed, form feed, carriage return and space; "#"
  // starts a comment that runs up to the next line feed.
  void SkipBlanks() {
    while (!AtEnd()) {
      const char c = Current();
      if (c == '#') {
        while (!AtEnd() && Current() != '\n') ++FPos;
      } else if (c == 9 || c == 10 || c == 12 || c == 13 || c == 32) {
        ++FPos;
      } else {
        break;
      }
    }
  }

  struct DepthGuard {
    TwpkJSONReader& R;
    explicit DepthGuard(TwpkJSONReader& aReader) : R(aReader) { ++R.FDepth; }
    ~DepthGuard() { --R.FDepth; }
  };

  // An object (members with names) or an array into aDoc.  On failure the
  // position goes back to where it was; the items read so far stay.
  bool ParseContainer(TwpkJSON& aDoc, bool aArray) {
    const char open = aArray ? '[' : '{';
    const char close = aArray ? ']' : '}';
    const size_t start = FPos;
    SkipBlanks();
    if (AtEnd() || Current() != open) return false;
    ++FPos;
    DepthGuard guard(*this);
    while (!AtEnd()) {
      SkipBlanks();
      if (AtEnd()) EndOfText();
      if (Current() == close) {
        ++FPos;
        return true;
      }
      std::string name;
      if (!aArray) {
        const size_t nameStart = FPos;
        if (!ParseStringToken()) break;
        // Between the quotes, escapes as written (a bare true/false loses its
        // first and last letter, like the quotes of a quoted name).
        name = FText.substr(nameStart + 1, FPos - nameStart - 2);
        SkipBlanks();
        if (AtEnd() || Current() != ':') break;
        ++FPos;
        SkipBlanks();
      }
      TwpkJSONtype type = wpkJSONUndefined;
      std::string value;
      if (!ParseValue(aDoc, name, type, value)) break;
      if (type != wpkJSONObject && type != wpkJSONList)
        aDoc.FData.push_back(std::make_shared<TwpkObjectJSON>(name, type, value));
      SkipBlanks();
      if (!AtEnd() && Current() == ',') ++FPos;  // optional, also before the close
    }
    FPos = start;
    return false;
  }

  // One value.  Scalars come back in aType/aValue for the caller to append;
  // objects and arrays are appended here (also when they break off).
  bool ParseValue(TwpkJSON& aDoc, const std::string& aName, TwpkJSONtype& aType,
                  std::string& aValue) {
    SkipBlanks();
    if (AtEnd()) return false;
    const size_t start = FPos;
    const char c = Current();
    switch (c) {
      case '"':
        aType = wpkJSONString;
        if (!ParseStringToken()) return false;
        aValue = FText.substr(start + 1, FPos - start - 2);
        return true;
      case 't':
      case 'T':
        return Literal(aType, aValue, wpkJSONBoolean, "true");
      case 'f':
      case 'F':
        return Literal(aType, aValue, wpkJSONBoolean, "false");
      case 'n':
      case 'N':
        return Literal(aType, aValue, wpkJSONNull, "null");
      case '[':
      case '{': {
        // Checked before the item exists, so that what was read stays
        // within the limit and can be written and read again.
        if (FDepth >= TwpkJSON::kMaxDepth)
          throw EwpkRangeError("JSON text nests deeper than " + std::to_string(TwpkJSON::kMaxDepth) +
                               " levels at position " + std::to_string(FPos + 1));
        const bool isArray = c == '[';
        aType = isArray ? wpkJSONList : wpkJSONObject;
        auto item = std::make_shared<TwpkObjectJSON>(aName, aType);
        IwpkJSON nested = item->JSONObject();
        nested->FIsArray = isArray;
        aDoc.FData.push_back(item);
        return ParseContainer(*nested, isArray);
      }
      default:
        if (c == '+' || c == '-' || IsDigit(c)) {
          aType = wpkJSONNumber;
          if (!ParseNumberToken()) return false;
          aValue = FText.substr(start, FPos - start);
          return true;
        }
        return false;
    }
  }

  // The position advances by the word's length whether or not it matched.
  bool Literal(TwpkJSONtype& aType, std::string& aValue, TwpkJSONtype aKind, const char* aWord) {
    aType = aKind;
    aValue = aWord;
    const bool ok = LooksAt(aWord);
    Advance(std::char_traits<char>::length(aWord));
    return ok;
  }

  // A quoted string, or the bare word true or false (member names).  A double
  // quote met here always closes the string: escaped quotes never reach this
  // loop, SkipStringChar takes them together with their backslash.
  bool ParseStringToken() {
    const size_t start = FPos;
    SkipBlanks();
    if (AtEnd()) {
      FPos = start;
      return false;
    }
    if (Current() != '"') {
      if (LooksAt("true")) {
        FPos += 4;
        return true;
      }
      if (LooksAt("false")) {
        FPos += 5;
        return true;
      }
      FPos = start;
      return false;
    }
    ++FPos;
    while (!AtEnd()) {
      if (Current() == '"') {
        ++FPos;
        return true;
      }
      if (!SkipStringChar()) break;
    }
    FPos = start;
    return false;
  }

  // One character of a string body: "\uXXXX" (any four characters), a
  // backslash with the character after it, or a single character.  Fails,
  // leaving the position, when the text ends inside the sequence.
  bool SkipStringChar() {
    if (Current() != '\\') {
      ++FPos;
      return true;
    }
    const size_t rest = FText.size() - FPos;
    if (rest < 2) return false;
    if (FText[FPos + 1] == 'u') {
      if (rest < 6) return false;
      FPos += 6;
    } else {
      FPos += 2;
    }
    return true;
  }

  // [+-]digits[.digits][(e|E)[+-]digits], kept as written.
  bool ParseNumberToken() {
    const size_t start = FPos;
    const auto digits = [this] {
      const size_t from = FPos;
      while (!AtEnd() && IsDigit(Current())) ++FPos;
      return FPos > from;
    };
    const auto fail = [&] {
      FPos = start;
      return false;
    };
    if (!AtEnd() && (Current() == '+' || Current() == '-')) ++FPos;
    if (!digits()) return fail();
    if (!AtEnd() && Current() == '.') {
      ++FPos;
      if (!digits()) return fail();
    }
    if (!AtEnd() && (Current() == 'e' || Current() == 'E')) {
      ++FPos;
      if (!AtEnd() && (Current() == '+' || Current() == '-')) ++FPos;
      if (!digits()) return fail();
    }
    return true;
  }
};

void TwpkJSON::Read(const std::string& aText) {
  Clear();
  FIsArray = false;
  TwpkJSONReader(aText).ReadDocument(*this);
}

}  // namespace wpk
