#include "service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/dispatcher.h"
#include "base/helpers.h"
#include "support/child_process.h"

namespace wpk::test {
namespace {

std::string Script() {
  return std::string(WPK_SOURCE_DIR) + "/tests/app/support/fake_realtime_service.py";
}

// The JSON strings of aLine in order, decoded, starting at aFrom.
std::vector<std::string> Strings(const std::string& aLine, size_t aFrom = 0) {
  std::vector<std::string> out;
  size_t i = aLine.find('"', aFrom);
  while (i != std::string::npos) {
    size_t j = i + 1;
    while (j < aLine.size() && aLine[j] != '"') j += aLine[j] == '\\' ? 2 : 1;
    if (j >= aLine.size()) break;
    out.push_back(wpkJSONUnescape(aLine.substr(i + 1, j - i - 1)));
    i = aLine.find('"', j + 1);
  }
  return out;
}

// Value of a string member "aName" of a flat report line.
std::string Member(const std::string& aLine, const std::string& aName) {
  const auto strings = Strings(aLine);
  for (size_t k = 0; k + 1 < strings.size(); ++k)
    if (strings[k] == aName) return strings[k + 1];
  return std::string();
}

bool ParseReport(const std::string& aLine, TServiceEvent& aEvent) {
  if (aLine.empty() || aLine[0] != '{') return false;
  aEvent = TServiceEvent();
  aEvent.Event = Member(aLine, "event");
  if (aEvent.Event == "text") {
    // "text" is the last member: everything after its key.
    const auto key = aLine.find("\"text\": ");
    if (key != std::string::npos) {
      const auto strings = Strings(aLine, key + 7);
      if (!strings.empty()) aEvent.Text = strings.front();
    }
  } else if (aEvent.Event == "open") {
    aEvent.Path = Member(aLine, "path");
    const auto key = aLine.find("\"headers\": ");
    if (key != std::string::npos) {
      const auto strings = Strings(aLine, key + 10);
      for (size_t k = 0; k + 1 < strings.size(); k += 2)
        aEvent.Headers.emplace_back(strings[k], strings[k + 1]);
    }
  } else if (aEvent.Event == "close") {
    const auto key = aLine.find("\"code\": ");
    if (key != std::string::npos) aEvent.Code = std::atoi(aLine.c_str() + key + 8);
  }
  return !aEvent.Event.empty();
}

}  // namespace

std::string JsonQuote(const std::string& aText) { return "\"" + wpkJSONEscape(aText) + "\""; }

TServiceProcess::TServiceProcess(const std::vector<std::string>& aArgs) {
  std::vector<std::string> args = {"/usr/bin/python3", Script()};
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  if (!SpawnWithPipes(args, FPid, FIn, FOut)) return;
  // The first line is "PORT <n>".
  std::string line;
  char c;
  pollfd p{FOut, POLLIN, 0};
  while (::poll(&p, 1, 15000) > 0 && ::read(FOut, &c, 1) == 1 && c != '\n') line += c;
  if (line.rfind("PORT ", 0) == 0) FPort = std::atoi(line.c_str() + 5);
  FReader = std::thread([this] { Read(); });
}

TServiceProcess::~TServiceProcess() {
  if (FIn >= 0) ::close(FIn);  // end of input: the service stops
  EndChild(FPid, 1000);
  if (FReader.joinable()) FReader.join();
  if (FOut >= 0) ::close(FOut);
}

void TServiceProcess::Read() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(FOut, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, size_t(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      TServiceEvent event;
      if (ParseReport(pending.substr(0, end), event)) {
        std::lock_guard<std::mutex> guard(FLock);
        FEvents.push_back(std::move(event));
      }
      pending.erase(0, end + 1);
      wpkWakeMainThread();
    }
  }
}

std::vector<TServiceEvent> TServiceProcess::Events() {
  std::lock_guard<std::mutex> guard(FLock);
  return FEvents;
}

std::vector<TServiceEvent> TServiceProcess::Of(const std::string& aEvent) {
  std::vector<TServiceEvent> out;
  for (auto& e : Events())
    if (e.Event == aEvent) out.push_back(e);
  return out;
}

std::vector<std::string> TServiceProcess::Texts() {
  std::vector<std::string> out;
  for (auto& e : Of("text")) out.push_back(e.Text);
  return out;
}

bool TServiceProcess::WaitFor(const std::function<bool()>& aDone, int aTimeoutMs) {
  // Polled as well: the reading thread wakes the dispatcher, but a condition
  // may also change on other threads.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (wpkRunUntil(aDone, 20)) return true;
  }
  return aDone();
}

bool TServiceProcess::WaitForEvents(const std::string& aEvent, size_t aCount, int aTimeoutMs) {
  return WaitFor([&] { return Of(aEvent).size() >= aCount; }, aTimeoutMs);
}

void TServiceProcess::Command(const std::string& aJson) {
  const std::string line = aJson + "\n";
  if (FIn >= 0) (void)!::write(FIn, line.data(), line.size());
}

void TServiceProcess::Send(const std::string& aText) { Command("{\"send\": " + JsonQuote(aText) + "}"); }

void TServiceProcess::Close(int aCode) { Command("{\"close\": " + std::to_string(aCode) + "}"); }

}  // namespace wpk::test
