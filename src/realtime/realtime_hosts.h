// Host configuration of the realtime speech services.  Process-wide; the
// initial values come from the environment when set:
//   WPK_OPENAI_REALTIME_HOST  host of the OpenAI realtime service
//                             (default "api.openai.com")
//   WPK_AZURE_HOST_SUFFIX     domain suffix of Azure OpenAI resource hosts
//                             (default "openai.azure.com")
//   WPK_LOCAL_REALTIME_ADDRESS  host and port of the local (offline) realtime
//                             service, reached over ws:// (default
//                             "127.0.0.1:8765"; the window sets it to the
//                             engine it launches)
// A host may carry a port ("127.0.0.1:8443").  Tests and self-hosted
// services override them with the setters.
#pragma once

#include <string>

namespace wpk {

inline constexpr const char* kwpkDefaultOpenAIRealtimeHost = "api.openai.com";
inline constexpr const char* kwpkDefaultAzureHostSuffix = "openai.azure.com";
inline constexpr const char* kwpkOpenAIRealtimeHostEnv = "WPK_OPENAI_REALTIME_HOST";
inline constexpr const char* kwpkAzureHostSuffixEnv = "WPK_AZURE_HOST_SUFFIX";
inline constexpr const char* kwpkDefaultLocalRealtimeAddress = "127.0.0.1:8765";
inline constexpr const char* kwpkLocalRealtimeAddressEnv = "WPK_LOCAL_REALTIME_ADDRESS";

std::string wpkOpenAIRealtimeHost();
void wpkSetOpenAIRealtimeHost(const std::string& aHost);

std::string wpkAzureHostSuffix();
void wpkSetAzureHostSuffix(const std::string& aSuffix);

std::string wpkLocalRealtimeAddress();
void wpkSetLocalRealtimeAddress(const std::string& aAddress);

}  // namespace wpk
