// The realtime transcription protocol, independent of the transport: which
// session an upgrade request asks for, whether its key is accepted, and the
// JSON events of one session in either shape:
//   beta  "transcription_session.created/update/updated"; every
//         "input_audio_buffer.append" carries a whole WAV file (24 kHz, mono,
//         16-bit) that is one utterance and is transcribed at once;
//   GA    "session.created/update/updated"; appends carry raw PCM (24 kHz,
//         mono, 16-bit) into a buffer that "input_audio_buffer.commit" turns
//         into an utterance.  The buffer is streamed to the transcriber as
//         the appends arrive, under the item id that its commit will name,
//         so deltas of that item may come before "input_audio_buffer.committed".
// The engine does no turn detection of its own: an utterance ends with its
// beta append or its GA commit.
#pragma once

#include "audio_codec.h"
#include "json_value.h"
#include "transcriber.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wpk::engine {

enum TShape : uint8_t { shBeta, shGA };
enum TSessionKind : uint8_t { skTranscription, skConversation };

struct TEndpoint {
  TShape Shape = shGA;
  TSessionKind Kind = skTranscription;
  bool Azure = false;
  std::string Model;  // "model=" of the query, or the Azure deployment
};

// An HTTP answer instead of the upgrade; Body is a JSON error document.
struct THttpRefusal {
  unsigned Status = 400;
  std::string Body;
};

// The session a request target asks for:
//   /v1/realtime?intent=transcription | ?model=M   OpenAI; beta with the header
//                                                  "OpenAI-Beta: realtime=v1", else GA
//   /openai/realtime?api-version=V&deployment=D    Azure, beta
//   /openai/v1/realtime?intent=transcription       Azure, GA (also ?model=M)
std::variant<TEndpoint, THttpRefusal> RouteRequest(std::string_view target, std::string_view betaHeader);

// With a required key, the request must carry "Authorization: Bearer KEY" or
// "api-key: KEY".  nullopt when accepted.
std::optional<THttpRefusal> CheckApiKey(std::string_view required, std::string_view authorization,
                                        std::string_view apiKeyHeader);

// The request target for a log line: the values of query parameters whose
// names look like secrets ("api-key", "token", ...) are replaced by "***".
std::string LoggableTarget(std::string_view target);

// A new identifier "<prefix>_..." unique within the process.
std::string NewId(std::string_view prefix);

// An "error" event of the service's form.
std::string ErrorEvent(std::string_view code, std::string_view message, const TJson& param,
                       const TJson& clientEventId);

inline constexpr uint32_t kAudioRate = 24000;
inline constexpr size_t kMinUtteranceSamples = kAudioRate / 10;        // 100 ms
inline constexpr size_t kMaxBufferSamples = size_t(kAudioRate) * 600;  // 10 minutes

class TRealtimeSession {
public:
  // Sends one text message; called on the session's thread and on the
  // transcriber's worker, so it must be thread-safe and must not block.
  using TSend = std::function<void(std::string text)>;
  using TLog = std::function<void(const std::string& line)>;
  using TTranscriberFactory = std::function<std::unique_ptr<TTranscriberBase>(TTranscriptionEvents)>;

  TRealtimeSession(TEndpoint endpoint, TSend send, TTranscriberFactory factory, TLog log = {});
  // Stops the transcriber first: no event is sent once this has returned.
  ~TRealtimeSession();
  TRealtimeSession(const TRealtimeSession&) = delete;
  TRealtimeSession& operator=(const TRealtimeSession&) = delete;

  void Open();  // sends the session announcement
  void HandleText(std::string_view text);
  void HandleBinary(size_t size);

  const TEndpoint& Endpoint() const { return FEndpoint; }
  const std::string& Id() const { return FId; }
  std::string UpdateType() const;   // the update event this session takes

private:
  struct TConfig {
    TJson Transcription;   // null or {"model","language","prompt"}
    TJson TurnDetection;   // the engine ends turns only on append/commit
    TJson NoiseReduction;
    TJson Include;
  };

  // A client fault found while reading a message.
  struct TClientError {
    std::string Code;
    std::string Message;
    TJson Param;
  };

  const TEndpoint FEndpoint;
  const std::string FId;
  TSend FSend;
  TLog FLog;
  TConfig FConfig;
  // GA: the audio appended since the last commit, already streamed to the
  // transcriber as the item FBufferItemId (empty while nothing is buffered).
  size_t FBufferSamples = 0;
  TBytes FBufferOddByte;      // a sample split between two appends
  std::string FBufferItemId;
  std::string FLastItemId;
  std::unique_ptr<TTranscriberBase> FTranscriber;  // declared last, stopped first

  void Send(const TJson& event);
  void Log(const std::string& line) const;
  TJson SessionObject() const;
  TJson NewEvent(std::string_view type) const;

  void Dispatch(const TJson& msg, const std::string& type);
  void Update(const TJson& msg);
  void Append(const TJson& msg);
  void Commit();
  void Clear();
  void StartUtterance(TSamples samples);
  void AnnounceCommit(const std::string& itemId, size_t samples);

  TConfig ReadBetaSession(const TJson& session) const;
  TConfig ReadGASession(const TJson& session) const;

  void OnDelta(const std::string& itemId, const std::string& delta);
  void OnCompleted(const std::string& itemId, const std::string& transcript, double seconds);
  void OnFailed(const std::string& itemId, const std::string& message);
};

}  // namespace wpk::engine
