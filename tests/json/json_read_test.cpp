#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "json/json.h"

namespace wpk {
namespace {

std::string Normalised(const std::string& aText) {
  TwpkJSON doc;
  doc.Read(aText);
  return doc.Text();
}

struct RoundTrip {
  const char* what;
  std::string in;
  std::string out;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.what; }

class JsonReadWrite : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(JsonReadWrite, WritesBackTheExpectedText) {
  const RoundTrip& c = GetParam();
  std::string text;
  ASSERT_NO_THROW(text = Normalised(c.in)) << c.what;
  EXPECT_EQ(text, c.out) << c.what << "\n input: " << c.in;
}

const std::vector<RoundTrip> kRoundTrips = {
    {"empty object", "{}", "{}"},
    {"empty array", "[]", "[]"},
    {"nothing at all", "", "{}"},
    {"blanks removed", "{ \"a\" : 1 ,\r\n\t\"b\" : \"x\" }", R"({"a":1,"b":"x"})"},
    {"array blanks removed", "[ 1 , 2 ]", "[1,2]"},
    {"parsed null in array", "[null]", "[null]"},
    {"number text kept", R"({"n":-0012.50e+3})", R"({"n":-0012.50e+3})"},
    {"number spellings kept", R"({"a":+7,"b":1E5,"c":0.5e-2,"d":-0})", R"({"a":+7,"b":1E5,"c":0.5e-2,"d":-0})"},
    {"literals in any case", R"({"a":NULL,"b":False,"c":tRuE})", R"({"a":null,"b":false,"c":true})"},
    {"escapes kept raw", R"({"a":"x\n","b":TRUE})", R"({"a":"x\n","b":true})"},
    {"escaped quotes kept", R"({"a":"say \"hi\" \u00e9"})", R"({"a":"say \"hi\" \u00e9"})"},
    {"utf-8 passes through", "{\"\xC3\xA9\":\"\xE2\x82\xAC \xF0\x9F\x98\x80\"}",
     "{\"\xC3\xA9\":\"\xE2\x82\xAC \xF0\x9F\x98\x80\"}"},
    {"missing comma", R"({"a":1 "b":2})", R"({"a":1,"b":2})"},
    {"trailing comma", R"({"a":1,})", R"({"a":1})"},
    {"trailing comma in array", "[1,2,]", "[1,2]"},
    {"comments", "{ # leading\n\"a\":1, # after a member\n\"b\":[2 # inside\n]}# tail", R"({"a":1,"b":[2]})"},
    {"comment at the very end", "{\"a\":1}#", R"({"a":1})"},
    {"hash inside a string", R"({"a":"# not a comment"})", R"({"a":"# not a comment"})"},
    {"blank before bracket is read as object", " [1,2]", "{}"},
    {"vertical tab is no blank", "{\v\"a\":1}", "{}"},
    {"bare true/false names lose first and last letter", "{true:1,FALSE:2}", R"({"ru":1,"ALS":2})"},
    {"nested structures", R"({"a":{"b":[1,{"c":"d"},[true,null]]},"e":[],"f":{}})",
     R"({"a":{"b":[1,{"c":"d"},[true,null]]},"e":[],"f":{}})"},
    {"arrays of arrays", "[[1,2],[3],[]]", "[[1,2],[3],[]]"},
    {"objects in arrays", R"([{"a":1},{}])", R"([{"a":1},{}])"},
    {"string that looks like json stays quoted", R"({"a":"[1,2]"})", R"({"a":"[1,2]"})"},
    {"duplicate names are all kept", R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
    {"text after the top-level value ignored", R"({"a":1} {"b":2})", R"({"a":1})"},
    {"extra closing brackets ignored", "[1,2]]]", "[1,2]"},
    // Broken texts: the document keeps what was read before the break.
    {"bad literal stops the object", R"({"a":tru})", "{}"},
    {"bad value keeps the earlier members", R"({"a":1,"b":tRuE,"c":x,"d":2})", R"({"a":1,"b":true})"},
    {"dot without digits", R"({"a":1.})", "{}"},
    {"exponent without digits", R"({"a":1e+})", "{}"},
    {"sign alone", R"({"a":-})", "{}"},
    {"unterminated string", R"({"a":"abc)", "{}"},
    {"backslash at the end", "{\"a\":\"x\\", "{}"},
    {"unicode escape cut short", R"({"a":"x\u12)", "{}"},
    {"escaped quote at the end", R"({"a":"x\")", "{}"},
    {"missing colon", R"({"a" 1})", "{}"},
    {"value missing at the end", R"({"a":)", "{}"},
    {"literal cut short at the end", R"({"a":t)", "{}"},
    {"object without close", R"({"a":1)", R"({"a":1})"},
    {"comma then end", R"({"a":1,)", R"({"a":1})"},
    {"nested array broken off", R"({"a":[1,2)", R"({"a":[1,2]})"},
    {"opening brace alone", "{", "{}"},
    {"opening bracket alone", "[", "[]"},
    // A string ends at the first double quote that is not escaped, whatever
    // follows it.
    {"escaped backslash before a blank", R"({"k":"a\\" , "n":1})", R"({"k":"a\\","n":1})"},
    {"escaped backslash ends a name", R"({"a\\" : 1})", R"({"a\\":1})"},
    {"escaped backslash before colon-like text", R"({"a":"x\\":"y"})", R"({"a":"x\\"})"},
    {"escaped backslash at the end of a value", R"({"a":"x\\"})", R"({"a":"x\\"})"},
    {"escaped backslash in an array", R"(["a\\" ,"b"])", R"(["a\\","b"])"},
};

INSTANTIATE_TEST_SUITE_P(Table, JsonReadWrite, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(JsonRead, ValuesKeepTheirTextAndKind) {
  TwpkJSON doc;
  doc.Read(R"({"a":"x\n","b":TRUE,"n":-0012.50e+3,"z":Null,"o":{"k":1},"l":[1]})");
  ASSERT_EQ(doc.Count(), 6);
  EXPECT_FALSE(doc.IsArray());
  const auto a = doc.GetNode("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->JSONType(), wpkJSONString);
  EXPECT_EQ(a->Value(), std::string("x\\n")) << "escape sequences are not decoded";
  EXPECT_EQ(doc.GetNode("b")->JSONType(), wpkJSONBoolean);
  EXPECT_EQ(doc.GetNode("b")->Value(), "true");
  EXPECT_EQ(doc.GetNode("n")->JSONType(), wpkJSONNumber);
  EXPECT_EQ(doc.GetNode("n")->Value(), "-0012.50e+3");
  EXPECT_EQ(doc.GetNode("z")->JSONType(), wpkJSONNull);
  EXPECT_EQ(doc.GetNode("z")->Value(), "null");
  EXPECT_EQ(doc.GetNode("o")->JSONType(), wpkJSONObject);
  EXPECT_EQ(doc.GetNode("l")->JSONType(), wpkJSONList);
  EXPECT_FALSE(doc.GetNode("A")) << "names are compared case-sensitively";
  EXPECT_FALSE(doc.GetNode("missing"));
}

TEST(JsonRead, StringEndsAtFirstUnescapedQuote) {
  TwpkJSON doc;
  doc.Read(R"({"k":"a\\" , "n":1})");
  ASSERT_EQ(doc.Count(), 2);
  EXPECT_EQ(doc.GetNode("k")->Value(), "a\\\\");
  ASSERT_TRUE(doc.GetNode("n"));
  EXPECT_EQ(doc.GetNode("n")->Value(), "1");

  doc.Read(R"({"a\\" : 1})");
  ASSERT_EQ(doc.Count(), 1);
  EXPECT_EQ(doc.GetItem(0)->Name(), "a\\\\");

  // Quote after a backslash as the last character: the string is simply
  // unterminated, no read past the end.
  EXPECT_NO_THROW(doc.Read(R"({"a":1,"b":"x\")"));
  EXPECT_EQ(doc.Count(), 1);
  // An escaped backslash and then the closing quote as the last character.
  EXPECT_NO_THROW(doc.Read(R"({"a":1,"b":"x\\")"));
  ASSERT_EQ(doc.Count(), 2);
  EXPECT_EQ(doc.GetNode("b")->Value(), "x\\\\");
}

TEST(JsonRead, ReadReplacesContentAndArrayFlag) {
  TwpkJSON doc;
  doc.Read("[1,2,3]");
  EXPECT_TRUE(doc.IsArray());
  EXPECT_EQ(doc.Count(), 3);
  EXPECT_EQ(doc.GetItem(2)->Name(), "");
  doc.Read(R"({"a":1})");
  EXPECT_FALSE(doc.IsArray());
  EXPECT_EQ(doc.Count(), 1);
  doc.Read("not json");
  EXPECT_EQ(doc.Count(), 0);
  EXPECT_EQ(doc.Text(), "{}");
}

struct TruncatedCase {
  const char* text;
  int itemsBefore;
};

TEST(JsonRead, TextEndingAfterOpenerOrCommaAndBlanksRaisesRangeError) {
  const std::vector<TruncatedCase> cases = {
      {"{ ", 0},          {"[ ", 0},        {"{\t\r\n", 0},           {"{ # comment", 0},
      {"[1, ", 1},        {"[1,2,\n", 2},   {R"({"a":1, )", 1},       {R"({"a":1,"b":"x",  )", 2},
      {R"({"a":[ )", 1},  {R"({"a":{ )", 1}, {R"({"a":1,"b":[1,2, )", 2},
  };
  for (const auto& c : cases) {
    TwpkJSON doc;
    try {
      doc.Read(c.text);
      ADD_FAILURE() << "no range error for: " << c.text;
    } catch (const EwpkRangeError& e) {
      EXPECT_NE(std::string(e.what()).find("ends unexpectedly at position"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(doc.Count(), c.itemsBefore) << "items read before the error stay: " << c.text;
  }
}

TEST(JsonRead, RangeErrorNamesThePositionAfterTheText) {
  TwpkJSON doc;
  try {
    doc.Read("{ ");
    FAIL() << "expected a range error";
  } catch (const EwpkRangeError& e) {
    EXPECT_STREQ(e.what(), "JSON text ends unexpectedly at position 3");
  }
}

TEST(JsonRead, TruncationWithoutTrailingBlanksIsNoError) {
  for (const char* text : {"{", "[", "{\"a\":1,", "{\"a\":1 ", "{\"a\": ", "{\"a\" ", "[1 ",
                           "{\"a\":\"x\\u00", "{\"a\":\"x\\", "{\"a\":tr", "{\"a\":fals", "[nul"}) {
    TwpkJSON doc;
    EXPECT_NO_THROW(doc.Read(text)) << text;
  }
}

TEST(JsonRead, NestingDepthIsBounded) {
  const int deep = TwpkJSON::kMaxDepth + 1;
  TwpkJSON doc;
  EXPECT_THROW(doc.Read(std::string(deep, '[') + std::string(deep, ']')), EwpkRangeError);
  EXPECT_THROW(doc.Read(std::string(100000, '[')), EwpkRangeError);
  // What was read before the limit can be written and read again.
  TwpkJSON again;
  EXPECT_NO_THROW(again.Read(doc.Text()));
  EXPECT_EQ(again.Text(), doc.Text());

  const int ok = TwpkJSON::kMaxDepth;
  const std::string nested = std::string(ok, '[') + std::string(ok, ']');
  EXPECT_EQ(Normalised(nested), nested);
}

TEST(JsonRead, ServiceEventIsNavigable) {
  const std::string text =
      R"({"type":"transcription_session.created","event_id":"event_5678",)"
      R"("session":{"id":"sess_001","object":"realtime.transcription_session",)"
      R"("input_audio_format":"pcm16",)"
      R"("input_audio_transcription":{"model":"whisper-1","language":null,"prompt":""},)"
      R"("turn_detection":{"type":"server_vad","threshold":0.5,"prefix_padding_ms":300,)"
      R"("silence_duration_ms":500},"modalities":["text"],"include":null}})";
  TwpkJSON doc;
  doc.Read(text);
  EXPECT_EQ(doc.Text(), text) << "a compact text is written back byte for byte";
  ASSERT_TRUE(doc.GetNode("type"));
  EXPECT_EQ(doc.GetNode("type")->Value(), "transcription_session.created");

  const auto session = doc.GetNode("session");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->JSONType(), wpkJSONObject);
  EXPECT_EQ(session->Count(), 7);
  const auto iat = session->GetNode("input_audio_transcription");
  ASSERT_TRUE(iat);
  EXPECT_EQ(iat->GetNode("model")->Value(), "whisper-1");
  EXPECT_EQ(iat->GetNode("language")->JSONType(), wpkJSONNull);
  EXPECT_EQ(iat->GetNode("prompt")->Value(), "");
  EXPECT_EQ(session->GetNode("turn_detection")->GetNode("threshold")->Value(), "0.5");
  const auto modalities = session->GetNode("modalities");
  ASSERT_EQ(modalities->JSONType(), wpkJSONList);
  ASSERT_EQ(modalities->Count(), 1);
  EXPECT_EQ(modalities->GetItem(0)->Value(), "text");
  EXPECT_FALSE(modalities->GetItem(1));
  EXPECT_EQ(modalities->Value(), R"(["text"])");
  EXPECT_EQ(iat->Value(), R"({"model":"whisper-1","language":null,"prompt":""})");
}

TEST(JsonRead, TranscriptEventKeepsEscapes) {
  const std::string text =
      "{\"type\":\"conversation.item.input_audio_transcription.completed\","
      "\"event_id\":\"event_2122\",\"item_id\":\"item_003\",\"content_index\":0,"
      "\"transcript\":\"Hello, \\\"world\\\" \\u00e9t\\u00e9 \xE2\x82\xAC.\\n\"}";
  TwpkJSON doc;
  doc.Read(text);
  EXPECT_EQ(doc.GetNode("item_id")->Value(), "item_003");
  EXPECT_EQ(doc.GetNode("content_index")->JSONType(), wpkJSONNumber);
  EXPECT_EQ(doc.GetNode("content_index")->Value(), "0");
  EXPECT_EQ(doc.GetNode("transcript")->Value(),
            "Hello, \\\"world\\\" \\u00e9t\\u00e9 \xE2\x82\xAC.\\n");
  EXPECT_EQ(doc.Text(), text);
}

TEST(JsonRead, ErrorEventWithNestedObject) {
  const std::string text =
      R"({"type":"error","event_id":"event_890","error":{"type":"invalid_request_error",)"
      R"("code":"invalid_value","message":"Invalid value: \"x\".","param":null,"event_id":null}})";
  TwpkJSON doc;
  doc.Read(text);
  const auto error = doc.GetNode("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetNode("message")->Value(), R"(Invalid value: \"x\".)");
  EXPECT_EQ(error->GetNode("param")->JSONType(), wpkJSONNull);
  EXPECT_EQ(doc.Text(), text);
}

}  // namespace
}  // namespace wpk
