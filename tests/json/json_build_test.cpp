#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "json/json.h"

namespace wpk {
namespace {

TEST(JsonBuild, EmptyDocuments) {
  TwpkJSON doc;
  EXPECT_EQ(doc.Text(), "{}");
  EXPECT_EQ(doc.Count(), 0);
  doc.SetIsArray(true);
  EXPECT_EQ(doc.Text(), "[]");
}

TEST(JsonBuild, MemberThenEmptyObject) {
  TwpkJSON doc;
  doc.AddPair("type", "x");
  const auto session = doc.AddObject("session", "");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->JSONType(), wpkJSONObject);
  EXPECT_EQ(doc.Text(), R"({"type":"x","session":{}})");
}

TEST(JsonBuild, SessionUpdateMessage) {
  TwpkJSON doc;
  doc.AddPair("type", "transcription_session.update");
  const auto session = doc.AddObject("session");
  const auto iat = session->JSONObject()->AddObject("input_audio_transcription");
  const IwpkJSON options = iat->JSONObject();
  options->AddPair("model", "whisper-1");
  options->AddPair("language", "en");
  options->AddPair("prompt", "");
  EXPECT_EQ(doc.Text(),
            R"({"type":"transcription_session.update","session":{"input_audio_transcription":)"
            R"({"model":"whisper-1","language":"en","prompt":""}}})");
}

TEST(JsonBuild, AudioAppendMessage) {
  TwpkJSON doc;
  doc.AddPair("type", "input_audio_buffer.append");
  doc.AddPair("audio", std::string("UklGRiQAAABXQVZF+/8="));
  EXPECT_EQ(doc.Text(), R"({"type":"input_audio_buffer.append","audio":"UklGRiQAAABXQVZF+/8="})");
}

TEST(JsonBuild, SameNameTwiceKeepsFirstPlaceWithSecondValue) {
  TwpkJSON doc;
  const auto first = doc.AddPair("a", "1");
  doc.AddPair("b", "2");
  const auto second = doc.AddPair("a", "3");
  EXPECT_EQ(first, second) << "the existing member is returned";
  EXPECT_EQ(doc.Count(), 2);
  EXPECT_EQ(doc.Text(), R"({"a":"3","b":"2"})");

  // The kind and the quoting stay those of the first member.
  doc.AddPair("b", int32_t(5));
  EXPECT_EQ(doc.GetNode("b")->JSONType(), wpkJSONString);
  EXPECT_EQ(doc.Text(), R"({"a":"3","b":"5"})");
  doc.AddPair("n", 1.5);
  doc.AddPair("n", "[x]");
  EXPECT_EQ(doc.Text(), R"({"a":"3","b":"5","n":[x]})") << "still a number, written unquoted";
  // An existing object keeps its nested members.
  doc.AddObject("o")->JSONObject()->AddPair("k", true);
  doc.AddObject("o", R"({"other":1})");
  EXPECT_EQ(doc.GetNode("o")->Value(), R"({"k":true})");
}

TEST(JsonBuild, StringLookingLikeJsonIsWrittenRaw) {
  TwpkJSON doc;
  const auto a = doc.AddPair("a", "[1,2]");
  EXPECT_FALSE(a->Quoted());
  EXPECT_EQ(a->JSONType(), wpkJSONString);
  doc.AddPair("b", R"({"c":true})");
  doc.AddPair("c", " [not raw]");
  doc.AddPair("d", R"("pre-quoted")");
  EXPECT_EQ(doc.Text(), R"({"a":[1,2],"b":{"c":true},"c":" [not raw]","d":"pre-quoted"})");
}

TEST(JsonBuild, EscapeStringsOffWritesValuesUnchanged) {
  TwpkJSON doc;
  EXPECT_FALSE(doc.EscapeStrings());
  doc.AddPair("a", "say \"hi\"\n");
  EXPECT_EQ(doc.Text(), "{\"a\":\"say \"hi\"\n\"}");
}

TEST(JsonBuild, EscapeStringsOnEscapesNamesAndStringValues) {
  TwpkJSON doc;
  doc.SetEscapeStrings(true);
  doc.AddPair("a", "say \"hi\"");
  doc.AddPair("k\"ey", "x/y");
  doc.AddPair("n", int32_t(1));
  EXPECT_EQ(doc.Text(), R"({"a":"say \"hi\"","k\"ey":"x\/y","n":1})");
  // What the escaping produced reads back as the same text.
  TwpkJSON back;
  back.Read(doc.Text());
  EXPECT_EQ(back.Text(), doc.Text());
  EXPECT_EQ(back.GetNode("a")->Value(), R"(say \"hi\")");
}

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(JsonBuild, EscapeJSONText) {
  const std::vector<EscapeCase> cases = {
      {"plain text 123 ~", "plain text 123 ~"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x00\x01\x07", 3), R"(\u0000\u0001\u0007)"},
      {"\x0B\x0E\x1F", R"(\u000B\u000E\u001F)"},
      {"\x7F", "\x7F"},
      {R"(a"b/c\d)", R"(a\"b\/c\\d)"},
      {"\xC3\xA9", R"(\u00E9)"},                 // é
      {"\xE2\x82\xAC", R"(\u20AC)"},             // €
      {"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)"},   // U+1F600 as a surrogate pair
      {"\xEF\xBF\xBF", R"(\uFFFF)"},
      {"\xFF", R"(\u00FF)"},                     // not UTF-8: the byte's value
      {"x\xC3", R"(x\u00C3)"},                   // sequence cut off
      {"\xC0\xAF", R"(\u00C0\u00AF)"},           // overlong form
      {"\xED\xA0\x80", R"(\u00ED\u00A0\u0080)"}, // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(TwpkJSON::EscapeJSONText(c.in), c.out) << c.in;
}

struct TypedCase {
  const char* what;
  IwpkObjectJSON (*add)(TwpkJSON&);
  std::string written;
  TwpkJSONtype kind;
};

TEST(JsonBuild, TypedValuesAndTheirWrittenForms) {
  const std::vector<TypedCase> cases = {
      {"int32", [](TwpkJSON& d) { return d.AddPair("v", int32_t(-5)); }, "-5", wpkJSONNumber},
      {"int32 min", [](TwpkJSON& d) { return d.AddPair("v", std::numeric_limits<int32_t>::min()); },
       "-2147483648", wpkJSONNumber},
      {"int64", [](TwpkJSON& d) { return d.AddPair("v", int64_t(9007199254740993)); },
       "9007199254740993", wpkJSONNumber},
      {"int64 min", [](TwpkJSON& d) { return d.AddPair("v", std::numeric_limits<int64_t>::min()); },
       "-9223372036854775808", wpkJSONNumber},
      {"uint64 max", [](TwpkJSON& d) { return d.AddPair("v", std::numeric_limits<uint64_t>::max()); },
       "18446744073709551615", wpkJSONNumber},
      {"size_t", [](TwpkJSON& d) { return d.AddPair("v", size_t(42)); }, "42", wpkJSONNumber},
      {"long long", [](TwpkJSON& d) { return d.AddPair("v", -7LL); }, "-7", wpkJSONNumber},
      {"double 0.1", [](TwpkJSON& d) { return d.AddPair("v", 0.1); }, "0.1", wpkJSONNumber},
      {"double 1/3", [](TwpkJSON& d) { return d.AddPair("v", 1.0 / 3); }, "0.333333333333333",
       wpkJSONNumber},
      {"double whole", [](TwpkJSON& d) { return d.AddPair("v", 100.0); }, "100", wpkJSONNumber},
      {"double negative", [](TwpkJSON& d) { return d.AddPair("v", -2.5); }, "-2.5", wpkJSONNumber},
      {"double large", [](TwpkJSON& d) { return d.AddPair("v", 1e20); }, "1e+20", wpkJSONNumber},
      {"double small", [](TwpkJSON& d) { return d.AddPair("v", 1.5e-7); }, "1.5e-07", wpkJSONNumber},
      {"double 15 digits", [](TwpkJSON& d) { return d.AddPair("v", 123456789.0123456789); },
       "123456789.012346", wpkJSONNumber},
      {"true", [](TwpkJSON& d) { return d.AddPair("v", true); }, "true", wpkJSONBoolean},
      {"false", [](TwpkJSON& d) { return d.AddPair("v", false); }, "false", wpkJSONBoolean},
      {"null", [](TwpkJSON& d) { return d.AddPair("v"); }, "null", wpkJSONNull},
      {"text", [](TwpkJSON& d) { return d.AddPair("v", "t"); }, "\"t\"", wpkJSONString},
      {"empty text", [](TwpkJSON& d) { return d.AddPair("v", std::string()); }, "\"\"", wpkJSONString},
  };
  for (const auto& c : cases) {
    TwpkJSON doc;
    const auto item = c.add(doc);
    ASSERT_TRUE(item) << c.what;
    EXPECT_EQ(item->JSONType(), c.kind) << c.what;
    EXPECT_EQ(doc.Text(), "{\"v\":" + c.written + "}") << c.what;
  }
}

TEST(JsonBuild, NumberWrittenWithDecimalPoint) {
  TwpkJSON doc;
  const auto n = doc.AddPair("n", int32_t(0));
  n->SetValue("1,5");
  EXPECT_EQ(n->Value(), "1,5") << "the value itself is stored unchanged";
  EXPECT_EQ(doc.Text(), R"({"n":1.5})");
}

TEST(JsonBuild, NestedObjectsAndArrays) {
  TwpkJSON doc;
  doc.AddObject("a")->JSONObject()->AddObject("b")->JSONObject()->AddPair("c", int32_t(1));
  const IwpkJSON list = doc.AddArray("list")->JSONObject();
  list->AddPair("first", int32_t(1));
  list->AddPair("second", "x");
  list->AddObject("third")->JSONObject()->AddPair("k", true);
  list->AddArray("fourth", "[1,[2]]");
  doc.AddArray("empty");
  doc.AddArray("parsed", "[ 1 , \"two\" ]");
  doc.AddObject("obj", R"( { "x" : null } )");
  EXPECT_EQ(doc.Text(),
            R"({"a":{"b":{"c":1}},"list":[1,"x",{"k":true},"fourth":[1,[2]]],"empty":[],)"
            R"("parsed":[1,"two"],"obj":{"x":null}})")
      << "a named array inside an array keeps its name";
  EXPECT_EQ(doc.GetNode("list")->Count(), 4);
  EXPECT_TRUE(doc.GetNode("empty")->JSONObject()->IsArray());
  EXPECT_EQ(doc.GetNode("empty")->JSONObject()->Text(), "[]");
  EXPECT_EQ(doc.GetNode("empty")->Value(), "[]");
}

TEST(JsonBuild, AddObjectWithTruncatedTextRaises) {
  TwpkJSON doc;
  EXPECT_THROW(doc.AddObject("o", "{ "), EwpkRangeError);
  EXPECT_EQ(doc.Count(), 0);
}

TEST(JsonBuild, NullInsideArrays) {
  TwpkJSON parsed;
  parsed.Read("[1,null,2]");
  EXPECT_EQ(parsed.Text(), "[1,null,2]");

  // An added null writes nothing inside an array; no double comma follows it.
  TwpkJSON doc;
  doc.SetIsArray(true);
  doc.AddPair("a", int32_t(1));
  doc.AddPair("b");
  doc.AddPair("c", "s");
  EXPECT_EQ(doc.Text(), R"([1,"s"])");
  doc.SetIsArray(false);
  EXPECT_EQ(doc.Text(), R"({"a":1,"b":null,"c":"s"})");
}

TEST(JsonBuild, ArrayDocumentWritesNoNames) {
  TwpkJSON doc;
  doc.SetIsArray(true);
  doc.AddPair("x", true);
  doc.AddObject("y")->JSONObject()->AddPair("z", int32_t(2));
  EXPECT_EQ(doc.Text(), R"([true,{"z":2}])");
}

}  // namespace
}  // namespace wpk
