// Realtime speech API component: gives its client the provider's endpoint
// and handshake lines, answers the session announcement, streams the
// recorder's audio and turns the service's JSON events into typed events.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/ws_api.h"
#include "realtime/openai_events.h"
#include "realtime/openai_options.h"

namespace wpk {

class TwpkAudioRecorder_Base;
class TwpkAudioRecorderStreaming;
class TwpkStream;
class TwpkStringList;
class TwpkWS_API_OpenAI;

using TwpkOpenAIAudioStart = std::function<void(TwpkWS_API_OpenAI* Sender)>;
using TwpkOpenAIAudioStop = std::function<void(TwpkWS_API_OpenAI* Sender)>;
using TwpkWSOnOpenAIEvent =
    std::function<void(TwpkWS_API_OpenAI* Sender, const std::string& aEvent, bool& Handled)>;
using TwpkWSOnOpenAIError =
    std::function<void(TwpkWS_API_OpenAI* Sender, const std::string& aError)>;
using TwpkWSOnOpenAIAudioTranscriptionDelta = std::function<void(
    TwpkWS_API_OpenAI* Sender, const TwpkWSOpenAIConversation_Item_Delta& aItem)>;
using TwpkWSOnOpenAIAudioTranscriptionCompleted = std::function<void(
    TwpkWS_API_OpenAI* Sender, const TwpkWSOpenAIConversation_Item_Completed& aItem)>;

class TwpkWS_API_OpenAI : public TwpkWSAPI_client {
public:
  TwpkWS_API_OpenAI();
  ~TwpkWS_API_OpenAI() override;

  TwpkWS_API_OpenAI_Options& OpenAIOptions() { return *FOpenAIOptions; }
  const TwpkWS_API_OpenAI_Options& OpenAIOptions() const { return *FOpenAIOptions; }
  void SetOpenAIOptions(const TwpkWS_API_OpenAI_Options& aValue) { FOpenAIOptions->Assign(aValue); }

  // The recorder that supplies audio (not owned).  Setting it hooks the
  // recorder's OnStart, OnStop and OnAudio; a replaced recorder is unhooked.
  // The component forgets a recorder that is destroyed.  Change it while the
  // recorder is stopped: the hooks are set without a lock.
  TwpkAudioRecorderStreaming* AudioRecorder() const { return FAudioRecorder; }
  virtual void SetAudioRecorder(TwpkAudioRecorderStreaming* aValue);

  // Endpoint for the current provider, method and protocol shape:
  //   transcription  OpenAI  wss://<host>/v1/realtime?intent=transcription
  //                  Azure   wss://<resource>.<suffix>/openai/v1/realtime?intent=transcription
  //                          (preview: /openai/realtime?api-version=V&deployment=D)
  //                  Local   ws://<local address>/v1/realtime?intent=transcription
  //   conversation   wss://<host>/v1/realtime?model=<model> (Local: ws://<local address>/...)
  std::string URL() const override;

  // Takes over the client's OnHandshake.
  void DoClientActivating() override;
  // Adds the handshake lines, the key read each time.  Current shape: with a
  // key only, "api-key: <key>" for Azure, "Authorization: Bearer <key>"
  // otherwise.  Preview shape: "OpenAI-Beta: realtime=v1" and, with a key,
  // the bearer line, for every provider.
  void DoClientHandshake(TwpkWSConnectionPtr Connection, TwpkStringList& Headers);

  int32_t AudioBacklogMs() const { return 0; }
  void SetAudioBacklogMs(int32_t) {}
  void DiscardAudioBacklog() {}

  TwpkOpenAIAudioStart OnAudioStart;
  TwpkOpenAIAudioStop OnAudioStop;
  TwpkWSOnOpenAIAudioTranscriptionDelta OnOpenAIAudioTranscriptionDelta;
  TwpkWSOnOpenAIAudioTranscriptionCompleted OnOpenAIAudioTranscriptionCompleted;
  TwpkWSOnOpenAIError OnOpenAIError;
  TwpkWSOnOpenAIEvent OnOpenAIEvent;

protected:
  void DoEventConnect(TwpkWSConnectionPtr aConnection) override;
  void DoEventDisconnect(TwpkWSConnectionPtr aConnection, int aCode) override;
  void DoEventMessage(TwpkWSConnectionPtr aConnection, const std::string& aText) override;
  void Notification(TwpkComponent_Base* aComponent, TOperation aOperation) override;

  // Sends one chunk.  Current shape: the PCM samples (the chunk without its
  // RIFF header) in one append, then a commit; nothing for a chunk without
  // samples.  Preview shape: the whole chunk in one append.
  virtual void DoRecorderAudio(TwpkAudioRecorder_Base* Sender, TwpkStream& aStream);
  virtual void DoRecorderStart(TwpkAudioRecorder_Base* Sender);
  virtual void DoRecorderStop(TwpkAudioRecorder_Base* Sender);
  // With the transcription method: "session.update" (current shape; on
  // Azure the model is the deployment when one is set) or
  // "transcription_session.update" (preview shape).
  virtual void DoSessionUpdate();
  virtual void DoSendText(const std::string& aText);
  virtual void DoStartRecorder();
  virtual void DoStopRecorder();
  // Dispatches one service message: "error" (and, in the current shape, a
  // failed transcription) to OnOpenAIError; everything else first to
  // OnOpenAIEvent, then deltas, completed transcripts and the session
  // announcement of the shape ("session.created" or
  // "transcription_session.created").
  virtual void DoProcessMessage(const std::string& aText);
  virtual void DoAudioStartEvent();
  virtual void DoAudioStopEvent();
  virtual bool DoOpenAIEvent(const std::string& aText);
  virtual void DoOpenAIErrorEvent(const std::string& aText);
  virtual void DoTranscriptionDeltaEvent(const std::string& aText);
  virtual void DoTranscriptionCompletedEvent(const std::string& aText);

private:
  void HookRecorder(TwpkAudioRecorderStreaming* aRecorder, bool aHook);

  TwpkAudioRecorderStreaming* FAudioRecorder = nullptr;
  // FAudioRecorder seen as a component, to recognise its removal notification.
  TwpkComponent_Base* FAudioRecorderComponent = nullptr;
  std::unique_ptr<TwpkWS_API_OpenAI_Options> FOpenAIOptions;
  // Shared with the handshake handler given to the client, which may
  // outlive this component: cleared on destruction.
  std::shared_ptr<TwpkWS_API_OpenAI*> FSelf;
};

}  // namespace wpk
