// The scripted realtime service (tests/app/support/fake_realtime_service.py)
// as a child process, without any GUI toolkit: its reports are collected by a
// reading thread, and waits pump the library's main-thread dispatcher.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wpk::test {

struct TServiceEvent {
  std::string Event;  // "open", "text", "binary", "close", "end"
  std::string Path;   // open
  std::vector<std::pair<std::string, std::string>> Headers;  // open
  std::string Text;                                          // text
  int Code = 0;                                              // close
};

class TServiceProcess {
public:
  // Starts the service over ws:// with the extra arguments and waits for its
  // port (Port() is 0 when it failed).
  explicit TServiceProcess(const std::vector<std::string>& aArgs = {});
  // Ends it (end of its input, then SIGTERM) and waits for it.
  ~TServiceProcess();
  TServiceProcess(const TServiceProcess&) = delete;
  TServiceProcess& operator=(const TServiceProcess&) = delete;

  int Port() const { return FPort; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }
  std::vector<TServiceEvent> Events();
  std::vector<TServiceEvent> Of(const std::string& aEvent);
  // The texts of the text messages received, in order.
  std::vector<std::string> Texts();

  // Runs the dispatcher until aDone holds (false after aTimeoutMs).
  static bool WaitFor(const std::function<bool()>& aDone, int aTimeoutMs = 10000);
  bool WaitForEvents(const std::string& aEvent, size_t aCount, int aTimeoutMs = 10000);

  // Commands for the newest connection.
  void Send(const std::string& aText);
  void Close(int aCode);

private:
  void Read();
  void Command(const std::string& aJson);

  pid_t FPid = -1;
  int FIn = -1, FOut = -1;
  int FPort = 0;
  std::thread FReader;
  std::mutex FLock;
  std::vector<TServiceEvent> FEvents;
};

// A JSON string literal of aText (quotes included).
std::string JsonQuote(const std::string& aText);

}  // namespace wpk::test
