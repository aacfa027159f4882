#include "realtime/openai_events.h"

#include <limits>

#include "base/exceptions.h"
#include "base/helpers.h"
#include "json/json.h"

namespace wpk {

namespace {

// Adds aText as an escaped, quoted string member: option values may hold
// quotes, backslashes or line breaks, and a text starting with "{" or "["
// must stay a string instead of being written as nested JSON.
void AddString(TwpkJSON& aDoc, const std::string& aName, const std::string& aText) {
  aDoc.AddPair(aName, wpkJSONEscape(aText))->SetQuoted(true);
}

// A fixed string value, written as given.
void AddConstant(TwpkJSON& aDoc, const std::string& aName, const char* aText) {
  aDoc.AddPair(aName, std::string(aText))->SetQuoted(true);
}

void FillTranscription(TwpkJSON& aDoc, const TwpkWSOpenAIEvent_InputAudio& aValues) {
  AddString(aDoc, "model", aValues.Model());
  AddString(aDoc, "language", aValues.Language());
  if (aValues.WritePrompt()) AddString(aDoc, "prompt", aValues.Prompt());
}

int32_t ToInt32(const std::string& aText) {
  const auto fail = [&aText]() -> int32_t {
    throw EwpkConvertError("'" + aText + "' is not a valid integer value");
  };
  size_t i = 0;
  bool negative = false;
  if (i < aText.size() && (aText[i] == '+' || aText[i] == '-')) negative = aText[i++] == '-';
  if (i >= aText.size()) return fail();
  int64_t value = 0;
  for (; i < aText.size(); ++i) {
    if (aText[i] < '0' || aText[i] > '9') return fail();
    value = value * 10 + (aText[i] - '0');
    if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1) return fail();
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return fail();
  return static_cast<int32_t>(value);
}

}  // namespace

// ---- TwpkWSOpenAIClass ----

TwpkWSOpenAIClass::TwpkWSOpenAIClass() = default;
TwpkWSOpenAIClass::~TwpkWSOpenAIClass() = default;

void TwpkWSOpenAIClass::DoRead(const std::string& aValue) { JSON().Read(aValue); }

std::string TwpkWSOpenAIClass::DoWrite() { return std::string(); }

TwpkJSON& TwpkWSOpenAIClass::JSON() {
  if (!FJSON) FJSON = std::make_shared<TwpkJSON>();
  return *FJSON;
}

bool TwpkWSOpenAIClass::ReadMember(const std::string& aName, std::string& aValue) {
  IwpkObjectJSON node = JSON().GetNode(aName);
  if (!node) return false;
  aValue = node->Value();
  return true;
}

// ---- TwpkWSOpenAIEvent_Session ----

TwpkWSOpenAIEvent_InputAudio& TwpkWSOpenAIEvent_Session::InputAudioTranscription() {
  if (!FInputAudioTranscription)
    FInputAudioTranscription = std::make_unique<TwpkWSOpenAIEvent_InputAudio>();
  return *FInputAudioTranscription;
}

// ---- TwpkWSOpenAIEvent ----

TwpkWSOpenAIEvent_Session& TwpkWSOpenAIEvent::Session() {
  if (!FSession) FSession = std::make_unique<TwpkWSOpenAIEvent_Session>();
  return *FSession;
}

void TwpkWSOpenAIEvent::DoRead(const std::string& aValue) {
  TwpkWSOpenAIClass::DoRead(aValue);
  ReadMember("type", FType);
  IwpkObjectJSON session = JSON().GetNode("session");
  if (!session || session->JSONType() != wpkJSONObject) return;
  IwpkObjectJSON audio = session->GetNode("input_audio_transcription");
  if (!audio || audio->JSONType() != wpkJSONObject) return;
  auto& target = Session().InputAudioTranscription();
  if (IwpkObjectJSON n = audio->GetNode("model")) target.SetModel(n->Value());
  if (IwpkObjectJSON n = audio->GetNode("language")) target.SetLanguage(n->Value());
  if (IwpkObjectJSON n = audio->GetNode("prompt")) target.SetPrompt(n->Value());
}

std::string TwpkWSOpenAIEvent::DoWrite() {
  const auto& values = Session().InputAudioTranscription();
  TwpkJSON doc;
  AddString(doc, "type", FType);
  IwpkJSON session = doc.AddObject("session")->JSONObject();
  IwpkJSON transcription;
  if (FType == kwpkOpenAISessionUpdate) {
    AddConstant(*session, "type", "transcription");
    IwpkJSON input = session->AddObject("audio")->JSONObject()->AddObject("input")->JSONObject();
    IwpkJSON format = input->AddObject("format")->JSONObject();
    AddConstant(*format, "type", "audio/pcm");
    format->AddPair("rate", kwpkOpenAIPCMRate);
    transcription = input->AddObject("transcription")->JSONObject();
    FillTranscription(*transcription, values);
    input->AddPair("turn_detection");  // null: the client cuts the utterances
  } else {
    transcription = session->AddObject("input_audio_transcription")->JSONObject();
    FillTranscription(*transcription, values);
  }
  return doc.Text();
}

// ---- TwpkWSOpenAIConversation_Item ----

void TwpkWSOpenAIConversation_Item::DoRead(const std::string& aValue) {
  TwpkWSOpenAIClass::DoRead(aValue);
  ReadMember("type", F_Type);
  ReadMember("event_id", FEventId);
  ReadMember("item_id", FItemId);
  std::string index;
  if (ReadMember("content_index", index)) FContentIndex = ToInt32(index);
}

void TwpkWSOpenAIConversation_Item_Delta::DoRead(const std::string& aValue) {
  TwpkWSOpenAIConversation_Item::DoRead(aValue);
  std::string delta;
  if (ReadMember("delta", delta)) FDelta = wpkJSONUnescape(delta);
}

void TwpkWSOpenAIConversation_Item_Completed::DoRead(const std::string& aValue) {
  TwpkWSOpenAIConversation_Item::DoRead(aValue);
  std::string transcript;
  if (ReadMember("transcript", transcript)) FTranscript = wpkJSONUnescape(transcript);
}

}  // namespace wpk
