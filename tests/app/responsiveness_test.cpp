// The window never freezes: against a peer on 127.0.0.1 that accepts the TCP
// connection and then never says a word, Start, Stop and closing the window
// each leave the event loop free (no gap of 100 ms or more between ticks of
// a 10 ms timer), and the state goes Connecting, then Stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "realtime/realtime_hosts.h"
#include "support/temp_folder.h"

namespace wpk {
namespace {

// Listens on 127.0.0.1 (ephemeral port), accepts every connection and keeps
// it open without reading or writing, until destroyed.
class TSilentPeer {
public:
  TSilentPeer() {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof(a);
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(FListen, 8) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(FWake) != 0)
      return;
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TSilentPeer() {
    if (FThread.joinable()) {
      const char c = 0;
      [[maybe_unused]] auto n = ::write(FWake[1], &c, 1);
      FThread.join();
    }
    for (int fd : FAccepted) ::close(fd);
    for (int fd : {FListen, FWake[0], FWake[1]})
      if (fd >= 0) ::close(fd);
  }
  TSilentPeer(const TSilentPeer&) = delete;
  TSilentPeer& operator=(const TSilentPeer&) = delete;

  int Port() const { return FPort; }
  int Accepted() const { return FCount; }

private:
  void Run() {
    for (;;) {
      pollfd fds[2] = {{FListen, POLLIN, 0}, {FWake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) return;
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept(FListen, nullptr, nullptr);
        if (fd >= 0) {
          FAccepted.push_back(fd);  // only this thread touches the list until join
          ++FCount;
        }
      }
    }
  }

  int FListen = -1;
  int FWake[2] = {-1, -1};
  int FPort = 0;
  std::atomic<int> FCount{0};
  std::vector<int> FAccepted;
  std::thread FThread;
};

// The longest time between two ticks of a 10 ms timer (and between the last
// tick and Stop()).
class TGapMeter {
public:
  TGapMeter() {
    FTimer.setInterval(10);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
  }
  void Start() {
    FClock.start();
    FTimer.start();
  }
  void Tick() { FLongest = std::max(FLongest, FClock.restart()); }
  // A stretch measured from outside the loop (a call that blocks it).
  void Add(qint64 aMs) { FLongest = std::max(FLongest, aMs); }
  void Stop() {
    Tick();
    FTimer.stop();
  }
  qint64 Longest() const { return FLongest; }

private:
  QTimer FTimer;
  QElapsedTimer FClock;
  qint64 FLongest = 0;
};

class ResponsivenessTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Qt converts large images for the offscreen screen on its thread pool
    // and waits for it: on a busy machine (tests run side by side) that wait
    // is scheduling, not the window's work.  Painting stays on this thread.
    FOldPoolSize = QThreadPool::globalInstance()->maxThreadCount();
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    FOldHost = wpkOpenAIRealtimeHost();
    FOldDir = std::filesystem::current_path();
    std::filesystem::current_path(FFolder.Path());  // the traffic log goes there
  }
  void TearDown() override {
    QThreadPool::globalInstance()->setMaxThreadCount(FOldPoolSize);
    wpkSetOpenAIRealtimeHost(FOldHost);
    std::filesystem::current_path(FOldDir);
  }

  test::TempFolder FFolder;
  int FOldPoolSize = 0;
  std::string FOldHost;
  std::filesystem::path FOldDir;
};

TEST_F(ResponsivenessTest, StartStopAndCloseAgainstASilentPeerNeverFreezeTheWindow) {
  const struct {
    const char* Name;
    bool Stop;  // Stop before closing (else the window closes while connecting)
    std::vector<int> States;
  } cases[] = {
      {"Start, Stop, close", true, {tssConnecting, tssStopped}},
      {"Start, close while connecting", false, {tssConnecting}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSilentPeer peer;
    ASSERT_NE(peer.Port(), 0) << "no listening socket on 127.0.0.1";
    wpkSetOpenAIRealtimeHost("127.0.0.1:" + std::to_string(peer.Port()));
    const std::string ini = FFolder.File("wpkOpenAI_RealTime.ini");
    test::WriteAll(ini, "[OpenAI_RealTime]\nAPI_KEY=test-key-not-a-real-key\nPROVIDER=0\n");
    // A first window stores every key; closing the measured one then has
    // nothing new to write (storing the file waits for the disk).
    { TfrmOpenAI_RealTime first(ini); }

    auto w = std::make_unique<TfrmOpenAI_RealTime>(ini);
    std::vector<int> states;
    QObject::connect(w.get(), &TfrmOpenAI_RealTime::StateChanged,
                     [&states](int aState) { states.push_back(aState); });
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    auto* start = w->findChild<QPushButton*>(QStringLiteral("btnTranscriptionStart"));
    auto* stop = w->findChild<QPushButton*>(QStringLiteral("btnTranscriptionStop"));
    auto* status = w->findChild<QLabel*>(QStringLiteral("lblStatus"));
    ASSERT_TRUE(start && stop && status);
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());

    TGapMeter gaps;
    gaps.Start();
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(w->State(), tssConnecting);
    EXPECT_EQ(status->text(), QStringLiteral("Connecting"));
    EXPECT_FALSE(start->isEnabled()) << "Start enabled while connecting";
    EXPECT_TRUE(stop->isEnabled());
    EXPECT_TRUE(QTest::qWaitFor([&] { return peer.Accepted() >= 1; }, 10000))
        << "the window never reached the peer";
    QTest::qWait(300);  // the connect hangs in the TLS handshake meanwhile
    EXPECT_EQ(w->State(), tssConnecting);

    if (c.Stop) {
      QTest::mouseClick(stop, Qt::LeftButton);
      EXPECT_TRUE(QTest::qWaitFor([&] { return w->State() == tssStopped; }, 5000))
          << "Stop did not end the connect";
      EXPECT_EQ(status->text(), QStringLiteral("Stopped"));
      EXPECT_TRUE(start->isEnabled());
      EXPECT_FALSE(stop->isEnabled());
      QTest::qWait(200);
    }

    // Closing the window (the session still winding down) blocks the loop
    // for as long as the destruction takes.
    QElapsedTimer closing;
    closing.start();
    w->close();
    w.reset();
    gaps.Add(closing.elapsed());
    QTest::qWait(50);
    gaps.Stop();

    EXPECT_LT(gaps.Longest(), 100) << "the event loop stood still for " << gaps.Longest()
                                   << " ms";
    EXPECT_EQ(states, c.States);
  }
}

}  // namespace
}  // namespace wpk
