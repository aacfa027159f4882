// The scripted realtime service (fake_realtime_service.py) run as a child
// process for a test, the reports it prints, and a test CA with a server
// certificate for 127.0.0.1 made once per test program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QProcess;

namespace wpk::test {

// ca.pem (the test CA), server.pem and server.key (for localhost and
// 127.0.0.1), made by tests/peers/make_certs.sh in a folder of their own.
struct TTestCerts {
  std::string CA, Cert, Key;
  static const TTestCerts& Get();  // empty texts when openssl failed
};

class TFakeService {
public:
  struct TEvent {
    std::string Event;  // "open", "text", "binary", "close", "end"
    std::string Path;   // open
    std::vector<std::pair<std::string, std::string>> Headers;  // open
    std::string Text;                                          // text
    int Code = 0;                                              // close
  };

  static std::string Script();

  // Starts the service (wss with the test certificate when aTLS) with the
  // extra arguments, and waits for its port (Port() is 0 when it failed).
  TFakeService(bool aTLS, const std::vector<std::string>& aArgs = {});
  // Ends it (end of its input, then SIGTERM) and waits for it.
  ~TFakeService();
  TFakeService(const TFakeService&) = delete;
  TFakeService& operator=(const TFakeService&) = delete;

  int Port() const { return FPort; }
  std::vector<TEvent> Events();
  // The texts of the text messages received, in order.
  std::vector<std::string> Texts();
  std::vector<TEvent> Of(const std::string& aEvent);

  // Runs the Qt event loop until aDone holds (false after aTimeoutMs).
  bool WaitFor(const std::function<bool()>& aDone, int aTimeoutMs = 10000);
  bool WaitForEvents(const std::string& aEvent, size_t aCount, int aTimeoutMs = 10000);

  void Send(const std::string& aText);
  void Raw(const std::string& aHex);
  void Close(int aCode);

private:
  void Pump();
  void Command(const std::string& aJson);

  std::unique_ptr<QProcess> FProcess;
  int FPort = 0;
  std::string FPending;
  std::vector<TEvent> FEvents;
};

// Parses one report line; false when it is not one.
bool ParseReport(const std::string& aLine, TFakeService::TEvent& aEvent);
// The reports in a --report file.
std::vector<TFakeService::TEvent> ReadReports(const std::string& aFileName);

}  // namespace wpk::test
