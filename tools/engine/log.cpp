#include "log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace wpk::engine {

namespace {
std::atomic<bool> gEnabled{false};
std::mutex gLock;
}  // namespace

void SetLogging(bool enabled) { gEnabled = enabled; }
bool LoggingEnabled() { return gEnabled; }

void LogLine(const std::string& line) {
  if (!gEnabled) return;
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::lock_guard<std::mutex> guard(gLock);
  std::fprintf(stderr, "[engine %lld.%03lld] %s\n", static_cast<long long>(ms / 1000),
               static_cast<long long>(ms % 1000), line.c_str());
  std::fflush(stderr);
}

}  // namespace wpk::engine
