#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "json/json.h"

namespace wpk {
namespace {

const char* const kEvent =
    R"({"type":"conversation.item.input_audio_transcription.delta","event_id":"event_1",)"
    R"("item_id":"item_1","content_index":0,"delta":"Hel","extra":{"list":[1,{"deep":"yes"}]}})";

TEST(JsonModel, ItemOutlivesItsDocument) {
  IwpkObjectJSON delta, extra, list;
  {
    auto doc = std::make_unique<TwpkJSON>();
    doc->Read(kEvent);
    delta = doc->GetNode("delta");
    extra = doc->GetNode("extra");
    list = extra->GetNode("list");
    ASSERT_TRUE(delta && extra && list);
  }  // the document is gone here
  EXPECT_EQ(delta->Value(), "Hel");
  EXPECT_EQ(delta->Name(), "delta");
  EXPECT_EQ(list->GetItem(1)->GetNode("deep")->Value(), "yes");
  EXPECT_EQ(extra->Value(), R"({"list":[1,{"deep":"yes"}]})");
}

TEST(JsonModel, ItemOutlivesClear) {
  TwpkJSON doc;
  doc.Read(kEvent);
  const auto type = doc.GetNode("type");
  const IwpkJSON nested = doc.GetNode("extra")->JSONObject();
  doc.Clear();
  EXPECT_EQ(doc.Count(), 0);
  EXPECT_EQ(doc.Text(), "{}");
  EXPECT_EQ(type->Value(), "conversation.item.input_audio_transcription.delta");
  EXPECT_EQ(nested->Text(), R"({"list":[1,{"deep":"yes"}]})");
  // The document is usable again after Clear.
  doc.AddPair("a", true);
  EXPECT_EQ(doc.Text(), R"({"a":true})");
}

TEST(JsonModel, GetItemOutsideTheListGivesNothing) {
  TwpkJSON doc;
  doc.Read("[10,20]");
  EXPECT_EQ(doc.GetItem(0)->Value(), "10");
  EXPECT_EQ(doc.GetItem(1)->Value(), "20");
  EXPECT_FALSE(doc.GetItem(2));
  EXPECT_FALSE(doc.GetItem(-1));
}

TEST(JsonModel, SetNodeAndSetItemReplaceEntries) {
  TwpkJSON doc;
  doc.Read(R"({"a":1,"b":2,"a":3})");
  doc.SetNode("a", std::make_shared<TwpkObjectJSON>("c", wpkJSONNumber, "9"));
  EXPECT_EQ(doc.Text(), R"({"c":9,"b":2,"a":3})") << "only the first entry of that name";
  doc.SetItem(1, std::make_shared<TwpkObjectJSON>("d", wpkJSONString, "x"));
  EXPECT_EQ(doc.Text(), R"({"c":9,"d":"x","a":3})");
  doc.SetItem(3, std::make_shared<TwpkObjectJSON>("e", wpkJSONBoolean, "true"));
  doc.SetItem(-1, std::make_shared<TwpkObjectJSON>("e", wpkJSONBoolean, "true"));
  doc.SetNode("missing", std::make_shared<TwpkObjectJSON>("e", wpkJSONBoolean, "true"));
  EXPECT_EQ(doc.Text(), R"({"c":9,"d":"x","a":3})") << "nothing outside the list changes";
  doc.SetItem(0, nullptr);
  doc.SetNode("a", nullptr);
  EXPECT_EQ(doc.Text(), R"({"d":"x"})") << "setting nothing removes the entry";
}

TEST(JsonModel, ItemMovedBetweenDocuments) {
  TwpkJSON from, to;
  from.Read(R"({"obj":{"k":"v"}})");
  to.Read(R"({"x":1})");
  to.SetItem(0, from.GetNode("obj"));
  from.Clear();
  EXPECT_EQ(to.Text(), R"({"obj":{"k":"v"}})");
}

TEST(JsonModel, AskingAScalarForItsNestedDocumentMakesItAnObject) {
  TwpkJSON doc;
  doc.Read(R"({"a":"x","l":[1]})");
  const auto a = doc.GetNode("a");
  EXPECT_EQ(a->Count(), 0) << "Count does not create the nested document";
  EXPECT_EQ(a->JSONType(), wpkJSONString);
  EXPECT_FALSE(a->GetNode("anything"));
  EXPECT_EQ(a->JSONType(), wpkJSONObject);
  EXPECT_EQ(doc.Text(), R"({"a":{},"l":[1]})");
  // An array stays an array.
  const auto l = doc.GetNode("l");
  l->JSONObject();
  EXPECT_EQ(l->JSONType(), wpkJSONList);
}

TEST(JsonModel, ArrayItemValueAndNestedDocument) {
  TwpkJSON doc;
  doc.Read(R"({"l":[1,"two",[3]]})");
  const auto l = doc.GetNode("l");
  EXPECT_EQ(l->Count(), 3);
  EXPECT_EQ(l->Value(), R"([1,"two",[3]])");
  EXPECT_TRUE(l->JSONObject()->IsArray());
  EXPECT_EQ(l->JSONObject()->Text(), R"([1,"two",[3]])");
  EXPECT_EQ(l->GetItem(1)->Value(), "two");
  EXPECT_EQ(l->GetItem(2)->JSONType(), wpkJSONList);
  EXPECT_EQ(l->GetItem(2)->GetItem(0)->Value(), "3");
}

TEST(JsonModel, ItemClearDropsTheNestedDocument) {
  TwpkJSON doc;
  doc.Read(R"({"o":{"k":1},"l":[1]})");
  const IwpkJSON kept = doc.GetNode("o")->JSONObject();
  doc.GetNode("o")->Clear();
  doc.GetNode("l")->Clear();
  EXPECT_EQ(doc.GetNode("o")->Count(), 0);
  EXPECT_EQ(doc.Text(), R"({"o":{},"l":[]})");
  EXPECT_EQ(kept->Text(), R"({"k":1})");
}

TEST(JsonModel, SetJSONObjectSharesADocument) {
  TwpkJSON doc;
  const auto shared = std::make_shared<TwpkJSON>();
  shared->AddPair("k", int32_t(1));
  const auto a = doc.AddObject("a");
  a->SetJSONObject(shared);
  shared->AddPair("m", int32_t(2));
  EXPECT_EQ(doc.Text(), R"({"a":{"k":1,"m":2}})");
}

TEST(JsonModel, UndefinedItemWritesNothing) {
  TwpkJSON doc;
  doc.Read(R"({"a":1,"b":2,"c":3})");
  doc.GetNode("b")->SetJSONType(wpkJSONUndefined);
  EXPECT_EQ(doc.Text(), R"({"a":1,"c":3})");
}

TEST(JsonModel, NameAndValueSetters) {
  TwpkJSON doc;
  doc.Read(R"({"a":"x"})");
  const auto a = doc.GetNode("a");
  a->SetName("renamed");
  a->SetValue("y");
  EXPECT_FALSE(doc.GetNode("a"));
  EXPECT_EQ(doc.GetNode("renamed"), a);
  EXPECT_EQ(doc.Text(), R"({"renamed":"y"})");
  a->SetQuoted(false);
  EXPECT_EQ(doc.Text(), R"({"renamed":y})");
}

}  // namespace
}  // namespace wpk
