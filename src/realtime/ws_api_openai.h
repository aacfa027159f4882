// Realtime speech API component: gives its client the provider's endpoint
// and handshake lines, answers the session announcement, streams the
// recorder's audio and turns the service's JSON events into typed events.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/streams.h"
#include "client/ws_api.h"
#include "realtime/openai_events.h"
#include "realtime/openai_options.h"

namespace wpk {

class TwpkAudioRecorder_Base;
class TwpkAudioRecorderStreaming;
class TwpkCriticalSection;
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
using TwpkOpenAIAudioCommit = std::function<void(TwpkWS_API_OpenAI* Sender)>;

// Threads.  The recorder's callbacks run on its worker thread; they take the
// component's lock and send through the client from there.  The main thread
// takes the same lock for SetClient, SetOpenAIOptions, SetAudioBacklogMs,
// DiscardAudioBacklog, the session update and destruction, so none of these
// meets a send half-way.  The callbacks given to the recorder and to the
// client hold a shared state, not the component: called after the component
// is gone they do nothing.  Changes made directly through OpenAIOptions()
// are not locked; the values the recorder's thread reads (the protocol) are
// atomic, the strings are read on the thread that delivers the events.
// A write that fails is reported through the client's error delivery while
// the lock is held; with neSynchronous that waits for the main thread, which
// must then not be waiting for the lock (SetClient and the like): prefer
// neAsynchronous (the default) or neNoSync with a recorder.

class TwpkWS_API_OpenAI : public TwpkWSAPI_client {
public:
  TwpkWS_API_OpenAI();
  ~TwpkWS_API_OpenAI() override;

  TwpkWS_API_OpenAI_Options& OpenAIOptions() { return *FOpenAIOptions; }
  const TwpkWS_API_OpenAI_Options& OpenAIOptions() const { return *FOpenAIOptions; }
  // Copies aValue (Assign) under the component's lock.
  void SetOpenAIOptions(const TwpkWS_API_OpenAI_Options& aValue);

  // Attaches to / detaches from a client under the component's lock: a send
  // from the recorder's thread is either finished or not begun.
  void SetClient(TwpkWSComponent_WSClient* aValue) override;

  // The recorder that supplies audio (not owned).  Setting it hooks the
  // recorder's OnStart, OnStop, OnAudio, OnAudioChunk and OnUtteranceEnd; a
  // replaced or removed recorder is unhooked.  A recorder's callbacks cannot
  // be swapped while its worker calls them, so a recorder that this
  // component has seen start (and not stop) is stopped before it is
  // unhooked (on replacement, removal and destruction of the component).
  // The component forgets a recorder that is destroyed.
  TwpkAudioRecorderStreaming* AudioRecorder() const { return FAudioRecorder; }
  virtual void SetAudioRecorder(TwpkAudioRecorderStreaming* aValue);

  // Audio backlog: milliseconds of audio (PCM duration) kept while the
  // session is not set up, so that no speech is lost across a reconnect.
  // 0 (the default): nothing is kept, audio is sent as it comes (also before
  // the session update) and a disconnect stops the recorder.  Above 0: the
  // disconnect leaves the recorder running; audio that arrives from before
  // the connect, or from a disconnect, until the session update has been
  // sent (or an OnOpenAIEvent handler claimed the session announcement) is
  // kept in order, appends and commit marks alike, the oldest dropped beyond
  // the limit; right after the session update it is sent in that order.
  // Lowering the value trims what is kept.
  int32_t AudioBacklogMs() const;
  void SetAudioBacklogMs(int32_t aValue);
  // Drops the kept audio.
  void DiscardAudioBacklog();
  // Milliseconds of audio kept at the moment.
  int32_t AudioBacklogHeldMs() const;
  // True from the session update (or the claimed announcement) until the
  // next connect or disconnect.
  bool SessionReady() const;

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
  // the bearer line.  The Local provider is never given the key.
  void DoClientHandshake(TwpkWSConnectionPtr Connection, TwpkStringList& Headers);

  TwpkOpenAIAudioStart OnAudioStart;
  TwpkOpenAIAudioStop OnAudioStop;
  TwpkWSOnOpenAIAudioTranscriptionDelta OnOpenAIAudioTranscriptionDelta;
  TwpkWSOnOpenAIAudioTranscriptionCompleted OnOpenAIAudioTranscriptionCompleted;
  TwpkWSOnOpenAIError OnOpenAIError;
  TwpkWSOnOpenAIEvent OnOpenAIEvent;
  // Raised right after each "input_audio_buffer.commit" has been written, on
  // the thread that wrote it (the recorder's thread for live audio, the
  // events' thread for kept audio), with the component's lock held: the
  // handler must not wait for another thread that may want the component.
  TwpkOpenAIAudioCommit OnAudioCommit;

protected:
  void DoEventConnect(TwpkWSConnectionPtr aConnection) override;
  void DoEventDisconnect(TwpkWSConnectionPtr aConnection, int aCode) override;
  void DoEventMessage(TwpkWSConnectionPtr aConnection, const std::string& aText) override;
  void Notification(TwpkComponent_Base* aComponent, TOperation aOperation) override;

  // Sends one chunk.  Current shape: the PCM samples (the chunk without its
  // RIFF header) in one append, then a commit; nothing for a chunk without
  // samples.  Preview shape: the whole chunk in one append.
  virtual void DoRecorderAudio(TwpkAudioRecorder_Base* Sender, TwpkStream& aStream);
  // Streaming recorder: one chunk of raw PCM of the utterance in progress is
  // sent as one append (an empty chunk: nothing); the end of the utterance
  // as a commit, when an append went out since the previous commit.
  virtual void DoRecorderAudioChunk(TwpkAudioRecorder_Base* Sender, const TBytes& aPCM);
  virtual void DoRecorderUtteranceEnd(TwpkAudioRecorder_Base* Sender);
  virtual void DoRecorderStart(TwpkAudioRecorder_Base* Sender);
  virtual void DoRecorderStop(TwpkAudioRecorder_Base* Sender);
  // With the transcription method: "session.update" (current shape; on
  // Azure the model is the deployment when one is set) or
  // "transcription_session.update" (preview shape).  The model
  // "gpt-realtime-whisper" takes no prompt: no "prompt" member then.
  virtual void DoSessionUpdate();
  virtual void DoSendText(const std::string& aText);
  // Starts the recorder unless it runs already (a disconnect with a backlog
  // leaves it running).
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
  virtual void DoAudioCommitEvent();
  virtual bool DoOpenAIEvent(const std::string& aText);
  virtual void DoOpenAIErrorEvent(const std::string& aText);
  virtual void DoTranscriptionDeltaEvent(const std::string& aText);
  virtual void DoTranscriptionCompletedEvent(const std::string& aText);

  // The component's lock (re-entrant): held by every send from the
  // recorder's thread and by the main thread's changes.
  TwpkCriticalSection& Lock() const;
  // Cuts the callbacks given to the recorder and the client off this
  // component, waiting for one that runs.  The destructor does it; a
  // subclass whose own methods the callbacks reach (overridden Do* steps)
  // calls it first thing in its destructor.
  void DetachCallbacks();

private:
  struct TShared;
  enum TBacklogKind : uint8_t { bkAppend, bkCommit, bkWholeChunk };
  struct TBacklogItem {
    TBacklogKind Kind;
    TBytes Data;             // PCM (append) or a whole recorder chunk
    int64_t DurationUs = 0;  // audio duration of Data
  };

  void HookRecorder(TwpkAudioRecorderStreaming* aRecorder, bool aHook);
  void ReleaseRecorder(TwpkAudioRecorderStreaming* aRecorder);
  // Lock held for all of these.
  bool HoldingAudio() const;
  void Keep(TBacklogItem aItem);
  void TrimBacklog();
  void SendAppend(const TBytes& aPCM);
  void SendCommit();
  void SendWholeChunk(const TBytes& aChunk);
  void SessionIsReady();
  void ResetSession();

  TwpkAudioRecorderStreaming* FAudioRecorder = nullptr;
  // FAudioRecorder seen as a component, to recognise its removal notification.
  TwpkComponent_Base* FAudioRecorderComponent = nullptr;
  std::unique_ptr<TwpkWS_API_OpenAI_Options> FOpenAIOptions;
  // The lock and the way back to this component, shared with the callbacks
  // given to the recorder and the client, which may outlive it.
  std::shared_ptr<TShared> FShared;

  // Guarded by the lock.
  bool FRecorderStarted = false;     // OnStart seen without OnStop
  bool FSessionReady = false;
  bool FAppendedSinceCommit = false;  // an append went to this session since the last commit
  int32_t FAudioBacklogMs = 0;
  std::deque<TBacklogItem> FBacklog;
  int64_t FBacklogUs = 0;
};

}  // namespace wpk
