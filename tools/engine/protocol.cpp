#include "protocol.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <random>

namespace wpk::engine {

namespace {

// ---- ids ---------------------------------------------------------------

std::string RandomSalt() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s;
  for (int i = 0; i < 10; ++i) s += kChars[pick(gen)];
  return s;
}

std::atomic<uint64_t> gIdCounter{0};

// ---- HTTP refusals -----------------------------------------------------

THttpRefusal Refusal(unsigned status, std::string_view code, std::string_view message,
                     const TJson& param = TJson()) {
  TJson error = TJson::Object({{"message", TJson(message)},
                               {"type", "invalid_request_error"},
                               {"param", param},
                               {"code", TJson(code)}});
  return {status, TJson::Object({{"error", error}}).Dump()};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of `key` in a query string; nullopt when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// ---- session-update reading ---------------------------------------------

struct TFault {
  std::string Code;
  std::string Message;
  std::string Param;
};

[[noreturn]] void Fault(std::string code, std::string message, std::string param) {
  throw TFault{std::move(code), std::move(message), std::move(param)};
}

void ExpectKind(const TJson& v, TJson::TKind kind, const std::string& param, bool nullable = false) {
  if (v.Kind() == kind || (nullable && v.IsNull())) return;
  Fault("invalid_type",
        "Invalid type for '" + param + "': expected " + (nullable ? "null or " : "") +
            (kind == TJson::jkObject ? "an " : "a ") + TJson::KindName(kind) + ", but got " +
            (v.IsArray() || v.IsObject() ? "an " : "a ") + TJson::KindName(v.Kind()) + " instead.",
        param);
}

[[noreturn]] void UnknownParameter(const std::string& param) {
  Fault("unknown_parameter", "Unknown parameter: '" + param + "'.", param);
}

// {"model","language","prompt"} (strings), or null.
TJson ReadTranscription(const TJson& v, const std::string& param) {
  ExpectKind(v, TJson::jkObject, param, true);
  if (v.IsNull()) return TJson();
  TJson out = TJson::Object({{"model", "whisper-1"}, {"language", TJson()}, {"prompt", ""}});
  for (const auto& [key, value] : v.Members()) {
    const std::string p = param + "." + key;
    if (key != "model" && key != "language" && key != "prompt") UnknownParameter(p);
    ExpectKind(value, TJson::jkString, p, key == "language");
    out.Set(key, value);
  }
  return out;
}

TJson ReadNullableObject(const TJson& v, const std::string& param) {
  ExpectKind(v, TJson::jkObject, param, true);
  return v;
}

TJson ReadInclude(const TJson& v, const std::string& param) {
  ExpectKind(v, TJson::jkArray, param, true);
  return v;
}

const char* const kConversationOnly[] = {
    "model", "instructions", "modalities", "output_modalities", "voice", "output_audio_format",
    "tools", "tool_choice", "temperature", "max_response_output_tokens", "max_output_tokens",
    "speed", "tracing", "prompt", "truncation", "output"};

bool IsConversationMember(const std::string& key) {
  for (const char* k : kConversationOnly)
    if (key == k) return true;
  return false;
}

}  // namespace

std::string LoggableTarget(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  for (bool first = true;; first = false) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool secret = name.find("key") != std::string::npos || name.find("token") != std::string::npos ||
                        name.find("secret") != std::string::npos || name.find("auth") != std::string::npos;
    if (!first) out += '&';
    if (secret && eq != std::string_view::npos)
      out.append(pair.substr(0, eq)).append("=***");
    else
      out.append(pair);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string NewId(std::string_view prefix) {
  static const std::string salt = RandomSalt();
  char counter[24];
  std::snprintf(counter, sizeof counter, "%012llx",
                static_cast<unsigned long long>(gIdCounter.fetch_add(1) + 1));
  return std::string(prefix) + "_" + salt + counter;
}

std::string ErrorEvent(std::string_view code, std::string_view message, const TJson& param,
                       const TJson& clientEventId) {
  TJson error = TJson::Object({{"type", "invalid_request_error"},
                               {"code", TJson(code)},
                               {"message", TJson(message)},
                               {"param", param},
                               {"event_id", clientEventId}});
  return TJson::Object({{"type", "error"}, {"event_id", NewId("event")}, {"error", error}}).Dump();
}

std::variant<TEndpoint, THttpRefusal> RouteRequest(std::string_view target, std::string_view betaHeader) {
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  const bool beta = betaHeader.find("realtime=v1") != std::string_view::npos;

  TEndpoint ep;
  auto intentOrModel = [&]() -> std::optional<THttpRefusal> {
    auto intent = QueryValue(query, "intent");
    auto model = QueryValue(query, "model");
    if (intent) {
      if (*intent != "transcription")
        return Refusal(400, "invalid_value",
                       "Invalid value for 'intent': '" + *intent + "'. Supported values are: 'transcription'.",
                       "intent");
      ep.Kind = skTranscription;
      if (model) ep.Model = *model;
      return std::nullopt;
    }
    if (model && !model->empty()) {
      ep.Kind = skConversation;
      ep.Model = *model;
      return std::nullopt;
    }
    return Refusal(400, "missing_required_parameter",
                   "Missing required parameter: 'model' (or 'intent=transcription').", "model");
  };

  if (path == "/v1/realtime") {
    ep.Shape = beta ? shBeta : shGA;
    if (auto r = intentOrModel()) return *r;
    return ep;
  }
  if (path == "/openai/v1/realtime") {
    ep.Shape = shGA;
    ep.Azure = true;
    if (auto r = intentOrModel()) return *r;
    return ep;
  }
  if (path == "/openai/realtime") {
    ep.Shape = shBeta;
    ep.Azure = true;
    ep.Kind = skTranscription;
    auto version = QueryValue(query, "api-version");
    if (!version || version->empty())
      return Refusal(400, "missing_required_parameter", "Missing required parameter: 'api-version'.",
                     "api-version");
    auto deployment = QueryValue(query, "deployment");
    if (!deployment || deployment->empty())
      return Refusal(400, "missing_required_parameter", "Missing required parameter: 'deployment'.",
                     "deployment");
    ep.Model = *deployment;
    return ep;
  }
  return Refusal(404, "not_found", "No realtime endpoint at '" + std::string(path) + "'.");
}

std::optional<THttpRefusal> CheckApiKey(std::string_view required, std::string_view authorization,
                                        std::string_view apiKeyHeader) {
  if (required.empty()) return std::nullopt;
  std::string presented;
  bool given = false;
  const std::string auth = Trim(authorization);
  if (!auth.empty()) {
    given = true;
    if (auth.size() > 7 && IEquals(std::string_view(auth).substr(0, 7), "Bearer "))
      presented = Trim(std::string_view(auth).substr(7));
  }
  if (presented.empty() && !Trim(apiKeyHeader).empty()) {
    given = true;
    presented = Trim(apiKeyHeader);
  }
  if (!given)
    return Refusal(401, "missing_api_key",
                   "You didn't provide an API key. Send it as 'Authorization: Bearer KEY' or 'api-key: KEY'.");
  if (!ConstantTimeEqual(presented, required))
    return Refusal(401, "invalid_api_key", "Incorrect API key provided.");
  return std::nullopt;
}

// ---- session -----------------------------------------------------------

TRealtimeSession::TRealtimeSession(TEndpoint endpoint, TSend send, TTranscriberFactory factory, TLog log)
    : FEndpoint(std::move(endpoint)),
      FId(NewId("sess")),
      FSend(std::move(send)),
      FLog(std::move(log)) {
  TTranscriptionEvents events;
  events.OnDelta = [this](const std::string& id, const std::string& d) { OnDelta(id, d); };
  events.OnCompleted = [this](const std::string& id, const std::string& t, double s) { OnCompleted(id, t, s); };
  events.OnFailed = [this](const std::string& id, const std::string& m) { OnFailed(id, m); };
  FTranscriber = factory(std::move(events));
}

TRealtimeSession::~TRealtimeSession() { FTranscriber.reset(); }

std::string TRealtimeSession::UpdateType() const {
  return FEndpoint.Shape == shBeta && FEndpoint.Kind == skTranscription ? "transcription_session.update"
                                                                         : "session.update";
}

void TRealtimeSession::Log(const std::string& line) const {
  if (FLog) FLog(line);
}

void TRealtimeSession::Send(const TJson& event) { FSend(event.Dump()); }

TJson TRealtimeSession::NewEvent(std::string_view type) const {
  return TJson::Object({{"type", TJson(type)}, {"event_id", NewId("event")}});
}

TJson TRealtimeSession::SessionObject() const {
  const bool transcription = FEndpoint.Kind == skTranscription;
  if (FEndpoint.Shape == shBeta) {
    TJson s = TJson::Object({{"id", FId}});
    if (transcription) {
      s.Set("object", "realtime.transcription_session");
    } else {
      s.Set("object", "realtime.session");
      s.Set("model", FEndpoint.Model);
      TJson modalities = TJson::Array();
      modalities.Push("text");
      s.Set("modalities", modalities);
    }
    s.Set("input_audio_format", "pcm16");
    s.Set("input_audio_transcription", FConfig.Transcription);
    s.Set("turn_detection", FConfig.TurnDetection);
    s.Set("input_audio_noise_reduction", FConfig.NoiseReduction);
    if (transcription) s.Set("include", FConfig.Include);
    return s;
  }
  TJson s = TJson::Object({{"type", transcription ? "transcription" : "realtime"},
                           {"object", transcription ? "realtime.transcription_session" : "realtime.session"},
                           {"id", FId}});
  if (!transcription) {
    s.Set("model", FEndpoint.Model);
    TJson modalities = TJson::Array();
    modalities.Push("text");
    s.Set("output_modalities", modalities);
  }
  TJson format = TJson::Object({{"type", "audio/pcm"}, {"rate", static_cast<int>(kAudioRate)}});
  TJson input = TJson::Object({{"format", format},
                               {"transcription", FConfig.Transcription},
                               {"noise_reduction", FConfig.NoiseReduction},
                               {"turn_detection", FConfig.TurnDetection}});
  s.Set("audio", TJson::Object({{"input", input}}));
  s.Set("include", FConfig.Include);
  return s;
}

void TRealtimeSession::Open() {
  const bool betaTranscription = FEndpoint.Shape == shBeta && FEndpoint.Kind == skTranscription;
  TJson ev = NewEvent(betaTranscription ? "transcription_session.created" : "session.created");
  ev.Set("session", SessionObject());
  Send(ev);
}

void TRealtimeSession::HandleBinary(size_t size) {
  Log("binary message of " + std::to_string(size) + " bytes refused");
  FSend(ErrorEvent("invalid_json", "Binary messages are not accepted; send JSON text messages.", TJson(),
                   TJson()));
}

void TRealtimeSession::HandleText(std::string_view text) {
  TJson msg;
  try {
    msg = TJson::Parse(text);
  } catch (const EJsonError& e) {
    Log("not JSON: " + std::string(e.what()));
    FSend(ErrorEvent("invalid_json", std::string("The message is not valid JSON: ") + e.what() + ".", TJson(),
                     TJson()));
    return;
  }
  if (!msg.IsObject()) {
    FSend(ErrorEvent("invalid_json", "The message must be a JSON object.", TJson(), TJson()));
    return;
  }
  const TJson* clientId = msg.Find("event_id");
  const TJson eventId = clientId && clientId->IsString() ? *clientId : TJson();
  const TJson* type = msg.Find("type");
  if (!type) {
    FSend(ErrorEvent("missing_required_parameter", "Missing required parameter: 'type'.", "type", eventId));
    return;
  }
  if (!type->IsString()) {
    FSend(ErrorEvent("invalid_type",
                     std::string("Invalid type for 'type': expected a string, but got ") +
                         TJson::KindName(type->Kind()) + ".",
                     "type", eventId));
    return;
  }
  Log("received " + type->AsString());
  try {
    Dispatch(msg, type->AsString());
  } catch (const TFault& f) {
    Log("error " + f.Code + ": " + f.Message);
    FSend(ErrorEvent(f.Code, f.Message, f.Param.empty() ? TJson() : TJson(f.Param), eventId));
  }
}

void TRealtimeSession::Dispatch(const TJson& msg, const std::string& type) {
  const std::string update = UpdateType();
  if (type == update) return Update(msg);
  if (type == "input_audio_buffer.append") return Append(msg);
  if (type == "input_audio_buffer.commit") return Commit();
  if (type == "input_audio_buffer.clear") return Clear();
  Fault("invalid_value",
        "Invalid value: '" + type + "'. Supported values are: '" + update +
            "', 'input_audio_buffer.append', 'input_audio_buffer.commit' and 'input_audio_buffer.clear'.",
        "type");
}

TRealtimeSession::TConfig TRealtimeSession::ReadBetaSession(const TJson& session) const {
  TConfig c = FConfig;
  const bool strict = FEndpoint.Kind == skTranscription;
  for (const auto& [key, v] : session.Members()) {
    const std::string p = "session." + key;
    if (key == "input_audio_format") {
      ExpectKind(v, TJson::jkString, p);
      if (v.AsString() != "pcm16")
        Fault("invalid_value",
              "Invalid value: '" + v.AsString() + "'. This engine takes only 'pcm16' (24 kHz, mono, 16-bit).", p);
    } else if (key == "input_audio_transcription") {
      c.Transcription = ReadTranscription(v, p);
    } else if (key == "turn_detection") {
      c.TurnDetection = ReadNullableObject(v, p);
    } else if (key == "input_audio_noise_reduction") {
      c.NoiseReduction = ReadNullableObject(v, p);
    } else if (key == "include" && strict) {
      c.Include = ReadInclude(v, p);
    } else if (strict || !IsConversationMember(key)) {
      UnknownParameter(p);
    }
  }
  return c;
}

TRealtimeSession::TConfig TRealtimeSession::ReadGASession(const TJson& session) const {
  TConfig c = FConfig;
  const bool transcription = FEndpoint.Kind == skTranscription;
  const char* kind = transcription ? "transcription" : "realtime";
  const TJson* type = session.Find("type");
  if (!type) Fault("missing_required_parameter", "Missing required parameter: 'session.type'.", "session.type");
  ExpectKind(*type, TJson::jkString, "session.type");
  if (type->AsString() != kind)
    Fault("invalid_value",
          "Invalid value: '" + type->AsString() + "'. This session's type is '" + kind + "'.", "session.type");
  for (const auto& [key, v] : session.Members()) {
    const std::string p = "session." + key;
    if (key == "type") continue;
    if (key == "include") {
      c.Include = ReadInclude(v, p);
    } else if (key == "audio") {
      ExpectKind(v, TJson::jkObject, p);
      for (const auto& [akey, av] : v.Members()) {
        const std::string ap = p + "." + akey;
        if (akey == "output" && !transcription) continue;
        if (akey != "input") UnknownParameter(ap);
        ExpectKind(av, TJson::jkObject, ap);
        for (const auto& [ikey, iv] : av.Members()) {
          const std::string ip = ap + "." + ikey;
          if (ikey == "format") {
            ExpectKind(iv, TJson::jkObject, ip);
            const TJson* ft = iv.Find("type");
            const TJson* rate = iv.Find("rate");
            for (const auto& m : iv.Members())
              if (m.first != "type" && m.first != "rate") UnknownParameter(ip + "." + m.first);
            if (!ft) Fault("missing_required_parameter", "Missing required parameter: '" + ip + ".type'.", ip + ".type");
            ExpectKind(*ft, TJson::jkString, ip + ".type");
            if (ft->AsString() != "audio/pcm")
              Fault("invalid_value",
                    "Invalid value: '" + ft->AsString() + "'. This engine takes only 'audio/pcm' at 24000 Hz.",
                    ip + ".type");
            if (rate) {
              ExpectKind(*rate, TJson::jkNumber, ip + ".rate");
              if (rate->AsNumber() != kAudioRate)
                Fault("invalid_value", "Invalid value for '" + ip + ".rate': only 24000 is supported.", ip + ".rate");
            }
          } else if (ikey == "transcription") {
            c.Transcription = ReadTranscription(iv, ip);
          } else if (ikey == "turn_detection") {
            c.TurnDetection = ReadNullableObject(iv, ip);
          } else if (ikey == "noise_reduction") {
            c.NoiseReduction = ReadNullableObject(iv, ip);
          } else {
            UnknownParameter(ip);
          }
        }
      }
    } else if (transcription || !IsConversationMember(key)) {
      UnknownParameter(p);
    }
  }
  return c;
}

void TRealtimeSession::Update(const TJson& msg) {
  const TJson* session = msg.Find("session");
  if (!session) Fault("missing_required_parameter", "Missing required parameter: 'session'.", "session");
  ExpectKind(*session, TJson::jkObject, "session");
  // Read everything first: a faulty update changes nothing.
  FConfig = FEndpoint.Shape == shBeta ? ReadBetaSession(*session) : ReadGASession(*session);
  const bool betaTranscription = FEndpoint.Shape == shBeta && FEndpoint.Kind == skTranscription;
  TJson ev = NewEvent(betaTranscription ? "transcription_session.updated" : "session.updated");
  ev.Set("session", SessionObject());
  Send(ev);
}

void TRealtimeSession::Append(const TJson& msg) {
  const TJson* audio = msg.Find("audio");
  if (!audio) Fault("missing_required_parameter", "Missing required parameter: 'audio'.", "audio");
  ExpectKind(*audio, TJson::jkString, "audio");
  auto bytes = Base64Decode(audio->AsString());
  if (!bytes)
    Fault("invalid_base64", "Invalid 'audio': expected Base64-encoded audio bytes, but the value is not valid Base64.",
          "audio");

  if (FEndpoint.Shape == shGA) {
    if (LooksLikeWav(*bytes))
      Fault("invalid_audio_format",
            "Invalid 'audio': expected raw 16-bit PCM at 24000 Hz, mono, but got a WAV file; "
            "send the samples without the RIFF header.",
            "audio");
    const size_t bufferedBytes = FBufferSamples * 2 + FBufferOddByte.size();
    if (bufferedBytes + bytes->size() > kMaxBufferSamples * 2)
      Fault("input_audio_buffer_full", "The input audio buffer is full (10 minutes); commit or clear it first.",
            "audio");
    if (!FBufferOddByte.empty()) bytes->insert(bytes->begin(), FBufferOddByte.front());
    FBufferOddByte.clear();
    if (bytes->size() % 2) FBufferOddByte.push_back(bytes->back());
    TSamples samples = PcmToSamples(bytes->data(), bytes->size());
    if (samples.empty()) return;
    if (FBufferItemId.empty()) FBufferItemId = NewId("item");
    FBufferSamples += samples.size();
    FTranscriber->Append(FBufferItemId, std::move(samples), kAudioRate);
    return;
  }

  // Beta: one whole WAV file is one utterance.
  std::string why;
  auto wav = ParseWav(*bytes, why);
  if (!wav)
    Fault("invalid_audio_format",
          "Invalid 'audio': expected a WAV file with 16-bit PCM at 24000 Hz, mono: " + why + ".", "audio");
  if (wav->FormatTag != 1 || wav->Channels != 1 || wav->SampleRate != kAudioRate || wav->BitsPerSample != 16) {
    char detail[160];
    std::snprintf(detail, sizeof detail, "format tag %u, %u channel(s), %u Hz, %u bits", wav->FormatTag,
                  wav->Channels, wav->SampleRate, wav->BitsPerSample);
    Fault("invalid_audio_format",
          std::string("Invalid 'audio': expected 16-bit PCM at 24000 Hz, mono, but the WAV file has ") + detail + ".",
          "audio");
  }
  TSamples samples = PcmToSamples(bytes->data() + wav->DataOffset, wav->DataSize);
  if (samples.size() < kMinUtteranceSamples) {
    char msg[200];
    std::snprintf(msg, sizeof msg,
                  "Error committing input audio buffer: buffer too small. Expected at least 100ms of audio, "
                  "but buffer only has %.2fms of audio.",
                  samples.size() * 1000.0 / kAudioRate);
    Fault("input_audio_buffer_commit_empty", msg, "");
  }
  StartUtterance(std::move(samples));
}

void TRealtimeSession::Commit() {
  const size_t count = FBufferSamples;
  if (count < kMinUtteranceSamples) {
    char msg[200];
    std::snprintf(msg, sizeof msg,
                  "Error committing input audio buffer: buffer too small. Expected at least 100ms of audio, "
                  "but buffer only has %.2fms of audio.",
                  count * 1000.0 / kAudioRate);
    Fault("input_audio_buffer_commit_empty", msg, "");
  }
  const std::string itemId = FBufferItemId;
  FBufferItemId.clear();
  FBufferSamples = 0;
  FBufferOddByte.clear();
  AnnounceCommit(itemId, count);
  FTranscriber->End(itemId);
}

void TRealtimeSession::Clear() {
  if (!FBufferItemId.empty()) FTranscriber->Drop(FBufferItemId);
  FBufferItemId.clear();
  FBufferSamples = 0;
  FBufferOddByte.clear();
  Send(NewEvent("input_audio_buffer.cleared"));
}

void TRealtimeSession::StartUtterance(TSamples samples) {
  const std::string itemId = NewId("item");
  AnnounceCommit(itemId, samples.size());
  FTranscriber->Submit(TUtterance{itemId, std::move(samples), kAudioRate});
}

void TRealtimeSession::AnnounceCommit(const std::string& itemId, size_t samples) {
  TJson ev = NewEvent("input_audio_buffer.committed");
  ev.Set("previous_item_id", FLastItemId.empty() ? TJson() : TJson(FLastItemId));
  ev.Set("item_id", itemId);
  Send(ev);
  FLastItemId = itemId;
  Log("utterance " + itemId + ": " + std::to_string(samples * 1000 / kAudioRate) + " ms");
}

void TRealtimeSession::OnDelta(const std::string& itemId, const std::string& delta) {
  TJson ev = NewEvent("conversation.item.input_audio_transcription.delta");
  ev.Set("item_id", itemId);
  ev.Set("content_index", 0);
  ev.Set("delta", delta);
  Send(ev);
}

void TRealtimeSession::OnCompleted(const std::string& itemId, const std::string& transcript, double seconds) {
  Log("transcript " + itemId + ": " + transcript);
  TJson ev = NewEvent("conversation.item.input_audio_transcription.completed");
  ev.Set("item_id", itemId);
  ev.Set("content_index", 0);
  ev.Set("transcript", transcript);
  if (FEndpoint.Shape == shGA)
    ev.Set("usage", TJson::Object({{"type", "duration"}, {"seconds", std::round(seconds * 1000) / 1000}}));
  Send(ev);
}

void TRealtimeSession::OnFailed(const std::string& itemId, const std::string& message) {
  Log("transcription of " + itemId + " failed: " + message);
  TJson ev = NewEvent("conversation.item.input_audio_transcription.failed");
  ev.Set("item_id", itemId);
  ev.Set("content_index", 0);
  ev.Set("error", TJson::Object({{"type", "transcription_error"},
                                 {"code", "recognition_failed"},
                                 {"message", message},
                                 {"param", TJson()}}));
  Send(ev);
}

}  // namespace wpk::engine
