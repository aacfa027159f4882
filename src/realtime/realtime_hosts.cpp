#include "realtime/realtime_hosts.h"

#include <cstdlib>
#include <mutex>

namespace wpk {

namespace {

struct THosts {
  std::mutex Lock;
  std::string OpenAIRealtimeHost;
  std::string AzureHostSuffix;
  std::string LocalRealtimeAddress;
};

std::string FromEnvironment(const char* aName, const char* aDefault) {
  const char* value = std::getenv(aName);
  return (value && *value) ? std::string(value) : std::string(aDefault);
}

THosts& Hosts() {
  static THosts hosts{
      {},
      FromEnvironment(kwpkOpenAIRealtimeHostEnv, kwpkDefaultOpenAIRealtimeHost),
      FromEnvironment(kwpkAzureHostSuffixEnv, kwpkDefaultAzureHostSuffix),
      FromEnvironment(kwpkLocalRealtimeAddressEnv, kwpkDefaultLocalRealtimeAddress)};
  return hosts;
}

}  // namespace

std::string wpkOpenAIRealtimeHost() {
  auto& h = Hosts();
  std::lock_guard<std::mutex> guard(h.Lock);
  return h.OpenAIRealtimeHost;
}

void wpkSetOpenAIRealtimeHost(const std::string& aHost) {
  auto& h = Hosts();
  std::lock_guard<std::mutex> guard(h.Lock);
  h.OpenAIRealtimeHost = aHost;
}

std::string wpkAzureHostSuffix() {
  auto& h = Hosts();
  std::lock_guard<std::mutex> guard(h.Lock);
  return h.AzureHostSuffix;
}

void wpkSetAzureHostSuffix(const std::string& aSuffix) {
  auto& h = Hosts();
  std::lock_guard<std::mutex> guard(h.Lock);
  h.AzureHostSuffix = aSuffix;
}

std::string wpkLocalRealtimeAddress() {
  auto& h = Hosts();
  std::lock_guard<std::mutex> guard(h.Lock);
  return h.LocalRealtimeAddress;
}

void wpkSetLocalRealtimeAddress(const std::string& aAddress) {
  auto& h = Hosts();
  std::lock_guard<std::mutex> guard(h.Lock);
  h.LocalRealtimeAddress = aAddress;
}

}  // namespace wpk
