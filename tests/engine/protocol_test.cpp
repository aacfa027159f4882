// The offline engine's protocol logic without a network: routing, key
// checks, session announcements and updates, audio appends and commits,
// error events and the transcription events.
#include "protocol.h"

#include <gtest/gtest.h>

#include <set>

using namespace wpk::engine;

namespace {

// Records what the session streams: every call in `Calls` ("append ID N",
// "end ID", "drop ID") and each ended utterance, its blocks joined, in
// `Submitted`.
struct TFakeTranscriber : TTranscriberBase {
  std::vector<TUtterance>& Submitted;
  std::vector<std::string>& Calls;
  std::vector<TUtterance> Pending;
  TFakeTranscriber(std::vector<TUtterance>& submitted, std::vector<std::string>& calls)
      : Submitted(submitted), Calls(calls) {}

  TUtterance& Item(const std::string& id) {
    for (auto& u : Pending)
      if (u.ItemId == id) return u;
    Pending.push_back(TUtterance{id, {}, 0});
    return Pending.back();
  }
  void Append(const std::string& id, TSamples samples, uint32_t rate) override {
    Calls.push_back("append " + id + " " + std::to_string(samples.size()));
    TUtterance& u = Item(id);
    u.SampleRate = rate;
    u.Samples.insert(u.Samples.end(), samples.begin(), samples.end());
  }
  void End(const std::string& id) override {
    Calls.push_back("end " + id);
    Submitted.push_back(std::move(Item(id)));
    std::erase_if(Pending, [&](const TUtterance& u) { return u.ItemId == id; });
  }
  void Drop(const std::string& id) override {
    Calls.push_back("drop " + id);
    std::erase_if(Pending, [&](const TUtterance& u) { return u.ItemId == id; });
  }
};

TEndpoint Ep(TShape shape, TSessionKind kind = skTranscription, std::string model = "") {
  TEndpoint e;
  e.Shape = shape;
  e.Kind = kind;
  e.Model = std::move(model);
  return e;
}

std::string B64(const TBytes& b) { return Base64Encode(b.data(), b.size()); }

TBytes Pcm(size_t samples, int16_t first = 0) {
  TBytes b;
  for (size_t i = 0; i < samples; ++i) {
    int16_t v = static_cast<int16_t>(first + i);
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
  }
  return b;
}

TBytes Wav(const TBytes& pcm, uint32_t rate = 24000, uint16_t channels = 1, uint16_t bits = 16, uint16_t tag = 1) {
  TBytes b;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto tagText = [&](const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
  };
  tagText("RIFF");
  put(static_cast<uint32_t>(36 + pcm.size()), 4);
  tagText("WAVE");
  tagText("fmt ");
  put(16, 4);
  put(tag, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * bits / 8, 4);
  put(channels * bits / 8, 2);
  put(bits, 2);
  tagText("data");
  put(static_cast<uint32_t>(pcm.size()), 4);
  b.insert(b.end(), pcm.begin(), pcm.end());
  return b;
}

std::string Append(const TBytes& audio, const char* eventId = nullptr) {
  TJson m = TJson::Object({{"type", "input_audio_buffer.append"}});
  if (eventId) m.Set("event_id", eventId);
  m.Set("audio", B64(audio));
  return m.Dump();
}

class SessionTest : public ::testing::Test {
protected:
  std::vector<std::string> Sent;
  std::vector<TUtterance> Submitted;
  std::vector<std::string> Calls;
  TTranscriptionEvents Events;
  std::unique_ptr<TRealtimeSession> Session;

  void Open(const TEndpoint& ep) {
    Session = std::make_unique<TRealtimeSession>(
        ep, [this](std::string t) { Sent.push_back(std::move(t)); },
        [this](TTranscriptionEvents ev) {
          Events = std::move(ev);
          return std::make_unique<TFakeTranscriber>(Submitted, Calls);
        });
    Session->Open();
  }

  // The messages sent since the last call, parsed.
  std::vector<TJson> Take() {
    std::vector<TJson> out;
    for (const auto& s : Sent) out.push_back(TJson::Parse(s));
    Sent.clear();
    return out;
  }

  TJson TakeOne() {
    auto all = Take();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? TJson() : all.front();
  }

  static std::string Str(const TJson& v, std::initializer_list<const char*> path) {
    const TJson* p = &v;
    for (const char* k : path) {
      p = p->IsObject() ? p->Find(k) : nullptr;
      if (!p) return "<absent>";
    }
    return p->IsString() ? p->AsString() : p->Dump();
  }

  // Checks the service's error form and returns the event.
  TJson ExpectError(const std::string& code, const std::string& param, const std::string& clientEventId) {
    TJson e = TakeOne();
    EXPECT_EQ(Str(e, {"type"}), "error");
    EXPECT_EQ(Str(e, {"event_id"}).rfind("event_", 0), 0u);
    EXPECT_EQ(Str(e, {"error", "type"}), "invalid_request_error");
    EXPECT_EQ(Str(e, {"error", "code"}), code) << e.Dump();
    EXPECT_EQ(Str(e, {"error", "param"}), param) << e.Dump();
    EXPECT_EQ(Str(e, {"error", "event_id"}), clientEventId) << e.Dump();
    EXPECT_FALSE(Str(e, {"error", "message"}).empty());
    const TJson* err = e.Find("error");
    EXPECT_TRUE(err && err->Members().size() == 5) << e.Dump();
    return e;
  }
};

}  // namespace

TEST(EngineRoute, ChoosesShapeAndKindFromTargetAndHeader) {
  const struct {
    const char* target;
    const char* beta;
    TShape shape;
    TSessionKind kind;
    bool azure;
    const char* model;
  } cases[] = {
      {"/v1/realtime?intent=transcription", "realtime=v1", shBeta, skTranscription, false, ""},
      {"/v1/realtime?intent=transcription", "", shGA, skTranscription, false, ""},
      {"/v1/realtime?model=gpt-x", "realtime=v1", shBeta, skConversation, false, "gpt-x"},
      {"/v1/realtime?model=gpt%2Dx&foo=1", "", shGA, skConversation, false, "gpt-x"},
      {"/openai/realtime?api-version=2024-05-15&deployment=dep1", "realtime=v1", shBeta, skTranscription, true, "dep1"},
      {"/openai/realtime?api-version=2024-05-15&deployment=dep1", "", shBeta, skTranscription, true, "dep1"},
      {"/openai/v1/realtime?intent=transcription", "", shGA, skTranscription, true, ""},
      {"/openai/v1/realtime?intent=transcription", "realtime=v1", shGA, skTranscription, true, ""},
  };
  for (const auto& c : cases) {
    auto r = RouteRequest(c.target, c.beta);
    ASSERT_TRUE(std::holds_alternative<TEndpoint>(r)) << c.target << " " << std::get<THttpRefusal>(r).Body;
    const auto& ep = std::get<TEndpoint>(r);
    EXPECT_EQ(ep.Shape, c.shape) << c.target << " [" << c.beta << "]";
    EXPECT_EQ(ep.Kind, c.kind) << c.target;
    EXPECT_EQ(ep.Azure, c.azure) << c.target;
    EXPECT_EQ(ep.Model, c.model) << c.target;
  }
}

TEST(EngineRoute, RefusesUnknownPathsAndMissingParameters) {
  const struct {
    const char* target;
    unsigned status;
    const char* code;
  } cases[] = {
      {"/", 404, "not_found"},
      {"/v2/realtime?intent=transcription", 404, "not_found"},
      {"/v1/realtime", 400, "missing_required_parameter"},
      {"/v1/realtime?model=", 400, "missing_required_parameter"},
      {"/v1/realtime?intent=conversation", 400, "invalid_value"},
      {"/openai/realtime?deployment=d", 400, "missing_required_parameter"},
      {"/openai/realtime?api-version=2024-05-15", 400, "missing_required_parameter"},
      {"/openai/realtime?api-version=2024-05-15&deployment=", 400, "missing_required_parameter"},
      {"/openai/v1/realtime", 400, "missing_required_parameter"},
  };
  for (const auto& c : cases) {
    auto r = RouteRequest(c.target, "");
    ASSERT_TRUE(std::holds_alternative<THttpRefusal>(r)) << c.target;
    const auto& refusal = std::get<THttpRefusal>(r);
    EXPECT_EQ(refusal.Status, c.status) << c.target;
    TJson body = TJson::Parse(refusal.Body);
    EXPECT_EQ(body.Find("error")->Find("code")->AsString(), c.code) << c.target;
  }
}

TEST(EngineAuth, AcceptsBearerOrApiKeyHeaderAndNothingElse) {
  const struct {
    const char* required;
    const char* authorization;
    const char* apiKey;
    unsigned status;  // 0: accepted
    const char* code;
  } cases[] = {
      {"", "", "", 0, ""},
      {"", "Bearer whatever", "", 0, ""},
      {"test-key-123", "Bearer test-key-123", "", 0, ""},
      {"test-key-123", "bearer  test-key-123 ", "", 0, ""},
      {"test-key-123", "", "test-key-123", 0, ""},
      {"test-key-123", "Basic abc", "test-key-123", 0, ""},
      {"test-key-123", "", "", 401, "missing_api_key"},
      {"test-key-123", "Bearer test-key-124", "", 401, "invalid_api_key"},
      {"test-key-123", "Bearer test-key-12", "", 401, "invalid_api_key"},
      {"test-key-123", "Bearer test-key-1234", "", 401, "invalid_api_key"},
      {"test-key-123", "test-key-123", "", 401, "invalid_api_key"},
      {"test-key-123", "", "wrong", 401, "invalid_api_key"},
      {"test-key-123", "Bearer ", "", 401, "invalid_api_key"},
  };
  for (const auto& c : cases) {
    auto r = CheckApiKey(c.required, c.authorization, c.apiKey);
    if (c.status == 0) {
      EXPECT_FALSE(r) << c.authorization << " / " << c.apiKey;
      continue;
    }
    ASSERT_TRUE(r) << c.authorization << " / " << c.apiKey;
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(TJson::Parse(r->Body).Find("error")->Find("code")->AsString(), c.code);
    EXPECT_EQ(r->Body.find("test-key-123"), std::string::npos) << "the key must not be echoed";
  }
}

TEST(EngineLog, MasksSecretsInTheRequestTarget) {
  EXPECT_EQ(LoggableTarget("/v1/realtime?intent=transcription"), "/v1/realtime?intent=transcription");
  EXPECT_EQ(LoggableTarget("/openai/realtime?api-version=1&api-key=test-key-123&deployment=d"),
            "/openai/realtime?api-version=1&api-key=***&deployment=d");
  EXPECT_EQ(LoggableTarget("/x?Token=abc&auth=1&a&=b&"), "/x?Token=***&auth=***&a&=b&");
  EXPECT_EQ(LoggableTarget("/x"), "/x");
}

TEST(EngineIds, AreUniqueAndPrefixed) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewId("event");
    EXPECT_EQ(id.rfind("event_", 0), 0u);
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST_F(SessionTest, AnnouncesTheSessionInEachShape) {
  const struct {
    TEndpoint ep;
    const char* type;
    const char* object;
  } cases[] = {
      {Ep(shBeta), "transcription_session.created", "realtime.transcription_session"},
      {Ep(shGA), "session.created", "realtime.transcription_session"},
      {Ep(shBeta, skConversation, "m1"), "session.created", "realtime.session"},
      {Ep(shGA, skConversation, "m1"), "session.created", "realtime.session"},
  };
  for (const auto& c : cases) {
    Open(c.ep);
    TJson ev = TakeOne();
    EXPECT_EQ(Str(ev, {"type"}), c.type);
    EXPECT_EQ(Str(ev, {"event_id"}).rfind("event_", 0), 0u);
    EXPECT_EQ(Str(ev, {"session", "object"}), c.object);
    EXPECT_EQ(Str(ev, {"session", "id"}).rfind("sess_", 0), 0u);
    if (c.ep.Shape == shGA) {
      EXPECT_EQ(Str(ev, {"session", "type"}), c.ep.Kind == skTranscription ? "transcription" : "realtime");
      EXPECT_EQ(Str(ev, {"session", "audio", "input", "format", "type"}), "audio/pcm");
      EXPECT_EQ(Str(ev, {"session", "audio", "input", "format", "rate"}), "24000");
      EXPECT_EQ(Str(ev, {"session", "audio", "input", "turn_detection"}), "null");
    } else {
      EXPECT_EQ(Str(ev, {"session", "input_audio_format"}), "pcm16");
      EXPECT_EQ(Str(ev, {"session", "turn_detection"}), "null");
    }
    if (c.ep.Kind == skConversation) {
      EXPECT_EQ(Str(ev, {"session", "model"}), "m1");
    }
  }
}

TEST_F(SessionTest, BetaUpdateIsAnsweredWithTheUpdatedSession) {
  Open(Ep(shBeta));
  Take();
  Session->HandleText(
      R"({"type":"transcription_session.update","session":{"input_audio_transcription":{"model":"whisper-1","language":"en","prompt":""}}})");
  TJson ev = TakeOne();
  EXPECT_EQ(Str(ev, {"type"}), "transcription_session.updated");
  EXPECT_EQ(Str(ev, {"session", "input_audio_transcription"}), R"({"model":"whisper-1","language":"en","prompt":""})");
}

TEST_F(SessionTest, GAUpdateIsAnsweredWithTheUpdatedSession) {
  Open(Ep(shGA));
  Take();
  Session->HandleText(
      R"({"type":"session.update","session":{"type":"transcription","audio":{"input":{"format":{"type":"audio/pcm","rate":24000},"transcription":{"model":"gpt-4o-transcribe","language":"en","prompt":"a \"quoted\" word"},"turn_detection":null}}}})");
  TJson ev = TakeOne();
  EXPECT_EQ(Str(ev, {"type"}), "session.updated");
  EXPECT_EQ(Str(ev, {"session", "type"}), "transcription");
  EXPECT_EQ(Str(ev, {"session", "audio", "input", "transcription", "model"}), "gpt-4o-transcribe");
  EXPECT_EQ(Str(ev, {"session", "audio", "input", "transcription", "prompt"}), "a \"quoted\" word");
  EXPECT_EQ(Str(ev, {"session", "audio", "input", "turn_detection"}), "null");
}

TEST_F(SessionTest, FaultyUpdatesGiveErrorsAndChangeNothing) {
  const struct {
    TShape shape;
    const char* session;
    const char* code;
    const char* param;
  } cases[] = {
      {shBeta, R"("x")", "invalid_type", "session"},
      {shBeta, R"({"input_audio_format":"g711_ulaw"})", "invalid_value", "session.input_audio_format"},
      {shBeta, R"({"input_audio_transcription":{"model":1}})", "invalid_type", "session.input_audio_transcription.model"},
      {shBeta, R"({"input_audio_transcription":{"modle":"x"}})", "unknown_parameter", "session.input_audio_transcription.modle"},
      {shBeta, R"({"input_audio_transcription":{"model":"m2"},"voice":"x"})", "unknown_parameter", "session.voice"},
      {shBeta, R"({"turn_detection":5})", "invalid_type", "session.turn_detection"},
      {shGA, R"({"audio":{}})", "missing_required_parameter", "session.type"},
      {shGA, R"({"type":"realtime"})", "invalid_value", "session.type"},
      {shGA, R"({"type":"transcription","audio":{"input":{"format":{"type":"audio/pcmu"}}}})", "invalid_value", "session.audio.input.format.type"},
      {shGA, R"({"type":"transcription","audio":{"input":{"format":{"type":"audio/pcm","rate":16000}}}})", "invalid_value", "session.audio.input.format.rate"},
      {shGA, R"({"type":"transcription","audio":{"input":{"transcription":{"model":"m2"},"vad":1}}})", "unknown_parameter", "session.audio.input.vad"},
      {shGA, R"({"type":"transcription","instructions":"x"})", "unknown_parameter", "session.instructions"},
  };
  for (const auto& c : cases) {
    Open(Ep(c.shape));
    Take();
    const std::string type = Session->UpdateType();
    Session->HandleText(R"({"type":")" + type + R"(","event_id":"evt_7","session":)" + c.session + "}");
    ExpectError(c.code, c.param, "evt_7");
    // A valid update afterwards shows the faulty one changed nothing.
    Session->HandleText(R"({"type":")" + type + R"(","session":{)" +
                        (c.shape == shGA ? R"("type":"transcription")" : "") + "}}");
    TJson ev = TakeOne();
    const std::string transcription = c.shape == shGA ? Str(ev, {"session", "audio", "input", "transcription"})
                                                      : Str(ev, {"session", "input_audio_transcription"});
    EXPECT_EQ(transcription, "null") << c.session;
  }
}

TEST_F(SessionTest, MalformedMessagesGiveErrorEventsOfTheServiceForm) {
  const TBytes speech = Pcm(4800);
  const struct {
    TShape shape;
    std::string text;
    const char* code;
    const char* param;
    const char* clientId;
  } cases[] = {
      {shGA, "not json", "invalid_json", "null", "null"},
      {shGA, R"({"type":"session.update")", "invalid_json", "null", "null"},
      {shGA, R"([1,2])", "invalid_json", "null", "null"},
      {shGA, R"({"event_id":"e1"})", "missing_required_parameter", "type", "e1"},
      {shGA, R"({"type":5,"event_id":"e2"})", "invalid_type", "type", "e2"},
      {shGA, R"({"type":"response.create","event_id":"e3"})", "invalid_value", "type", "e3"},
      {shGA, R"({"type":"transcription_session.update","session":{}})", "invalid_value", "type", "null"},
      {shBeta, R"({"type":"session.update","session":{}})", "invalid_value", "type", "null"},
      {shGA, R"({"type":"input_audio_buffer.append"})", "missing_required_parameter", "audio", "null"},
      {shGA, R"({"type":"input_audio_buffer.append","audio":42})", "invalid_type", "audio", "null"},
      {shGA, R"({"type":"input_audio_buffer.append","event_id":"e4","audio":"AAA"})", "invalid_base64", "audio", "e4"},
      {shBeta, R"({"type":"input_audio_buffer.append","audio":"AA!A"})", "invalid_base64", "audio", "null"},
      {shGA, Append(Wav(speech), "e5"), "invalid_audio_format", "audio", "e5"},
      {shBeta, Append(speech), "invalid_audio_format", "audio", "null"},
      {shBeta, Append(Wav(speech, 16000)), "invalid_audio_format", "audio", "null"},
      {shBeta, Append(Wav(speech, 24000, 2)), "invalid_audio_format", "audio", "null"},
      {shBeta, Append(Wav(speech, 24000, 1, 8)), "invalid_audio_format", "audio", "null"},
      {shBeta, Append(Wav(speech, 24000, 1, 16, 3)), "invalid_audio_format", "audio", "null"},
      {shBeta, Append(Wav(Pcm(2399))), "input_audio_buffer_commit_empty", "null", "null"},
      {shGA, R"({"type":"input_audio_buffer.commit","event_id":"e6"})", "input_audio_buffer_commit_empty", "null", "e6"},
      {shBeta, R"({"type":"input_audio_buffer.commit"})", "input_audio_buffer_commit_empty", "null", "null"},
  };
  for (const auto& c : cases) {
    Open(Ep(c.shape));
    Take();
    Session->HandleText(c.text);
    ExpectError(c.code, c.param, c.clientId);
    EXPECT_TRUE(Submitted.empty()) << c.text.substr(0, 80);
  }
  Open(Ep(shGA));
  Take();
  Session->HandleBinary(10);
  ExpectError("invalid_json", "null", "null");
}

TEST_F(SessionTest, GACommitTakesTheAppendedAudioInOrder) {
  Open(Ep(shGA));
  Take();
  const TBytes pcm = Pcm(3001, -1500);
  // Split at an odd byte offset: samples span two appends.
  Session->HandleText(Append(TBytes(pcm.begin(), pcm.begin() + 1001)));
  Session->HandleText(Append(TBytes(pcm.begin() + 1001, pcm.end())));
  Session->HandleText(Append({}));
  EXPECT_TRUE(Take().empty()) << "appends are not answered";
  Session->HandleText(R"({"type":"input_audio_buffer.commit"})");
  TJson committed = TakeOne();
  EXPECT_EQ(Str(committed, {"type"}), "input_audio_buffer.committed");
  EXPECT_EQ(Str(committed, {"previous_item_id"}), "null");
  ASSERT_EQ(Submitted.size(), 1u);
  EXPECT_EQ(Str(committed, {"item_id"}), Submitted[0].ItemId);
  EXPECT_EQ(Submitted[0].SampleRate, 24000u);
  ASSERT_EQ(Submitted[0].Samples.size(), 3001u);
  for (size_t i = 0; i < 3001; ++i) ASSERT_EQ(Submitted[0].Samples[i], static_cast<int16_t>(-1500 + int(i)));

  // The buffer is empty after a commit; a clear empties it as well.
  Session->HandleText(R"({"type":"input_audio_buffer.commit"})");
  ExpectError("input_audio_buffer_commit_empty", "null", "null");
  Session->HandleText(Append(Pcm(4000)));
  Session->HandleText(R"({"type":"input_audio_buffer.clear"})");
  EXPECT_EQ(Str(TakeOne(), {"type"}), "input_audio_buffer.cleared");
  Session->HandleText(R"({"type":"input_audio_buffer.commit"})");
  ExpectError("input_audio_buffer_commit_empty", "null", "null");

  Session->HandleText(Append(Pcm(2400)));
  Session->HandleText(R"({"type":"input_audio_buffer.commit"})");
  TJson second = TakeOne();
  ASSERT_EQ(Submitted.size(), 2u);
  EXPECT_EQ(Str(second, {"previous_item_id"}), Submitted[0].ItemId);
  EXPECT_NE(Submitted[0].ItemId, Submitted[1].ItemId);
}

TEST_F(SessionTest, GAAppendsAreStreamedUnderTheItemIdTheirCommitNames) {
  Open(Ep(shGA));
  Take();
  auto idOf = [](const std::string& call) { return call.substr(call.find(' ') + 1, call.rfind(' ') - call.find(' ') - 1); };

  // Each append reaches the transcriber at once, before any commit; a sample
  // split between appends goes with the later one.
  Session->HandleText(Append(Pcm(2400)));
  ASSERT_EQ(Calls.size(), 1u);
  const std::string first = idOf(Calls[0]);
  EXPECT_EQ(first.rfind("item_", 0), 0u) << Calls[0];
  EXPECT_EQ(Calls[0], "append " + first + " 2400");
  Session->HandleText(Append(TBytes(1001, 0)));
  Session->HandleText(Append(TBytes(1, 0)));
  Session->HandleText(Append(TBytes(3, 0)));
  EXPECT_EQ(Calls, (std::vector<std::string>{"append " + first + " 2400", "append " + first + " 500",
                                             "append " + first + " 1", "append " + first + " 1"}));
  EXPECT_TRUE(Take().empty());
  Session->HandleText(R"({"type":"input_audio_buffer.commit"})");
  TJson committed = TakeOne();
  EXPECT_EQ(Str(committed, {"item_id"}), first);
  EXPECT_EQ(Calls.back(), "end " + first);
  ASSERT_EQ(Submitted.size(), 1u);
  EXPECT_EQ(Submitted[0].Samples.size(), 2902u) << "the odd byte left at the commit is dropped";

  // A cleared buffer's item is dropped and never named; the next append
  // starts a new item.
  Calls.clear();
  Session->HandleText(Append(Pcm(1200)));
  const std::string cleared = idOf(Calls.at(0));
  EXPECT_NE(cleared, first);
  Session->HandleText(R"({"type":"input_audio_buffer.clear"})");
  EXPECT_EQ(Str(TakeOne(), {"type"}), "input_audio_buffer.cleared");
  EXPECT_EQ(Calls.back(), "drop " + cleared);

  // A commit refused as too small keeps the item open: later audio goes on.
  Calls.clear();
  Session->HandleText(Append(Pcm(1000)));
  const std::string third = idOf(Calls.at(0));
  EXPECT_NE(third, cleared);
  Session->HandleText(R"({"type":"input_audio_buffer.commit"})");
  ExpectError("input_audio_buffer_commit_empty", "null", "null");
  Session->HandleText(Append(Pcm(1400)));
  Session->HandleText(R"({"type":"input_audio_buffer.commit"})");
  committed = TakeOne();
  EXPECT_EQ(Str(committed, {"item_id"}), third);
  EXPECT_EQ(Str(committed, {"previous_item_id"}), first);
  EXPECT_EQ(Calls, (std::vector<std::string>{"append " + third + " 1000", "append " + third + " 1400",
                                             "end " + third}));
  ASSERT_EQ(Submitted.size(), 2u);
  EXPECT_EQ(Submitted[1].Samples.size(), 2400u);

  // Clearing an empty buffer drops nothing.
  Calls.clear();
  Session->HandleText(R"({"type":"input_audio_buffer.clear"})");
  EXPECT_EQ(Str(TakeOne(), {"type"}), "input_audio_buffer.cleared");
  EXPECT_TRUE(Calls.empty());
}

TEST_F(SessionTest, BetaAppendIsOneUtterance) {
  for (auto ep : {Ep(shBeta), Ep(shBeta, skConversation, "m")}) {
    Submitted.clear();
    Open(ep);
    Take();
    Session->HandleText(Append(Wav(Pcm(2400, 7))));
    TJson committed = TakeOne();
    EXPECT_EQ(Str(committed, {"type"}), "input_audio_buffer.committed");
    ASSERT_EQ(Submitted.size(), 1u);
    EXPECT_EQ(Str(committed, {"item_id"}), Submitted[0].ItemId);
    ASSERT_EQ(Submitted[0].Samples.size(), 2400u);
    EXPECT_EQ(Submitted[0].Samples[0], 7);
  }
}

TEST_F(SessionTest, TranscriptionResultsBecomeDeltaCompletedAndFailedEvents) {
  for (TShape shape : {shBeta, shGA}) {
    Open(Ep(shape));
    Take();
    Events.OnDelta("item_1", "hello");
    Events.OnDelta("item_1", " \"world\"");
    Events.OnCompleted("item_1", "hello \"world\"", 1.5);
    Events.OnFailed("item_2", "broken");
    auto ev = Take();
    ASSERT_EQ(ev.size(), 4u);
    std::set<std::string> ids;
    for (const auto& e : ev) {
      EXPECT_TRUE(ids.insert(Str(e, {"event_id"})).second);
      EXPECT_EQ(Str(e, {"content_index"}), "0");
    }
    EXPECT_EQ(Str(ev[0], {"type"}), "conversation.item.input_audio_transcription.delta");
    EXPECT_EQ(Str(ev[0], {"item_id"}), "item_1");
    EXPECT_EQ(Str(ev[0], {"delta"}), "hello");
    EXPECT_EQ(Str(ev[1], {"delta"}), " \"world\"");
    EXPECT_EQ(Str(ev[2], {"type"}), "conversation.item.input_audio_transcription.completed");
    EXPECT_EQ(Str(ev[2], {"transcript"}), "hello \"world\"");
    EXPECT_EQ(Str(ev[2], {"usage", "seconds"}), shape == shGA ? "1.5" : "<absent>");
    EXPECT_EQ(Str(ev[3], {"type"}), "conversation.item.input_audio_transcription.failed");
    EXPECT_EQ(Str(ev[3], {"item_id"}), "item_2");
    EXPECT_EQ(Str(ev[3], {"error", "message"}), "broken");
  }
}
