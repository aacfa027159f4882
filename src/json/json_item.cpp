// TwpkObjectJSON: one member or array element of a document.
#include "json/json.h"

namespace wpk {

TwpkObjectJSON::TwpkObjectJSON(const std::string& aName, TwpkJSONtype aType,
                               const std::string& aValue)
    : FValue(aValue), FName(aName), FJSONType(aType) {}

IwpkJSON TwpkObjectJSON::JSONObject() {
  if (!FJSONObject) FJSONObject = std::make_shared<TwpkJSON>();
  if (FJSONType != wpkJSONList) FJSONType = wpkJSONObject;
  return FJSONObject;
}

std::string TwpkObjectJSON::Value() const {
  switch (FJSONType) {
    case wpkJSONObject:
      return FJSONObject ? FJSONObject->Text() : "{}";
    case wpkJSONList:
      if (!FJSONObject) return "[]";
      FJSONObject->SetIsArray(true);
      return FJSONObject->Text();
    default:
      return FValue;
  }
}

int TwpkObjectJSON::Count() const { return FJSONObject ? FJSONObject->Count() : 0; }

IwpkObjectJSON TwpkObjectJSON::GetNode(const std::string& aName) {
  return JSONObject()->GetNode(aName);
}

void TwpkObjectJSON::SetNode(const std::string& aName, IwpkObjectJSON aValue) {
  JSONObject()->SetNode(aName, std::move(aValue));
}

IwpkObjectJSON TwpkObjectJSON::GetItem(int i) { return JSONObject()->GetItem(i); }

void TwpkObjectJSON::SetItem(int i, IwpkObjectJSON aValue) {
  JSONObject()->SetItem(i, std::move(aValue));
}

}  // namespace wpk
