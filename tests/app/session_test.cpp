// Transcription sessions of the window against a scripted realtime service
// over TLS (test CA): the handshake of each provider and protocol shape, the
// session update, the audio messages, the log lines, failed connects, and
// the Local provider with its launched engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <QComboBox>
#include <QLabel>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/transcript_view.h"
#include "audio/audio_recorder_wave.h"
#include "audio/wav_file.h"
#include "base/helpers.h"
#include "base/streams.h"
#include "client/ws_client.h"
#include "realtime/engine_launcher.h"
#include "realtime/realtime_hosts.h"
#include "realtime/ws_apis.h"
#include "support/fake_service.h"
#include "support/temp_folder.h"
#include "support/tone_samples.h"

namespace wpk {
namespace {

using test::TFakeService;
using TEvent = TFakeService::TEvent;
using TLines = std::vector<std::string>;

constexpr const char* kFakeKey = "test-key-123";
const std::string kGAAnnounce = R"({"type":"session.created","event_id":"event_1","session":{)"
                                R"("type":"transcription","id":"sess_1"}})";
const std::string kBetaAnnounce =
    R"({"type":"transcription_session.created","event_id":"event_1","session":{)"
    R"("id":"sess_1","object":"realtime.transcription_session"}})";
const std::string kCommit = R"({"type":"input_audio_buffer.commit"})";

// A 24 kHz mono 16-bit WAV image with five samples, and its parts in Base64.
const TBytes kWav = {0x52, 0x49, 0x46, 0x46, 0x2e, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56,
                     0x45, 0x66, 0x6d, 0x74, 0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00,
                     0x01, 0x00, 0xc0, 0x5d, 0x00, 0x00, 0x80, 0xbb, 0x00, 0x00, 0x02,
                     0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x0a, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0xff, 0x7f, 0x00, 0x80, 0x34, 0x12, 0x01, 0x00};
const char* const kWavBase64 =
    "UklGRi4AAABXQVZFZm10IBAAAAABAAEAwF0AAIC7AAACABAAZGF0YQoAAAAAAP9/AIA0EgEA";
const char* const kPCMBase64 = "AAD/fwCANBIBAA==";

std::string Append(const std::string& aBase64) {
  return R"({"type":"input_audio_buffer.append","audio":")" + aBase64 + R"("})";
}

std::string GAUpdate(const std::string& aModel) {
  return R"({"type":"session.update","session":{"type":"transcription","audio":{"input":{)"
         R"("format":{"type":"audio/pcm","rate":24000},"transcription":{"model":")" +
         aModel + R"(","language":"en","prompt":""},"turn_detection":null}}}})";
}

const std::string kBetaUpdate =
    R"({"type":"transcription_session.update","session":{"input_audio_transcription":)"
    R"({"model":"whisper-1","language":"en","prompt":""}}})";

void WriteWav(const std::string& aFile, const TBytes& aPCM) {
  TBytes wav = wpkWaveHeader(TwpkWaveFormat(), uint32_t(aPCM.size()));
  wav.insert(wav.end(), aPCM.begin(), aPCM.end());
  test::WriteAll(aFile, std::string(wav.begin(), wav.end()));
}

bool Contains(const TBytes& aWhole, const TBytes& aPart) {
  return std::search(aWhole.begin(), aWhole.end(), aPart.begin(), aPart.end()) != aWhole.end();
}

std::string Header(const TEvent& aOpen, const std::string& aName) {
  for (const auto& [name, value] : aOpen.Headers)
    if (name == aName) return value;
  return "(absent)";
}

class SessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(test::TTestCerts::Get().CA.empty()) << "the test certificates were not made";
    FHost = wpkOpenAIRealtimeHost();
    FSuffix = wpkAzureHostSuffix();
    FLocal = wpkLocalRealtimeAddress();
    FOldDir = std::filesystem::current_path();
    std::filesystem::current_path(FFolder.Path());  // the traffic log goes there
    WriteWav(FSilence, test::ToneSamples(1000, 0, 0));
  }
  void TearDown() override {
    std::filesystem::current_path(FOldDir);
    wpkSetOpenAIRealtimeHost(FHost);
    wpkSetAzureHostSuffix(FSuffix);
    wpkSetLocalRealtimeAddress(FLocal);
  }

  // Points both realtime hosts at 127.0.0.1:aPort (an Azure host is the
  // resource name, a dot and the suffix: "127.0.0" + "." + "1:<port>").
  static void UseService(int aPort) {
    wpkSetOpenAIRealtimeHost("127.0.0.1:" + std::to_string(aPort));
    wpkSetAzureHostSuffix("1:" + std::to_string(aPort));
  }

  std::string Ini(int aProvider, int aProtocol, bool aRootCert = true,
                  const std::string& aMore = "") const {
    return "[OpenAI_RealTime]\nAPI_KEY=" + std::string(kFakeKey) +
           "\nPROVIDER=" + std::to_string(aProvider) + "\nPROTOCOL=" + std::to_string(aProtocol) +
           "\nROOT_CERT_FILE=" + (aRootCert ? test::TTestCerts::Get().CA : std::string()) + "\n" +
           aMore + "[AZURE]\nRESOURCE_NAME=127.0.0\nDEPLOYMENT_ID=dep-1\n";
  }

  // A window whose recorder reads aInput (default: one second of silence)
  // as fast as it can.
  std::unique_ptr<TfrmOpenAI_RealTime> Open(const std::string& aIni,
                                            const std::string& aInput = "") {
    test::WriteAll(FIni, aIni);
    auto w = std::make_unique<TfrmOpenAI_RealTime>(FIni);
    w->wpkAudioRecorder().SetInputFile(aInput.empty() ? FSilence : aInput);
    w->wpkAudioRecorder().SetInputPace(wipFast);
    return w;
  }

  static TLines Log(TfrmOpenAI_RealTime& w) {
    const QString text = w.findChild<QPlainTextEdit*>(QStringLiteral("memoLog"))->toPlainText();
    TLines lines;
    if (text.isEmpty()) return lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(line.toStdString());
    return lines;
  }
  static bool WaitForLog(TfrmOpenAI_RealTime& w, size_t aCount, int aTimeoutMs = 10000) {
    return QTest::qWaitFor([&] { return Log(w).size() >= aCount; }, aTimeoutMs);
  }
  static void Click(TfrmOpenAI_RealTime& w, const char* aButton) {
    QTest::mouseClick(w.findChild<QPushButton*>(QString::fromLatin1(aButton)), Qt::LeftButton);
  }
  static void Deliver(TfrmOpenAI_RealTime& w, const TBytes& aChunk) {
    TwpkBytesStream stream(aChunk);
    auto& recorder = w.wpkAudioRecorder();
    recorder.OnAudio(&recorder, stream);  // as the recorder's worker does
  }

  test::TempFolder FFolder;
  std::string FIni = FFolder.File("wpkOpenAI_RealTime.ini");
  std::string FSilence = FFolder.File("silence.wav");
  std::string FHost, FSuffix, FLocal;
  std::filesystem::path FOldDir;
};

// ---- The wire, per provider and protocol shape ----

struct TWireCase {
  const char* Name;
  int Provider;  // PROVIDER
  int Protocol;  // PROTOCOL
  std::string Path;
  std::vector<std::pair<std::string, std::string>> Lines;  // headers sent
  TLines Absent;                                           // headers not sent
  std::string Announce;
  std::string Update;
  TLines Audio;  // what one chunk (kWav) becomes
};

TEST_F(SessionTest, HandshakeSessionUpdateAndAudioOnTheWire) {
  const std::vector<TWireCase> cases = {
      {"OpenAI",
       0,
       0,
       "/v1/realtime?intent=transcription",
       {{"Authorization", "Bearer test-key-123"}},
       {"OpenAI-Beta", "api-key"},
       kGAAnnounce,
       GAUpdate("gpt-live-transcribe"),
       {Append(kPCMBase64), kCommit}},
      {"Azure",
       1,
       0,
       "/openai/v1/realtime?intent=transcription",
       {{"api-key", "test-key-123"}},
       {"OpenAI-Beta", "Authorization"},
       kGAAnnounce,
       GAUpdate("dep-1"),
       {Append(kPCMBase64), kCommit}},
      {"OpenAI beta",
       0,
       1,
       "/v1/realtime?intent=transcription",
       {{"OpenAI-Beta", "realtime=v1"}, {"Authorization", "Bearer test-key-123"}},
       {"api-key"},
       kBetaAnnounce,
       kBetaUpdate,
       {Append(kWavBase64)}},
      {"Azure beta",
       1,
       1,
       "/openai/realtime?api-version=2024-05-15&deployment=dep-1",
       {{"OpenAI-Beta", "realtime=v1"}, {"Authorization", "Bearer test-key-123"}},
       {"api-key"},
       kBetaAnnounce,
       kBetaUpdate,
       {Append(kWavBase64)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeService service(true, {"--announce", c.Announce});
    ASSERT_NE(service.Port(), 0);
    UseService(service.Port());
    auto w = Open(Ini(c.Provider, c.Protocol));
    Click(*w, "btnTranscriptionStart");
    ASSERT_TRUE(service.WaitFor([&] { return !service.Texts().empty(); }))
        << "no session update; log: " << ::testing::PrintToString(Log(*w));
    ASSERT_TRUE(WaitForLog(*w, 1));

    const auto opens = service.Of("open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].Path, c.Path);
    for (const auto& [name, value] : c.Lines) EXPECT_EQ(Header(opens[0], name), value) << name;
    for (const auto& name : c.Absent) EXPECT_EQ(Header(opens[0], name), "(absent)") << name;
    EXPECT_EQ(service.Texts(), TLines{c.Update});

    Deliver(*w, kWav);
    ASSERT_TRUE(service.WaitFor([&] { return service.Texts().size() >= 1 + c.Audio.size(); }));
    TLines audio = service.Texts();
    audio.erase(audio.begin());
    EXPECT_EQ(audio, c.Audio);

    Click(*w, "btnTranscriptionStop");
    EXPECT_TRUE(WaitForLog(*w, 2));
    EXPECT_TRUE(service.WaitForEvents("close", 1));
    EXPECT_EQ(Log(*w), (TLines{"#connected", "#disconnected"}));
  }
}

// The recorder itself, reading a recording with one utterance: the current
// shape streams the utterance's samples (no RIFF header) in appends while it
// is spoken, then commits it; the preview shape sends the samples as one WAV
// file when the utterance has ended.
TEST_F(SessionTest, RecordedUtteranceInBothShapes) {
  const TBytes recording = test::ToneSamples(1000, 1000, 2000);
  const TBytes tone = test::ToneSamples(0, 1000, 0);
  const std::string input = FFolder.File("utterance.wav");
  WriteWav(input, recording);
  const std::string prefix = R"({"type":"input_audio_buffer.append","audio":")";
  const auto audioOf = [&prefix](const std::string& aText) {
    EXPECT_EQ(aText.compare(0, prefix.size(), prefix), 0) << aText.substr(0, 80);
    return wpkDecodeBase64Bytes(aText.substr(prefix.size(), aText.size() - prefix.size() - 2));
  };
  for (int protocol : {0, 1}) {
    SCOPED_TRACE(protocol == 0 ? "current shape" : "preview shape");
    TFakeService service(true, {"--announce", protocol == 0 ? kGAAnnounce : kBetaAnnounce});
    ASSERT_NE(service.Port(), 0);
    UseService(service.Port());
    auto w = Open(Ini(0, protocol), input);
    Click(*w, "btnTranscriptionStart");
    TBytes audio;
    if (protocol == 0) {
      ASSERT_TRUE(service.WaitFor([&] {
        const TLines t = service.Texts();
        return std::find(t.begin(), t.end(), kCommit) != t.end();
      })) << ::testing::PrintToString(service.Texts().size()) << " texts, no commit; log "
          << ::testing::PrintToString(Log(*w));
      const TLines texts = service.Texts();
      const size_t commit = size_t(std::find(texts.begin(), texts.end(), kCommit) - texts.begin());
      ASSERT_GE(commit, 2u) << "no append before the commit";
      for (size_t i = 1; i < commit; ++i) {
        const TBytes part = audioOf(texts[i]);
        ASSERT_GE(part.size(), 4u);
        EXPECT_NE(std::string(part.begin(), part.begin() + 4), "RIFF") << "append " << i;
        audio.insert(audio.end(), part.begin(), part.end());
      }
    } else {
      ASSERT_TRUE(service.WaitFor([&] { return service.Texts().size() >= 2; }))
          << ::testing::PrintToString(service.Texts().size());
      const TBytes wav = audioOf(service.Texts()[1]);
      const TwpkWaveInfo info = wpkParseWave(wav.data(), int64_t(wav.size()), "append");
      EXPECT_EQ(info.DataOffset, 44);
      EXPECT_EQ(info.Format, TwpkWaveFormat());
      audio.assign(wav.begin() + info.DataOffset, wav.end());
    }
    EXPECT_TRUE(Contains(audio, tone)) << "the utterance is not in the appends";
    Click(*w, "btnTranscriptionStop");
    EXPECT_TRUE(service.WaitForEvents("close", 1));
  }
}

// The level meter follows the input while a session runs and is empty
// after Stop.
TEST_F(SessionTest, InputLevelMeterFollowsTheInput) {
  const std::string input = FFolder.File("tone.wav");
  WriteWav(input, test::ToneSamples(0, 5000, 0));
  TFakeService service(true, {"--announce", kGAAnnounce});
  ASSERT_NE(service.Port(), 0);
  UseService(service.Port());
  auto w = Open(Ini(0, 0), input);
  w->wpkAudioRecorder().SetInputPace(wipRealtime);
  auto* meter = w->findChild<QProgressBar*>(QStringLiteral("pbInputLevel"));
  ASSERT_NE(meter, nullptr);
  EXPECT_EQ(meter->value(), 0);
  Click(*w, "btnTranscriptionStart");
  // The tone's RMS is 12000 / sqrt(2) of 32767: 26 % of full scale.
  const int expected = TfrmOpenAI_RealTime::LevelMeterValue(26);
  ASSERT_TRUE(QTest::qWaitFor([&] { return meter->value() >= expected - 2; }, 5000))
      << "meter at " << meter->value() << ", log " << ::testing::PrintToString(Log(*w));
  EXPECT_LE(meter->value(), expected + 2);
  Click(*w, "btnTranscriptionStop");
  EXPECT_EQ(meter->value(), 0) << "the meter kept its last value after Stop";
  QTest::qWait(300);  // polls that must not come
  EXPECT_EQ(meter->value(), 0);
}

// Start and Stop follow the state; the fields Start reads are locked while
// a session runs.
TEST_F(SessionTest, ControlsFollowTheState) {
  TFakeService service(true, {"--announce", kGAAnnounce});
  ASSERT_NE(service.Port(), 0);
  UseService(service.Port());
  auto w = Open(Ini(0, 0));
  const auto enabled = [&w](const char* aName) {
    auto* c = w->findChild<QWidget*>(QString::fromLatin1(aName));
    EXPECT_NE(c, nullptr) << aName;
    return c && c->isEnabled();
  };
  const char* fields[] = {"cboModel", "txtLanguage", "cboInputDevice", "txtProxy"};
  for (const char* f : fields) EXPECT_TRUE(enabled(f)) << f;
  EXPECT_TRUE(enabled("btnTranscriptionStart"));
  EXPECT_FALSE(enabled("btnTranscriptionStop"));
  Click(*w, "btnTranscriptionStart");
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->State() == tssListening; }, 10000))
      << ::testing::PrintToString(Log(*w));
  auto* status = w->findChild<QLabel*>(QStringLiteral("lblStatus"));
  EXPECT_EQ(status->text(), QStringLiteral("Listening"));
  for (const char* f : fields) EXPECT_FALSE(enabled(f)) << f;
  EXPECT_FALSE(enabled("btnTranscriptionStart"));
  EXPECT_TRUE(enabled("btnTranscriptionStop"));
  Click(*w, "btnTranscriptionStart");  // disabled: nothing happens
  EXPECT_EQ(service.Of("open").size(), 1u);
  Click(*w, "btnTranscriptionStop");
  EXPECT_EQ(w->State(), tssStopped);
  EXPECT_EQ(status->text(), QStringLiteral("Stopped"));
  for (const char* f : fields) EXPECT_TRUE(enabled(f)) << f;
  EXPECT_TRUE(enabled("btnTranscriptionStart"));
  EXPECT_FALSE(enabled("btnTranscriptionStop"));
  EXPECT_TRUE(service.WaitForEvents("close", 1));
}

// A connection the service drops: the status says Reconnecting with the
// reason beside it, and Listening again once the session is back.
TEST_F(SessionTest, LostConnectionIsShownUntilTheSessionIsBack) {
  TFakeService service(true, {"--announce", kGAAnnounce});
  ASSERT_NE(service.Port(), 0);
  UseService(service.Port());
  auto w = Open(Ini(0, 0));
  std::vector<int> states;
  QObject::connect(w.get(), &TfrmOpenAI_RealTime::StateChanged,
                   [&states](int aState) { states.push_back(aState); });
  auto* status = w->findChild<QLabel*>(QStringLiteral("lblStatus"));
  auto* error = w->findChild<QLabel*>(QStringLiteral("lblError"));
  ASSERT_TRUE(status && error);
  Click(*w, "btnTranscriptionStart");
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->State() == tssListening; }, 10000));
  service.Close(1011);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->State() == tssReconnecting; }, 10000))
      << ::testing::PrintToString(Log(*w));
  EXPECT_EQ(status->text(), QStringLiteral("Reconnecting"));
  EXPECT_FALSE(error->isHidden());
  EXPECT_FALSE(error->text().isEmpty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->State() == tssListening; }, 15000))
      << ::testing::PrintToString(Log(*w));
  EXPECT_EQ(status->text(), QStringLiteral("Listening"));
  EXPECT_TRUE(error->isHidden()) << error->text().toStdString();
  EXPECT_EQ(states, (std::vector<int>{tssConnecting, tssListening, tssReconnecting, tssListening}));
  EXPECT_EQ(service.Of("open").size(), 2u);
  Click(*w, "btnTranscriptionStop");
  EXPECT_EQ(w->State(), tssStopped);
}

// ---- The log ----

TEST_F(SessionTest, LogLinesOfTheServiceEvents) {
  const std::string error =
      R"({"type":"error","event_id":"event_9","error":{"type":"invalid_request_error",)"
      R"("code":"session_expired","message":"Your session hit the maximum duration of 60 )"
      R"(minutes.","param":null,"event_id":null}})";
  const std::string failed =
      R"({"type":"conversation.item.input_audio_transcription.failed","event_id":"event_8",)"
      R"("item_id":"item_1","content_index":0,"error":{"type":"transcription_error",)"
      R"("code":"audio_unintelligible","message":"Audio could not be transcribed."}})";
  TFakeService service(true, {"--announce", kGAAnnounce});
  ASSERT_NE(service.Port(), 0);
  UseService(service.Port());
  auto w = Open(Ini(0, 0));
  Click(*w, "btnTranscriptionStart");
  ASSERT_TRUE(service.WaitFor([&] { return !service.Texts().empty(); }));
  service.Send(R"({"type":"conversation.item.input_audio_transcription.delta","event_id":"e2",)"
               R"("item_id":"item_1","content_index":0,"delta":"Hel"})");
  service.Send(R"({"type":"conversation.item.input_audio_transcription.completed",)"
               R"("event_id":"e3","item_id":"item_1","content_index":0,"transcript":""})");
  service.Send(R"({"type":"input_audio_buffer.speech_started","event_id":"e4"})");  // no line
  service.Send(failed);
  service.Send(error);
  ASSERT_TRUE(WaitForLog(*w, 5)) << ::testing::PrintToString(Log(*w));
  // A frame with a reserved (control) opcode: a protocol error, then the
  // disconnect.
  service.Raw("8f00");
  ASSERT_TRUE(WaitForLog(*w, 7)) << ::testing::PrintToString(Log(*w));
  const TLines log = Log(*w);
  EXPECT_EQ(TLines(log.begin(), log.begin() + 5),
            (TLines{"#connected", "#transcription_delta: Hel", "#transcription_completed: ",
                    "#openai_error: " + failed, "#openai_error: " + error}));
  EXPECT_EQ(log[5], "#exception: Invalid Control OptCode");
  EXPECT_EQ(log[6], "#disconnected");
  EXPECT_FALSE(w->WSClient().Active());
  // The utterance ended empty and errors are no transcript: nothing to read.
  EXPECT_EQ(w->TranscriptView().Text(), "");
}

// The transcript beside the log: an utterance grows with its deltas and is
// replaced by its final text.
TEST_F(SessionTest, TranscriptFollowsTheServiceEvents) {
  TFakeService service(true, {"--announce", kGAAnnounce});
  ASSERT_NE(service.Port(), 0);
  UseService(service.Port());
  auto w = Open(Ini(0, 0));
  Click(*w, "btnTranscriptionStart");
  ASSERT_TRUE(service.WaitFor([&] { return !service.Texts().empty(); }));
  const auto delta = [](const char* aItem, const char* aText) {
    return std::string(R"({"type":"conversation.item.input_audio_transcription.delta",)") +
           R"("event_id":"e","item_id":")" + aItem + R"(","content_index":0,"delta":")" + aText +
           R"("})";
  };
  const auto completed = [](const char* aItem, const char* aText) {
    return std::string(R"({"type":"conversation.item.input_audio_transcription.completed",)") +
           R"("event_id":"e","item_id":")" + aItem + R"(","content_index":0,"transcript":")" +
           aText + R"("})";
  };
  TwpkTranscriptView& view = w->TranscriptView();
  service.Send(delta("item_1", "Good"));
  service.Send(delta("item_1", " morn"));
  ASSERT_TRUE(service.WaitFor([&] { return view.Text() == "Good morn\n"; }))
      << view.Text();
  EXPECT_EQ(view.PartialCount(), 1);
  service.Send(completed("item_1", "Good morning."));
  service.Send(delta("item_2", "How"));
  ASSERT_TRUE(service.WaitFor([&] { return view.Text() == "Good morning.\nHow\n"; }))
      << view.Text();
  EXPECT_EQ(view.PartialCount(), 1);
  service.Send(completed("item_2", "How are you?"));
  ASSERT_TRUE(service.WaitFor([&] { return view.PartialCount() == 0; }));
  EXPECT_EQ(view.Text(), "Good morning.\nHow are you?\n");
  Click(*w, "btnTranscriptionStop");
  EXPECT_TRUE(WaitForLog(*w, 7));
}

// A connect that fails before there is a connection (refused, a certificate
// not trusted) ends the session: one "#error: " line naming the cause, the
// same text beside the buttons, Start enabled again.
TEST_F(SessionTest, ConnectsThatFailBeforeTheConnectionEndTheSession) {
  const struct {
    const char* Name;
    bool Listening;  // a service runs (TLS, its certificate not trusted)
    const char* Cause;
  } cases[] = {
      {"refused", false, "refused"},
      {"certificate not trusted", true, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TFakeService> service;
    if (c.Listening) {
      service = std::make_unique<TFakeService>(true, TLines{"--announce", kGAAnnounce});
      ASSERT_NE(service->Port(), 0);
      UseService(service->Port());
    } else {
      TFakeService probe(false);  // a port that was free a moment ago
      ASSERT_NE(probe.Port(), 0);
      UseService(probe.Port());
    }
    auto w = Open(Ini(0, 0, false));
    Click(*w, "btnTranscriptionStart");
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->State() == tssStopped; }, 10000))
        << "the failed connect did not end the session";
    ASSERT_TRUE(WaitForLog(*w, 1));
    QTest::qWait(100);  // room for a line that must not come
    const TLines log = Log(*w);
    ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0].rfind("#error: ", 0), 0u) << log[0];
    EXPECT_NE(log[0].find(c.Cause), std::string::npos) << log[0];
    auto* error = w->findChild<QLabel*>(QStringLiteral("lblError"));
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ("#error: " + error->text().toStdString(), log[0]);
    EXPECT_TRUE(w->findChild<QPushButton*>(QStringLiteral("btnTranscriptionStart"))->isEnabled());
    EXPECT_FALSE(w->findChild<QPushButton*>(QStringLiteral("btnTranscriptionStop"))->isEnabled());
    EXPECT_FALSE(w->WSClient().Active());
    if (service) {
      EXPECT_TRUE(service->Of("open").empty()) << "the handshake reached the service";
    }
  }
}

TEST_F(SessionTest, ClosingTheWindowEndsTheSession) {
  TFakeService service(true, {"--announce", kGAAnnounce});
  ASSERT_NE(service.Port(), 0);
  UseService(service.Port());
  auto w = Open(Ini(0, 0));
  Click(*w, "btnTranscriptionStart");
  ASSERT_TRUE(WaitForLog(*w, 1));
  ASSERT_TRUE(w->wpkAudioRecorder().Started());
  w.reset();
  EXPECT_TRUE(service.WaitForEvents("close", 1)) << "the connection outlived the window";
}

// ---- The Local provider ----

class LocalSessionTest : public SessionTest {
protected:
  // A stand-in for the offline engine: the scripted service on ws://, which
  // answers every commit with a delta and a completed transcript and
  // reports to FReport.
  std::string FakeEngine() {
    const std::string engine = FFolder.File("fake_engine.sh");
    test::WriteAll(engine, "#!/bin/sh\necho $$ > '" + FPidFile + "'\nexec /usr/bin/python3 '" +
                               TFakeService::Script() + "' --ignore-stdin --report '" + FReport +
                               "' --announce '" + kGAAnnounce + "' --on-commit '" + kDelta +
                               "' --on-commit '" + kCompleted + "' \"$@\"\n");
    std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
    return engine;
  }
  // The process id of the newest fake engine.
  int EnginePid() const { return std::atoi(test::ReadAll(FPidFile).c_str()); }
  std::vector<TEvent> Reports(const std::string& aEvent) const {
    std::vector<TEvent> found;
    for (const auto& e : test::ReadReports(FReport))
      if (e.Event == aEvent) found.push_back(e);
    return found;
  }
  bool WaitForReports(const std::string& aEvent, size_t aCount) const {
    return QTest::qWaitFor([&] { return Reports(aEvent).size() >= aCount; }, 10000);
  }

  const std::string kDelta =
      R"({"type":"conversation.item.input_audio_transcription.delta","event_id":"e1",)"
      R"("item_id":"item_1","content_index":0,"delta":"hello"})";
  const std::string kCompleted =
      R"({"type":"conversation.item.input_audio_transcription.completed","event_id":"e2",)"
      R"("item_id":"item_1","content_index":0,"transcript":"hello world"})";
  std::string FReport = FFolder.File("engine_reports.jsonl");
  std::string FPidFile = FFolder.File("engine.pid");
};

TEST_F(LocalSessionTest, StartLaunchesTheEngineAndKeepsItUntilTheWindowCloses) {
  test::ScopedEnv engine(TwpkEngineLauncher::kProgramEnv, FakeEngine());
  auto w = Open(Ini(2, 0, false));
  Click(*w, "btnTranscriptionStart");
  ASSERT_TRUE(WaitForLog(*w, 1)) << ::testing::PrintToString(Log(*w));
  ASSERT_TRUE(WaitForReports("text", 1))
      << ::testing::PrintToString(Log(*w)) << test::ReadAll(FReport);
  const auto opens = Reports("open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].Path, "/v1/realtime?intent=transcription");
  EXPECT_EQ(Header(opens[0], "Authorization"), "(absent)") << "the API key left the window";
  EXPECT_EQ(Header(opens[0], "OpenAI-Beta"), "(absent)");
  EXPECT_EQ(Reports("text")[0].Text, GAUpdate("gpt-live-transcribe"));
  const std::string address = w->Session().EngineAddress();
  EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;

  Deliver(*w, kWav);
  ASSERT_TRUE(WaitForLog(*w, 3)) << ::testing::PrintToString(Log(*w));
  Click(*w, "btnTranscriptionStop");
  ASSERT_TRUE(WaitForLog(*w, 4));
  EXPECT_EQ(Log(*w), (TLines{"#connected", "#transcription_delta: hello",
                             "#transcription_completed: hello world", "#disconnected"}));
  EXPECT_EQ(w->TranscriptView().Text(), "hello world\n");
  EXPECT_FALSE(w->Session().EngineAddress().empty()) << "Stop ended the engine";

  // Start again: the same engine.
  Click(*w, "btnTranscriptionStart");
  ASSERT_TRUE(WaitForLog(*w, 5));
  EXPECT_EQ(Log(*w).back(), "#connected");
  EXPECT_EQ(w->Session().EngineAddress(), address);
  EXPECT_EQ(Reports("open").size(), 2u);
  EXPECT_TRUE(Reports("end").empty());

  w.reset();  // closing the window ends the engine
  EXPECT_EQ(Reports("end").size(), 1u) << "the engine was not stopped";
}

// The engine the session launched dies: the connection is lost; after Stop,
// Start launches a new engine instead of trying the dead one's address.
TEST_F(LocalSessionTest, AnEngineThatEndedIsLaunchedAgain) {
  test::ScopedEnv engine(TwpkEngineLauncher::kProgramEnv, FakeEngine());
  auto w = Open(Ini(2, 0, false));
  Click(*w, "btnTranscriptionStart");
  ASSERT_TRUE(WaitForLog(*w, 1));
  ASSERT_EQ(Log(*w).back(), "#connected");
  const int pid = EnginePid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const TLines log = Log(*w);
        return std::find(log.begin(), log.end(), "#disconnected") != log.end();
      },
      10000))
      << ::testing::PrintToString(Log(*w));
  Click(*w, "btnTranscriptionStop");
  ASSERT_EQ(w->State(), tssStopped);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->WSClient().Active(); }, 10000));

  const size_t before = Log(*w).size();
  Click(*w, "btnTranscriptionStart");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Log(*w).size() > before && Log(*w).back() ==
                                                                           "#connected"; },
                              10000))
      << ::testing::PrintToString(Log(*w));
  EXPECT_NE(EnginePid(), pid) << "no new engine";
  EXPECT_FALSE(w->Session().EngineAddress().empty());
  EXPECT_EQ(w->State(), tssListening);
}

// Stop while the engine starts: no connect follows, nothing is logged.
TEST_F(LocalSessionTest, StopBeforeTheEngineIsReadyCancelsTheConnect) {
  test::ScopedEnv engine(TwpkEngineLauncher::kProgramEnv, FakeEngine());
  auto w = Open(Ini(2, 0, false));
  Click(*w, "btnTranscriptionStart");
  EXPECT_EQ(w->State(), tssConnecting);
  Click(*w, "btnTranscriptionStop");
  EXPECT_EQ(w->State(), tssStopped);
  // Room for a connect that must not come (the fake engine announces
  // itself well within this).
  QTest::qWait(1500);
  EXPECT_EQ(Log(*w), TLines{});
  EXPECT_EQ(w->State(), tssStopped);
  EXPECT_FALSE(w->WSClient().Active());
  EXPECT_TRUE(Reports("open").empty());
}

// The real engine (when it is built beside this test in the build tree, or
// named by WPK_OFFLINE_ENGINE) transcribing speech synthesised by flite.
TEST_F(LocalSessionTest, SpeechIsTranscribedByTheOfflineEngine) {
  const std::string program =
      TwpkEngineLauncher::FindProgram(QCoreApplication::applicationFilePath().toStdString());
  // A missing engine or tool fails on CI and skips elsewhere.
  const bool ci = std::getenv("CI") != nullptr;
  if (program.empty()) {
    if (ci) FAIL() << "the offline engine is not built";
    GTEST_SKIP() << "the offline engine is not built";
  }
  for (const char* tool : {"/usr/bin/flite", "/usr/bin/sox"})
    if (!std::filesystem::exists(tool)) {
      if (ci) FAIL() << tool << " is not installed";
      GTEST_SKIP() << tool << " is not installed";
    }
  const std::string raw = FFolder.File("speech16.wav");
  const std::string speech = FFolder.File("speech.wav");
  ASSERT_EQ(
      QProcess::execute(QStringLiteral("/usr/bin/flite"),
                        {QStringLiteral("-voice"), QStringLiteral("rms"), QStringLiteral("-t"),
                         QStringLiteral("hello world this is a test of live transcription"),
                         QStringLiteral("-o"), QString::fromStdString(raw)}),
      0);
  // 24 kHz mono 16-bit, with quiet before and after the words.
  ASSERT_EQ(
      QProcess::execute(QStringLiteral("/usr/bin/sox"),
                        {QString::fromStdString(raw), QStringLiteral("-r"), QStringLiteral("24000"),
                         QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"),
                         QStringLiteral("16"), QString::fromStdString(speech),
                         QStringLiteral("pad"), QStringLiteral("0.5"), QStringLiteral("3")}),
      0);
  test::ScopedEnv engine(TwpkEngineLauncher::kProgramEnv, program);
  auto w = Open(Ini(2, 0, false), speech);
  Click(*w, "btnTranscriptionStart");
  const auto completed = [&] {
    for (const auto& line : Log(*w))
      if (line.rfind("#transcription_completed: ", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(QTest::qWaitFor(completed, 40000)) << ::testing::PrintToString(Log(*w));
  Click(*w, "btnTranscriptionStop");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Log(*w).back() == "#disconnected"; }, 10000));
  const TLines log = Log(*w);
  EXPECT_EQ(log.front(), "#connected");
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.rfind("#transcription_delta: ", 0) == 0;
  })) << ::testing::PrintToString(log);
  std::string transcript;
  for (const auto& line : log)
    if (line.rfind("#transcription_completed: ", 0) == 0) transcript += line + " ";
  int words = 0;
  for (const char* word : {"hello", "world", "test", "live", "transcription"})
    words += transcript.find(word) != std::string::npos;
  EXPECT_GE(words, 3) << transcript;
  // The transcript beside the log holds the final texts, one paragraph each.
  std::string finals;
  for (const auto& line : log)
    if (line.rfind("#transcription_completed: ", 0) == 0) {
      const std::string text = line.substr(std::strlen("#transcription_completed: "));
      if (text.find_first_not_of(' ') != std::string::npos) finals += text + "\n";
    }
  EXPECT_EQ(w->TranscriptView().Text(), finals);
  RecordProperty("transcript", transcript);
}

TEST_F(LocalSessionTest, EngineThatCannotStartIsLogged) {
  const struct {
    std::string Program;
    std::string Line;
  } cases[] = {
      {"/nonexistent/wpk_offline_engine",
       "#engine_error: the offline engine /nonexistent/wpk_offline_engine was not found"},
      {"/bin/false",
       "#engine_error: the offline engine /bin/false ended before announcing its port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Program);
    test::ScopedEnv engine(TwpkEngineLauncher::kProgramEnv, c.Program);
    auto w = Open(Ini(2, 0, false));
    Click(*w, "btnTranscriptionStart");
    ASSERT_TRUE(WaitForLog(*w, 1));
    const TLines log = Log(*w);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind(c.Line, 0), 0u) << log[0];
    EXPECT_FALSE(w->WSClient().Active());
    EXPECT_EQ(w->State(), tssStopped);
    // Shown beside the buttons too, without the log's prefix.
    auto* error = w->findChild<QLabel*>(QStringLiteral("lblError"));
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(error->isHidden());
    EXPECT_EQ("#engine_error: " + error->text().toStdString(), log[0]);
  }
}

TEST_F(LocalSessionTest, ConfiguredAddressIsUsedAndTheProviderCanChangeAfterStart) {
  test::ScopedEnv engine(TwpkEngineLauncher::kProgramEnv, "/nonexistent/wpk_offline_engine");
  TFakeService local(false, {"--announce", kGAAnnounce});
  ASSERT_NE(local.Port(), 0);
  {
    TFakeService probe(false);
    UseService(probe.Port());  // OpenAI: refused
  }
  const std::string address = "127.0.0.1:" + std::to_string(local.Port());
  auto w = Open(Ini(0, 0, true, "LOCAL_ADDRESS=" + address + "\n"), "");
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  Click(*w, "btnTranscriptionStart");  // OpenAI, refused
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->State() == tssStopped; }, 10000));
  ASSERT_TRUE(WaitForLog(*w, 1));
  EXPECT_EQ(Log(*w).at(0).rfind("#error: ", 0), 0u) << Log(*w).at(0);

  auto* combo = w->findChild<QComboBox*>(QStringLiteral("cboProvider"));
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_End);  // the user picks "Local (offline)"
  ASSERT_EQ(combo->currentIndex(), 2);
  Click(*w, "btnTranscriptionStart");
  ASSERT_TRUE(WaitForLog(*w, 2)) << "no connect to the configured engine";
  EXPECT_EQ(Log(*w).at(1), "#connected");
  EXPECT_EQ(w->State(), tssListening);
  ASSERT_TRUE(local.WaitFor([&] { return !local.Texts().empty(); }));
  EXPECT_EQ(local.Of("open").at(0).Path, "/v1/realtime?intent=transcription");
  EXPECT_TRUE(w->Session().EngineAddress().empty()) << "an engine was launched";
  Click(*w, "btnTranscriptionStop");
  EXPECT_TRUE(WaitForLog(*w, 3));
  EXPECT_EQ(w->State(), tssStopped);
}

}  // namespace
}  // namespace wpk
