// Message classes of the realtime speech service: the envelope that
// classifies incoming events and writes the session update, and the
// transcription items handed to the component's events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace wpk {

class TwpkJSON;

// Message types of the realtime protocol, both shapes.
inline constexpr const char* kwpkOpenAIError = "error";
inline constexpr const char* kwpkOpenAITranscriptionDelta =
    "conversation.item.input_audio_transcription.delta";
inline constexpr const char* kwpkOpenAITranscriptionCompleted =
    "conversation.item.input_audio_transcription.completed";
inline constexpr const char* kwpkOpenAITranscriptionFailed =
    "conversation.item.input_audio_transcription.failed";
inline constexpr const char* kwpkOpenAIAudioAppend = "input_audio_buffer.append";
inline constexpr const char* kwpkOpenAIAudioCommit = "input_audio_buffer.commit";
// The transcription model that takes no prompt: its session update carries
// no "prompt" member.
inline constexpr const char* kwpkOpenAIModelWithoutPrompt = "gpt-realtime-whisper";
// Current shape.
inline constexpr const char* kwpkOpenAISessionCreated = "session.created";
inline constexpr const char* kwpkOpenAISessionUpdate = "session.update";
// Sample rate of the raw PCM the current shape carries (16-bit mono).
inline constexpr int32_t kwpkOpenAIPCMRate = 24000;
// Preview shape.
inline constexpr const char* kwpkOpenAITranscriptionSessionCreated =
    "transcription_session.created";
inline constexpr const char* kwpkOpenAITranscriptionSessionUpdate = "transcription_session.update";

// Base of all message classes: Read fills the object from a message text,
// Write produces one.
class TwpkWSOpenAIClass {
public:
  TwpkWSOpenAIClass();
  virtual ~TwpkWSOpenAIClass();
  TwpkWSOpenAIClass(const TwpkWSOpenAIClass&) = delete;
  TwpkWSOpenAIClass& operator=(const TwpkWSOpenAIClass&) = delete;

  void Read(const std::string& aValue) { DoRead(aValue); }
  std::string Write() { return DoWrite(); }

protected:
  virtual void DoRead(const std::string& aValue);  // parses into the document
  virtual std::string DoWrite();                   // empty text

  // The message's document, created on first use.
  TwpkJSON& JSON();
  // Text of the top-level member aName as stored (escapes not decoded);
  // false when the member is absent.
  bool ReadMember(const std::string& aName, std::string& aValue);

private:
  std::shared_ptr<TwpkJSON> FJSON;
};

class TwpkWSOpenAIEvent_InputAudio {
public:
  const std::string& Model() const { return FModel; }
  void SetModel(const std::string& v) { FModel = v; }
  const std::string& Language() const { return FLanguage; }
  void SetLanguage(const std::string& v) { FLanguage = v; }
  const std::string& Prompt() const { return FPrompt; }
  void SetPrompt(const std::string& v) { FPrompt = v; }
  // Whether Write puts a "prompt" member (default true; an empty prompt is
  // then written as an empty string).
  bool WritePrompt() const { return FWritePrompt; }
  void SetWritePrompt(bool v) { FWritePrompt = v; }

private:
  std::string FLanguage;
  std::string FModel;
  std::string FPrompt;
  bool FWritePrompt = true;
};

class TwpkWSOpenAIEvent_Session {
public:
  TwpkWSOpenAIEvent_InputAudio& InputAudioTranscription();

private:
  std::unique_ptr<TwpkWSOpenAIEvent_InputAudio> FInputAudioTranscription;
};

// Envelope: the event's "type" and, for sessions, the input-audio settings.
// Texts read are kept as stored; Write (the session update) escapes the
// session values, which therefore hold plain text when writing.  Write
// follows the protocol shape of the type: "session.update" gives the current
// form (session "type" "transcription", audio.input with the PCM format, the
// transcription values and no turn detection), any other type the preview
// form (session.input_audio_transcription).
class TwpkWSOpenAIEvent : public TwpkWSOpenAIClass {
public:
  const std::string& _Type() const { return FType; }
  void Set_Type(const std::string& v) { FType = v; }
  TwpkWSOpenAIEvent_Session& Session();

protected:
  void DoRead(const std::string& aValue) override;
  std::string DoWrite() override;

private:
  std::string FType;
  std::unique_ptr<TwpkWSOpenAIEvent_Session> FSession;
};

// Common part of the transcription items.  Texts are kept as stored.
class TwpkWSOpenAIConversation_Item : public TwpkWSOpenAIClass {
public:
  int32_t ContentIndex() const { return FContentIndex; }
  const std::string& EventId() const { return FEventId; }
  const std::string& ItemId() const { return FItemId; }
  const std::string& _Type() const { return F_Type; }

protected:
  // Raises EwpkConvertError when "content_index" is not an integer.
  void DoRead(const std::string& aValue) override;

private:
  int32_t FContentIndex = 0;
  std::string FEventId;
  std::string FItemId;
  std::string F_Type;
};

// Partial transcript; Delta is decoded (escapes resolved).
class TwpkWSOpenAIConversation_Item_Delta : public TwpkWSOpenAIConversation_Item {
public:
  const std::string& Delta() const { return FDelta; }

protected:
  void DoRead(const std::string& aValue) override;

private:
  std::string FDelta;
};

// Completed transcript; Transcript is decoded (escapes resolved).
class TwpkWSOpenAIConversation_Item_Completed : public TwpkWSOpenAIConversation_Item {
public:
  const std::string& Transcript() const { return FTranscript; }

protected:
  void DoRead(const std::string& aValue) override;

private:
  std::string FTranscript;
};

}  // namespace wpk
