// The transcription session against the scripted realtime service on
// 127.0.0.1 (the Local provider, so plain ws://): streamed appends and
// commits, partial and final text, a lost connection and the reconnect that
// sends the audio captured meanwhile, failures as "#error: " lines, and the
// settings it reads and writes.
#include "realtime/transcription_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio_recorder_wave.h"
#include "audio/wav_file.h"
#include "base/helpers.h"
#include "base/ini_file.h"
#include "client/ws_client.h"
#include "realtime/ws_apis.h"
#include "support/daemon.h"
#include "support/service_process.h"
#include "support/temp_folder.h"
#include "support/tone_samples.h"

namespace wpk {
namespace {

using test::TServiceProcess;

const std::string kAnnounce =
    R"({"type":"session.created","event_id":"event_1","session":{"type":"transcription","id":"sess_1"}})";

std::string TempName(const std::string& aStem) {
  return (std::filesystem::temp_directory_path() /
          (aStem + "-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name()))
      .string();
}

std::string WriteWav(const std::string& aStem, const TBytes& aPCM) {
  const std::string name = TempName(aStem) + ".wav";
  TBytes wav = wpkWaveHeader(TwpkWaveFormat(), uint32_t(aPCM.size()));
  wav.insert(wav.end(), aPCM.begin(), aPCM.end());
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                              std::streamsize(wav.size()));
  return name;
}

std::string TypeOf(const std::string& aText) {
  const auto key = aText.find("\"type\":\"");
  if (key == std::string::npos) return std::string();
  const auto start = key + 8;
  return aText.substr(start, aText.find('"', start) - start);
}

// The PCM of an append message.
TBytes AppendedAudio(const std::string& aText) {
  const auto key = aText.find("\"audio\":\"");
  if (key == std::string::npos) return {};
  const auto start = key + 9;
  return wpkDecodeBase64Bytes(aText.substr(start, aText.find('"', start) - start));
}

int64_t LoudBytes(const TBytes& aPCM) {
  int64_t n = 0;
  for (size_t i = 0; i + 1 < aPCM.size(); i += 2)
    if (std::abs(int16_t(aPCM[i] | (aPCM[i + 1] << 8))) > 1000) n += 2;
  return n;
}

class TranscriptionSessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSession.OnLog = [this](const std::string& aLine) { FLines.push_back(aLine); };
    FSession.OnStateChange = [this](TwpkTranscriptionState aState) { FStates.push_back(aState); };
    FSession.OnPartial = [this](const std::string& aId, const std::string& aText) {
      FPartials.push_back(aId + "=" + aText);
    };
    FSession.OnFinal = [this](const std::string& aId, const std::string& aText) {
      FFinals.push_back(aId + "=" + aText);
    };
    TwpkTranscriptionSettings settings;
    settings.Provider = TwpkTranscriptionSettings::kProviderLocal;
    FSession.ApplySettings(settings);
  }
  void TearDown() override {
    FSession.Stop();
    TServiceProcess::WaitFor([this] { return !FSession.WSClient().Connection(); }, 5000);
    for (const auto& f : FFiles) std::remove(f.c_str());
  }

  void UseInput(const TBytes& aPCM, TwpkWaveInPace aPace) {
    const std::string file = WriteWav("wpk-session", aPCM);
    FFiles.push_back(file);
    FSession.Recorder().SetInputFile(file);
    FSession.Recorder().SetInputPace(aPace);
  }

  bool HasLine(const std::string& aLine) const {
    return std::find(FLines.begin(), FLines.end(), aLine) != FLines.end();
  }
  bool HasLinePrefix(const std::string& aPrefix) const {
    return std::any_of(FLines.begin(), FLines.end(),
                       [&](const std::string& l) { return l.rfind(aPrefix, 0) == 0; });
  }
  std::string AllLines() const {
    std::string all;
    for (const auto& l : FLines) all += l + "\n";
    return all;
  }

  TwpkTranscriptionSession FSession;
  std::vector<std::string> FLines, FPartials, FFinals, FFiles;
  std::vector<TwpkTranscriptionState> FStates;
};

TEST_F(TranscriptionSessionTest, StreamsAudioInChunksAndCommitsEachUtterance) {
  TServiceProcess service({"--announce", kAnnounce});
  ASSERT_NE(service.Port(), 0) << "the scripted service did not start";
  // 0.5 s quiet, 1 s tone, 2 s quiet: one utterance.
  UseInput(test::ToneSamples(500, 1000, 2000), wipFast);
  FSession.SetLocalAddress(service.Address());
  FSession.Start();
  EXPECT_EQ(FSession.State(), tssConnecting);
  ASSERT_TRUE(service.WaitFor([&] {
    const auto texts = service.Texts();
    return std::any_of(texts.begin(), texts.end(),
                       [](const std::string& t) { return TypeOf(t) == "input_audio_buffer.commit"; });
  })) << AllLines();
  EXPECT_EQ(FSession.State(), tssListening);
  EXPECT_TRUE(HasLine("#connected"));
  // The service never answers: the committed utterance waits for its text.
  EXPECT_EQ(FSession.UtterancesInFlight(), 1);

  const auto texts = service.Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(TypeOf(texts[0]), "session.update") << texts[0];
  EXPECT_NE(texts[0].find("\"model\":\"gpt-live-transcribe\""), std::string::npos) << texts[0];
  // The session update first; then appends of 100 ms each; the commit after
  // the last one.
  size_t appends = 0, commitAt = 0;
  int64_t loud = 0;
  for (size_t i = 1; i < texts.size(); ++i) {
    const std::string type = TypeOf(texts[i]);
    if (type == "input_audio_buffer.commit") {
      commitAt = i;
      break;
    }
    ASSERT_EQ(type, "input_audio_buffer.append") << texts[i];
    const TBytes pcm = AppendedAudio(texts[i]);
    EXPECT_EQ(pcm.size(), 4800u) << "append " << i;
    loud += LoudBytes(pcm);
    ++appends;
  }
  ASSERT_GT(commitAt, 1u) << "no append before the commit";
  EXPECT_EQ(commitAt, appends + 1);
  // The whole tone went out (48000 bytes per second).
  EXPECT_GE(loud, 48000 * 95 / 100);
  // Quiet before the tone beyond the pre-roll and after StopAfter is not sent.
  EXPECT_LE(appends, size_t(5 + 10 + 11));
}

TEST_F(TranscriptionSessionTest, PartialTextGrowsAndTheFinalTextReplacesIt) {
  const std::string delta1 =
      R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"item_1","content_index":0,"delta":"Hel"})";
  const std::string delta2 =
      R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"item_1","content_index":0,"delta":"lo"})";
  const std::string done =
      R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"item_1","content_index":0,"transcript":"Hello."})";
  TServiceProcess service({"--announce", kAnnounce, "--on-commit", delta1, "--on-commit", delta2,
                           "--on-commit", done});
  ASSERT_NE(service.Port(), 0);
  UseInput(test::ToneSamples(300, 600, 1500), wipFast);
  FSession.SetLocalAddress(service.Address());
  int64_t latency = -1;
  FSession.OnLatency = [&](int64_t aMs) { latency = aMs; };
  FSession.Start();
  ASSERT_TRUE(service.WaitFor([&] { return !FFinals.empty(); })) << AllLines();
  EXPECT_EQ(FPartials, (std::vector<std::string>{"item_1=Hel", "item_1=Hello"}));
  EXPECT_EQ(FFinals, (std::vector<std::string>{"item_1=Hello."}));
  EXPECT_TRUE(HasLine("#transcription_delta: Hel"));
  EXPECT_TRUE(HasLine("#transcription_delta: lo"));
  EXPECT_TRUE(HasLine("#transcription_completed: Hello."));
  EXPECT_GE(latency, 0);
  EXPECT_EQ(FSession.CompletedCount(), 1);
  EXPECT_EQ(FSession.UtterancesEnded(), 1);
  EXPECT_EQ(FSession.UtterancesInFlight(), 0);
}

TEST_F(TranscriptionSessionTest, ReconnectsAfterTheServiceEndsTheSessionAndLosesNoSpeech) {
  TServiceProcess service({"--announce", kAnnounce});
  ASSERT_NE(service.Port(), 0);
  // Realtime pace: 0.5 s quiet, a 4 s tone, 2 s quiet.  The service ends the
  // session in the middle of the tone.
  UseInput(test::ToneSamples(500, 4000, 2000), wipRealtime);
  FSession.SetLocalAddress(service.Address());
  FSession.Start();
  ASSERT_TRUE(service.WaitFor([&] {
    const auto texts = service.Texts();
    return std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
             return TypeOf(t) == "input_audio_buffer.append";
           }) >= 12;  // 0.3 s pre-roll and 0.9 s of tone at least
  })) << AllLines();
  service.Send(R"({"type":"error","event_id":"event_9","error":{"type":"invalid_request_error",)"
               R"("code":"session_expired","message":"Your session hit the maximum duration of 60 minutes."}})");
  service.Close(1000);
  ASSERT_TRUE(service.WaitForEvents("open", 2, 15000)) << AllLines();
  ASSERT_TRUE(service.WaitFor([&] {
    const auto texts = service.Texts();
    return !texts.empty() && TypeOf(texts.back()) == "input_audio_buffer.commit";
  }, 15000)) << AllLines();

  EXPECT_TRUE(HasLinePrefix("#openai_error: ")) << AllLines();
  EXPECT_TRUE(HasLine("#disconnected"));
  EXPECT_TRUE(HasLine("#error: The connection to the service was lost.")) << AllLines();
  EXPECT_TRUE(HasLine("#reconnecting")) << AllLines();
  EXPECT_EQ(FSession.State(), tssListening);
  ASSERT_GE(FStates.size(), 4u);
  EXPECT_EQ(FStates[0], tssConnecting);
  EXPECT_EQ(FStates[1], tssListening);
  EXPECT_EQ(FStates[2], tssReconnecting);
  EXPECT_EQ(FStates[3], tssListening);

  // The second session is set up before its audio goes out, and across both
  // connections the tone arrived nearly whole (only what was in flight when
  // the service closed may be missing).
  const auto texts = service.Texts();
  int updates = 0;
  int64_t loud = 0;
  for (const auto& t : texts) {
    const std::string type = TypeOf(t);
    if (type == "session.update") ++updates;
    if (type == "input_audio_buffer.append") {
      EXPECT_GT(updates, 0) << "audio before any session update";
      loud += LoudBytes(AppendedAudio(t));
    }
  }
  EXPECT_EQ(updates, 2);
  EXPECT_GE(loud, 4 * 48000 * 90 / 100) << "speech captured during the reconnect was lost";
}

TEST_F(TranscriptionSessionTest, AFailedConnectIsOneErrorLineAndEndsTheSession) {
  // A port that nothing listens on: the service is started and stopped.
  std::string address;
  {
    TServiceProcess service;
    ASSERT_NE(service.Port(), 0);
    address = service.Address();
  }
  UseInput(test::ToneSamples(100, 0, 0), wipFast);
  FSession.SetLocalAddress(address);
  FSession.Start();
  ASSERT_TRUE(TServiceProcess::WaitFor([&] { return FSession.State() == tssStopped; }, 15000))
      << AllLines();
  const auto errors = std::count_if(FLines.begin(), FLines.end(), [](const std::string& l) {
    return l.rfind("#error: ", 0) == 0;
  });
  EXPECT_EQ(errors, 1) << AllLines();
  EXPECT_FALSE(HasLine("#connected"));
  EXPECT_EQ(FLines.back().find('\n'), std::string::npos);
  EXPECT_EQ(FStates, (std::vector<TwpkTranscriptionState>{tssConnecting, tssStopped}));
  // No retries after a failed first connect.
  TServiceProcess::WaitFor([] { return false; }, 1500);
  EXPECT_EQ(std::count_if(FLines.begin(), FLines.end(),
                          [](const std::string& l) { return l.rfind("#error: ", 0) == 0; }),
            1)
      << AllLines();
}

TEST_F(TranscriptionSessionTest, EachStartUsesTheEndpointOfTheCurrentSettings) {
  TServiceProcess first({"--announce", kAnnounce});
  TServiceProcess second({"--announce", kAnnounce});
  ASSERT_NE(first.Port(), 0);
  ASSERT_NE(second.Port(), 0);
  UseInput(test::ToneSamples(100, 0, 0), wipFast);
  FSession.SetLocalAddress(first.Address());
  FSession.Start();
  ASSERT_TRUE(first.WaitForEvents("open", 1)) << AllLines();
  FSession.Stop();
  EXPECT_EQ(FSession.State(), tssStopped);
  ASSERT_TRUE(first.WaitForEvents("close", 1));
  FSession.SetLocalAddress(second.Address());
  FSession.Start();
  ASSERT_TRUE(second.WaitForEvents("open", 1)) << AllLines();
  EXPECT_EQ(second.Of("open")[0].Path, "/v1/realtime?intent=transcription");
  EXPECT_EQ(first.Of("open").size(), 1u);
  // The local engine never gets the key.
  const auto opens = second.Of("open");
  for (const auto& [name, value] : opens[0].Headers) {
    EXPECT_NE(name, "Authorization");
    EXPECT_NE(name, "api-key");
  }
}

// A peer on 127.0.0.1 that answers every connection with one fixed HTTP
// response and closes it.
class TRefusingPeer {
public:
  explicit TRefusingPeer(std::string aResponse) : FResponse(std::move(aResponse)) {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FSocket, 8) != 0 ||
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] {
      for (;;) {
        const int peer = ::accept(FSocket, nullptr, nullptr);
        if (peer < 0) return;
        char request[4096];
        std::string text;
        while (text.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(peer, request, sizeof request, 0);
          if (n <= 0) break;
          text.append(request, size_t(n));
        }
        (void)!::send(peer, FResponse.data(), FResponse.size(), MSG_NOSIGNAL);
        ::close(peer);
        ++FAnswered;
      }
    });
  }
  ~TRefusingPeer() {
    ::shutdown(FSocket, SHUT_RDWR);
    ::close(FSocket);
    if (FThread.joinable()) FThread.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }
  int Answered() const { return FAnswered; }

private:
  std::string FResponse;
  int FSocket = -1;
  int FPort = 0;
  std::atomic<int> FAnswered{0};
  std::thread FThread;
};

// Stop and at once Start again: the end of the stopped session's connection
// reaches the main thread only after the new Start, and must not end the
// new session (it is not the refusal of the new connect).
TEST_F(TranscriptionSessionTest, AQuickRestartIsNotEndedByTheOldConnectionsEnd) {
  TServiceProcess first({"--announce", kAnnounce});
  TServiceProcess second({"--announce", kAnnounce});
  ASSERT_NE(first.Port(), 0);
  ASSERT_NE(second.Port(), 0);
  UseInput(test::ToneSamples(100, 0, 0), wipFast);
  FSession.SetLocalAddress(first.Address());
  FSession.Start();
  ASSERT_TRUE(TServiceProcess::WaitFor([&] { return FSession.State() == tssListening; }, 10000))
      << AllLines();
  FSession.Stop();
  // The connection goes on the client's thread; its event stays queued for
  // the main thread, which is not run here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (FSession.WSClient().Connection() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(FSession.WSClient().Connection(), nullptr) << "the stopped connection did not go";
  FSession.SetLocalAddress(second.Address());
  FSession.Start();
  ASSERT_TRUE(TServiceProcess::WaitFor([&] { return FSession.State() == tssListening; }, 10000))
      << AllLines();
  EXPECT_TRUE(second.WaitForEvents("open", 1)) << AllLines();
  // Once the old connection's end has come (mostly only now, sometimes
  // before the new Start), the new session still listens.
  EXPECT_TRUE(TServiceProcess::WaitFor([&] { return HasLine("#disconnected"); }, 5000))
      << "the old connection's end was not delivered";
  EXPECT_EQ(FSession.State(), tssListening) << AllLines();
  EXPECT_EQ(FStates.back(), tssListening);
}

TEST_F(TranscriptionSessionTest, ARefusedHandshakeShowsTheServicesMessageOnceAndEndsTheSession) {
  const std::string body =
      R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","code":"invalid_api_key"}})";
  TRefusingPeer peer("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
  UseInput(test::ToneSamples(100, 0, 0), wipFast);
  FSession.SetLocalAddress(peer.Address());
  FSession.Start();
  ASSERT_TRUE(TServiceProcess::WaitFor([&] { return FSession.State() == tssStopped; }, 15000))
      << AllLines();
  // No retries: a refused key stays refused.
  TServiceProcess::WaitFor([] { return false; }, 2500);
  EXPECT_EQ(peer.Answered(), 1);
  std::vector<std::string> errors;
  for (const auto& l : FLines)
    if (l.rfind("#error: ", 0) == 0 || l.rfind("#exception: ", 0) == 0) errors.push_back(l);
  ASSERT_EQ(errors.size(), 1u) << AllLines();
  EXPECT_EQ(errors[0].rfind("#error: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("401"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("Incorrect API key provided."), std::string::npos) << errors[0];
  EXPECT_FALSE(HasLine("#connected"));
}

// The PROXY setting takes the session's connection through the proxy; a
// proxy that is not there, or a URL that is not one, ends the session with
// one error instead of going direct.
TEST_F(TranscriptionSessionTest, ConnectsThroughTheProxySetting) {
  test::TempFolder folder;
  test::TDaemon proxy;
  const int32_t proxyPort = test::UnusedPort();
  const std::string why = proxy.Start(
      {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort)}, proxyPort,
      folder.File("microsocks.log"));
  if (!why.empty()) {
    if (std::getenv("CI")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  TServiceProcess service({"--announce", kAnnounce});
  ASSERT_NE(service.Port(), 0);
  UseInput(test::ToneSamples(100, 0, 0), wipFast);
  FSession.SetLocalAddress(service.Address());
  const std::string url = "socks5://127.0.0.1:" + std::to_string(proxyPort);
  FSession.SetProxy(url);
  FSession.Start();
  ASSERT_TRUE(service.WaitForEvents("open", 1)) << AllLines();
  EXPECT_TRUE(HasLine("#proxy: " + url)) << AllLines();
  FSession.Stop();
  ASSERT_TRUE(TServiceProcess::WaitFor([this] { return !FSession.WSClient().Connection(); }, 5000));

  const struct {
    const char* Name;
    std::string Proxy;
    const char* Line;  // the one failure line
  } failures[] = {
      {"nothing listens", "socks5://127.0.0.1:" + std::to_string(test::UnusedPort()), "#error: "},
      {"not a proxy URL", "ftp://alice:wonderland@127.0.0.1:21", "#proxy_error: "},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.Name);
    FLines.clear();
    FSession.SetProxy(c.Proxy);
    FSession.Start();
    ASSERT_TRUE(TServiceProcess::WaitFor([&] { return FSession.State() == tssStopped; }, 15000))
        << AllLines();
    EXPECT_EQ(std::count_if(FLines.begin(), FLines.end(),
                            [&](const std::string& l) { return l.rfind(c.Line, 0) == 0; }),
              1)
        << AllLines();
    EXPECT_EQ(AllLines().find("wonderland"), std::string::npos) << "the password was shown";
    EXPECT_EQ(service.Of("open").size(), 1u) << "went around the proxy";
  }
}

TEST(TranscriptionSettingsTest, LoadSaveAndTheFirstRunChoice) {
  const std::string file =
      (std::filesystem::temp_directory_path() / ("wpk-settings-" + std::to_string(::getpid()) + ".ini"))
          .string();
  std::remove(file.c_str());
  struct TCase {
    const char* Text;
    int32_t Provider;
  };
  // Neither key nor provider: the offline engine; a key alone: OpenAI; a
  // stored provider wins; an unknown provider selects nothing.
  const TCase cases[] = {{"", TwpkTranscriptionSettings::kProviderLocal},
                         {"[OpenAI_RealTime]\nAPI_KEY=test-key-not-a-real-key\n",
                          TwpkTranscriptionSettings::kProviderOpenAI},
                         {"[OpenAI_RealTime]\nPROVIDER=1\n", TwpkTranscriptionSettings::kProviderAzure},
                         {"[OpenAI_RealTime]\nPROVIDER=0\n", TwpkTranscriptionSettings::kProviderOpenAI},
                         {"[OpenAI_RealTime]\nPROVIDER=7\n", -1},
                         {"[OpenAI_RealTime]\nPROVIDER=x\n", TwpkTranscriptionSettings::kProviderOpenAI}};
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.Text;
    TwpkTranscriptionSettings s;
    s.Load(TwpkIniFile(file));
    EXPECT_EQ(s.Provider, c.Provider) << c.Text;
    EXPECT_EQ(s.Language, "en");
    EXPECT_EQ(s.AzureAPIVersion, "2024-05-15");
    EXPECT_EQ(s.EffectiveModel(), "gpt-live-transcribe");
  }

  TwpkTranscriptionSettings s;
  s.ApiKey = "test-key-not-a-real-key";
  s.Provider = TwpkTranscriptionSettings::kProviderAzure;
  s.AzureResourceName = "res";
  s.AzureDeploymentId = "dep";
  s.Protocol = wpkoapBeta;
  s.Model = "gpt-4o-transcribe";
  s.Language = "de";
  s.InputDevice = "USB Mic";
  s.Proxy = "socks5://alice:wonderland@127.0.0.1:1080";
  {
    TwpkIniFile ini(file);
    s.Save(ini);
  }
  TwpkTranscriptionSettings back;
  back.Load(TwpkIniFile(file));
  EXPECT_EQ(back.ApiKey, s.ApiKey);
  EXPECT_EQ(back.Provider, s.Provider);
  EXPECT_EQ(back.AzureResourceName, "res");
  EXPECT_EQ(back.AzureDeploymentId, "dep");
  EXPECT_EQ(back.Protocol, wpkoapBeta);
  EXPECT_EQ(back.Model, "gpt-4o-transcribe");
  EXPECT_EQ(back.Language, "de");
  EXPECT_EQ(back.InputDevice, "USB Mic");
  EXPECT_EQ(back.Proxy, s.Proxy);
  TwpkTranscriptionSession session;
  session.ApplySettings(back);
  EXPECT_EQ(session.Proxy(), s.Proxy);
  back.Model.clear();
  EXPECT_EQ(back.EffectiveModel(), "whisper-1");  // the beta shape's default
  std::remove(file.c_str());
}

}  // namespace
}  // namespace wpk
